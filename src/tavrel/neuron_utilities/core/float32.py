"""The float32 image both functions read, converted once and shared without copies."""

from __future__ import annotations

import math
from collections.abc import Iterator

import numpy as np

from ..io.images import release_mapped_pages

__all__ = ["as_float32", "float32_slabs", "slab_rows", "SharedFloat32"]

SLAB_BYTES = 4 * 2**20  # float32 conversions go this much at a time (at least a plane)


def as_float32(image: np.ndarray) -> np.ndarray:
    """The image as a read-only float32 view, converting once; float32 data (or a memory map) is not copied.

    Both functions read float32.  ``profile_radius`` uses a float32 image as
    it is, and ``neuron_meanshift`` converts its image with ``astype`` on every
    call, which for float32 data copies the same values: the view returned here
    answers that ``astype`` without a copy, so batches and worker processes
    share one image instead of copying it per call, with identical results.
    A conversion is made in C order, whatever the layout of the file's axes,
    slab by slab (``float32_slabs``), so that it holds no more than the copy and a slab.
    """
    converted = image if image.dtype == np.float32 else _converted(image)
    view = converted.view(SharedFloat32)
    view.flags.writeable = False
    return view


def _converted(image: np.ndarray) -> np.ndarray:
    if image.ndim == 0:
        return image.astype(np.float32)
    converted = np.empty(image.shape, np.float32)
    for rows in slab_rows(image, SLAB_BYTES):
        np.copyto(converted[rows], image[rows], casting="unsafe")  # astype's conversion, into place
    return converted


def float32_slabs(image: np.ndarray, slab_bytes: int = SLAB_BYTES) -> Iterator[tuple[int, np.ndarray]]:
    """``(start, slab)``: the image along its first axis, ``image[start:start + len(slab)]`` as C-ordered float32.

    Each slab holds about ``slab_bytes`` (at least one plane).  After each one the pages
    of a read-only memory-mapped file under ``image`` are given back, so that converting
    a mapped file holds a slab of it at a time rather than all of it.
    """
    for rows in slab_rows(image, slab_bytes):
        yield rows.start, image[rows].astype(np.float32, order="C")


def slab_rows(image: np.ndarray, slab_bytes: int = SLAB_BYTES) -> Iterator[slice]:
    """Slices along the first axis of about ``slab_bytes`` of float32 each; the mapped pages given back after each."""
    plane = max(1, math.prod(image.shape[1:]) * np.dtype(np.float32).itemsize)
    step = max(1, slab_bytes // plane)
    for start in range(0, image.shape[0], step):
        yield slice(start, start + step)
        release_mapped_pages(image)


class SharedFloat32(np.ndarray):
    """A float32 array whose ``astype(np.float32)`` is a plain view of the same data."""

    def astype(self, dtype, *arguments, **options):
        if not arguments and not options and np.dtype(dtype) == np.float32:
            return self.view(np.ndarray)
        return self.view(np.ndarray).astype(dtype, *arguments, **options)
