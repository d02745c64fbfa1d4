"""Otsu's threshold from a histogram in blocks: skimage's very number, without copies of the image."""

import subprocess
import sys
import tracemalloc

import hypothesis.extra.numpy as hnp
import hypothesis.strategies as st
import numpy as np
import pytest
from hypothesis import assume, given, settings
from skimage.filters import threshold_otsu

from tavrel.neuron_utilities.core import threshold
from tavrel.neuron_utilities.core.threshold import otsu_threshold
from tavrel.neuron_utilities.errors import ThresholdUndefined

RNG = np.random.default_rng(11)
IMAGES = {
    "uint8": RNG.integers(0, 256, (5, 17, 23)).astype(np.uint8),
    "uint16 bimodal": np.concatenate([RNG.normal(300, 40, 2000), RNG.normal(3000, 300, 900)]).astype(np.uint16),
    "int16 with negatives": RNG.integers(-500, 900, (4, 9, 31)).astype(np.int16),
    "uint64": RNG.integers(0, 3000, (3, 11, 13)).astype(np.uint64),
    "int8 over its whole range": np.arange(-128, 128, dtype=np.int8).reshape(1, 16, 16),
    "float32": RNG.gamma(2.0, 10.0, (6, 13, 29)).astype(np.float32),
    "float64": RNG.normal(0.0, 1e-3, (3, 40, 41)),
    "float16": RNG.normal(5.0, 2.0, (2, 30, 30)).astype(np.float16),
    "big-endian float32": RNG.uniform(0, 1, (3, 10, 10)).astype(">f4"),
    "two values": np.array([[[0, 0, 1]]], np.uint16),
    "two float values": np.array([[[-3.5, 7.25, 7.25, -3.5, 7.25]]], np.float32),
    "int32 gaps between levels": RNG.choice([-70000, -3, 5, 90000], (2, 7, 11)).astype(np.int32),
    "float64 over many decades": np.exp(RNG.uniform(-30, 30, (3, 9, 17))),
    "float32 mostly one value": np.where(RNG.uniform(size=(4, 8, 8)) < 0.97, 1.0, 1.0 + 2**-10).astype(np.float32),
    "negative float32": -RNG.gamma(3.0, 2.0, (5, 6, 7)).astype(np.float32),
    "uint8 extremes only": RNG.choice(np.array([0, 255], np.uint8), (3, 5, 5)),
    "bool-like uint16 one voxel apart": np.array([[[7] * 40 + [8]]], np.uint16),
    "constant float": np.full((2, 3, 5), 2.5, np.float32),
    "constant int": np.full((1, 4, 4), -9, np.int16),
}


@pytest.mark.parametrize("voxels_per_level", [0, None], ids=["any voxels per level", "many voxels per level"])
@pytest.mark.parametrize("voxels_per_slab", [7, 1000, None])
@pytest.mark.parametrize("name", list(IMAGES))
def test_equals_skimage(monkeypatch, name, voxels_per_slab, voxels_per_level):
    if voxels_per_slab:
        monkeypatch.setattr(threshold, "SLAB_VOXELS", voxels_per_slab)
    if voxels_per_level is not None:
        monkeypatch.setattr(threshold, "VOXELS_PER_LEVEL", voxels_per_level)
    image = IMAGES[name]
    volume = image.reshape(1, 1, -1) if image.ndim == 1 else image
    assert otsu_threshold(volume) == float(threshold_otsu(_as_skimage_reads(volume.reshape(-1))))


@pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")
def test_too_narrow_a_range_for_its_bins_is_taken_as_skimage_takes_it():
    """NumPy 2 refuses 256 bins over one step of float32 ("Too many bins"), NumPy 1 bins it: either way, as
    scikit-image does on the installed NumPy."""
    image = np.array([[[1.0, np.nextafter(1.0, 2.0, dtype=np.float32)]]], np.float32)  # one step of float32
    try:
        expected = float(threshold_otsu(image))
    except ValueError as skimage_refusal:
        with pytest.raises(ValueError) as refusal:
            otsu_threshold(image)
        assert str(refusal.value) == str(skimage_refusal)
    else:
        assert otsu_threshold(image) == expected


