"""profile_radius and its estimators against the literal transcription."""

import gc
import itertools
import math
import sys
import warnings

import numpy as np
import pytest
import reference_radius as reference
from conftest import module_entries
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from objects import (
    ActsFirst,
    Fields,
    WithTruth,
    converting_to,
    layouts,
    on_both_kernel_paths,
    records_at,
    reporting_dtype,
)

from tavrel.neuron_utilities import profiling

profile_radius = profiling.profile_radius


kernels = pytest.fixture(autouse=True, params=["selected", "portable"])(on_both_kernel_paths)


def radii(tree, img, is2d, thr):
    return [record[5] for record in profile_radius(tree, img, is2d, thr)]


def expected_radii(tree, img, is2d, thr):
    return [record[5] for record in reference.profile_radius(tree, img, is2d, thr)]


def nodes(*positions):
    return records_at(positions)


# ---------------------------------------------------------------------------
# The estimators on the cases with known answers


def volume_with(*zeros, shape=(40, 40, 40), value=0.0):
    img = np.full(shape, 10.0, dtype=np.float32)
    for position in zeros:
        img[position] = value
    return img


CENTRE = (20.0, 20.0, 20.0)
PLANE_CENTRE = (30.0, 30.0, 0.0)


@pytest.mark.parametrize(
    "img, node, is2d, expected",
    [
        (volume_with((20, 20, 21)), CENTRE, False, 1.0),
        (volume_with((20, 20, 21), value=5.0), CENTRE, False, 1.0),
        (volume_with((20, 20, 21), value=np.nan), CENTRE, False, 20.0),
        (volume_with((20, 21, 21)), CENTRE, False, 2.0),
        (volume_with((20, 20, 20)), CENTRE, False, 20.0),
        (volume_with((15, 20, 20)), CENTRE, False, 5.0),
        (volume_with((25, 20, 20)), CENTRE, False, 20.0),
        (volume_with((24, 20, 20)), CENTRE, False, 4.0),
        (volume_with(), CENTRE, False, 20.0),
        (volume_with(), (19.5, 19.5, 19.5), False, 20.0),
        (volume_with(), (0.0, 20.0, 20.0), False, 1.0),
        (volume_with(), (0.5, 20.0, 20.0), False, 2.0),
        (volume_with((20, 20, 0)), (0.5, 20.0, 20.0), False, 1.0),
        (volume_with(), (-5.0, 20.0, 20.0), False, 1.0),
        # Shell 1's extremes at the edges: 1e-30 - 1 rounds to -1, 39 + 1 reaches the size.
        (volume_with(), (1e-30, 20.0, 20.0), False, 1.0),
        (volume_with(), (20.0, 38.5, 20.0), False, 2.0),
        (volume_with(), (20.0, 20.0, 39.0), False, 1.0),
        (volume_with(shape=(10, 10, 10)), (4.5, 4.5, 4.5), False, 5.0),
        # Positions 999 and 1000 of their step: 1/999 is above 0.001, 1/1000 is not.
        (volume_with((13, 25, 21)), CENTRE, False, 9.0),
        (volume_with((13, 25, 22)), CENTRE, False, 20.0),
        (volume_with((0, 44, 23), shape=(1, 60, 60)), PLANE_CENTRE, True, 30.0),
        (volume_with(shape=(1, 60, 60)), PLANE_CENTRE, True, 30.0),
        (volume_with((0, 30, 31), shape=(1, 60, 60)), PLANE_CENTRE, True, 1.0),
        (volume_with((0, 31, 31), shape=(1, 60, 60)), PLANE_CENTRE, True, 2.0),
        (volume_with((0, 14, 30), shape=(1, 60, 60)), PLANE_CENTRE, True, 16.0),
        (volume_with((0, 46, 30), shape=(1, 60, 60)), PLANE_CENTRE, True, 30.0),
        (volume_with((0, 45, 30), shape=(1, 60, 60)), PLANE_CENTRE, True, 15.0),
        # A lone late voxel that does not stop its shell, then a nearer-ordered one
        # further out that does.
        (volume_with((25, 20, 20), (13, 20, 20)), CENTRE, False, 7.0),
        (volume_with((0, 46, 30), (0, 12, 30), shape=(1, 60, 60)), PLANE_CENTRE, True, 18.0),
        # Found only after the balls of reach 12 (plane) and 8 (3-D) test clean.
        (volume_with((0, 21, 20), shape=(1, 60, 60)), PLANE_CENTRE, True, 14.0),
        (volume_with((11, 18, 20)), CENTRE, False, 10.0),
        # Rings 13 to 15, read once the disk of reach 12 tests clean, must not
        # stand in for the image's corner.
        (volume_with((0, 0, 0), (0, 10, 30), shape=(1, 60, 60)), PLANE_CENTRE, True, 20.0),
        # Extents below 2 run no step.
        (volume_with(shape=(1, 60, 60)), PLANE_CENTRE, False, 0.0),
        (volume_with(shape=(9, 1, 9)), (4.0, 0.0, 4.0), True, 0.0),
        (volume_with(shape=(9, 9, 1)), (0.0, 4.0, 4.0), False, 0.0),
        # A plane outside the image reads nothing; neither do unusable positions.
        (volume_with(shape=(2, 60, 60)), (30.0, 30.0, 2.0), True, 1.0),
        (volume_with(shape=(2, 60, 60)), (30.0, 30.0, -1.0), True, 1.0),
        (volume_with(shape=(2, 60, 60)), (30.0, 30.0, -0.5), True, 30.0),
        (volume_with(shape=(2, 60, 60)), (30.0, 30.0, math.nan), True, 1.0),
        (volume_with(shape=(1, 4, 4)), (2.0, 2.0, math.inf), True, 1.0),
        (volume_with(), (math.nan, 20.0, 20.0), False, 1.0),
        (volume_with(), (20.0, math.inf, 20.0), False, 1.0),
        (volume_with(), (20.0, 20.0, -math.inf), False, 1.0),
        (volume_with(), (3e38, 20.0, 20.0), False, 1.0),
        (volume_with(), (20.0, 20.0, 1e19), False, 1.0),
    ],
)
def test_known_radii(img, node, is2d, expected):
    tree = nodes(node)
    assert radii(tree, img, is2d, 5.0) == [expected]
    assert expected_radii(tree, img, is2d, 5.0) == [expected]


