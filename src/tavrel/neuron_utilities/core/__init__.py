"""The steps and the computations below the command and the run engines."""
