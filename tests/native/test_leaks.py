"""Calls that succeed or fail thousands of times leave no memory and no references behind."""

import gc
import json
import subprocess
import sys
import tracemalloc
import types
import warnings
from pathlib import Path

import numpy as np
import pytest
from objects import (
    ComparesAs,
    Converts,
    ConvertsToItself,
    Failure,
    Fields,
    IntSubclass,
    ReportsDtype,
    WithFloat,
    WithInt,
    WithTruth,
)

from tavrel.neuron_utilities import profiling

CALLS = 1000  # per window; two windows are measured
# One leaked object of the smallest kind per call would be 16 bytes or more.
BYTES_PER_CALL = 4


class Image(Converts, ReportsDtype):
    """An image whose conversion and element type can be made to misbehave."""


FLOAT64 = np.dtype(np.float64)


def odd_image(converted=None, reported_dtype=FLOAT64, values=np.float64):
    image = np.ones((8, 9, 10), values).view(Image)
    image.converted = converted
    image.reported = reported_dtype
    return image


def failing_record():
    """An iterable record whose iteration fails after its first field."""
    return Fields([1], fail_after=1)


def image():
    return np.random.default_rng(5).uniform(0, 20, (8, 9, 10)).astype(np.float32)


def tree():
    return [
        (1, 1, 4.0, 4.5, 3.25, 1.0, -1),
        [2, 3, 5.5, 3.0, 4.0, None, 1, "extra"],
        np.array([3, 3, 2.0, 6.0, 5.0, 2.0, 2]),
    ]


def record_tree(record):
    return [*tree(), record]


without_pi = types.SimpleNamespace(float32=np.float32)
string_pi = types.SimpleNamespace(float32=np.float32, pi="x")

radius = profiling.profile_radius
meanshift = profiling.neuron_meanshift