@pytest.mark.parametrize("is2d", [False, True])
def test_first_shell_is_the_axis_neighbours(is2d):
    # Each voxel next to the node alone below the threshold: those along the
    # axes (in the plane, if is2d) stop the search at 1, the others at 2.
    shape, (x, y, z) = ((1, 40, 40), (20, 20, 0)) if is2d else ((40, 40, 40), (20, 20, 20))
    tree = nodes((float(x), float(y), float(z)))
    for dz, dy, dx in itertools.product([0] if is2d else [-1, 0, 1], [-1, 0, 1], [-1, 0, 1]):
        if dz == dy == dx == 0:
            continue
        img = volume_with((z + dz, y + dy, x + dx), shape=shape)
        expected = [1.0 if abs(dz) + abs(dy) + abs(dx) == 1 else 2.0]
        assert radii(tree, img, is2d, 5.0) == expected_radii(tree, img, is2d, 5.0) == expected, (dz, dy, dx)


def test_ratio_test_uses_the_running_count():
    # Lone background voxels on shell 5 ahead of and behind position 999.
    img = volume_with((15, 20, 20), (20, 20, 25))
    assert radii(nodes(CENTRE), img, False, 5.0) == [5.0]
    img = volume_with((25, 20, 20), (20, 20, 25))
    assert radii(nodes(CENTRE), img, False, 5.0) == expected_radii(nodes(CENTRE), img, False, 5.0)


