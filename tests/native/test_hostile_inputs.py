"""Hostile input: every call returns the right result or raises a defined exception, never
crashes, and leaves the caller's list, records and image as they were."""

import gc
import math
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import module_entries
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from objects import (
    ActsFirst,
    ComparesAs,
    Converts,
    Failure,
    Fields,
    FloatSubclass,
    IntSubclass,
    StandsFor,
    WithFloat,
    WithIndex,
    WithInt,
    WithTruth,
    converting_to,
    records_at,
    reporting_dtype,
)

from tavrel.neuron_utilities import profiling

TESTS = Path(__file__).parents[1]  # child interpreters import the shared test objects from here
radius = profiling.profile_radius
meanshift = profiling.neuron_meanshift

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# What a call may raise: the defined errors and whatever the caller's own objects raise.
ALLOWED = (
    TypeError,
    ValueError,
    IndexError,
    OverflowError,
    AssertionError,
    AttributeError,
    Failure,
)


class NoIterator:
    def __iter__(self):
        raise Failure


# --- snapshots: what "unchanged" means -------------------------------------------------------


def snapshot(obj):
    """Identity and content of a caller's object, deep through lists, tuples and arrays."""
    if type(obj) in (list, tuple):
        return (type(obj), id(obj), [snapshot(item) for item in obj])
    if isinstance(obj, np.ndarray):
        plain = obj.view(np.ndarray)  # past any attribute a subclass overrides
        return (type(obj), id(obj), plain.shape, plain.strides, plain.dtype.str, array_content(plain))
    if isinstance(obj, Fields):
        return (Fields, id(obj), [snapshot(field) for field in obj.fields])
    return (type(obj), id(obj))


def array_content(array):
    """Its elements; for a view far larger than its memory, the memory it views."""
    if array.dtype == object:
        return [snapshot(value) for value in array.flat]
    if array.size <= 2**20:
        return array.tobytes()
    owner = array
    while getattr(owner, "base", None) is not None:
        owner = owner.base
    return bytes(memoryview(owner))


def call_checked(function, *args):
    """The result of the call, or the exception it raised (one of ALLOWED); arguments unchanged."""
    before = [snapshot(arg) for arg in args]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            outcome = function(*args)
        except ALLOWED as error:
            outcome = error
    assert [snapshot(arg) for arg in args] == before
    return outcome


# --- numbers in every form a caller can hand over ---------------------------------------------

# name: (the object standing for v, the exception it must raise or None)
REAL_FORMS = {
    "float": lambda v: (v, None),
    "int": lambda v: (int(v), None),
    "numpy float32": lambda v: (np.float32(v), None),
    "numpy int16": lambda v: (np.int16(int(v)), None),
    "__float__": lambda v: (WithFloat(v), None),
    "__float__ gives a float subclass": lambda v: (WithFloat(FloatSubclass(v)), None),
    "__index__": lambda v: (WithIndex(int(v)), None),
    "__float__ gives a str": lambda v: (WithFloat("1.0"), TypeError),
    "__float__ raises": lambda v: (WithFloat(Failure), Failure),
    "__index__ gives a float": lambda v: (WithIndex(1.5), TypeError),
    "__index__ raises": lambda v: (WithIndex(Failure), Failure),
    "__index__ too large for a double": lambda v: (WithIndex(10**400), OverflowError),
    "str": lambda v: ("1.0", TypeError),
    "None": lambda v: (None, TypeError),
}

INT_FORMS = {
    "int": lambda v: (v, None),
    "float": lambda v: (v + 0.75, None),
    "bool": lambda v: (bool(v), None),
    "numpy int64": lambda v: (np.int64(v), None),
    "__int__": lambda v: (WithInt(v), None),
    "__int__ gives an int subclass": lambda v: (WithInt(IntSubclass(v)), None),
    "__int__ gives a float": lambda v: (WithInt(float(v)), TypeError),
    "__int__ raises": lambda v: (WithInt(Failure), Failure),
    "__index__ only": lambda v: (WithIndex(v), TypeError),
    "beyond 32 bits": lambda v: (2**31 + abs(v) if v % 2 else -(2**31) - 1 - abs(v), OverflowError),
    "str": lambda v: (str(v), TypeError),
}

