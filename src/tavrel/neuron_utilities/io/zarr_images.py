"""Opening Zarr and OME-Zarr images lazily, with the voxel size and unit from the OME metadata.

Stores are opened as local directories only: a name such as ``http://host/x.zarr``
or ``run::1.zarr`` is a path on this machine, never a URL or a chain of protocols.

Examples
--------
>>> from tavrel.neuron_utilities.zarr_images import open_zarr, open_zarr_image
>>> image, voxel_size = open_zarr("brain.ome.zarr")  # doctest: +SKIP
>>> image.shape, voxel_size  # doctest: +SKIP
((256, 1024, 1024), (0.3, 0.3, 1.0))
>>> open_zarr_image("brain.ome.zarr")[1]  # doctest: +SKIP
VoxelSize(x=0.3, y=0.3, z=1.0, unit='µm', source='OME-Zarr metadata', assumed='')
"""

from __future__ import annotations

import math
import os

import numpy as np

from ..errors import InputError
from .metadata import POWER_OF_TEN, VoxelSize, convert_size, normalise_unit
from .provenance import install_hint

__all__ = [
    "open_zarr",
    "open_zarr_image",
    "read_whole",
    "read_window",
    "read_into",
    "is_zarr",
    "store_root",
    "SpatialView",
]

SPATIAL_AXES = ("z", "y", "x")


ZARR_METADATA = ("zarr.json", ".zarray", ".zgroup")


def is_zarr(path: str | os.PathLike) -> bool:
    """Whether ``path`` names a Zarr store (a ``.zarr`` directory, or one holding Zarr metadata)."""
    name = os.fspath(path).rstrip("/\\")
    return name.lower().endswith(".zarr") or _holds_metadata(name)


def store_root(path: str | os.PathLike) -> str:
    """The real path of the outermost Zarr group around ``path``: the store that an array inside it belongs to."""
    root = os.path.realpath(path)
    while os.path.dirname(root) != root and _holds_metadata(os.path.dirname(root)):
        root = os.path.dirname(root)
    return root