F32 = np.float32
ABOVE_TENTH = F32(0.1)  # the float nearest 0.1 lies above it


@pytest.mark.parametrize(
    "thr, value, background",
    [
        (5.0, 5.0, True),
        (5.0, np.nextafter(F32(5), F32(6)), False),
        (5.0, -np.inf, True),
        (np.inf, np.inf, True),
        (1e300, np.finfo(F32).max, True),
        (1e300, np.inf, False),
        (-np.inf, -np.inf, True),
        (-np.inf, -np.finfo(F32).max, False),
        (-1e300, -np.inf, True),
        (0.1, ABOVE_TENTH, False),
        (0.1, np.nextafter(ABOVE_TENTH, F32(0)), True),
        (float(ABOVE_TENTH), ABOVE_TENTH, True),
        (math.nan, -np.inf, False),
    ],
)
def test_background_threshold_compares_in_double(thr, value, background):
    # NaN voxels are never background: only the face neighbour can stop shell 1.
    img = volume_with((20, 20, 21), value=value)
    img[img == 10] = np.nan
    assert radii(nodes(CENTRE), img, False, thr) == [1.0 if background else 20.0]


# ---------------------------------------------------------------------------
# Random images, layouts, element types, thresholds and nodes


def laid_out(values, layout, dtype):
    """`values` (float32, logical order) in `dtype`, stored as `layout` says."""
    return layouts(values.astype(dtype))[layout]


def coordinate(extent):
    inside = st.floats(-1.5, extent + 0.5, width=32)
    whole = st.integers(-1, extent).map(float)
    special = st.sampled_from([math.nan, math.inf, -math.inf, 1e30, -0.0, 0.5, -0.5])
    return st.one_of(inside, whole, special)


@st.composite
def scenes(draw, plane=False):
    if plane:
        shape = (draw(st.integers(1, 3)), draw(st.integers(1, 26)), draw(st.integers(1, 26)))
    else:
        shape = tuple(draw(st.integers(1, 11)) for _ in range(3))
    dtype = draw(st.sampled_from([np.float32, np.float64, np.int16, np.uint8]))
    floating = np.issubdtype(dtype, np.floating)
    levels = [0.0, 3.0, 5.0, 9.0, 10.0, 12.0] + ([math.nan, -math.inf] if floating else [])
    # Mostly foreground so that searches grow beyond the first shells.
    foreground = st.sampled_from([10.0, 12.0, 20.0])
    element = st.one_of(foreground, foreground, foreground, st.sampled_from(levels))
    values = draw(hnp.arrays(np.float32, shape, elements=element))
    layout = draw(st.sampled_from(["contiguous", "transposed", "strided", "reversed", "read-only"]))
    thr = draw(st.sampled_from([5.0, 9.5, 10.0, -1.0, 0.0, 12]))
    positions = draw(
        st.lists(
            st.tuples(coordinate(shape[2]), coordinate(shape[1]), coordinate(shape[0])),
            min_size=1,
            max_size=4,
        )
    )
    return laid_out(values, layout, dtype), nodes(*positions), thr


SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(scene=scenes())
def test_volume_estimator_matches_the_literal_walk(scene):
    img, tree, thr = scene
    assert radii(tree, img, False, thr) == expected_radii(tree, img, False, thr)


@SETTINGS
@given(scene=scenes(plane=True))
def test_plane_estimator_matches_the_literal_walk(scene):
    img, tree, thr = scene
    assert radii(tree, img, True, thr) == expected_radii(tree, img, True, thr)


@settings(max_examples=25, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    density=st.sampled_from([0.0005, 0.003, 0.02]),
    is2d=st.booleans(),
)
def test_sparse_background_far_from_the_node(seed, density, is2d):
    # Large radii, where groups of shells are scanned before single shells.
    rng = np.random.default_rng(seed)
    shape = (1, 50, 50) if is2d else (18, 19, 20)
    img = np.where(rng.random(shape) < density, 0.0, 10.0).astype(np.float32)
    tree = nodes(*(rng.uniform(0, shape[::-1]) for _ in range(3)))
    assert radii(tree, img, is2d, 5.0) == expected_radii(tree, img, is2d, 5.0)


