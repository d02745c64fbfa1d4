"""``python -m tavrel.neuron_utilities``: the ``tavrel-neuron`` command."""

from tavrel.neuron_utilities.command.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