# (function, arguments, keyword arguments, expected exception or None for success,
#  value bound to the module global `np` during the calls)
CASES = {
    "radius 3-D": (radius, (tree(), image(), False, 10.0), {}, None, np),
    "radius XY": (radius, (tree(), image(), 1, 10), {}, None, np),
    "radius converted image": (radius, (tree(), image().astype(float), None, 9.5), {}, None, np),
    "radius by keyword": (radius, (tree(),), {"bkg_thr": 3.0, "img": image(), "is2d": 0}, None, np),
    "radius empty tree": (radius, ([], image(), WithTruth(Failure), 1.0), {}, None, np),
    "radius too few": (radius, (tree(), image(), False), {}, TypeError, np),
    "radius too many": (radius, (tree(), image(), False, 1.0, 2), {}, TypeError, np),
    "radius missing keyword": (radius, (tree(),), {"img": image(), "bkg_thr": 1.0}, TypeError, np),
    "radius repeated": (radius, (tree(), image(), 0, 1.0), {"tree": []}, TypeError, np),
    "radius unexpected": (radius, (tree(), image(), 0, 1.0), {"bkg": 1}, TypeError, np),
    "radius threshold": (radius, (tree(), image(), 0, "1"), {}, TypeError, np),
    "radius tree type": (radius, (tuple(tree()), image(), 0, 1.0), {}, TypeError, np),
    "radius img type": (radius, (tree(), None, 0, 1.0), {}, TypeError, np),
    "radius 2-D": (radius, (tree(), image()[0], 0, 1.0), {}, AssertionError, np),
    "radius record not iterable": (radius, (record_tree(7), image(), 0, 1.0), {}, TypeError, np),
    "radius record iteration": (radius, (record_tree(failing_record()), image(), 0, 1.0), {}, Failure, np),
    "radius dtype fails": (
        radius,
        (tree(), odd_image(reported_dtype=Failure), 0, 1.0),
        {},
        Failure,
        np,
    ),
    "radius dtype truth": (
        radius,
        (tree(), odd_image(reported_dtype=ComparesAs(WithTruth(Failure))), 0, 1.0),
        {},
        Failure,
        np,
    ),
    "radius float32 missing": (radius, (tree(), image(), 0, 1.0), {}, AttributeError, object()),
    "radius astype fails": (radius, (tree(), odd_image(Failure), 0, 1.0), {}, Failure, np),
    "radius astype None": (radius, (tree(), odd_image(None), 0, 1.0), {}, TypeError, np),
    "radius astype 2-D": (radius, (tree(), odd_image(image()[0]), 0, 1.0), {}, ValueError, np),
    "radius dtype lies": (
        radius,
        (tree(), odd_image(reported_dtype=np.dtype(np.float32)), 0, 1.0),
        {},
        ValueError,
        np,
    ),
    "radius short record": (
        radius,
        (record_tree((1, 2, 3.0, 4.0)), image(), 0, 1.0),
        {},
        ValueError,
        np,
    ),
    "radius five fields": (
        radius,
        (record_tree((1, 2, 3.0, 4.0, 2.0)), image(), 0, 1.0),
        {},
        IndexError,
        np,
    ),
    "radius field string": (
        radius,
        (record_tree((1, 2, 3.0, "4", 2.0, 1)), image(), 0, 1.0),
        {},
        TypeError,
        np,
    ),
    "radius field fails": (
        radius,
        (record_tree((1, 2, WithFloat(Failure), 4.0, 2.0, 1)), image(), 0, 1.0),
        {},
        Failure,
        np,
    ),
    "radius is2d truth": (radius, (tree(), image(), WithTruth(Failure), 1.0), {}, Failure, np),
    "meanshift defaults": (meanshift, (tree(), image()), {}, None, np),
    "meanshift window and order": (meanshift, (tree(), image(), 3.7, 3), {}, None, np),
    "meanshift general order": (
        meanshift,
        (tree(), image().astype(np.uint8)),
        {"order": 2.5},
        None,
        np,
    ),
    "meanshift empty tree": (meanshift, ([], image(), "3", None), {}, None, np),
    "meanshift too few": (meanshift, (tree(),), {}, TypeError, np),
    "meanshift too many": (meanshift, (tree(), image(), 3, 2.0, 1), {}, TypeError, np),
    "meanshift missing keyword": (meanshift, (), {"img": image()}, TypeError, np),
    "meanshift repeated": (meanshift, (tree(), image()), {"img": image()}, TypeError, np),
    "meanshift unexpected": (meanshift, (tree(), image()), {"radius": 3}, TypeError, np),
    "meanshift tree type": (meanshift, (None, image()), {}, TypeError, np),
    "meanshift img type": (meanshift, (tree(), [[[1.0]]]), {}, TypeError, np),
    "meanshift 2-D": (meanshift, (tree(), image()[0]), {}, AssertionError, np),
    "meanshift record not iterable": (meanshift, (record_tree(None), image()), {}, TypeError, np),
    "meanshift record iteration": (meanshift, (record_tree(failing_record()), image()), {}, Failure, np),
    "meanshift np missing": (meanshift, (tree(), image()), {}, NameError, None),
    "meanshift astype fails": (meanshift, (tree(), odd_image(Failure)), {}, Failure, np),
    "meanshift astype None": (meanshift, (tree(), odd_image(None)), {}, TypeError, np),
    "meanshift astype float64": (
        meanshift,
        (tree(), odd_image(image().astype(float))),
        {},
        ValueError,
        np,
    ),
    "meanshift short record": (meanshift, (record_tree([1, 2, 3.0]), image()), {}, ValueError, np),
    "meanshift field string": (
        meanshift,
        (record_tree((1, 2, "3", 4.0, 2.0)), image()),
        {},
        TypeError,
        np,
    ),
    "meanshift window string": (meanshift, (tree(), image(), "3"), {}, TypeError, np),
    "meanshift window overflow": (meanshift, (tree(), image(), 2**40), {}, OverflowError, np),
    "meanshift window fails": (meanshift, (tree(), image(), WithInt(Failure)), {}, Failure, np),
    "meanshift window non-int": (meanshift, (tree(), image(), WithInt(3.0)), {}, TypeError, np),
    "meanshift window int subclass": (
        meanshift,
        (tree(), image(), WithInt(IntSubclass(3))),
        {},
        DeprecationWarning,
        np,
    ),
    "meanshift order string": (meanshift, (tree(), image(), 3, "2"), {}, TypeError, np),
    "meanshift pi missing": (meanshift, (tree(), image(), 3), {}, AttributeError, without_pi),
    "meanshift pi product fails": (meanshift, (tree(), image(), 3), {}, TypeError, string_pi),
}


