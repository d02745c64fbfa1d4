"""Resampling an image to cubic voxels, so that 3-D shells and windows are spheres in physical space."""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

__all__ = ["is_isotropic", "resampled_shape", "resample_isotropic"]

RELATIVE_TOLERANCE = 1e-6  # calibrations stored as rationals or decimals round slightly


def is_isotropic(voxel_size: Sequence[float], axes: str = "xyz") -> bool:
    """True when the sizes along ``axes`` (any of x, y, z) agree to a relative 1e-6."""
    sizes = [float(voxel_size["xyz".index(axis)]) for axis in axes]
    return all(math.isclose(size, sizes[0], rel_tol=RELATIVE_TOLERANCE) for size in sizes)


def resampled_shape(shape: Sequence[int], voxel_size: Sequence[float]) -> tuple[int, int, int]:
    """Shape (z, y, x) on the cubic grid of spacing x whose voxel centres stay within the image's."""
    x, y, z = (float(size) for size in voxel_size)
    depth, rows, columns = shape
    return (_samples(depth, z / x), _samples(rows, y / x), columns)


def _samples(count: int, ratio: float) -> int:
    # Centres 0, 1, 2, ... (new spacing) up to the last old centre (count - 1) * ratio.
    return math.floor((count - 1) * ratio * (1 + RELATIVE_TOLERANCE)) + 1


def resample_isotropic(image: np.ndarray, voxel_size: Sequence[float]) -> np.ndarray:
    """The image on cubic voxels of the x spacing, by trilinear interpolation (``scipy.ndimage``), float32.

    New voxel ``(k, j, i)`` is centred where old coordinates are
    ``(k * x / z, j * x / y, i)``: voxel (0, 0, 0) keeps its position, so a
    position in the new grid is the physical position divided by the x spacing.
    """
    from scipy import ndimage

    x, y, z = (float(size) for size in voxel_size)
    return ndimage.affine_transform(
        image,
        np.array([x / z, x / y, 1.0]),
        output_shape=resampled_shape(image.shape, voxel_size),
        output=np.float32,
        order=1,
        mode="nearest",
    )
