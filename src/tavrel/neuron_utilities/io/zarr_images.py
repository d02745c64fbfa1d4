"""Opening Zarr and OME-Zarr images lazily, with the voxel size from the OME metadata.

Examples
--------
>>> from tavrel.neuron_utilities.zarr_images import open_zarr
>>> image, voxel_size = open_zarr("brain.ome.zarr")  # doctest: +SKIP
>>> image.shape, voxel_size  # doctest: +SKIP
((256, 1024, 1024), (0.3, 0.3, 1.0))
"""

from __future__ import annotations

import math
import os

import numpy as np

from ..errors import InputError
from .provenance import install_hint

__all__ = ["open_zarr", "is_zarr", "SpatialView"]

SPATIAL_AXES = ("z", "y", "x")


def is_zarr(path: str | os.PathLike) -> bool:
    """Whether ``path`` names a Zarr store (a ``.zarr`` directory, or one holding Zarr metadata)."""
    name = os.fspath(path).rstrip("/\\")
    if name.lower().endswith(".zarr"):
        return True
    return os.path.isdir(name) and any(
        os.path.exists(os.path.join(name, meta)) for meta in ("zarr.json", ".zarray", ".zgroup")
    )


class SpatialView:
    """The [z][y][x] volume of an array with leading axes of length 1 (time, channel); read lazily."""

    def __init__(self, array, leading: int):
        self.array = array
        self.leading = leading
        self.shape = tuple(array.shape[leading:])
        self.dtype = array.dtype

    def __getitem__(self, window):
        window = window if isinstance(window, tuple) else (window,)
        return self.array[(0,) * self.leading + window]


def open_zarr(path: str | os.PathLike):
    """The image at ``path`` as a lazily read [z][y][x] array, and its voxel size (x, y, z) or None.

    A Zarr array is used as it is; an OME-Zarr group gives its first (full
    resolution) dataset, with the voxel size from the ``scale`` transformations
    of that dataset and of the multiscale image.  Axes other than z, y, x must
    have length 1.

    Raises
    ------
    InputError
        For a store that is not a 3-D numeric Zarr array or OME-Zarr image.
    """
    try:
        import zarr
    except ImportError:
        raise InputError(f"{os.fspath(path)}: reading Zarr needs {install_hint('dask')}") from None
    name = os.fspath(path)
    if not os.path.exists(name):
        raise InputError(f"{name}: no such Zarr store")
    try:
        node = zarr.open(name, mode="r")
    except Exception as error:  # zarr raises many types for unreadable stores
        raise InputError(f"{name}: not a readable Zarr store ({error})") from None
    if isinstance(node, zarr.Array):
        return _volume(node, name, leading=0), None
    multiscales = _multiscales(node.attrs)
    if not multiscales:
        raise InputError(f"{name}: a Zarr group without OME multiscales metadata; name the array inside it")
    image = multiscales[0]
    try:
        dataset = image["datasets"][0]
        array = node[dataset["path"]]
        axes = [axis["name"] if isinstance(axis, dict) else axis for axis in image.get("axes", [])]
    except (KeyError, IndexError, TypeError) as error:
        raise InputError(f"{name}: incomplete OME multiscales metadata ({error!r})") from None
    axes = axes or list(SPATIAL_AXES)[-array.ndim :]
    if tuple(axes[-3:]) != SPATIAL_AXES:
        raise InputError(f"{name}: expected the last axes z, y, x, got {', '.join(axes)}")
    scale = _scale(dataset, len(axes)) * _scale(image, len(axes))
    voxel_size = tuple(float(s) for s in scale[-3:][::-1])
    return _volume(array, name, leading=len(axes) - 3), voxel_size


def _multiscales(attrs) -> list:
    attrs = dict(attrs)
    return attrs.get("multiscales") or dict(attrs.get("ome", {})).get("multiscales") or []


def _scale(metadata: dict, ndim: int) -> np.ndarray:
    scale = np.ones(ndim)
    for transform in metadata.get("coordinateTransformations", []):
        if transform.get("type") == "scale":
            scale = scale * np.asarray(transform["scale"], dtype=np.float64)
    if not all(math.isfinite(s) and s > 0 for s in scale):
        raise InputError(f"voxel size must be positive, got scale {list(scale)}")
    return scale


def _volume(array, name: str, leading: int):
    dtype = np.dtype(array.dtype)
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise InputError(f"{name}: expected numeric voxels, got element type {dtype}")
    if array.ndim - leading != 3 or any(n != 1 for n in array.shape[:leading]):
        raise InputError(f"{name}: expected a 3-D image (z, y, x), got shape {tuple(array.shape)}")
    return array if leading == 0 else SpatialView(array, leading)
