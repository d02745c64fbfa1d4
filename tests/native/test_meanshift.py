"""neuron_meanshift against the plain transcription, its conversions and its failures."""

import copy
import itertools
import math
import struct
import types
import warnings

import numpy as np
import pytest
import reference_meanshift as reference
from conftest import module_entries
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from objects import (
    ActsFirst,
    ConvertsToItself,
    Failure,
    IntSubclass,
    WithInt,
    layouts,
    on_both_kernel_paths,
    records_at,
)

from tavrel.neuron_utilities import profiling

meanshift = profiling.neuron_meanshift


kernels = pytest.fixture(autouse=True, params=["selected", "portable"])(on_both_kernel_paths)


def bits(values):
    """Exact identity of floats: sign of zero included, every NaN alike."""
    return [b"nan" if math.isnan(v) else struct.pack("<d", v) for v in values]


def positions(records):
    return [field for record in records for field in record[2:5]]


def assert_same_positions(got, want):
    assert bits(positions(got)) == bits(positions(want))


# --- bit-for-bit agreement with the plain transcription -----------------------------


@st.composite
def scenes(draw):
    shape = tuple(draw(st.integers(1, 9)) for _ in range(3))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    values = rng.uniform(0, 10, shape) ** draw(st.sampled_from([1, 2]))
    values[rng.random(shape) < draw(st.sampled_from([0.0, 0.5, 0.9]))] = 0
    dtype = draw(st.sampled_from([np.float32, np.float64, np.uint8, np.int16]))
    layout = draw(st.sampled_from(["contiguous", "reversed", "strided", "transposed"]))
    image = layouts(values.astype(dtype))[layout]
    extent = np.array(shape[::-1], dtype=np.float64)
    points = rng.uniform(-3, extent + 3, size=(draw(st.integers(1, 4)), 3))
    if draw(st.booleans()):
        points = np.round(points * 2) / 2  # on and between voxel centres
    window_radius = draw(st.integers(-2, max(shape) + 3))
    order = draw(st.sampled_from([0.0, 1.0, 2.0, 2.5, 3.0]))
    return image, records_at(points.tolist()), window_radius, order


