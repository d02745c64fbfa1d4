"""The command layer: the `tavrel-neuron` command, its inputs and its demo."""