def _as_skimage_reads(values: np.ndarray) -> np.ndarray:
    """Small uint64 values as int64: scikit-image's own histogram refuses uint64 under NumPy 1."""
    return values.astype(np.int64) if values.dtype == np.uint64 and values.max() < 2**63 else values


@pytest.mark.parametrize("low", [2**63, 2**63 - 100, 2**64 - 5001], ids=["from 2**63", "across 2**63", "to 2**64-1"])
@pytest.mark.parametrize("byte_order", ["<", ">"])
def test_uint64_beyond_int64_is_thresholded_in_its_own_range(low, byte_order):
    """The threshold of the values counted from ``low`` is that of the same pattern counted from 0, plus ``low``."""
    offsets = IMAGES["uint16 bimodal"][IMAGES["uint16 bimodal"] <= 5000].astype(np.uint64)
    image = (offsets + np.uint64(low)).astype(f"{byte_order}u8").reshape(1, 1, -1)
    assert otsu_threshold(image) == float(low + int(otsu_threshold(offsets.reshape(1, 1, -1))))
    assert otsu_threshold(image) >= 2.0**63 - 100


def test_scikit_image_is_not_imported():
    """The command's default threshold costs no import of scikit-image or SciPy."""
    script = (
        "import sys, numpy as np\n"
        "from tavrel.neuron_utilities.core.threshold import otsu_threshold\n"
        "otsu_threshold(np.arange(60, dtype=np.uint16).reshape(3, 4, 5))\n"
        "otsu_threshold(np.linspace(0, 1, 60, dtype=np.float32).reshape(3, 4, 5))\n"
        "print(sorted(name for name in sys.modules if name.split('.')[0] in ('skimage', 'scipy')))\n"
    )
    found = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert found.stdout.strip() == "[]"


def test_slabs_cover_the_image_once_in_order():
    image = np.arange(3 * 5 * 7).reshape(3, 5, 7)
    for voxels in (1, 6, 35, 36, 1000):
        joined = np.concatenate([slab.reshape(-1) for slab in threshold.slabs(image, voxels)])
        np.testing.assert_array_equal(joined, image.reshape(-1))


def test_no_copy_of_the_image(monkeypatch):
    monkeypatch.setattr(threshold, "SLAB_VOXELS", 1 << 14)
    image = RNG.integers(0, 4096, (16, 256, 256)).astype(np.uint16)  # 2 MiB
    tracemalloc.start()
    try:
        otsu_threshold(image)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < image.nbytes / 4


@pytest.mark.parametrize(
    "image, message",
    [
        (np.zeros((0, 3, 3), np.float32), "without voxels"),
        (np.array([[[1.0, np.nan]]], np.float32), "NaN or infinite"),
        (np.array([[[0, 2**40]]], np.int64), "integer levels"),
    ],
)
def test_images_without_a_threshold(image, message):
    with pytest.raises(ThresholdUndefined, match=message):
        otsu_threshold(image)


WIDE = float(np.float32(1e38))  # the span of two values stays finite in float32


@settings(max_examples=300, deadline=None)
@given(
    hnp.arrays(np.float32, st.integers(2, 400), elements=st.floats(-WIDE, WIDE, width=32), fill=st.nothing()),
    st.integers(0, 399),
    st.integers(0, 399),
)
def test_float32_slabs_are_counted_as_numpy_counts_them(values, first, last):
    low, high = sorted((values[first % len(values)], values[last % len(values)]))
    assume(np.all(np.diff(np.linspace(low, high, threshold.FLOAT_BINS + 1, dtype=np.float32)) > 0))  # else none
    edges = np.histogram_bin_edges(np.empty(0, np.float32), threshold.FLOAT_BINS, (low, high))
    values = np.concatenate([values, edges, np.nextafter(edges, np.float32(np.inf))])  # on and just past the edges
    expected = np.histogram(values, threshold.FLOAT_BINS, (low, high))[0]
    assert threshold._slab_histogram(values, low, high, edges).tolist() == expected.tolist()