TRUTH_FORMS = {
    "True": (True, None),
    "False": (False, None),
    "None": (None, None),
    "empty str": ("", None),
    "list": ([0], None),
    "numpy bool": (np.bool_(True), None),
    "__bool__": (WithTruth(True), None),
    "__bool__ raises": (WithTruth(Failure), Failure),
    "__bool__ gives an int": (WithTruth(1), TypeError),
    "ambiguous array": (np.array([1, 2]), ValueError),
}


def sound_or_faulty(table):
    """Names of forms from `table`, a faulty one about one time in sixteen."""

    def fault_of(name):
        entry = table[name]
        return (entry(1) if callable(entry) else entry)[1]

    sound = [name for name in table if fault_of(name) is None]
    faulty = [name for name in table if fault_of(name) is not None]
    # Hypothesis favours the ends of a range; faults sit in the middle.
    return st.integers(0, 15).flatmap(lambda n: st.sampled_from(faulty if n == 9 else sound))


def plain(obj):
    """What a sound number or truth value stands for."""
    return obj.value if isinstance(obj, StandsFor) else obj


def plain_real(obj):
    return float(np.float64(plain(obj)))


# --- records in every form ---------------------------------------------------------------------

RECORD_FORMS = ["tuple", "list", "iterable", "object array"]
RECORD_FAULTS = ["not iterable", "iteration raises", "__iter__ raises"]


@st.composite
def records(draw):
    """(record, the exception its copy raises or None, its fields, fault of each coordinate)."""
    count = draw(st.sampled_from([7, 6, 9, 5, 7, 7, 4, 2, 0, 6, 7, 7]))
    coordinates, faults = [], []
    for _ in range(3):
        value = draw(st.floats(-1.5, 9.5, width=32))
        form = draw(sound_or_faulty(REAL_FORMS))
        obj, fault = REAL_FORMS[form](value)
        coordinates.append(obj)
        faults.append(fault)
    fields = [draw(st.integers(1, 99)), 3, *coordinates, 1.5, -1, "extra", object()][:count]
    fault = draw(st.sampled_from([None] * 21 + RECORD_FAULTS))
    if fault == "not iterable":
        return 5.0, TypeError, fields, faults
    if fault == "iteration raises":
        return Fields(fields, fail_after=min(2, count)), Failure, fields, faults
    if fault == "__iter__ raises":
        return NoIterator(), Failure, fields, faults
    form = draw(st.sampled_from(RECORD_FORMS))
    if form == "object array":
        array = np.empty(count, object)
        array[:] = fields
        return array, None, fields, faults
    return {"tuple": tuple, "list": list, "iterable": Fields}[form](fields), None, fields, faults


IMAGE = np.random.default_rng(11).uniform(0, 20, (7, 8, 9)).astype(np.float32)


def expected_failure(entries, per_node):
    """The exception the call must raise, following the order of the steps."""
    for _, copy_fault, _, _ in entries:
        if copy_fault:
            return copy_fault
    for _, _, fields, coordinate_faults in entries:
        if len(fields) < 5:
            return ValueError
        for fault in coordinate_faults:
            if fault:
                return fault
        fault = per_node(fields)
        if fault:
            return fault
    return None


def check_result(result, entries, clean_result, written):
    assert type(result) is list and len(result) == len(entries)
    for got, (_, _, fields, _), clean in zip(result, entries, clean_result, strict=True):
        assert type(got) is tuple and len(got) == len(fields)
        for index, field in enumerate(fields):
            if index in written:
                assert type(got[index]) is float
                assert got[index] == clean[index]
            else:
                assert got[index] is field


def plain_records(entries):
    return [tuple(plain_real(f) if 2 <= i <= 4 else f for i, f in enumerate(fields)) for _, _, fields, _ in entries]


