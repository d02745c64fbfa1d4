"""Nodes whose move crossed background onto another structure."""

import hypothesis.extra.numpy as hnp
import hypothesis.strategies as st
import numpy as np
import pytest
from hypothesis import given, settings

from tavrel.neuron_utilities.core import summary
from tavrel.neuron_utilities.core.float32 import as_float32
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


# The native loop against the NumPy reading of the same moves: images whose values straddle the threshold,
# moves in and out of the image, of no length, ending on halves (rounded to even), and layouts of the image.
BETWEEN = float(np.nextafter(np.float32(THRESHOLD), np.float32(np.inf))) - 1e-9  # rounds up to a float32 voxel
STRADDLING = np.random.default_rng(7).choice(np.float32([10.0, THRESHOLD, 90.0, BETWEEN]), size=(5, 6, 7))
STRADDLING[2, 2] = [90.0, 90.0, BETWEEN, 90.0, 90.0, 10.0, 90.0]  # a gap only when compared as float32
LAYOUTS = {
    "C order": STRADDLING,
    "transposed": np.ascontiguousarray(STRADDLING.transpose(2, 1, 0)).transpose(2, 1, 0),
    "flipped and strided": np.repeat(STRADDLING, 2, axis=2)[::-1, :, ::-2][::-1],
    "read-only subclass": as_float32(STRADDLING),
    "byte order spelt out": STRADDLING.view(np.dtype("<f4").newbyteorder("<")),  # as a memory-mapped TIFF's
}
MOVES = [
    ([1.0, 1.0, 1.0], [5.0, 4.0, 3.0]),
    ([-3.0, 2.0, 2.0], [9.0, 2.0, 2.0]),  # from outside, through, and out again
    ([2.0, 3.0, 1.0], [2.0, 3.0, 1.0]),  # no move
    ([0.5, 1.5, 2.5], [3.5, 2.5, 0.5]),  # halves, to even
    ([-0.5, -0.5, -0.5], [6.5, 5.5, 4.5]),  # corner to corner, just outside
    ([-9.0, -9.0, -9.0], [-2.0, -1.0, -3.0]),  # outside all the way
    ([0.0, 0.0, 0.0], [6.0, 5.0, 4.0]),
    ([6.0, 0.0, 4.0], [0.1, 5.2, 0.3]),
    ([0.0, 2.0, 2.0], [4.0, 2.0, 2.0]),  # over the voxel of BETWEEN
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("threshold", [THRESHOLD, BETWEEN, 9.0, 100.0])
def test_the_native_loop_reads_as_numpy(layout, threshold):
    image = LAYOUTS[layout]
    start, end = _moves()
    native = summary._crossed_natively(start, end, image, threshold)
    assert native is not None
    assert native.tolist() == summary._crossed_in_numpy(start, end, image, threshold).tolist()


def _moves() -> tuple[np.ndarray, np.ndarray]:
    return tuple(np.array([move[side] for move in MOVES]) for side in (0, 1))


@settings(max_examples=200, deadline=None)
@given(
    moves=hnp.arrays(np.float64, (12, 2, 3), elements=st.floats(-3.0, 9.0).map(lambda value: round(value * 4) / 4)),
    threshold=st.sampled_from([10.0, THRESHOLD, BETWEEN, 60.0]),
)
def test_the_native_loop_reads_as_numpy_on_any_moves(moves, threshold):
    start, end = moves[:, 0], moves[:, 1]
    native = summary._crossed_natively(start, end, STRADDLING, threshold)
    assert native.tolist() == summary._crossed_in_numpy(start, end, STRADDLING, threshold).tolist()


# What NumPy compares otherwise (a float64 threshold compares in float64, so BETWEEN's voxels are foreground;
# other types, Zarr arrays) is read by the reference itself.
@pytest.mark.parametrize(
    "image, threshold",
    [
        (STRADDLING, np.float64(BETWEEN)),
        (STRADDLING.astype(np.float64), BETWEEN),
        (np.round(STRADDLING).astype(np.uint16), 40),
        (STRADDLING, 1e300),
    ],
    ids=["numpy float64 threshold", "float64 image", "uint16 image", "threshold beyond float32"],
)
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_what_compares_otherwise_is_left_to_numpy(image, threshold):
    start, end = _moves()
    assert summary._crossed_natively(start, end, image, threshold) is None
    assert crossed_background(start, end, image, threshold).tolist() == [
        summary._crossed_background(start[[row]], end[[row]], image, threshold)[0] for row in range(len(MOVES))
    ]


def test_a_float64_threshold_is_not_read_as_float32():
    start, end = _moves()
    assert crossed_background(start, end, STRADDLING, BETWEEN)[-1]
    assert not crossed_background(start, end, STRADDLING, np.float64(BETWEEN))[-1]


def test_a_zarr_array_is_read_as_the_same_values_in_memory():
    zarr = pytest.importorskip("zarr", reason="Zarr is not installed")
    stored = zarr.create_array(zarr.storage.MemoryStore(), shape=STRADDLING.shape, chunks=(2, 3, 4), dtype="f4")
    stored[...] = STRADDLING
    start, end = _moves()
    expected = crossed_background(start, end, STRADDLING, BETWEEN).tolist()
    assert crossed_background(start, end, stored, BETWEEN).tolist() == expected
    assert any(expected) and not all(expected)
