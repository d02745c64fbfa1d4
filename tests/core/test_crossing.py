"""Nodes whose move crossed background onto another structure."""

import numpy as np
import pytest

from tavrel.neuron_utilities.core.summary import crossed_background

THRESHOLD = 40.0
# Along x: foreground at 0-2, a gap of one voxel at the threshold itself (background), foreground at 4-6,
# background from 7 on.
ROW = np.array([90.0, 90.0, 90.0, THRESHOLD, 90.0, 90.0, 90.0, 10.0, 10.0, 10.0], dtype=np.float32)
IMAGE = np.broadcast_to(ROW, (3, 3, ROW.size))


@pytest.mark.parametrize(
    "start_x, end_x, crossed",
    [
        (1.0, 5.0, True),  # over the one-voxel gap onto the other stretch
        (5.0, 1.0, True),
        (0.0, 2.0, False),  # along its own stretch
        (2.0, 2.0, False),  # not moved
        (5.0, 9.0, False),  # off its stretch into background
        (8.0, 5.0, False),  # from background onto a stretch
        (-3.0, 1.0, False),  # from outside the image onto a stretch
        (2.4, 3.6, True),  # ends at voxels 2 and 4: the half-voxel steps read the gap between
    ],
)
def test_crossed_background(start_x, end_x, crossed):
    start, end = np.array([[start_x, 1.0, 1.0]]), np.array([[end_x, 1.0, 1.0]])
    assert crossed_background(start, end, IMAGE, THRESHOLD).tolist() == [crossed]


def test_every_node_of_many_is_judged_on_its_own_segment():
    starts = np.array([[1.0, 1.0, 1.0], [0.0, 1.0, 1.0], [5.0, 0.0, 2.0]] * 20000)  # more than one chunk
    ends = np.array([[5.0, 1.0, 1.0], [2.0, 1.0, 1.0], [1.0, 2.0, 0.0]] * 20000)
    assert crossed_background(starts, ends, IMAGE, THRESHOLD).tolist() == [True, False, True] * 20000
