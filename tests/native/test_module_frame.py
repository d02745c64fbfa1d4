"""The module as Python sees it: namespace, function objects, binding, conversions."""

import ast
import ctypes
import importlib
import inspect
import pickle
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import module_entries
from objects import IntSubclass, WithInt

from tavrel.neuron_utilities import profiling

TESTS = Path(__file__).parents[1]  # child interpreters import the shared test objects from here
MODULE = "tavrel.neuron_utilities.profiling"
meanshift = profiling.neuron_meanshift
radius = profiling.profile_radius

PROFILE_DOC = (
    "\n    profile swc radius based on an image.\n    \n"
    "    :param tree: list of swc nodes \n    :param img: 3D neuronal image\n"
    "    :param is2d: 2D radius profiling\n    :param bkg_thr: background threshold\n"
    "    :return: \n    "
)
MEANSHIFT_DOC = (
    "\n    profile swc radius based on an image.\n\n"
    "    :param tree: list of swc nodes \n    :param img: 3D neuronal image\n"
    "    :param window_radius: the max radius of meanshift window\n"
    "    :param order: the order to scale the intensity\n"
    "    :return: \n    "
)


def run_python(code, *flags):
    """Runs `code` in a fresh interpreter; returns its stdout."""
    done = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_namespace_after_import():
    names = set(vars(profiling)) - {"__name__", "__doc__", "__spec__", "__loader__"}
    names -= {"__file__", "__package__"}
    assert names == {"__builtins__", "np", "neuron_meanshift", "profile_radius", "__test__"}
    assert profiling.__doc__ is None
    assert profiling.__test__ == {}
    assert profiling.np is np
    assert profiling.__builtins__ is __import__("builtins")


def test_reimport_and_reload_yield_the_same_module():
    module = sys.modules.pop(MODULE)
    try:
        again = importlib.import_module(MODULE)
        assert again is module
        assert importlib.reload(again) is module
        assert again.profile_radius is radius
    finally:
        sys.modules[MODULE] = module


@pytest.mark.parametrize(
    "function, doc, defaults, annotations, varnames, line",
    [
        (
            meanshift,
            MEANSHIFT_DOC,
            (32, 2.0),
            {"tree": "list[tuple]", "img": "np.ndarray"},
            ("tree", "img", "window_radius", "order"),
            8,
        ),
        (
            radius,
            PROFILE_DOC,
            None,
            {"tree": "list[tuple]", "img": "np.ndarray", "is2d": "bool", "bkg_thr": "float"},
            ("tree", "img", "is2d", "bkg_thr"),
            31,
        ),
    ],
)
def test_function_attributes(function, doc, defaults, annotations, varnames, line):
    name = varnames and function.__name__
    assert function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == doc
    assert len(doc) == (244 if name == "neuron_meanshift" else 214)
    assert function.__defaults__ == defaults
    if defaults:
        assert [type(value) for value in function.__defaults__] == [int, float]
    assert function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    assert function.__globals__ is vars(profiling)
    code = function.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (4, 0, 0)
    assert code.co_varnames == varnames
    assert code.co_firstlineno == line
    assert code.co_name == name
    assert code.co_filename == "tavrel/neuron_utilities/profiling.cpp"
    assert pickle.loads(pickle.dumps(function)) is function


def test_signatures():
    assert str(inspect.signature(meanshift)) == (
        "(tree: 'list[tuple]', img: 'np.ndarray', window_radius=32, order=2.0)"
    )
    assert str(inspect.signature(radius)) == (
        "(tree: 'list[tuple]', img: 'np.ndarray', is2d: 'bool', bkg_thr: 'float')"
    )