def shared_by_the_interpreter(obj):
    """Singletons and cached small ints, whose counts other code changes all the time."""
    return obj is None or type(obj) is bool or (type(obj) is int and -5 <= obj <= 256)


class RefusedInKernels(ConvertsToItself):
    """Grants every other request for its buffer, so that in each call the entry point gets it
    and the first kernel does not. Python classes supply buffers from 3.12 on."""

    def __buffer__(self, flags):
        self.granted = not getattr(self, "granted", False)
        if not self.granted:
            raise Failure
        return memoryview(self.view(np.ndarray))


if sys.version_info >= (3, 12):
    CASES |= {
        "radius kernel view": (radius, (tree(), image().view(RefusedInKernels), 0, 1.0), {}, Failure, np),
        "radius XY kernel view": (radius, (tree(), image().view(RefusedInKernels), 1, 1.0), {}, Failure, np),
        "meanshift kernel view": (meanshift, (tree(), image().view(RefusedInKernels)), {}, Failure, np),
    }


def watched_objects(args, kwargs):
    """The arguments, the records of every list among them and the fields of every record."""
    objects = [*args, *kwargs.values()]
    for argument in list(objects):
        if type(argument) is list:
            for record in argument:
                objects.append(record)
                if isinstance(record, list | tuple):
                    objects.extend(record)
    return [obj for obj in objects if not shared_by_the_interpreter(obj)]


def run_calls(call, expected, count):
    for _ in range(count):
        if expected is None:
            call()
            continue
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"the call did not raise {expected.__name__}")


def traced_growth(call, expected):
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    run_calls(call, expected, CALLS)
    gc.collect()
    return tracemalloc.get_traced_memory()[0] - before


def leak_figures(function, args, kwargs, expected):
    """Reference counts of the watched objects before and after, and the growth of traced memory
    in two windows of calls."""

    def call():
        return function(*args, **kwargs)

    objects = watched_objects(args, kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        run_calls(call, expected, 20)  # caches of the interpreter and NumPy settle
        gc.collect()
        counts = [sys.getrefcount(obj) for obj in objects]
        tracemalloc.start()
        try:
            run_calls(call, expected, 1)
            growth = [traced_growth(call, expected) for _ in range(2)]
        finally:
            tracemalloc.stop()
    return counts, [sys.getrefcount(obj) for obj in objects], growth


def assert_no_leak(figures):
    counts_before, counts_after, growth = figures
    assert counts_after == counts_before
    # A leak grows in every window; a table the interpreter enlarges once (as Python 3.13 does
    # after many new code objects, which traceback entries need) grows in one window only.
    assert min(growth) < CALLS * BYTES_PER_CALL


@pytest.mark.parametrize("case", list(CASES))
def test_no_leak(case, monkeypatch):
    function, args, kwargs, expected, numpy_global = CASES[case]
    if numpy_global is None:
        monkeypatch.delattr(profiling, "np")
    else:
        monkeypatch.setattr(profiling, "np", numpy_global)
    assert_no_leak(leak_figures(function, args, kwargs, expected))


def figures_with_assertions_skipped():
    """Run under -O: a 2-D image then reaches the image view, which refuses it."""
    flat = image()[0]
    return [
        leak_figures(radius, (tree(), flat, False, 10.0), {}, ValueError),
        leak_figures(radius, (tree(), flat.astype(float), True, 10.0), {}, ValueError),
        leak_figures(meanshift, (tree(), flat), {}, ValueError),
    ]


def test_no_leak_with_assertions_skipped():
    paths = [str(Path(__file__).parent), str(Path(__file__).parents[1])]  # this file, then the shared objects
    code = (
        f"import json, sys; sys.path[:0] = {paths!r}; import test_leaks;"
        "print(json.dumps(test_leaks.figures_with_assertions_skipped()))"
    )
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for figures in json.loads(done.stdout):
        assert_no_leak(figures)
