import numpy as np
import pytest

from tavrel.neuron_utilities import profiling
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

NEURON_SHAPE = (16, 40, 40)  # z, y, x of the small neuron the command's tests run on


def traceback_entries(error):
    """(function name, line) of every traceback entry below the test's own frame."""
    entries = []
    tb = error.__traceback__.tb_next
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def module_entries(error):
    prefix = "tavrel.neuron_utilities.profiling."
    return [(name.removeprefix(prefix), line) for name, line in traceback_entries(error) if name.startswith(prefix)]


@pytest.fixture
def image():
    """A small 3-D float32 image that both functions accept."""
    rng = np.random.default_rng(7)
    return rng.uniform(0, 20, size=(8, 9, 10)).astype(np.float32)


@pytest.fixture
def tree():
    return [(1, 1, 4.0, 4.5, 3.2, 1.0, -1), (2, 3, 5.0, 3.0, 4.0, 1.0, 1)]


@pytest.fixture(scope="module")
def neuron():
    """A small synthetic neuron of NEURON_SHAPE with its image."""
    return make_neuron(NEURON_SHAPE, seed=3, primary_branches=3, branch_depth=1)


@pytest.fixture(scope="module")
def nodes(neuron):
    """The neuron's nodes moved off the centreline, as traced nodes are."""
    return perturb_nodes(neuron.nodes, sigma=1.0, seed=4, shape=NEURON_SHAPE)


__all__ = ["module_entries", "profiling", "traceback_entries"]
