"""The float32 view through which the kernels read an image."""

import numpy as np
import pytest
from conftest import module_entries
from objects import converting_to, layouts

from tavrel.neuron_utilities import profiling


def image_converting_to(converted):
    return converting_to(np.zeros((2, 2, 2), np.float32), converted)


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
def test_refused_views(converted, message):
    tree = [(1, 1, 1.0, 1.0, 1.0, 1.0, -1)]
    with pytest.raises(ValueError) as error:
        profiling.neuron_meanshift(tree, image_converting_to(converted))
    assert str(error.value) == message
    assert module_entries(error.value) == [("neuron_meanshift", 8), ("neuron_meanshift", 21)]


def test_astype_must_return_an_array():
    with pytest.raises(TypeError, match=r"^Cannot convert NoneType to numpy\.ndarray$") as error:
        profiling.neuron_meanshift([], image_converting_to(None))
    assert module_entries(error.value) == [("neuron_meanshift", 8), ("neuron_meanshift", 21)]


def float32_layouts(image):
    """`layouts`, and a single-field record of float32."""
    record = np.zeros(image.shape, [("value", "<f4")])
    record["value"] = image
    return {**layouts(image), "single-field record": record}


@pytest.mark.parametrize("layout", list(float32_layouts(np.zeros((1, 1, 1), np.float32))))
def test_every_layout_reads_the_logical_elements(layout):
    rng = np.random.default_rng(3)
    image = rng.uniform(0, 30, size=(12, 11, 10)).astype(np.float32)
    tree = [(i, 1, *rng.uniform(0, 11, 3), 1.0, -1) for i in range(12)]
    expected = profiling.neuron_meanshift(tree, image, 4)
    assert profiling.neuron_meanshift(tree, image_converting_to(float32_layouts(image)[layout]), 4) == (expected)


def test_empty_dimension_is_accepted():
    tree = [(1, 1, 0.5, 0.5, 0.5, 1.0, -1)]
    image = image_converting_to(np.zeros((0, 5, 5), np.float32))
    assert profiling.neuron_meanshift(tree, image) == tree