@settings(max_examples=12, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    density=st.sampled_from([0.0005, 0.001, 0.002]),
    layout=st.sampled_from(["contiguous", "strided"]),
    is2d=st.booleans(),
)
def test_noise_at_the_threshold(seed, density, layout, is2d):
    # Scattered background in noise, as a threshold at the background's lower
    # end leaves it: searches run to radii 5 to 20, some to the image's edges.
    rng = np.random.default_rng(seed)
    shape = (1, 64, 61) if is2d else (36, 35, 37)
    values = rng.normal(10.0, 3.0, size=shape).astype(np.float32)
    img = laid_out(np.where(rng.random(shape) < density, 0.0, values), layout, np.float32)
    tree = nodes(*(rng.uniform(0, shape[::-1]) for _ in range(3)))
    assert radii(tree, img, is2d, 0.0) == expected_radii(tree, img, is2d, 0.0)


@pytest.mark.parametrize(
    "axis, expected",
    [
        # From x = 6.5, offsets -6 and -7 both reach index 0 (-0.5 truncates
        # to 0): the voxel there is the first background of shell 6 (position
        # 1093 of its step) and of shell 7 (1681), and makes the one at offset
        # +7 (1695) the second of shell 7, which then stops the search.
        (2, 7.0),
        (1, 7.0),  # the same along y: a ball's first row stands for two
        (0, 6.0),  # along z the voxel comes early enough to stop shell 6
    ],
)
def test_background_where_the_first_index_stands_for_two_offsets(axis, expected):
    at_index_0, at_offset_7 = [20, 20, 20], [20, 20, 20]
    at_index_0[axis], at_offset_7[axis] = 0, 13
    centre = [20.0, 20.0, 20.0]
    centre[axis] = 6.5
    tree = nodes(tuple(centre[::-1]))
    for img, radius in [
        (volume_with(tuple(at_index_0), tuple(at_offset_7)), expected),
        (volume_with(tuple(at_offset_7)), 8.0),
    ]:
        assert expected_radii(tree, img, False, 5.0) == [radius]
        assert radii(tree, img, False, 5.0) == [radius]


@pytest.mark.parametrize("is2d", [False, True])
def test_many_late_background_voxels(is2d):
    # Beyond the shells read from tables, more background than is gathered at
    # once, all of it late in each step's order: it stops the search only once
    # its share is large enough.
    shape = (1, 80, 80) if is2d else (40, 40, 40)
    img = np.full(shape, 10.0, np.float32)
    if is2d:
        img[0, 56:, 30:51] = 0.0
    else:
        img[29:, 17:24, 17:24] = 0.0
    tree = nodes((40.0, 40.0, 0.0) if is2d else (20.0, 20.0, 20.0))
    expected = expected_radii(tree, img, is2d, 5.0)
    assert expected == [17.0 if is2d else 10.0]
    assert radii(tree, img, is2d, 5.0) == expected


@st.composite
def moderate_scenes(draw, plane):
    """A few background voxels 2 to 10 (plane: 20) voxels from one node, which
    lies near the centre or near an edge, in any layout."""
    shape = (1, 44, 44) if plane else (23, 23, 23)
    reach = 20 if plane else 10
    values = np.full(shape, 10.0, np.float32)
    node = [draw(st.floats(1.0, extent - 1.0, width=32)) for extent in shape[:0:-1]]
    node.append(0.5 if plane else draw(st.floats(1.0, shape[0] - 1.0, width=32)))
    offset = st.integers(-reach, reach)
    for _ in range(draw(st.integers(1, 5))):
        dx, dy, dz = draw(offset), draw(offset), 0 if plane else draw(offset)
        x, y, z = int(node[0]) + dx, int(node[1]) + dy, int(node[2]) + dz
        if 4 <= dx * dx + dy * dy + dz * dz and 0 <= x < shape[2] and 0 <= y < shape[1] and 0 <= z < shape[0]:
            values[z, y, x] = 0.0
    layout = draw(st.sampled_from(["contiguous", "strided", "reversed"]))
    return laid_out(values, layout, np.float32), nodes(node)


