"""The float32 image both functions read, converted once and shared without copies."""

from __future__ import annotations

import numpy as np

__all__ = ["as_float32", "SharedFloat32"]


def as_float32(image: np.ndarray) -> np.ndarray:
    """The image as a read-only float32 view, converting once; float32 data (or a memory map) is not copied.

    Both functions read float32.  ``profile_radius`` uses a float32 image as
    it is, and ``neuron_meanshift`` converts its image with ``astype`` on every
    call, which for float32 data copies the same values: the view returned here
    answers that ``astype`` without a copy, so batches and worker processes
    share one image instead of copying it per call, with identical results.
    A conversion is made in C order, whatever the layout of the file's axes.
    """
    converted = image if image.dtype == np.float32 else image.astype(np.float32, order="C")
    view = converted.view(SharedFloat32)
    view.flags.writeable = False
    return view


class SharedFloat32(np.ndarray):
    """A float32 array whose ``astype(np.float32)`` is a plain view of the same data."""

    def astype(self, dtype, *arguments, **options):
        if not arguments and not options and np.dtype(dtype) == np.float32:
            return self.view(np.ndarray)
        return self.view(np.ndarray).astype(dtype, *arguments, **options)