@SETTINGS
@given(
    entries=st.lists(records(), max_size=4),
    is2d=sound_or_faulty(TRUTH_FORMS),
    threshold=st.tuples(sound_or_faulty(REAL_FORMS), st.floats(0, 20)),
)
def test_profile_radius_with_hostile_records_and_numbers(entries, is2d, threshold):
    is2d_object, is2d_fault = TRUTH_FORMS[is2d]
    threshold_object, threshold_fault = REAL_FORMS[threshold[0]](threshold[1])
    tree = [record for record, _, _, _ in entries]
    outcome = call_checked(radius, tree, IMAGE, is2d_object, threshold_object)

    def per_node(fields):
        return is2d_fault or (IndexError if len(fields) == 5 else None)

    expected = threshold_fault or expected_failure(entries, per_node)
    if expected:
        assert type(outcome) is expected
        return
    if is2d_fault:  # never tested for an empty tree
        is2d_object = False
    clean = radius(plain_records(entries), IMAGE, bool(plain(is2d_object)), plain_real(threshold_object))
    check_result(outcome, entries, clean, written={5})


@SETTINGS
@given(
    entries=st.lists(records(), max_size=4),
    window=st.tuples(sound_or_faulty(INT_FORMS), st.integers(-2, 6)),
    order=st.tuples(sound_or_faulty(REAL_FORMS), st.sampled_from([0.0, 1.0, 2.0, 2.5, 3.0])),
)
def test_neuron_meanshift_with_hostile_records_and_numbers(entries, window, order):
    window_object, window_fault = INT_FORMS[window[0]](window[1])
    order_object, order_fault = REAL_FORMS[order[0]](order[1])
    tree = [record for record, _, _, _ in entries]
    outcome = call_checked(meanshift, tree, IMAGE, window_object, order_object)
    expected = expected_failure(entries, lambda fields: window_fault or order_fault)
    if expected:
        assert type(outcome) is expected
        return
    if window_fault or order_fault:  # never converted for an empty tree
        window_object, order_object = 2, 2.0
    clean = meanshift(plain_records(entries), IMAGE, int(plain(window_object)), plain_real(order_object))
    check_result(outcome, entries, clean, written={2, 3, 4})


# --- arbitrary objects for every argument ------------------------------------------------------

small_arrays = st.sampled_from(
    [
        np.zeros((3, 3, 3), np.float32),
        np.ones((2, 3, 4), np.float64),
        np.arange(27, dtype=np.uint8).reshape(3, 3, 3),
        np.zeros((3, 3), np.float32),
        np.zeros((2, 2, 2, 2), np.float32),
        np.zeros((3, 3, 3), np.float16),
        np.zeros((3, 3, 3), ">f4"),
        np.zeros((3, 3, 3), np.complex64),
        np.full((2, 2, 2), "a", object),
        np.zeros((0, 3, 3), np.float32),
        np.array(1.5),
    ]
)
anything = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.floats(),
        st.text(max_size=3),
        st.binary(max_size=3),
        small_arrays,
        st.builds(object),
        st.builds(WithFloat, st.sampled_from([1.0, Failure, "x"])),
        st.builds(WithTruth, st.sampled_from([True, Failure])),
        st.builds(NoIterator),
    ),
    lambda inner: st.one_of(st.lists(inner, max_size=8), st.tuples(inner, inner)),
    max_leaves=12,
)


@SETTINGS
@given(arguments=st.lists(anything, min_size=4, max_size=4))
def test_arbitrary_arguments(arguments):
    for function in (radius, meanshift):
        outcome = call_checked(function, *arguments)
        if not isinstance(outcome, Exception):
            assert type(outcome) is list and len(outcome) == len(arguments[0])
            assert all(type(record) is tuple for record in outcome)


# --- images with any strides -------------------------------------------------------------------

HUGE_STRIDE = 2**40


