"""Otsu's threshold of a whole image from a histogram built slab by slab.

``skimage.filters.threshold_otsu(image)`` flattens the image and, for integer
images, widens it to 64-bit indices: several full-size copies.  Here the same
histogram (one bin per integer value, or 256 equal bins between the extremes of
a floating-point image) is summed over slabs of a few million voxels, and the
threshold is chosen from it by the same arithmetic as scikit-image's, operation
for operation, so it is the very same number; importing scikit-image (and the
SciPy it loads) would cost a short run more than the rest of its start-up.
Integer levels are counted as offsets from the minimum, in 64 bits of the
image's signedness, so ``uint64`` values at or above 2**63 count as exactly as
small ones.
"""

from __future__ import annotations

import builtins
from functools import partial

import numpy as np

from .. import swc_native
from ..errors import ThresholdUndefined
from ..io.images import release_mapped_pages

__all__ = ["otsu_threshold", "slabs"]

SLAB_VOXELS = 1 << 21
# An integer pass's slab holds this many voxels per level of its histogram, so that the histograms
# sent back from worker processes are a small part of what they count.
VOXELS_PER_LEVEL = 1024
FLOAT_BINS = 256  # skimage's default; integer images get one bin per value
MAX_INTEGER_BINS = 1 << 26
# An image of integers this small, with a good many voxels per value of its type, is counted over
# every value in one pass, its extremes read off the histogram: no pass for the extremes first.
SMALL_INTEGER_BYTES = 2


def otsu_threshold(image: np.ndarray, map=builtins.map) -> float:
    """The threshold ``skimage.filters.threshold_otsu(image)`` gives, without copying the image.

    ``map(function, slabs)`` computes each pass's figures of every slab, in order: the
    built-in one here, or one that spreads the slabs over worker processes.

    Raises
    ------
    ThresholdUndefined
        For an empty image, non-finite values, or integers spanning more than
        2**26 values (whose histogram alone would take gigabytes).
    """
    if image.size == 0:
        raise ThresholdUndefined("Otsu's threshold of an image without voxels is undefined")
    if _counted_in_one_pass(image):
        return _small_integer_threshold(image, map)
    low, high = _extremes(image, map)
    if not (np.isfinite(low) and np.isfinite(high)):
        raise ThresholdUndefined("the image holds NaN or infinite values; Otsu's threshold needs finite ones")
    if low == high:  # a single value is its own threshold, as in threshold_otsu
        return float(low)
    if np.issubdtype(image.dtype, np.integer):
        return _integer_threshold(image, int(low), int(high), map)
    return float(_threshold_of_histogram(*_float_histogram(image, low, high, map)))


def slabs(image: np.ndarray, voxels: int | None = None):
    """Views of ``image`` that cover it once, in order, each of about ``voxels`` elements: memory-sized slabs.

    The pages of a mapped file that a slab read are given back once the next one is
    asked for, so that a pass holds one slab of the file, not all of it (as beside the
    float32 copy of a serial run).
    """
    for slab in _slabs(image, voxels or SLAB_VOXELS):
        yield slab
        release_mapped_pages(image)