def _holds_metadata(directory: str) -> bool:
    return os.path.isdir(directory) and any(os.path.exists(os.path.join(directory, meta)) for meta in ZARR_METADATA)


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

    See ``open_zarr_image``, which gives the voxel size with its unit.
    """
    volume, voxel_size = open_zarr_image(path)
    return volume, None if voxel_size is None else voxel_size.as_tuple()


def open_zarr_image(path: str | os.PathLike):
    """The image at ``path`` as a lazily read [z][y][x] array, and its ``VoxelSize`` or None.

    A Zarr array is used as it is; an OME-Zarr group (layouts 0.4 and 0.5)
    gives its first (full resolution) dataset, with the voxel size from the
    ``scale`` transformations of that dataset and of the multiscale image, in
    the unit of the axes (converted into the x axis's unit where they differ).
    Axes other than z, y, x must have length 1.

    Raises
    ------
    InputError
        For a store that is not a 3-D numeric Zarr array or OME-Zarr image,
        or whose OME metadata is malformed.
    """
    try:
        import zarr
        from zarr.storage import LocalStore
    except ImportError:
        raise InputError(f"{os.fspath(path)}: reading Zarr needs {install_hint('dask')}") from None
    name = os.fspath(path)
    if not os.path.isdir(name):
        raise InputError(f"{name}: no such Zarr store" if not os.path.exists(name) else f"{name}: not a Zarr store")
    try:
        node = zarr.open(store=LocalStore(name, read_only=True), mode="r")
    except Exception as error:  # zarr raises many types for unreadable stores
        raise InputError(f"{name}: not a readable Zarr store ({_one_line(error)})") from None
    if isinstance(node, zarr.Array):
        return _volume(node, name, leading=0), None
    return _ome_image(node, name)


def read_whole(volume, name: str) -> np.ndarray:
    """All of a lazily read volume in memory; a chunk that cannot be decoded is an ``InputError``."""
    return read_window(volume, ..., name)


def read_window(volume, window, name: str) -> np.ndarray:
    """The voxels of ``window`` (an index) of a lazily read volume, as ``read_whole`` reads them all."""
    try:
        return np.asarray(volume[window])
    except MemoryError:
        raise
    except Exception as error:  # codecs raise RuntimeError, ValueError and more for corrupt chunks
        raise InputError(f"{name}: not a readable Zarr store (a chunk: {_one_line(error)})") from None


def read_into(volume, windows, out: np.ndarray, origin, name: str) -> np.ndarray:
    """``out`` with the voxels of every window of a lazily read volume stored in it, as ``read_window``
    reads them; ``origin``: the voxel of the volume that ``out`` starts at."""
    for window in windows:
        at = tuple(slice(part.start - first, part.stop - first) for part, first in zip(window, origin, strict=True))
        out[at] = read_window(volume, window, name)
    return out


def _ome_image(group, name: str):
    """The first dataset of an OME-Zarr group, as ``open_zarr_image`` gives it."""
    import zarr

    image = _multiscale_image(group.attrs, name)
    dataset = _first_dataset(image, name)
    try:
        array = group[dataset["path"]]
    except KeyError:
        raise InputError(f"{name}: the OME dataset path {dataset['path']!r} names nothing in the store") from None
    if not isinstance(array, zarr.Array):
        raise InputError(f"{name}: the OME dataset path {dataset['path']!r} names a group, not an array")
    axes, units = _axes(image, array.ndim, name)
    scale = _scale(dataset, axes, name) * _scale(image, axes, name)
    voxel_size = _voxel_size(scale[-3:][::-1], units[-3:][::-1], name)
    return _volume(array, name, leading=len(axes) - 3), voxel_size


def _malformed(name: str, what: str) -> InputError:
    return InputError(f"{name}: malformed OME multiscales metadata: {what}")


def _multiscale_image(attrs, name: str) -> dict:
    attrs = dict(attrs)
    ome = attrs.get("ome", {})
    if not isinstance(ome, dict):
        raise _malformed(name, f"'ome' is a {type(ome).__name__}, not an object")
    multiscales = attrs.get("multiscales", ome.get("multiscales"))
    if multiscales is None:
        raise InputError(f"{name}: a Zarr group without OME multiscales metadata; name the array inside it")
    if not (isinstance(multiscales, list) and multiscales and isinstance(multiscales[0], dict)):
        raise _malformed(name, "'multiscales' is not a list of images")
    return multiscales[0]


def _first_dataset(image: dict, name: str) -> dict:
    datasets = image.get("datasets")
    if not (isinstance(datasets, list) and datasets and isinstance(datasets[0], dict)):
        raise _malformed(name, "'datasets' is not a list of datasets")
    path = datasets[0].get("path")
    if not isinstance(path, str) or not path:
        raise _malformed(name, f"dataset path {path!r} is not a name")
    parts = path.replace("\\", "/").split("/")
    if path.startswith(("/", "\\")) or any(part in ("", ".", "..") for part in parts):
        raise _malformed(name, f"dataset path {path!r} leaves the store or is not plain")
    return datasets[0]


def _axes(image: dict, ndim: int, name: str) -> tuple[list[str], list[str | None]]:
    """Axis names and units (None where not given); without ``axes``, the last ones are z, y, x."""
    axes = image.get("axes")
    if axes is None:
        return list(SPATIAL_AXES)[-ndim:], [None] * ndim
    if not isinstance(axes, list) or len(axes) != ndim:
        raise _malformed(name, f"'axes' is not a list of {ndim} axes, one per dimension of the array")
    names, units = [], []
    for axis in axes:
        axis = {"name": axis} if isinstance(axis, str) else axis  # names alone in older layouts
        if not (isinstance(axis, dict) and isinstance(axis.get("name"), str)):
            raise _malformed(name, f"axis {axis!r} has no name")
        if not isinstance(axis.get("unit", ""), str):
            raise _malformed(name, f"axis {axis['name']!r} has unit {axis['unit']!r}, not a name")
        names.append(axis["name"])
        units.append(normalise_unit(axis.get("unit")))
    if tuple(names[-3:]) != SPATIAL_AXES:
        raise InputError(f"{name}: expected the last axes z, y, x, got {', '.join(names)}")
    return names, units


def _scale(metadata: dict, axes: list[str], name: str) -> np.ndarray:
    """The product of the ``scale`` transformations in ``metadata``, one factor per axis."""
    transforms = metadata.get("coordinateTransformations", [])
    if not (isinstance(transforms, list) and all(isinstance(t, dict) for t in transforms)):
        raise _malformed(name, "'coordinateTransformations' is not a list of transformations")
    scale = np.ones(len(axes))
    for transform in transforms:
        if transform.get("type") != "scale":
            continue
        if "scale" not in transform:
            raise _malformed(name, "a scale transformation without 'scale'")
        factors = transform["scale"]
        if not (isinstance(factors, list) and all(_is_number(f) for f in factors)):
            raise _malformed(name, f"scale {factors!r} is not a list of numbers")
        if len(factors) != len(axes):
            raise _malformed(name, f"scale {_numbers(factors)} has {len(factors)} values for {len(axes)} axes")
        if not all(math.isfinite(f) and f > 0 for f in factors):
            raise InputError(f"{name}: the OME scale must be positive and finite, got {_numbers(factors)}")
        scale = scale * np.asarray(factors, dtype=np.float64)
    return scale


def _voxel_size(sizes, units: list[str | None], name: str) -> VoxelSize:
    """Sizes (x, y, z) in the unit of x; units not given are taken as the others'."""
    named = {unit for unit in units if unit is not None}
    unit = units[0] if units[0] is not None else next(iter(named), None)
    if len(named) > 1:
        if not named <= POWER_OF_TEN.keys():
            given = ", ".join(f"{axis} {unit}" for axis, unit in zip("xyz", units, strict=True))
            raise InputError(f"{name}: the OME axes' units ({given}) do not convert into one unit")
        sizes = [convert_size(size, own or unit, unit) for size, own in zip(sizes, units, strict=True)]
    return VoxelSize(*(float(size) for size in sizes), unit, "OME-Zarr metadata")


def _volume(array, name: str, leading: int):
    dtype = np.dtype(array.dtype)
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise InputError(f"{name}: expected numeric voxels, got element type {dtype}")
    if array.ndim - leading != 3 or any(n != 1 for n in array.shape[:leading]):
        raise InputError(f"{name}: expected a 3-D image (z, y, x), got shape {tuple(array.shape)}")
    return array if leading == 0 else SpatialView(array, leading)


def _is_number(value) -> bool:
    return isinstance(value, int | float) and not isinstance(value, bool)


def _numbers(values: list) -> str:
    return " ".join(map(str, values))


def _one_line(error: Exception) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__