@st.composite
def strided_images(draw):
    """A float image read through arbitrary byte strides on a buffer big enough for them."""
    shape = draw(st.tuples(*[st.integers(0, 5)] * 3))
    strides = []
    for size in shape:
        kinds = ["elements", "bytes", "zero"] + (["huge"] if size <= 1 else [])
        kind = draw(st.sampled_from(kinds))
        if kind == "elements":
            stride = 4 * draw(st.sampled_from([1, 2, 3, 7, 11, -1, -2, -5]))
        elif kind == "bytes":  # misaligned
            stride = draw(st.sampled_from([1, 2, 5, 6, -3, -6]))
        else:
            stride = {"zero": 0, "huge": draw(st.sampled_from([HUGE_STRIDE, -HUGE_STRIDE]))}[kind]
        strides.append(stride)
    lowest = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides, strict=True) if n > 0)
    highest = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides, strict=True) if n > 0)
    needed = highest - lowest + 4  # bytes from the lowest element to the end of the highest
    rng = np.random.default_rng(draw(st.integers(0, 99)))
    values = rng.uniform(0, 20, needed // 4 + 2).astype(np.float32)
    base = values.view(np.uint8)[: needed + draw(st.integers(0, 3))]
    image = np.ndarray(shape, np.float32, buffer=base, offset=-lowest, strides=strides)
    image.flags.writeable = draw(st.booleans())
    return image


positions = st.tuples(*[st.floats(-1.5, 6.5, width=32)] * 3)


@SETTINGS
@given(
    image=strided_images(),
    nodes=st.lists(positions, min_size=1, max_size=3),
    threshold=st.floats(0, 20),
    window=st.integers(-1, 5),
    as_float64=st.booleans(),
)
def test_any_strides_read_the_logical_image(image, nodes, threshold, window, as_float64):
    tree = records_at(nodes)
    logical = np.ascontiguousarray(image)
    given_image = image.astype(np.float64) if as_float64 else image
    for is2d in (False, True):
        assert call_checked(radius, tree, given_image, is2d, threshold) == radius(tree, logical, is2d, threshold)
    # Misaligned strides read any bits, NaN among them: NaN positions must come back alike too.
    got = call_checked(meanshift, tree, given_image, window, 2.0)
    assert repr(got) == repr(meanshift(tree, logical, window, 2.0))


# --- positions, radii and thresholds far out of range ------------------------------------------

WILD = [math.nan, math.inf, -math.inf, 1e30, -1e30, 3e9, -3e9, 1e20, -1e20, 1e300, -1e300]


@st.composite
def wild_positions(draw):
    """A position of which at least one coordinate is not finite or far outside any image."""
    position = list(draw(positions))
    for axis in draw(st.sets(st.integers(0, 2), min_size=1)):
        position[axis] = draw(st.sampled_from(WILD))
    return tuple(position)


def shell_limit(shape, is2d):
    """Largest radius an estimator tries on an image of this shape."""
    return min(n // 2 for n in (shape[1:] if is2d else shape))


wild_shapes = st.tuples(st.integers(1, 6), st.integers(1, 6), st.integers(1, 6))


@SETTINGS
@given(
    shape=wild_shapes,
    position=wild_positions(),
    is2d=st.booleans(),
    threshold=st.sampled_from([5.0, math.nan, math.inf, -math.inf]),
)
def test_wild_positions_count_as_outside_the_image(shape, position, is2d, threshold):
    image = np.random.default_rng(1).uniform(0, 20, shape).astype(np.float32)
    (result,) = call_checked(radius, [(1, 1, *position, 7, 0)], image, is2d, threshold)
    assert result[5] == (1.0 if shell_limit(shape, is2d) >= 1 else 0.0)


@SETTINGS
@given(
    shape=wild_shapes,
    position=wild_positions(),
    window=st.sampled_from([-(2**31), -3, 0, 1, 4, 32, 10**6, 2**31 - 1]),
    order=st.sampled_from([0.0, 2.0, 2.5, -1.0, math.nan, math.inf, -math.inf]),
)
def test_wild_positions_come_back_unchanged(shape, position, window, order):
    image = np.random.default_rng(2).uniform(0, 20, shape).astype(np.float32)
    (result,) = call_checked(meanshift, [(1, 1, *position, 7, 0)], image, window, order)
    with np.errstate(over="ignore"):
        single = np.array(position).astype(np.float32).tolist()
    assert [str(c) for c in result[2:5]] == [str(c) for c in single]


@SETTINGS
@given(nodes=st.lists(positions, min_size=1, max_size=4), order=st.sampled_from([1.0, 2.0, 2.5]))
def test_huge_window_radii_act_as_the_whole_image_or_none(nodes, order):
    tree = records_at(nodes)
    image = IMAGE[:6, :6, :6]
    whole = meanshift(tree, image, 64, order)
    for window in (10**6, 2**31 - 1):
        assert call_checked(meanshift, tree, image, window, order) == whole
    empty = meanshift(tree, image, 0, order)
    for window in (-1, -(2**31)):
        assert call_checked(meanshift, tree, image, window, order) == empty


@SETTINGS
@given(nodes=st.lists(positions, min_size=1, max_size=4), is2d=st.booleans())
def test_wild_thresholds_are_the_extremes(nodes, is2d):
    tree = records_at(nodes)
    nothing_is_background = radius(tree, IMAGE, is2d, -1e30)
    assert call_checked(radius, tree, IMAGE, is2d, -math.inf) == nothing_is_background
    assert call_checked(radius, tree, IMAGE, is2d, math.nan) == nothing_is_background
    everything_is_background = radius(tree, IMAGE, is2d, 1e30)
    assert call_checked(radius, tree, IMAGE, is2d, math.inf) == everything_is_background


@SETTINGS
@given(
    values=st.sampled_from([math.nan, math.inf, -math.inf, -5.0, 0.0, 3e38]),
    order=st.sampled_from([0.0, 1.0, 2.0, 2.5, 3.0, -1.0, -2.5, math.nan, math.inf, 1e308]),
    nodes=st.lists(positions, min_size=1, max_size=3),
    fraction=st.floats(0.05, 1.0),
)
def test_weights_that_are_not_finite_or_negative_end_soundly(values, order, nodes, fraction):
    image = IMAGE.copy()
    image[np.random.default_rng(3).random(image.shape) < fraction] = values
    tree = records_at(nodes)
    result = call_checked(meanshift, tree, image, 3, order)
    assert type(result) is list and len(result) == len(tree)
    for got, record in zip(result, tree, strict=True):
        assert [type(c) for c in got[2:5]] == [float] * 3
        assert got[:2] == record[:2] and got[5:] == record[5:]
    for is2d in (False, True):
        assert all(r[5] >= 0 for r in call_checked(radius, tree, image, is2d, 5.0))


# --- trees that change while they are copied ---------------------------------------------------


class Mutating:
    """A record that changes the caller's tree when it is iterated, then drops out of it."""

    def __init__(self, tree, action, fields):
        self.tree, self.action, self.fields = tree, action, fields

    def __iter__(self):
        if self.tree is not None:
            self.action(self.tree, self)
            self.tree = None  # once removed, nothing but the copier refers to it
        return iter(self.fields)


def record(n):
    return (n, 1, 2.0 + n, 3.0, 2.5, 1.0, -1)


MUTATIONS = {
    "clear": lambda tree, me: tree.clear(),
    "remove itself": lambda tree, me: tree.remove(me),
    "append": lambda tree, me: tree.append(record(9)),
    "insert before": lambda tree, me: tree.insert(0, record(8)),
    "replace the rest": lambda tree, me: tree.__setitem__(slice(2, None), [record(7)]),
    "delete the next": lambda tree, me: tree.pop(2) if len(tree) > 2 else None,
}


def copied_records(tree):
    """The records a copy reads, re-reading the length before every item."""
    copies, index = [], 0
    while index < len(tree):
        copies.append(tuple(tree[index]))
        index += 1
    return copies


@pytest.mark.parametrize("mutation", list(MUTATIONS))
@pytest.mark.parametrize("call", [lambda t: radius(t, IMAGE, False, 8.0), lambda t: meanshift(t, IMAGE, 3)])
def test_tree_mutated_while_copied(mutation, call):
    def fresh_tree():
        tree = [record(0), None, record(2), record(3)]
        tree[1] = Mutating(tree, MUTATIONS[mutation], record(1))
        return tree

    expected = call(copied_records(fresh_tree()))
    assert call(fresh_tree()) == expected


class ReachesTheCopy:
    """A coordinate whose conversion finds, through the collector, the call's working record that
    holds it and the working list that holds that record, and changes them once."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __float__(self):
        if self.change:
            change, self.change = self.change, None
            records = [holder for holder in gc.get_referrers(self) if type(holder) is list]
            for working in gc.get_referrers(*records):
                if type(working) is list and working is not records:
                    change(working, next(i for i, item in enumerate(working) if item in records))
        return self.value


# change(working list, index of the record): (what profile_radius raises, what neuron_meanshift
# raises), each None or (exception, the entry point's line of the failing step)
COPY_CHANGES = {
    "clear the record": (lambda w, i: w[i].clear(), ((IndexError, 54), None)),
    "clear the list": (lambda w, i: w.clear(), (None, None)),
    "remove the record": (lambda w, i: w.pop(i), (None, None)),
    "replace the record": (lambda w, i: w.__setitem__(i, [0] * 7), (None, None)),
    "a number next": (lambda w, i: w.insert(i + 1, 5), ((TypeError, 50), (TypeError, 23))),
    "a tuple next": (lambda w, i: w.insert(i + 1, record(5)), ((TypeError, 54), (TypeError, 25))),
    "a record first": (lambda w, i: w.insert(0, list(record(6))), (None, None)),
}


@pytest.mark.parametrize("name", list(COPY_CHANGES))
@pytest.mark.parametrize("function, args", [(radius, (False, 8.0)), (meanshift, (3, 2.0))], ids=["radius", "meanshift"])
def test_working_copy_changed_by_a_conversion(name, function, args):
    """The collector hands the call's private lists to Python code: the call holds what it reads
    and checks sizes again, so it ends with a result or an exception, never a fault."""
    change, outcomes = COPY_CHANGES[name]
    expected = outcomes[function is meanshift]
    tree = [(0, 1, ReachesTheCopy(2.0, change), 3.0, 2.5, 1.0, -1), record(1), record(2)]
    outcome = call_checked(function, tree, IMAGE, *args)
    if expected:
        assert type(outcome) is expected[0]
        assert module_entries(outcome)[:2] == [
            (function.__name__, n) for n in (8 if function is meanshift else 31, expected[1])
        ]
    elif name == "clear the list":
        assert outcome == []
    else:  # the last record is reached as usual
        assert type(outcome) is list and outcome[-1] == function([record(2)], IMAGE, *args)[0]


# --- ndarray subclasses whose conversion misbehaves --------------------------------------------

OTHER = np.random.default_rng(4).uniform(0, 20, (6, 7, 8)).astype(np.float32)

# astype result: (what it is, the exception the call must raise or None); results that are no
# array, arrays the image view refuses, arrays in other layouts and empty ones are tried on both
# functions in test_image_volume.py
ASTYPE_RESULTS = {
    "raises": (Failure, Failure),
    "a transposed view": (OTHER.transpose(1, 2, 0), None),
    "a reversed view": (OTHER[::-1, :, ::-2], None),
    "a subclass instance": (OTHER.view(Converts), None),
}


@pytest.mark.parametrize("name", list(ASTYPE_RESULTS))
def test_astype_returning_odd_results(name):
    converted, error = ASTYPE_RESULTS[name]
    img = converting_to(np.zeros((4, 5, 6), np.float64), converted)
    tree = [record(0), record(1)]
    for function, args in ((radius, (False, 8.0)), (meanshift, (3, 2.0))):
        outcome = call_checked(function, tree, img, *args)
        if error:
            assert type(outcome) is error
        else:
            assert outcome == function(tree, np.asarray(converted), *args)


# A dtype that is missing or lies about float32 elements is in the radius failures.
@pytest.mark.parametrize(
    "reported, error",
    [
        (np.dtype(np.float64), None),
        ("float32", None),
        (WithTruth(Failure), None),  # not equal, by identity
        (ComparesAs(WithTruth(Failure)), Failure),
        (ComparesAs(np.array([True, False])), ValueError),
    ],
)
def test_dtype_that_lies(reported, error):
    img = reporting_dtype(OTHER * 2, reported)
    outcome = call_checked(radius, [record(0), record(1)], img, True, 8.0)
    if error:
        assert type(outcome) is error
    else:
        assert outcome == radius([record(0), record(1)], OTHER * 2, True, 8.0)


# --- conversions that call back into the module, and an odd module global `np` ----------------


# A call whose window radius or switch is the given object, and the same call with the number it
# stands for.
CONVERTING_CALLS = {
    "meanshift window": (lambda t, o: meanshift(t, IMAGE, o, 2.5), lambda t: meanshift(t, IMAGE, 3, 2.5)),
    "radius switch": (lambda t, o: radius(t, IMAGE, o, 8.0), lambda t: radius(t, IMAGE, True, 8.0)),
}


@pytest.mark.parametrize("call", list(CONVERTING_CALLS))
def test_tree_emptied_by_a_conversion_at_every_node(call):
    converted, plain = CONVERTING_CALLS[call]
    tree = [record(n) for n in range(4)]
    expected = plain(list(tree))
    assert converted(tree, ActsFirst(3, tree.clear)) == expected
    assert tree == []


@pytest.mark.parametrize("call", list(CONVERTING_CALLS))
def test_conversions_that_call_the_module_again(call):
    converted, plain = CONVERTING_CALLS[call]
    tree = [record(n) for n in range(3)]
    inner_tree = [record(n + 5) for n in range(2)]

    def inner_calls():
        return radius(inner_tree, IMAGE, False, 8.0), meanshift(inner_tree, IMAGE[::-1], 4)

    inner_results = []
    reentrant = ActsFirst(3, lambda: inner_results.append(inner_calls()))
    assert call_checked(converted, tree, reentrant) == plain(tree)
    assert inner_results == [inner_calls()] * len(tree)


# module global `np` whose float32 is odd: (replacement, the exception or None for the usual
# result); its pi is tried with the mean-shift prefactor
NUMPY_STANDINS = {
    "float32 names float64": (dict(float32=np.float64, pi=math.pi), ValueError),
    "float32 as a string": (dict(float32="float32", pi=math.pi), None),
    "no float32": (dict(pi=math.pi), AttributeError),
}


@pytest.mark.parametrize("name", list(NUMPY_STANDINS))
def test_module_global_np_replaced(name, monkeypatch):
    attributes, error = NUMPY_STANDINS[name]
    tree = [record(0), record(1)]
    usual = meanshift(tree, IMAGE.astype(np.float64), 4)
    monkeypatch.setattr(profiling, "np", type("NumPyStandIn", (), attributes)())
    outcome = call_checked(meanshift, tree, IMAGE.astype(np.float64), 4, 2.0)
    if error:
        assert type(outcome) is error
    else:
        assert outcome == usual


# --- extents far beyond memory, through zero strides -------------------------------------------


CALLS_ON_HUGE_EXTENTS = {
    "radius 3-D": "profiling.profile_radius(tree, img, False, 5.0)",
    "radius XY": "profiling.profile_radius(tree, img, True, 5.0)",
    "meanshift": "profiling.neuron_meanshift(tree, img, 4)",
}
HUGE_EXTENT_CHILD = """
import numpy as np
from objects import ConvertsToItself  # a plain array's conversion would copy every element
from tavrel.neuron_utilities import profiling

def constant_image(shape):
    return np.lib.stride_tricks.as_strided(np.full(1, 0.5, np.float32), shape, (0, 0, 0), writeable=False)

tree = [(1, 1, 3.0, 0.75, 0.5, 1.0, -1)]
for shape in [tuple(min(n, 64) for n in {shape}), {shape}]:
    img = constant_image(shape).view(ConvertsToItself)
    try:
        print(repr({call}))
    except Exception as error:
        print(type(error).__name__)
"""


@pytest.mark.parametrize("shape", [(1, 1, 2**61 - 1), (2, 2, 2**58), (2**20, 2**20, 2**20)], ids=str)
@pytest.mark.parametrize("call", list(CALLS_ON_HUGE_EXTENTS))
def test_huge_extents_read_only_what_the_node_needs(shape, call):
    """An image of constant value made by zero strides: near the node it looks like one of 64
    voxels a side, and no window reaches further. Run in a child interpreter, since a fault here
    can end the process."""
    code = HUGE_EXTENT_CHILD.format(shape=shape, call=CALLS_ON_HUGE_EXTENTS[call])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=TESTS)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    seen, huge = done.stdout.splitlines()
    assert huge == seen
