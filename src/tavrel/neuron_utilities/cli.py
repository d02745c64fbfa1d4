"""The ``tavrel-neuron`` command's entry point: ``tavrel.neuron_utilities.command.cli``, under its first name."""

from .command.cli import main

__all__ = ["main"]