@settings(max_examples=40, deadline=None)
@given(data=st.data(), plane=st.booleans())
def test_background_at_moderate_radii(data, plane):
    # Nearest-voxel searches beyond the settled radius, late lone voxels
    # and shells cut short by the image's edge.
    img, tree = data.draw(moderate_scenes(plane))
    assert radii(tree, img, plane, 5.0) == expected_radii(tree, img, plane, 5.0)


def ellipsoid(shape, semi_axes, centre, inside=100.0, outside=10.0):
    """A soma: `inside` within the ellipsoid of semi-axes (z, y, x) around `centre`, else `outside`."""
    z, y, x = np.indices(shape, dtype=np.float64)
    (cz, cy, cx), (az, ay, ax) = centre, semi_axes
    within = ((z - cz) / az) ** 2 + ((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0
    return np.where(within, inside, outside).astype(np.float32)


@pytest.mark.parametrize(
    "shape, semi_axes, offset",
    [
        ((48, 96, 96), (10.5, 20.5, 20.5), (0, 0, 0)),  # flatter in z: nearest background straight along z
        ((48, 96, 96), (10.5, 20.5, 20.5), (3, 0, 0)),
        ((48, 96, 96), (8.5, 12.5, 30.5), (-2, 0, 0)),
        ((96, 48, 96), (20.5, 10.5, 20.5), (0, 0, 0)),  # flatter in y
        ((96, 96, 48), (20.5, 20.5, 10.5), (0, 0, 0)),  # flatter in x
    ],
    ids=str,
)
def test_somata_flatter_along_one_axis(shape, semi_axes, offset):
    # The nearest background voxel lies straight along one axis, beyond the
    # shells read offset by offset.
    centre = tuple(n // 2 + d for n, d in zip(shape, offset, strict=True))
    img = ellipsoid(shape, semi_axes, centre)
    tree = nodes(tuple(float(c) for c in centre[::-1]))
    assert radii(tree, img, False, 50.0) == expected_radii(tree, img, False, 50.0)


# ---------------------------------------------------------------------------
# The entry point around the estimators


@pytest.fixture
def small():
    return np.random.default_rng(5).uniform(0, 20, size=(6, 7, 8)).astype(np.float32)


def test_records_come_back_as_new_tuples_and_inputs_stay(small):
    extra = object()
    label = "soma"
    tree = [
        (1, 1, 3.0, 3.0, 2.0, 7, -1),
        [2, 3, 4, 2, 3, None, 1, extra],
        Fields((3, label, np.float32(2.5), np.int64(3), 1.5, "r", 2)),
        np.array([4, 3, 1.0, 1.0, 1.0, 0.5, 3]),
    ]
    before = [list(record) for record in tree]
    snapshot = small.copy()
    result = profile_radius(tree, small, False, 9.0)
    assert [list(record) for record in tree] == before
    assert np.array_equal(small, snapshot)
    assert result == reference.profile_radius(before, small, False, 9.0)
    for record, record_in in zip(result, tree, strict=True):
        assert type(record) is tuple and len(record) == len(list(record_in))
        assert type(record[5]) is float
        if not isinstance(record_in, np.ndarray):  # its rows make new scalars
            fields = list(record_in)
            assert all(record[n] is fields[n] for n in range(len(fields)) if n != 5)


def test_empty_tree_still_checks_the_image():
    unasked = WithTruth(AssertionError("is2d must not be tested"))
    assert profile_radius([], np.zeros((3, 3, 3), np.float32), unasked, 1.0) == []
    for img in (np.zeros((3, 3), np.float32), np.zeros((3, 3))):
        with pytest.raises(AssertionError) as error:
            profile_radius([], img, unasked, 1.0)
        assert error.value.args == ()
        assert module_entries(error.value) == [("profile_radius", 31), ("profile_radius", 41)]


@pytest.mark.parametrize(
    "is2d, planar", [(0, False), (None, False), ("", False), (False, False), (1, True), ("y", True)]
)
def test_is2d_truth_selects_the_estimator(is2d, planar):
    # A single slice: the volume estimator has no step (0.0), the plane one has.
    img = np.full((1, 12, 12), 10.0, np.float32)
    assert radii(nodes((6.0, 6.0, 0.0)), img, is2d, 5.0) == [0.0 if not planar else 6.0]


def test_truth_of_is2d_is_taken_per_node(small):
    class Alternating:
        calls = 0

        def __bool__(self):
            Alternating.calls += 1
            return Alternating.calls % 2 == 0

    tree = nodes((3.0, 3.0, 2.0), (3.0, 3.0, 2.0), (4.5, 2.0, 3.0))
    result = radii(tree, small, Alternating(), 9.0)
    assert Alternating.calls == 3
    assert result == [
        expected_radii(tree[:1], small, False, 9.0)[0],
        expected_radii(tree[1:2], small, True, 9.0)[0],
        expected_radii(tree[2:], small, False, 9.0)[0],
    ]


def test_coordinates_are_rounded_to_single_precision():
    # 2.9999999999 rounds to 3.0: the face neighbour at x index 4 is read.
    img = volume_with((20, 20, 4), shape=(40, 40, 40))
    tree = nodes((2.9999999999, 20.0, 20.0))
    assert radii(tree, img, False, 5.0) == [1.0]
    assert radii(nodes((-1.0, 20, 20)), img, False, 5.0) == [1.0]


def test_float32_image_is_read_in_place_and_others_converted(small):
    tree = nodes((3.2, 3.0, 2.5), (4.0, 3.9, 3.0))
    expected = radii(tree, small, False, 9.0)
    refusing = RuntimeError("astype called")
    assert radii(tree, converting_to(small.T.copy().T, refusing), False, 9.0) == expected
    assert radii(tree, small.astype(np.float64), False, 9.0) == expected
    with pytest.raises(RuntimeError, match="astype called") as error:
        profile_radius(tree, converting_to(small.astype(np.float64), refusing), False, 9.0)
    assert module_entries(error.value) == [("profile_radius", 31), ("profile_radius", 48)]


def five_fields():
    return [(1, 1, 2.0, 2.0, 2.0)]


@pytest.mark.parametrize(
    "tree, img, is2d, error, message, line",
    [
        ([(1, 1, 2.0, 2.0)], None, False, ValueError, "^need more than 2 values to unpack$", 50),
        ([(1, 1, 2.0)], None, False, ValueError, "^need more than 1 value to unpack$", 50),
        ([(1, 1)], None, False, ValueError, "^need more than 0 values to unpack$", 50),
        ([()], None, False, ValueError, "^need more than 0 values to unpack$", 50),
        ([(1, 1, 2.0, "3", 2.0, 1.0)], None, False, TypeError, None, 50),
        ([(1, 1, 2.0, 2.0, 2.0, 1.0)], None, WithTruth(ZeroDivisionError("is2d")), ZeroDivisionError, "is2d", 51),
        (five_fields(), None, True, IndexError, "^list assignment index out of range$", 52),
        (five_fields(), None, False, IndexError, "^list assignment index out of range$", 54),
        ([(1, 1, 2.0, 2.0, 2.0, 1.0), 7], None, False, TypeError, None, 42),
        (five_fields(), np.zeros((3, 3, 3), np.float16), False, IndexError, "list assign", 54),
        (
            five_fields(),
            reporting_dtype(np.zeros((3, 3, 3)), np.dtype(np.float32)),
            False,
            ValueError,
            "^Buffer dtype mismatch, expected 'float32_t' but got 'double'$",
            46,
        ),
        (five_fields(), reporting_dtype(np.zeros((3, 3, 3)), KeyError("dtype")), False, KeyError, "dtype", 45),
    ],
)
def test_failures_name_the_failing_line(small, tree, img, is2d, error, message, line):
    img = small if img is None else img
    before = [list(record) if hasattr(record, "__iter__") else record for record in tree]
    with pytest.raises(error, match=message) as raised:
        profile_radius(tree, img, is2d, 9.0)
    assert module_entries(raised.value) == [("profile_radius", 31), ("profile_radius", line)]
    assert [list(r) if hasattr(r, "__iter__") else r for r in tree] == before


def test_a_missing_float32_fails_at_the_dtype_test(small, monkeypatch):
    monkeypatch.setattr(profiling, "np", object())
    with pytest.raises(AttributeError) as error:
        profile_radius(five_fields(), small, False, 9.0)
    assert module_entries(error.value) == [("profile_radius", 31), ("profile_radius", 45)]


def test_the_copy_reads_the_current_length(small):
    tree = []

    class Grows(Fields):
        def __iter__(self):
            if len(tree) < 3:
                tree.append((9, 9, 1.0, 1.0, 1.0, 0.0, 9))
            return super().__iter__()

    class Shrinks(Fields):
        def __iter__(self):
            del tree[1:]
            return super().__iter__()

    tree[:] = [Grows((1, 1, 2.0, 2.0, 2.0, 0.0, -1)), (2, 1, 2.0, 2.0, 2.0, 0.0, 1)]
    assert [record[0] for record in profile_radius(tree, small, False, 9.0)] == [1, 2, 9]
    tree[:] = [Shrinks((1, 1, 2.0, 2.0, 2.0, 0.0, -1)), (2, 1, 2.0, 2.0, 2.0, 0.0, 1)]
    assert [record[0] for record in profile_radius(tree, small, False, 9.0)] == [1]


def set_in_place(img, **attributes):
    """Sets an array's shape, strides or dtype in place, as Python code still
    may (NumPy 2.5 deprecates it)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for name, value in attributes.items():
            try:
                setattr(img, name, value)
            except AttributeError:
                pytest.skip(f"this NumPy no longer lets an array's {name} be set")


def changing(img, value, **attributes):
    """A coordinate whose conversion first sets attributes of the image."""
    return ActsFirst(value, lambda: set_in_place(img, **attributes))


@pytest.mark.parametrize("is2d", [False, True])
@pytest.mark.parametrize(
    "change, new_layout",
    [
        ({"shape": (2, 18, 6)}, lambda img: img.reshape(2, 18, 6)),
        ({"strides": (4, 24, 144)}, lambda img: img.transpose(2, 1, 0)),  # the same memory, read transposed
    ],
    ids=["shape", "strides"],
)
def test_an_image_changed_between_nodes_is_read_as_it_then_is(is2d, change, new_layout):
    img = np.where(np.arange(216).reshape(6, 6, 6) % 11 == 0, 0.0, 10.0).astype(np.float32)
    before, after = img.copy(), new_layout(img).copy()
    first, second = (2.0, 3.0, 2.0), (3.0, 3.0, 1.0)
    expected = expected_radii(nodes(first), before, is2d, 5.0) + expected_radii(nodes(second), after, is2d, 5.0)
    assert expected[1:] != expected_radii(nodes(second), before, is2d, 5.0)  # the old layout would not do
    tree = nodes(first, (changing(img, second[0], **change), *second[1:]))
    assert radii(tree, img, is2d, 5.0) == expected


# (is2d, the estimator it selects, the estimator's view line, the entry point's line of the call)
ESTIMATOR_VIEWS = [(False, "marker_radius_orvane", 61, 54), (True, "marker_radius_orvane_xy", 97, 52)]


@pytest.mark.parametrize("is2d, kernel, kernel_line, line", ESTIMATOR_VIEWS)
def test_an_image_retyped_between_nodes_fails_its_view(is2d, kernel, kernel_line, line):
    img = np.full((6, 6, 6), 10.0, np.float32)
    tree = nodes((3.0, 3.0, 3.0), (changing(img, 3.0, dtype=np.int32), 3.0, 3.0))
    with pytest.raises(ValueError, match="^Buffer dtype mismatch") as error:
        profile_radius(tree, img, is2d, 5.0)
    assert module_entries(error.value) == [("profile_radius", 31), ("profile_radius", line), (kernel, kernel_line)]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python classes export buffers from 3.12 on")
@pytest.mark.parametrize("is2d, kernel, kernel_line, line", ESTIMATOR_VIEWS)
def test_a_view_refused_to_the_estimator_fails_the_call(is2d, kernel, kernel_line, line):
    class SecondViewRefused(np.ndarray):
        views = 0

        def __buffer__(self, flags):
            SecondViewRefused.views += 1
            if SecondViewRefused.views > 1:
                raise BufferError("second view refused")
            return memoryview(self.view(np.ndarray))

    img = np.full((6, 6, 6), 10.0, np.float32).view(SecondViewRefused)
    with pytest.raises(BufferError, match="second view refused") as error:
        profile_radius(nodes((3.0, 3.0, 3.0)), img, is2d, 5.0)
    assert module_entries(error.value) == [("profile_radius", 31), ("profile_radius", line), (kernel, kernel_line)]


class WritesOnCollection:
    """Garbage in a reference cycle whose finaliser, run by the first collection, writes
    `value` into `img` at `position` and notes in `note` how many records of `tree` had their
    result then: a result tuple holds its record's last field, a list, which keeps it tracked."""

    def __init__(self, img, position, value, tree, note):
        self.cycle = self
        self.img, self.position, self.value, self.tree, self.note = img, position, value, tree, note

    def __del__(self):
        self.note["finished"] = sum(
            any(type(holder) is tuple and holder is not record for holder in gc.get_referrers(record[-1]))
            for record in self.tree
        )
        self.img[self.position] = self.value


@pytest.mark.parametrize("is2d", [False, True])
def test_a_collection_that_writes_into_the_image_between_nodes(is2d):
    # Every node lies at the centre of a 24^3 image without background: radius 12. A collection
    # during the call runs a finaliser that puts background 5 voxels from the centre, where it
    # stops the search at 5 (first along z, or along y in the plane). Nodes computed before the
    # collection keep 12, those after it see the written voxel, as the literal walk would.
    img = np.full((24, 24, 24), 10.0, np.float32)
    written = (12, 7, 12) if is2d else (7, 12, 12)
    changed = img.copy()
    changed[written] = 0.0
    count = 100
    tree = [(n, 3, 12.0, 12.0, 12.0, 1.0, -1, [n]) for n in range(count)]
    before, after = (expected_radii(tree[:1], image, is2d, 5.0)[0] for image in (img, changed))
    assert (before, after) == (12.0, 5.0)
    thresholds, note = gc.get_threshold(), {}
    gc.collect()
    try:
        gc.set_threshold(25)  # a collection after a few dozen of the call's result tuples
        WritesOnCollection(img, written, 0.0, tree, note)
        found = radii(tree, img, is2d, 5.0)
    finally:
        gc.set_threshold(*thresholds)
    finished = note["finished"]
    assert 0 < finished < count - 1
    # The node after the finished ones was computed before the collection if the collection
    # ran as its result was stored, after it if it ran before its search.
    assert found in ([before] * k + [after] * (count - k) for k in (finished, finished + 1))
