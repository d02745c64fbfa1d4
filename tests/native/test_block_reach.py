"""The private block helper of neuron_meanshift: image coordinates, reads kept inside the block."""

import numpy as np
import pytest

from tavrel.neuron_utilities.profiling import neuron_meanshift, profile_radius

SHAPE = (12, 16, 20)  # z, y, x


def _image():
    rng = np.random.default_rng(3)
    return (rng.random(SHAPE) * 100).astype(np.float32)


def test_nodes_whose_windows_lie_in_the_block_equal_the_whole_image_call():
    image = _image()
    nodes = [(i, 1, x, y, 6.0, 1.0, -1) for i, (x, y) in enumerate([(10.0, 8.0), (10.3, 7.6), (2.0, 2.0), (18.5, 8.0)])]
    whole = neuron_meanshift(nodes, image, 3, 2.0)
    origin = (2, 3, 4)
    block = image[2:11, 3:14, 4:17]
    refined = neuron_meanshift._reach([n[2:5] for n in nodes], block, origin, SHAPE, 3, 2.0)
    inside = []
    for node, (x, y, z, lo, hi) in zip(whole, refined, strict=True):
        first = origin[::-1]
        end = [o + n for o, n in zip(first, block.shape[::-1], strict=True)]
        if all(f <= low and high < e for f, low, high, e in zip(first, lo, hi, end, strict=True)):
            inside.append(True)
            assert (x, y, z) == node[2:5]
        else:
            inside.append(False)
    assert inside == [True, True, False, False]  # the last two need voxels outside the block


def test_windows_that_leave_the_block_are_not_read():
    image = _image()
    memory = np.full(SHAPE, np.nan, dtype=np.float32)  # what lies around the block in memory
    memory[4:7, 4:8, 4:8] = image[4:7, 4:8, 4:8]
    block = memory[4:7, 4:8, 4:8]
    refined = neuron_meanshift._reach([(6.0, 6.0, 5.0)], block, (4, 4, 4), SHAPE, 6, 2.0)
    x, y, z, lo, hi = refined[0]
    assert lo < (4, 4, 4) or hi > (7, 7, 6)  # the first window was larger than the block
    assert np.isfinite([x, y, z]).all()  # no NaN from around the block was read


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: neuron_meanshift._reach([], np.zeros((2, 2, 2), np.float32), (0, 0, 19), SHAPE, 3, 2.0), ValueError),
        (lambda: neuron_meanshift._reach([], np.zeros((2, 2, 2), np.float32), (-1, 0, 0), SHAPE, 3, 2.0), ValueError),
        (
            lambda: neuron_meanshift._reach([(1.0, 2.0)], np.zeros((2, 2, 2), np.float32), (0, 0, 0), SHAPE, 3, 2.0),
            TypeError,
        ),
        (lambda: neuron_meanshift._reach([], np.zeros((2, 2, 2)), (0, 0, 0), SHAPE, 3, 2.0), ValueError),
        (lambda: profile_radius._reach([], np.zeros((2, 2, 2), np.float32), (0, 0, 0), SHAPE, 3, 2.0), TypeError),
    ],
    ids=["past-the-end", "negative-origin", "two-coordinates", "float64-block", "no-radius-helper"],
)
def test_bad_calls_fail_cleanly(call, error):
    with pytest.raises(error):
        call()