A, B, C, D, E = object(), object(), object(), object(), object()
BINDING_ERRORS = [
    (meanshift, (A,), {}, "neuron_meanshift() takes at least 2 positional arguments (1 given)"),
    (meanshift, (A,) * 5, {}, "neuron_meanshift() takes at most 4 positional arguments (5 given)"),
    (meanshift, (A,) * 5, {"order": 1}, "takes at most 4 positional arguments (5 given)"),
    (
        meanshift,
        (),
        {"img": B},
        "neuron_meanshift() takes at least 2 positional arguments (0 given)",
    ),
    (
        meanshift,
        (A, B),
        {"radius": 3},
        "neuron_meanshift() got an unexpected keyword argument 'radius'",
    ),
    (
        meanshift,
        (A, B),
        {"tree": 3},
        "neuron_meanshift() got multiple values for keyword argument 'tree'",
    ),
    (radius, (A, B, C), {}, "profile_radius() takes exactly 4 positional arguments (3 given)"),
    (
        radius,
        (A,),
        {"img": B, "bkg_thr": 1.0},
        "profile_radius() takes exactly 4 positional arguments (2 given)",
    ),
    (
        radius,
        (A, B, C, D),
        {"tree": A},
        "profile_radius() got multiple values for keyword argument 'tree'",
    ),
    (
        radius,
        (A, B, C, D, E),
        {},
        "profile_radius() takes exactly 4 positional arguments (5 given)",
    ),
    (radius, (A, B, C, "x"), {}, "must be real number, not str"),  # converted before the type tests
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS)
@pytest.mark.parametrize("protocol", ["vectorcall", "tuple and dict"])
def test_binding_errors(function, args, kwargs, message, protocol):
    call = function if protocol == "vectorcall" else lambda *a, **k: function(*a, **k)
    with pytest.raises(TypeError) as error:
        call(*args, **kwargs)
    assert message in str(error.value)
    line = 8 if function is meanshift else 31
    assert module_entries(error.value) == [(function.__name__, line)]


def test_keywords_bind_in_any_order(image):
    tree = [(1, 1, 4.0, 4.0, 4.0, 1.0, -1)]
    expected = radius(tree, image, False, 5.0)
    assert radius(bkg_thr=5.0, is2d=False, img=image, tree=tree) == expected
    assert radius(tree, image, **{"is2d": False, "bkg_thr": 5}) == expected
    key = "".join(["bkg", "_thr"])  # equal to the parameter name, not the same object
    assert radius(tree, image, False, **{key: 5.0}) == expected


def call_through_c_api(function, args, keywords):
    """Calls `function` the way C code may: keyword names need not be strings."""
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    values = (ctypes.py_object * (len(args) + len(keywords)))(*args, *keywords.values())
    return api.PyObject_Vectorcall(function, values, len(args), tuple(keywords))


def test_keyword_names_must_be_strings():
    with pytest.raises(TypeError, match=r"^neuron_meanshift\(\) keywords must be strings$"):
        call_through_c_api(meanshift, (A, B), {1: 2})
    api = ctypes.pythonapi
    api.PyObject_Call.restype = ctypes.py_object
    api.PyObject_Call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        api.PyObject_Call(radius, (A, B, C, D), {1: 2})


class ListOfRecords(list):
    pass