def _slabs(image: np.ndarray, voxels: int):
    volume = image.reshape(1, 1, -1) if image.ndim != 3 else image
    depth, rows, columns = volume.shape
    plane = rows * columns
    if plane <= voxels:
        step = voxels // max(plane, 1)
        for z in range(0, depth, step):
            yield volume[z : z + step]
        return
    step = max(1, voxels // max(columns, 1))
    for z in range(depth):
        for y in range(0, rows, step):
            yield volume[z, y : y + step]


def _extremes(image, map):
    """Minimum and maximum as scalars of the image's type (NaN if any voxel is NaN)."""
    lows, highs = zip(*map(_slab_extremes, slabs(image)), strict=True)
    return np.array(lows).min(), np.array(highs).max()


def _slab_extremes(slab):
    return slab.min(), slab.max()


def _integer_threshold(image, low: int, high: int, map) -> float:
    levels = high - low + 1
    if levels > MAX_INTEGER_BINS:
        raise ThresholdUndefined(
            f"the image's values span {levels} integer levels; Otsu's threshold would need a histogram "
            "of one bin per level"
        )
    counts = _level_counts(image, low, levels, map)
    # Bin centres as skimage takes them, unless int64 cannot hold them: then offsets from the minimum.
    shift = low if high > np.iinfo(np.int64).max else 0
    centres = np.arange(low - shift, high - shift + 1)
    return float(int(_threshold_of_histogram(counts, centres)) + shift)


def _counted_in_one_pass(image) -> bool:
    if image.dtype.kind not in "iu" or image.dtype.itemsize > SMALL_INTEGER_BYTES:
        return False
    kind = np.iinfo(image.dtype)
    return image.size >= (kind.max - kind.min + 1) * VOXELS_PER_LEVEL


def _small_integer_threshold(image, map) -> float:
    """The threshold of an image of 8- or 16-bit integers, from the histogram of every value of its type."""
    kind = np.iinfo(image.dtype)
    counts = _level_counts(image, kind.min, kind.max - kind.min + 1, map)
    occupied = np.flatnonzero(counts)
    if len(occupied) == 1:  # a single value is its own threshold
        return float(kind.min + int(occupied[0]))
    return float(int(_threshold_of_histogram(counts, np.arange(kind.min, kind.max + 1))))


def _level_counts(image, low: int, levels: int, map) -> np.ndarray:
    """Voxels per integer level from ``low`` on, summed over slabs that each count a good many per level."""
    wide = np.uint64 if image.dtype.kind == "u" else np.int64  # holds every offset from low
    counts = np.zeros(levels, np.int64)
    histogram_slabs = slabs(image, max(SLAB_VOXELS, levels * VOXELS_PER_LEVEL))
    for slab_counts in map(partial(_slab_levels, wide=wide, low=low, levels=levels), histogram_slabs):
        counts += slab_counts
    return counts


def _slab_levels(slab, wide, low: int, levels: int) -> np.ndarray:
    """The histogram of one slab, counted a memory-sized part at a time (each widened to 64 bits)."""
    counts = np.zeros(levels, np.int64)
    for part in slabs(slab):
        counts += np.bincount(_level_offsets(part, wide, low), minlength=levels)
    return counts


def _level_offsets(part, wide, low: int) -> np.ndarray:
    """Each value's offset from ``low``, as indices; values of at most 16 bits are offsets as they are."""
    if part.dtype.itemsize <= SMALL_INTEGER_BYTES:
        offsets = part.ravel() if low == 0 else part.astype(np.intp).ravel()
        return offsets if low == 0 else np.subtract(offsets, low, out=offsets)
    return (part.astype(wide) - wide(low)).astype(np.intp).ravel()


def _float_histogram(image, low, high, map):
    edges = np.histogram_bin_edges(np.empty(0, image.dtype), FLOAT_BINS, (low, high))  # those of every slab
    counts = np.zeros(FLOAT_BINS, np.int64)
    for slab_counts in map(partial(_slab_histogram, low=low, high=high, edges=edges), slabs(image)):
        counts += slab_counts
    return counts, (edges[:-1] + edges[1:]) / 2.0


def _slab_histogram(slab, low, high, edges: np.ndarray) -> np.ndarray:
    """The counts of ``np.histogram(slab, FLOAT_BINS, (low, high))``: natively, by its own arithmetic, for the
    float32 slab of a float32 image (``edges`` in float32) in C order; else by NumPy itself."""
    native = slab.dtype == edges.dtype == np.float32 and type(low) is type(high) is np.float32
    if not (native and slab.flags.c_contiguous):
        return np.histogram(slab, FLOAT_BINS, (low, high))[0]
    counts = np.zeros(FLOAT_BINS, np.int64)
    swc_native.float_histogram(slab, low, high, edges, counts)
    return counts


def _threshold_of_histogram(counts: np.ndarray, centres: np.ndarray):
    """The centre of the bin that maximises the between-class variance, as scikit-image computes it.

    Empty bins at either end are dropped first and the counts taken as float32, whose
    running sums round as scikit-image's do: the same operations on the same types.
    """
    occupied = np.flatnonzero(counts)
    counts, centres = counts[occupied[0] : occupied[-1] + 1], centres[occupied[0] : occupied[-1] + 1]
    counts = counts.astype(np.float32)
    weight_below = np.cumsum(counts)
    weight_above = np.cumsum(counts[::-1])[::-1]
    weighted = counts * centres
    mean_below = np.cumsum(weighted) / weight_below
    mean_above = (np.cumsum(weighted[::-1]) / weight_above[::-1])[::-1]
    variance = weight_below[:-1] * weight_above[1:] * (mean_below[:-1] - mean_above[1:]) ** 2
    return centres[np.argmax(variance)]
