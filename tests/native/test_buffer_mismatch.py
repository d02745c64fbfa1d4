"""An ndarray whose buffer does not match its own shape: the kernels read only the buffer."""

import sys

import numpy as np
import pytest
from objects import ConvertsToItself, Failure

from tavrel.neuron_utilities import profiling

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="only from Python 3.12 on can a Python class supply its own buffer (__buffer__)",
)


class Mismatched(ConvertsToItself):
    """Exports `self.buffers[i]` on its i-th request (the last one from then on), whatever its
    own shape; counts requests and releases. Its conversion hands back the array itself."""

    def __buffer__(self, flags):
        exported = self.buffers[min(self.requests, len(self.buffers) - 1)]
        self.requests += 1
        if isinstance(exported, type):
            raise exported
        return memoryview(exported)

    def __release_buffer__(self, view):
        self.releases += 1


def mismatched(shape, *buffers, dtype=np.float32):
    img = np.zeros(shape, dtype).view(Mismatched)
    img.buffers, img.requests, img.releases = buffers, 0, 0
    return img


def rng_image(shape, seed=0):
    return np.random.default_rng(seed).uniform(0, 20, shape).astype(np.float32)


def tree_inside(shape, count=12, seed=1):
    rng = np.random.default_rng(seed)
    return [(n, 1, *(rng.uniform(0, size) for size in shape[::-1]), 1.0, -1) for n in range(count)]


SMALL = rng_image((2, 3, 2))
LARGE = rng_image((30, 30, 30), seed=2)
BIG_SHAPE = (40, 40, 40)

CALLS = {
    "radius 3-D": lambda tree, img: profiling.profile_radius(tree, img, False, 6.0),
    "radius XY": lambda tree, img: profiling.profile_radius(tree, img, True, 6.0),
    "meanshift": lambda tree, img: profiling.neuron_meanshift(tree, img, 8),
    "meanshift general order": lambda tree, img: profiling.neuron_meanshift(tree, img, 5, 1.5),
}

# The array's own shape, the buffer it exports, the nodes.
SAME_ELEMENTS_AS_THE_BUFFER = {
    "buffer far smaller than the shape": (BIG_SHAPE, SMALL, tree_inside(BIG_SHAPE)),
    "buffer larger than the shape": ((2, 2, 2), LARGE, tree_inside(LARGE.shape)),
    "buffer strided and reversed": (BIG_SHAPE, LARGE[::-2, ::3, ::-1], tree_inside(BIG_SHAPE)),
    "buffer with an empty dimension": (BIG_SHAPE, LARGE[:, :0], tree_inside(BIG_SHAPE)),
}


@pytest.mark.parametrize("case", list(SAME_ELEMENTS_AS_THE_BUFFER))
@pytest.mark.parametrize("call", list(CALLS))
def test_the_buffer_is_what_is_read(case, call):
    shape, buffer, tree = SAME_ELEMENTS_AS_THE_BUFFER[case]
    img = mismatched(shape, buffer)
    assert CALLS[call](tree, img) == CALLS[call](tree, np.ascontiguousarray(buffer))
    assert img.requests == img.releases > 0


# The entry point's view and the kernels' own views see different extents of the same data.
CORNER = np.ascontiguousarray(LARGE[:4, :5, :6])


@pytest.mark.parametrize("first, later", [(CORNER, LARGE), (LARGE, CORNER)], ids=["grows", "shrinks"])
@pytest.mark.parametrize("call", list(CALLS))
def test_each_kernel_reads_its_own_view(first, later, call):
    tree = tree_inside(LARGE.shape)
    img = mismatched(BIG_SHAPE, first, later)
    assert CALLS[call](tree, img) == CALLS[call](tree, later)
    # The entry point's request, then the kernel's at every node; the mean-shift kernel asks again
    # after the Python code of its prefactor, since nothing tells whether such a buffer still holds.
    per_node = 2 if call.startswith("meanshift") else 1
    assert img.requests == img.releases == per_node * len(tree) + 1


@pytest.mark.parametrize(
    "buffers, error, message",
    [
        ((SMALL[0],), ValueError, "Buffer has wrong number of dimensions (expected 3, got 2)"),
        ((SMALL.astype(np.float64),), ValueError, "expected 'float32_t' but got 'double'"),
        ((Failure,), Failure, ""),
        ((SMALL, Failure), Failure, ""),  # the kernels' own requests fail
    ],
)
@pytest.mark.parametrize("call", list(CALLS))
def test_refused_buffers(buffers, error, message, call):
    img = mismatched(BIG_SHAPE, *buffers)
    with pytest.raises(error) as raised:
        CALLS[call](tree_inside(SMALL.shape, count=3), img)
    assert message in str(raised.value)
    granted = [buffers[min(i, len(buffers) - 1)] is not Failure for i in range(img.requests)]
    assert img.releases == sum(granted)