@pytest.mark.parametrize(
    "tree, img, message",
    [
        ((), None, "Argument 'tree' has incorrect type (expected list, got tuple)"),
        (ListOfRecords(), None, "(expected list, got ListOfRecords)"),
        (None, None, "Argument 'tree' has incorrect type (expected list, got NoneType)"),
        ([], None, "Argument 'img' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ([], [[[1.0]]], "Argument 'img' has incorrect type (expected numpy.ndarray, got list)"),
    ],
)
@pytest.mark.parametrize("call", [lambda t, i: radius(t, i, 0, 5.0), lambda t, i: meanshift(t, i)])
def test_typed_parameters_add_no_traceback_entry(tree, img, message, call):
    with pytest.raises(TypeError) as error:
        call(tree, img)
    assert message in str(error.value)
    assert module_entries(error.value) == []


class Image(np.ndarray):
    pass


def test_ndarray_subclass_is_accepted(image):
    tree = [(1, 1, 4.0, 4.0, 4.0, 1.0, -1)]
    assert radius(tree, image.view(Image), 0, 5.0) == radius(tree, image, 0, 5.0)
    assert meanshift(tree, image.view(Image), 3) == meanshift(tree, image, 3)


def test_int_subclass_from_int_warns(image, tree):
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSubclass\)\.  "):
        assert meanshift(tree, image, WithInt(IntSubclass(3))) == meanshift(tree, image, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as error:
            meanshift(tree, image, WithInt(IntSubclass(3)))
    assert module_entries(error.value)[:2] == [("neuron_meanshift", 8), ("neuron_meanshift", 24)]


def test_rebinding_defaults_changes_nothing(image, tree):
    expected = meanshift(tree, image, 32, 2.0)
    saved = meanshift.__defaults__
    meanshift.__defaults__ = (1, 0.0)
    try:
        assert meanshift(tree, image) == expected
    finally:
        meanshift.__defaults__ = saved


def test_optimisation_skips_the_assertions():
    code = """
        import numpy as np
        from tavrel.neuron_utilities import profiling
        try:
            profiling.profile_radius([], np.zeros((3, 3), np.float32), False, 1.0)
        except Exception as error:
            tb = error.__traceback__.tb_next.tb_next
            print(type(error).__name__, error, tb.tb_lineno)
    """
    assert run_python(code).split() == ["AssertionError", "41"]
    assert run_python(code, "-O") == ("ValueError Buffer has wrong number of dimensions (expected 3, got 2) 46\n")


def test_second_interpreter_is_refused_even_after_a_failed_import(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no way to run a subinterpreter here")
    report = tmp_path / "report.txt"
    in_subinterpreter = (
        "try:\n    import tavrel.neuron_utilities.profiling\n"
        f"except ImportError as error:\n    open({str(report)!r}, 'w').write(str(error))\n"
    )
    code = f"""
        import sys, _testcapi
        hidden = ["numpy._core._multiarray_umath", "numpy.core._multiarray_umath"]
        for name in hidden:
            sys.modules[name] = None
        try:
            import tavrel.neuron_utilities.profiling
        except ImportError as error:
            tb = error.__traceback__
            while tb.tb_next:
                tb = tb.tb_next
            print(str(error).startswith("numpy.core.multiarray failed to import"))
            print(tb.tb_frame.f_code.co_name, tb.tb_lineno)
        _testcapi.run_in_subinterp({in_subinterpreter!r})
        print(open({str(report)!r}).read())
        for name in hidden:
            del sys.modules[name]
        import tavrel.neuron_utilities.profiling as module
        print(type(module.profile_radius).__name__)
    """
    assert run_python(code).splitlines() == [
        "True",
        "init tavrel.neuron_utilities.profiling 1",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "native_function",
    ]


# --- a long call stops on a signal ------------------------------------------------------------

INTERRUPTED_CHILD = """
import signal, traceback
import numpy as np
from objects import ConvertsToItself  # a plain array's conversion would copy every element
from tavrel.neuron_utilities import profiling

def constant(shape):  # far more voxels than memory, all 10.0 (no background below 5)
    return np.lib.stride_tricks.as_strided(np.full(1, 10.0, np.float32), shape, (0, 0, 0)).view(ConvertsToItself)

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

img = {image}
tree = [(n, 1, {position}, 1.0, -1) for n in range({nodes})]
saved_tree, saved_image = list(tree), np.array(img[:16, :16, :16])
if {alarm}:
    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, {delay})
print("started", flush=True)
try:
    {call}
    print("completed")
except BaseException as error:
    prefix = "tavrel.neuron_utilities.profiling."
    frames = traceback.extract_tb(error.__traceback__)
    entries = [(f.name[len(prefix) :], f.lineno) for f in frames if f.name.startswith(prefix)]
    print(type(error).__name__, entries)
print(all(a is b for a, b in zip(tree, saved_tree, strict=True)), np.array_equal(img[:16, :16, :16], saved_image))
"""
# (image, node position, number of nodes, seconds from the call's start to the signal)
SLOW_3D = "constant((2**20, 2**20, 2**20))", "2.0**19, 2.0**19, 2.0**19", 1, 0.3
SLOW_XY = "constant((1, 2**30, 2**30))", "2.0**29, 2.0**29, 0.0", 1, 0.3
SLOW_WINDOW = "constant((2**12, 2**12, 2**12))", "2048.0, 2048.0, 2048.0", 1, 0.3
# Copying the records takes about a second, the nodes then a minute or more.
MANY = "np.random.default_rng(5).uniform(0, 20, (64, 64, 64)).astype(np.float32)", "31.5, 31.5, 31.5", 10**6, 2.5

# (image and nodes as above, call, SIGALRM to a handler raising Stop instead of
# Ctrl-C, the exception, the module's traceback entries (outermost first): one list, or several
# where the signal may find the call in another step)
INTERRUPTED_CALLS = {
    "radius 3-D, one slow node": (
        SLOW_3D, "profile_radius(tree, img, False, 5.0)", False, "KeyboardInterrupt",
        [[("profile_radius", 31), ("profile_radius", 54), ("marker_radius_orvane", 67)]],
    ),
    "radius XY, one slow node": (
        SLOW_XY, "profile_radius(tree, img, True, 5.0)", False, "KeyboardInterrupt",
        [[("profile_radius", 31), ("profile_radius", 52), ("marker_radius_orvane_xy", 102)]],
    ),
    "radius, a handler's own exception": (
        SLOW_3D, "profile_radius(tree, img, False, 5.0)", True, "Stop",
        [[("profile_radius", 31), ("profile_radius", 54), ("marker_radius_orvane", 67)]],
    ),
    "meanshift, one slow node": (
        SLOW_WINDOW, "neuron_meanshift(tree, img, 3000)", False, "KeyboardInterrupt",
        [[("neuron_meanshift", 8), ("neuron_meanshift", 24), ("marker_meanshift", 130)]],
    ),
    "radius, a million nodes": (
        MANY, "profile_radius(tree, img, False, -1.0)", False, "KeyboardInterrupt",
        [[("profile_radius", 31), ("profile_radius", line)] for line in (42, 50)]
        + [[("profile_radius", 31), ("profile_radius", 54), ("marker_radius_orvane", 67)]],
    ),
    "meanshift, a million nodes": (
        MANY, "neuron_meanshift(tree, img, 12, 2.5)", False, "KeyboardInterrupt",
        [[("neuron_meanshift", 8), ("neuron_meanshift", line)] for line in (19, 23)]
        + [[("neuron_meanshift", 8), ("neuron_meanshift", 24), ("marker_meanshift", line)] for line in (130, 149)],
    ),
}  # fmt: skip


@pytest.mark.xdist_group("signals")  # timed signals: with the other signal tests, one after the other
@pytest.mark.parametrize("name", list(INTERRUPTED_CALLS))
def test_a_signal_ends_a_long_call(name):
    """Ctrl-C (SIGINT), or any signal whose handler raises, ends a call that would run for minutes
    or far longer, inside one node's search or between nodes, leaving the inputs as they were."""
    (image, position, nodes, delay), call, alarm, error, entries = INTERRUPTED_CALLS[name]
    call = "profiling." + call
    code = INTERRUPTED_CHILD.format(image=image, position=position, nodes=nodes, delay=delay, call=call, alarm=alarm)
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TESTS
    )
    try:
        assert child.stdout.readline() == "started\n"
        if not alarm:
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    outcome, unchanged = out.splitlines()
    raised, _, seen = outcome.partition(" ")
    assert raised == error
    assert ast.literal_eval(seen) in entries
    assert unchanged == "True True"
