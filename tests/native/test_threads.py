"""Many threads calling both functions at once on shared inputs get the serial results."""

import sys
import threading

import numpy as np
import pytest
from objects import Fields, WithFloat

from tavrel.neuron_utilities import profiling

THREADS = 16
ROUNDS = 5


def shared_tree():
    """Records and numbers that Python code iterates and converts, so that threads switch inside
    a call."""
    rng = np.random.default_rng(21)
    tree = []
    for n in range(40):
        x, y, z = rng.uniform(0, 15, 3).tolist()
        fields = (n, 3, x, WithFloat(y), float(z), 1.0, n - 1)
        tree.append(Fields(fields) if n % 3 else fields)
    return tree


TREE = shared_tree()
IMAGE = np.random.default_rng(22).uniform(0, 30, (16, 18, 20)).astype(np.float32)

CALLS = {
    "radius 3-D": lambda: profiling.profile_radius(TREE, IMAGE, False, 8.0),
    "radius XY": lambda: profiling.profile_radius(TREE, IMAGE.astype(np.float64), True, 8.0),
    "meanshift": lambda: profiling.neuron_meanshift(TREE, IMAGE, 6),
    "meanshift general order": lambda: profiling.neuron_meanshift(TREE, IMAGE[::-1], 5, 2.5),
    "failing": lambda: profiling.neuron_meanshift([*TREE, (1, 2, 3.0)], IMAGE, 4),
}


def outcome(call):
    try:
        return call()
    except ValueError as error:
        return type(error), str(error)


@pytest.fixture
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_get_the_serial_results(frequent_switches):
    serial = {name: outcome(call) for name, call in CALLS.items()}
    start = threading.Barrier(THREADS)
    results = [[] for _ in range(THREADS)]

    def work(mine):
        start.wait()
        for _ in range(ROUNDS):
            for name, call in CALLS.items():
                mine.append((name, outcome(call)))

    threads = [threading.Thread(target=work, args=(mine,)) for mine in results]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for mine in results:
        assert len(mine) == ROUNDS * len(CALLS)
        for name, got in mine:
            assert got == serial[name], name
