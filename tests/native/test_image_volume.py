"""The float32 view through which the kernels read an image."""

import numpy as np
import pytest
from conftest import module_entries
from objects import converting_to, layouts

from tavrel.neuron_utilities import profiling


def image_converting_to(converted):
    """An image whose conversion gives `converted`; not float32, so that both functions convert it."""
    return converting_to(np.zeros((2, 2, 2), np.float64), converted)


# Each function as the view's tests call it, and the traceback entries of a refused conversion:
# its definition line and the line of the conversion.
CALLS = {
    "meanshift": (
        lambda tree, img: profiling.neuron_meanshift(tree, img, 4),
        [("neuron_meanshift", 8), ("neuron_meanshift", 21)],
    ),
    "radius": (
        lambda tree, img: profiling.profile_radius(tree, img, False, 5.0),
        [("profile_radius", 31), ("profile_radius", 48)],
    ),
}


def zeros(dtype, shape=(4, 4, 4)):
    return np.zeros(shape, dtype)


VIEW_ERRORS = [
    (zeros(np.float32, (4, 4)), "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (zeros(np.float64, (4, 4)), "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (zeros(np.float64), "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    (zeros(np.int32), "Buffer dtype mismatch, expected 'float32_t' but got 'int'"),
    (zeros(np.uint8), "Buffer dtype mismatch, expected 'float32_t' but got 'unsigned char'"),
    (zeros(np.int64), "Buffer dtype mismatch, expected 'float32_t' but got 'long'"),
    (zeros(np.bool_), "Buffer dtype mismatch, expected 'float32_t' but got 'bool'"),
    (zeros(np.complex64), "Buffer dtype mismatch, expected 'float32_t' but got 'complex float'"),
    (zeros(np.longdouble), "Buffer dtype mismatch, expected 'float32_t' but got 'long double'"),
    (zeros(object), "Buffer dtype mismatch, expected 'float32_t' but got Python object"),
    (zeros("S4"), "Buffer dtype mismatch, expected 'float32_t' but got a string"),
    (zeros(">f4"), "Big-endian buffer not supported on little-endian compiler"),
    (zeros(np.float16), "Does not understand character buffer dtype format string ('e')"),
    (zeros([("a", "<f4"), ("b", "<f4")]), "Buffer dtype mismatch, expected end but got 'float'"),
    (zeros([("a", "<i4")]), "Buffer dtype mismatch, expected 'float32_t' but got 'int'"),
]


@pytest.mark.parametrize("converted, message", VIEW_ERRORS)
@pytest.mark.parametrize("call", list(CALLS))
def test_refused_views(converted, message, call):
    function, entries = CALLS[call]
    tree = [(1, 1, 1.0, 1.0, 1.0, 1.0, -1)]
    with pytest.raises(ValueError) as error:
        function(tree, image_converting_to(converted))
    assert str(error.value) == message
    assert module_entries(error.value) == entries


# What astype may give that is no array, and the name of its type in the error.
NOT_ARRAYS = [
    (None, "NoneType"),
    (3, "int"),
    ([[[1.0]]], "list"),
    (memoryview(np.zeros((2, 2, 2), np.float32)), "memoryview"),
]


@pytest.mark.parametrize("converted, type_name", NOT_ARRAYS)
@pytest.mark.parametrize("call", list(CALLS))
def test_astype_must_return_an_array(converted, type_name, call):
    function, entries = CALLS[call]
    with pytest.raises(TypeError) as error:
        function([(1, 1, 1.0, 1.0, 1.0, 1.0, -1)], image_converting_to(converted))
    assert str(error.value) == f"Cannot convert {type_name} to numpy.ndarray"
    assert module_entries(error.value) == entries


def float32_layouts(image):
    """`layouts`, and a single-field record of float32."""
    record = np.zeros(image.shape, [("value", "<f4")])
    record["value"] = image
    return {**layouts(image), "single-field record": record}


@pytest.mark.parametrize("layout", list(float32_layouts(np.zeros((1, 1, 1), np.float32))))
@pytest.mark.parametrize("call", list(CALLS))
def test_every_layout_reads_the_logical_elements(layout, call):
    function, _ = CALLS[call]
    rng = np.random.default_rng(3)
    image = rng.uniform(0, 30, size=(12, 11, 10)).astype(np.float32)
    tree = [(i, 1, *rng.uniform(0, 11, 3), 1.0, -1) for i in range(12)]
    assert function(tree, image_converting_to(float32_layouts(image)[layout])) == function(tree, image)


# What each function gives for a node on an image with an empty dimension: mean shift leaves the
# node where it is, and the radius search has no step on an extent below 2.
ON_AN_EMPTY_IMAGE = {
    "meanshift": (1, 1, 0.5, 0.5, 0.5, 1.0, -1),
    "radius": (1, 1, 0.5, 0.5, 0.5, 0.0, -1),
}


@pytest.mark.parametrize("call", list(CALLS))
def test_empty_dimension_is_accepted(call):
    function, _ = CALLS[call]
    tree = [(1, 1, 0.5, 0.5, 0.5, 1.0, -1)]
    image = image_converting_to(np.zeros((0, 5, 5), np.float32))
    assert function(tree, image) == [ON_AN_EMPTY_IMAGE[call]]
