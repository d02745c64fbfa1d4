"""Radius profiling and mean-shift refinement of SWC neuron reconstructions."""