# The fixture that selects the kernels holds for every example alike.
@settings(
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(scenes())
def test_agrees_with_the_plain_transcription(scene):
    image, tree, window_radius, order = scene
    want = reference.neuron_meanshift(tree, image, window_radius, order)
    assert_same_positions(meanshift(tree, image, window_radius, order), want)


@pytest.fixture
def blob():
    """A bright blob off the centre of a dim, noisy 12 x 14 x 16 image."""
    rng = np.random.default_rng(3)
    z, y, x = np.mgrid[:12, :14, :16]
    signal = 50 * np.exp(-((x - 9.3) ** 2 + (y - 5.8) ** 2 + (z - 6.4) ** 2) / 8)
    return (signal + rng.uniform(0, 3, signal.shape)).astype(np.float32)


def test_nodes_move_towards_the_blob_and_match_the_transcription(blob):
    tree = records_at([(6.0, 8.0, 5.0), (11.2, 4.1, 7.7), (9.0, 6.0, 6.0)])
    got = meanshift(tree, blob, 6)
    assert_same_positions(got, reference.neuron_meanshift(tree, blob, 6))
    for before, after in zip(tree, got, strict=True):
        assert math.dist(after[2:5], (9.3, 5.8, 6.4)) < math.dist(before[2:5], (9.3, 5.8, 6.4))


def test_defaults_are_window_32_and_order_2(blob):
    tree = records_at([(4.0, 4.0, 4.0)])
    assert meanshift(tree, blob) == meanshift(tree, blob, 32, 2.0)
    assert_same_positions(meanshift(tree, blob), reference.neuron_meanshift(tree, blob, 32, 2.0))


@pytest.mark.parametrize("order", [2.0, 2.5])
def test_nodes_along_a_path_share_what_they_read(order):
    """Each window overlaps the last one in part, then the path jumps back."""
    rng = np.random.default_rng(11)
    image = rng.uniform(0, 10, (13, 18, 21)).astype(np.float32)
    steps = [(1.6 * k + 0.3, 1.1 * k + 0.8, 0.7 * k + 0.2) for k in range(11)]
    tree = records_at(steps + [(2.2, 3.1, 1.4), (19.9, 16.8, 12.6)])
    got = meanshift(tree, image, 5, order)
    assert_same_positions(got, reference.neuron_meanshift(tree, image, 5, order))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_scattered_nodes_with_a_general_order(seed):
    """Later windows cover voxels that earlier ones saw, and others in their place."""
    rng = np.random.default_rng(seed)
    image = rng.uniform(0, 10, (10, 11, 12)).astype(np.float32)
    tree = records_at(rng.uniform(-1, 12, size=(10, 3)).tolist())
    got = meanshift(tree, image, 4, 2.5)
    assert_same_positions(got, reference.neuron_meanshift(tree, image, 4, 2.5))


@pytest.mark.parametrize("order", [0.0, 2.0, 2.5])
def test_windows_of_one_call_share_their_lines_entries(order):
    """Windows whose x lies between voxels, on one, in (-1, 0) and near either edge, in turn:
    each takes the roots (first phase) or Gaussian factors of its adaptive radius (the loop)
    along its lines from those that earlier windows laid out."""
    image = (np.random.default_rng(8).uniform(0, 1, (15, 15, 30)) ** 8).astype(np.float32)
    xs = [14.3, 14.0, 14.7, -0.4, 0.0, 0.6, 1.0, 27.2, 28.0, 28.9, 14.5, 14.0, 13.6]
    tree = records_at([(x, 6.2 + 0.2 * k, 7.9 - 0.3 * k) for k, x in enumerate(xs)])
    assert_same_positions(meanshift(tree, image, 7, order), reference.neuron_meanshift(tree, image, 7, order))


@pytest.mark.parametrize("order", [0.0, 2.0, 2.5])
def test_windows_whose_rows_are_long(order):
    """Rows of up to 23 voxels: summed eight at a time, then four, then a tail."""
    rng = np.random.default_rng(5)
    image = (rng.uniform(0, 10, (16, 20, 26)) ** 2).astype(np.float32)
    tree = records_at([(12.3, 9.6, 7.8), (13.0, 10.5, 8.0), (3.7, 16.2, 12.9)])
    assert_same_positions(meanshift(tree, image, 12, order), reference.neuron_meanshift(tree, image, 12, order))


def test_powers_kept_for_one_order_are_not_used_for_another(blob):
    class Alternating:
        """An order that gives 2.5 and 3.0 in turn."""

        values = itertools.cycle([2.5, 3.0])

        def __float__(self):
            return next(self.values)

    points = [(9.0, 6.0, 6.0), (8.5, 5.5, 6.5), (9.5, 6.5, 5.5), (9.0, 6.0, 7.0)]
    got = meanshift(records_at(points), blob, 5, Alternating())
    want = [
        reference.neuron_meanshift(records_at([point]), blob, 5, order)[0]
        for point, order in zip(points, [2.5, 3.0] * 2, strict=True)
    ]
    assert_same_positions(got, want)


def sparse_image(shape, voxels):
    image = np.zeros(shape, np.float32)
    for index, value in voxels.items():
        image[index] = value
    return image


# Negative weights: the radius stays 3, so the window never shrinks, and the
# position jumps between two points for ever.
LOOPING_IMAGE = {
    (0, 0, 0): -1.3, (0, 2, 2): -1.4, (0, 3, 1): -0.9, (1, 0, 0): -0.6,
    (1, 0, 1): 0.6, (1, 0, 2): -1.0, (1, 1, 1): 1.4, (1, 2, 1): -1.2,
    (2, 0, 1): -0.6, (2, 1, 0): 1.9, (2, 1, 1): -0.6, (2, 2, 2): -1.5,
}  # fmt: skip


def test_a_loop_that_would_never_end_stops_on_its_cycle():
    image = sparse_image((4, 5, 4), LOOPING_IMAGE)
    start = [-0.9, -0.6, 3.0]
    (got,) = meanshift(records_at([start]), image, 4, 1.0)
    c = [reference.single(v) for v in start]
    scale = reference.adaptive_scale(image, c, 4, 1.0)
    states = [tuple(p) for p, _ in itertools.islice(reference.shifts(image, c, scale, 1.0), 50)]
    assert len(states) == 50, "the plain loop ends by itself"
    cycle = set(states[10:])
    assert len(cycle) == 2
    assert tuple(got[2:5]) in cycle
    assert_same_positions([got], reference.neuron_meanshift(records_at([start]), image, 4, 1.0))


# Sums taken in another order than the visiting one can round differently.
# These two images make a visiting-order walk lose small weights that a walk
# plane by plane keeps, right where it decides a result: the first phase's
# mean is 2 exactly (its radius 2, not 1), and the centroid sits on a tie
# between two single-precision values.
def orders_disagree(image, c, r, order, weight, result):
    outcomes = []
    for plane_by_plane in (False, True):
        voxels = list(reference.sphere(image, c, r))
        if plane_by_plane:
            voxels.sort(key=lambda voxel: voxel[2::-1])
        sums = [0.0] * 3
        for X, _, _, dist, v in voxels:
            w = weight(reference.c_pow(v, order), dist)
            sums = [sums[0] + w * dist, sums[1] + w * X, sums[2] + w]
        outcomes.append(result(*sums))
    return outcomes[0] != outcomes[1]


def test_a_mean_on_a_whole_number_takes_the_visiting_order():
    voxels = {(5, 5, 3): 1e15} | {(4, y, x): 5477226.0 for y in (4, 5, 6) for x in (4, 5, 6)}
    image = sparse_image((9, 9, 9), voxels)
    assert orders_disagree(
        image, [5.0, 5.0, 5.0], 3, 2.0, lambda p, _: p, lambda mean, _, count: math.trunc(mean / (count + 1e-05))
    )
    tree = records_at([(5.0, 5.0, 5.0)])
    got = meanshift(tree, image, 3, 2.0)
    assert got[0][2:5] == (3.0, 5.0, 5.0)
    assert_same_positions(got, reference.neuron_meanshift(tree, image, 3, 2.0))


@pytest.mark.parametrize("order", [2.0, 2.5, 3.0])
def test_a_mean_that_no_bound_can_settle_takes_the_visiting_order(order):
    """One bright voxel 2 voxels away: the mean is 2 exactly, so the radius hangs on its last bit."""
    image = sparse_image((9, 9, 9), {(3, 5, 5): 1e6})
    tree = records_at([(5.0, 5.0, 5.0)])
    assert_same_positions(meanshift(tree, image, 3, order), reference.neuron_meanshift(tree, image, 3, order))


def test_a_centroid_on_a_rounding_tie_takes_the_visiting_order(fake_np):
    voxels = {(5, 5, 10): 2097151.0, (5, 5, 11): 1.0, (4, 5, 11): 2.981e-7, (5, 4, 11): 2.981e-7}
    image = sparse_image((9, 9, 14), voxels)
    # pi = 32 makes the prefactor 1/8: weights keep the intensities' ratio.
    fake_np(pi=32)

    def weight(p, dist):  # window radius 1, s2 = 1/16
        return (p * 0.125) * math.exp(-dist / 0.125)

    def centroid_x(_, tot_x, sum_v):
        return reference.single(tot_x / sum_v)

    assert orders_disagree(image, [10.5, 5.0, 5.0], 1, 1.0, weight, centroid_x)
    tree = records_at([(10.5, 5.0, 5.0)])
    got = meanshift(tree, image, 0, 1.0)
    assert got[0][2:5] == (10.0, 5.0, 5.0)  # the tie goes to the even neighbour
    assert_same_positions(got, reference.neuron_meanshift(tree, image, 0, 1.0, pi=32))


@pytest.mark.parametrize(
    "values, order",
    [
        ("negative", 2.5),  # pow gives NaN
        ("negative", 3.0),  # negative weights
        ("zeros", -1.0),  # infinite weights
        ("nan", 2.0),
        ("inf", 1.0),
    ],
)
def test_weights_that_are_not_finite_or_negative_end_without_harm(blob, values, order):
    image = blob.copy()
    if values == "negative":
        image -= 2.0
    elif values == "zeros":
        image[image < 2.0] = 0
    else:
        image[5:8, 4:7, 8:11] = float(values)
    tree = records_at([(9.0, 6.0, 6.0), (3.0, 3.0, 3.0), (12.5, 10.0, 2.0)])
    got = meanshift(tree, image, 5, order)
    assert_same_positions(got, reference.neuron_meanshift(tree, image, 5, order))


@pytest.mark.parametrize(
    "point, window_radius",
    [
        ((math.nan, 5.0, 5.0), 4),
        ((math.inf, 5.0, 5.0), 4),
        ((5.0, -math.inf, 5.0), 4),
        ((1e30, 5.0, 5.0), 4),
        ((-1e30, 5.0, 5.0), 2**31 - 1),
        ((-2.0e9, -2.0e9, -2.0e9), 2**31 - 1),  # offsets beyond 32 bits
        ((-1.0e9, 3.0, 3.0), 2**31 - 1),  # huge but fitting offsets
        ((5.0, 5.0, 5.0), 2**31 - 1),
        ((1e-30, 2.0, 2.0), 3),  # 1 - x rounds to 1 in double precision
        ((14.0 + 3.9, 6.0, 6.0), 4),  # window just past the last column
        ((-4.5, 6.0, 6.0), 4),  # x + 0.5 + r at 0
    ],
)
def test_extreme_positions_and_radii(blob, point, window_radius):
    tree = records_at([point])
    got = meanshift(tree, blob, window_radius)
    assert_same_positions(got, reference.neuron_meanshift(tree, blob, window_radius))


def test_unmoved_nodes_come_back_as_single_precision_floats():
    tree = [(1, 1, 0.1, 2, np.float64(1.7), 1.0, -1)]
    (got,) = meanshift(tree, np.zeros((4, 4, 4), np.float32))
    assert got[2:5] == (0.10000000149011612, 2.0, 1.7000000476837158)
    assert all(type(v) is float for v in got[2:5])


# --- conversions -------------------------------------------------------------------


class Counting:
    """Counts its conversions; converts to `value`."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __int__(self):
        self.calls += 1
        return self.value

    def __float__(self):
        self.calls += 1
        return float(self.value)


@pytest.mark.parametrize(
    "window_radius, order, as_radius, as_order",
    [
        (3.7, 2.0, 3, 2.0),
        (True, 2.0, 1, 2.0),
        (np.int16(4), 2.0, 4, 2.0),
        (IntSubclass(4), 2.0, 4, 2.0),
        (5, 3, 5, 3.0),
        (5, np.float32(2.5), 5, 2.5),
        (5, True, 5, 1.0),
        (5, Counting(0), 5, 0.0),
    ],
)
def test_parameter_conversions(blob, window_radius, order, as_radius, as_order):
    tree = records_at([(9.0, 6.0, 6.0), (4.0, 9.0, 3.0)])
    got = meanshift(tree, blob, window_radius, order)
    assert got == meanshift(tree, blob, as_radius, as_order)
    assert_same_positions(got, reference.neuron_meanshift(tree, blob, as_radius, as_order))


def test_parameters_are_converted_at_every_node_and_never_without_nodes(blob):
    window_radius, order = Counting(4), Counting(2)
    tree = records_at([(9.0, 6.0, 6.0), (4.0, 9.0, 3.0), (1.0, 1.0, 1.0)])
    assert meanshift(tree, blob, window_radius, order) == meanshift(tree, blob, 4, 2.0)
    assert (window_radius.calls, order.calls) == (3, 3)
    assert meanshift([], blob, "not a number", "neither") == []


# --- records and inputs ------------------------------------------------------------


def test_records_are_copied_and_carried_through(blob):
    fields = [object() for _ in range(6)]
    tree = [
        (fields[0], fields[1], 9.0, 6.0, 6.0),  # five fields
        [fields[2], 3, 4, 9, 3, fields[3], -1],  # a list, int coordinates
        np.array([7, 3, 8.5, 5.5, 6.5, 2.0, 1, 99.0]),  # an array row, eight fields
        (fields[4], 3, 1.0, 1.0, 1.0, fields[5], 1, "note", None),
    ]
    snapshot = [(type(record), list(record)) for record in tree]
    saved_image = blob.copy()
    got = meanshift(tree, blob, 5)
    assert [type(record) for record in got] == [tuple] * 4
    assert [len(record) for record in got] == [5, 7, 8, 9]
    for before, after in zip(tree, got, strict=True):
        for index in [0, 1, *range(5, len(before))]:
            assert after[index] is before[index] or (isinstance(before, np.ndarray) and after[index] == before[index])
    assert got[3][7:] == ("note", None)
    assert [(type(record), list(record)) for record in tree] == snapshot
    assert np.array_equal(blob, saved_image)
    plain = records_at([record[2:5] for record in tree])
    assert_same_positions(got, reference.neuron_meanshift(plain, blob, 5))


# --- failures ----------------------------------------------------------------------


NOT_ITERABLE = 7
IMAGE = np.ones((3, 4, 5), np.float32)

# Conversions that give no array, or one that the image view refuses, are in test_image_volume.py.
FAILURES = [
    # (tree, img, window_radius, order, error, message, line)
    ([(1, 1, 1.0, 1.0, 1.0)], np.ones((3, 4)), 32, 2.0, AssertionError, "^$", 18),
    ([NOT_ITERABLE], IMAGE, 32, 2.0, TypeError, "not iterable", 19),
    ([(1, 1, 1.0, 1.0)], IMAGE, 32, 2.0, ValueError,
     "^need more than 2 values to unpack$", 23),
    ([(1, 1, 1.0)], IMAGE, 32, 2.0, ValueError, "^need more than 1 value to unpack$", 23),
    ([(1,)], IMAGE, 32, 2.0, ValueError, "^need more than 0 values to unpack$", 23),
    ([(1, 1, 1.0, "y", 1.0)], IMAGE, 32, 2.0, TypeError, "real number", 23),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, "32", 2.0, TypeError, "^an integer is required$", 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, None, 2.0, TypeError, "^an integer is required$", 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, 2**40, 2.0, OverflowError, None, 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, -(2**31) - 1, 2.0, OverflowError, None, 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, WithInt(3.0), 2.0, TypeError,
     r"^__int__ returned non-int \(type float\)$", 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, WithInt(KeyError("from __int__")), 2.0, KeyError, "from __int__", 24),
    ([(1, 1, 1.0, 1.0, 1.0)], IMAGE, 32, "2.0", TypeError, "real number", 24),
]  # fmt: skip


@pytest.mark.parametrize("tree, img, window_radius, order, error, message, line", FAILURES)
def test_failures_name_the_failing_line(tree, img, window_radius, order, error, message, line):
    saved = copy.deepcopy(tree)
    with pytest.raises(error, match=message) as raised:
        meanshift(tree, img, window_radius, order)
    assert module_entries(raised.value) == [("neuron_meanshift", 8), ("neuron_meanshift", line)]
    assert tree == saved


def test_a_later_node_fails_after_earlier_ones_were_refined():
    tree = [(1, 1, 1.0, 1.0, 1.0), (2, 1, 1.0, 1.0)]
    with pytest.raises(ValueError, match="need more than 2 values") as raised:
        meanshift(tree, IMAGE)
    assert module_entries(raised.value)[-1] == ("neuron_meanshift", 23)


@pytest.fixture
def fake_np(monkeypatch):
    """Replaces the module global `np` by a namespace offering `float32`."""

    def install(**attributes):
        fake = types.SimpleNamespace(float32=np.float32, **attributes)
        monkeypatch.setattr(profiling, "np", fake)

    return install


@pytest.mark.parametrize("pi", [3, 3.0, 2.0 * math.pi, np.float32(math.pi), np.float64(math.pi)])
def test_prefactor_reads_pi_of_the_module_global_np(blob, fake_np, pi):
    tree = records_at([(9.0, 6.0, 6.0), (11.2, 4.1, 7.7), (1.0, 12.0, 1.0)])
    fake_np(pi=pi)
    got = meanshift(tree, blob, 6, 1.0)
    assert_same_positions(got, reference.neuron_meanshift(tree, blob, 6, 1.0, pi=pi))


def grow(img):
    img.resize((20, 14, 16), refcheck=False)  # moves the memory; planes 0 to 11 keep their values


def shrink(img):
    img.resize((2, 2, 2), refcheck=False)


def retype(img):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # NumPy 2.5 deprecates it
        img.dtype = np.int32


NODES = [(9.0, 6.0, 6.0), (7.5, 6.5, 5.0)]

# (where Python code runs, what it does to the image, the positions expected or the error and
# marker_meanshift's line); NODES lie where growing the image changes no window
IMAGE_CHANGES = [
    ("pi", grow, NODES),
    ("pi", shrink, [None, None]),  # None: the node stays, its window now lies outside the image
    ("pi", retype, (ValueError, 126)),
    ("coordinate", grow, NODES),
    ("coordinate", retype, (ValueError, 126)),
]


@pytest.mark.parametrize("where, change, expected", IMAGE_CHANGES, ids=lambda v: getattr(v, "__name__", None))
def test_python_code_that_moves_the_image_during_a_call(blob, fake_np, where, change, expected):
    """resize(refcheck=False) frees an array's memory even while a view of it is held: after
    Python code ran, the kernel reads the image as it then is, through a view taken anew."""
    img = ConvertsToItself(blob.shape, np.float32)
    img[...] = blob
    # A pi whose product, or a coordinate whose conversion, first changes the image.
    changing = ActsFirst(math.pi if where == "pi" else NODES[1][0], lambda: change(img))
    fake_np(pi=changing if where == "pi" else math.pi)
    tree = records_at([NODES[0], (changing, *NODES[1][1:]) if where == "coordinate" else NODES[1]])
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match="^Buffer dtype mismatch") as raised:
            meanshift(tree, img, 4)
        assert module_entries(raised.value) == [
            ("neuron_meanshift", 8),
            ("neuron_meanshift", 24),
            ("marker_meanshift", expected[1]),
        ]
        return
    grown = blob.copy()
    grown.resize((20, 14, 16))
    starts = records_at(NODES)
    want = [meanshift([start], grown, 4)[0] if node else start for node, start in zip(expected, starts, strict=True)]
    assert_same_positions(meanshift(tree, img, 4), want)


def test_a_larger_pi_can_stop_a_node_that_otherwise_moves(fake_np):
    image = sparse_image((9, 9, 9), {(4, 4, 5): 0.01})
    tree = records_at([(4.5, 4.0, 4.0)])
    assert meanshift(tree, image, 4)[0][2:5] == (5.0, 4.0, 4.0)
    fake_np(pi=1e6)  # prefactor tiny: the window holds almost no weight
    assert meanshift(tree, image, 4)[0][2:5] == tree[0][2:5]


class FailingProduct:
    def __rmul__(self, other):
        raise Failure("product")


@pytest.mark.parametrize(
    "attributes, error, message",
    [
        ({}, AttributeError, "pi"),
        ({"pi": "3.14"}, TypeError, "can't multiply sequence"),
        ({"pi": None}, TypeError, "unsupported operand"),
        ({"pi": 1j}, TypeError, "complex"),
        ({"pi": FailingProduct()}, Failure, "^product$"),
    ],
)
def test_prefactor_failures(fake_np, attributes, error, message):
    fake_np(**attributes)
    tree = [(1, 1, 1.0, 1.0, 1.0, 1.0, -1)]
    with pytest.raises(error, match=message) as raised:
        meanshift(tree, IMAGE)
    assert module_entries(raised.value) == [
        ("neuron_meanshift", 8),
        ("neuron_meanshift", 24),
        ("marker_meanshift", 147),
    ]
    assert meanshift([], IMAGE) == []


def test_np_missing_fails_at_the_conversion(monkeypatch):
    monkeypatch.delattr(profiling, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as raised:
        meanshift([], IMAGE)
    assert module_entries(raised.value) == [("neuron_meanshift", 8), ("neuron_meanshift", 21)]
