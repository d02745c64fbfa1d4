"""Reading 3-D images indexed ``[z][y][x]`` from TIFF stacks and ``.npy`` files.

Examples
--------
>>> from tavrel.neuron_utilities.images import open_image, read_image
>>> image = read_image("stack.tif")  # doctest: +SKIP
>>> image.ndim
3
>>> opened = open_image("hyperstack.tif", channel=1)  # doctest: +SKIP
>>> opened.axes, opened.voxel_size  # doctest: +SKIP
('ZCYX', VoxelSize(x=0.25, y=0.25, z=0.5, unit='µm', source='ImageJ metadata', assumed=''))
"""

from __future__ import annotations

import contextlib
import logging
import mmap
import os
from dataclasses import dataclass, replace

import numpy as np
from numpy.lib import format as npy_format

from ..errors import InputError
from .metadata import VoxelSize, tiff_calibration
from .zarr_images import is_zarr, open_zarr_image, read_whole

__all__ = [
    "ImageError",
    "Image",
    "VoxelSize",
    "open_image",
    "read_image",
    "file_map_of",
    "release_mapped_pages",
    "IMAGE_SUFFIXES",
]

TIFF_SUFFIXES = (".tif", ".tiff")
NPY_SUFFIXES = (".npy",)
IMAGE_SUFFIXES = TIFF_SUFFIXES + NPY_SUFFIXES
SUPPORTED_FORMATS = (
    "TIFF (.tif, .tiff), NumPy (.npy), Zarr or OME-Zarr (a .zarr store, or a directory with Zarr metadata)"
)
CHANNEL_AXES = "CS"  # channels and colour samples
STACK_AXES = "ZQI"  # depth, unknown, page index: all read as z
NPY_MAGIC = b"\x93NUMPY"
ZIP_MAGIC = b"PK\x03\x04"


class ImageError(InputError):
    """An image that cannot be used: unknown format, unreadable contents or wrong layout."""


@dataclass(frozen=True)
class Image:
    """An image file read as a volume.

    Attributes
    ----------
    data : numpy.ndarray
        Three dimensions indexed ``[z][y][x]``, element type as stored; a
        read-only memory map where the file allows it.
    axes : str
        The file's axes as stored, e.g. ``"ZCYX"`` or ``"YXS"`` (``"ZYX"`` or
        ``"YX"`` for ``.npy``).
    channel : int or None
        The channel or colour sample selected, if the file has several.
    voxel_size : VoxelSize or None
        From the file's ImageJ or OME metadata, when it holds a usable calibration.
    series : int
        Number of image series in the file; only the first is read.
    notes : tuple of str
        What the calibration lacks or holds unusable, and what was taken
        instead; each names the file.
    """

    data: np.ndarray
    axes: str
    channel: int | None = None
    voxel_size: VoxelSize | None = None
    series: int = 1
    notes: tuple[str, ...] = ()


def read_image(path: str | os.PathLike, channel: int | None = None) -> np.ndarray:
    """Read an image as a 3-D array indexed ``[z][y][x]``: ``open_image(...).data``.

    A Zarr or OME-Zarr store is read whole into memory (runs on a Dask
    cluster read it block by block instead).  ``.npy`` files and uncompressed contiguous TIFF files are memory-mapped
    read-only, so their data is paged in on use and never copied; other TIFF
    files are decoded into memory with ``tifffile``.  A 2-D image becomes a
    stack of one slice.

    Parameters
    ----------
    path : str or path-like
        The image file.
    channel : int, optional
        The channel (or colour sample) to take from a TIFF file that has several.

    Returns
    -------
    numpy.ndarray
        Three dimensions; element type as stored (numeric types only).

    Raises
    ------
    ImageError
        For an unknown suffix, contents that are not a readable image (truncated
        or corrupt files, ``.npz`` archives, object arrays), a non-numeric
        element type, no voxels, channels without ``channel``, or a layout that
        is not one volume.
    OSError
        If the file cannot be opened.
    """
    return open_image(path, channel).data


def open_image(path: str | os.PathLike, channel: int | None = None) -> Image:
    """Read an image file with its layout and calibration; see ``read_image``."""
    name = os.fspath(path)
    suffix = os.path.splitext(name)[1].lower()
    if is_zarr(name):  # read whole here; runs with --scheduler read it block by block
        data, voxel_size = open_zarr_image(name)
        image = Image(read_whole(data, name), "ZYX", voxel_size=voxel_size)
    elif suffix in NPY_SUFFIXES:
        data = _read_npy(name)
        axes = "ZYX"[3 - data.ndim :] if data.ndim <= 3 else "?" * data.ndim
        image = Image(_select_channel(data, axes, channel, name)[0], axes)
    elif suffix in TIFF_SUFFIXES:
        image = _read_tiff(name, channel)
    else:
        raise ImageError(f"{name}: unsupported image format {suffix or '(none)'!r}; use {SUPPORTED_FORMATS}")
    return replace(image, data=_as_volume(image.data, name))


def file_map_of(image: np.ndarray) -> np.memmap | None:
    """The memory map of a file that ``image`` is, or is a view of through any number of views; else None.

    The map returned is the one that owns the mapping (its ``offset`` is where its first
    element lies in the file), not a slice of it, whose ``offset`` NumPy does not update.
    """
    base = image
    while isinstance(base, np.ndarray):
        if isinstance(base, np.memmap) and isinstance(base.base, mmap.mmap):
            return base
        base = base.base
    return None


def release_mapped_pages(image: np.ndarray) -> None:
    """Give back the pages of a read-only file map under ``image`` that this process holds.

    They are read again from the file (usually from the system's cache) when next
    used, so that a pass over a mapped image never keeps the whole file resident.
    Maps that may hold changes (modes other than "r") are left alone.
    """
    owner = file_map_of(image)
    if owner is not None and owner.mode == "r" and hasattr(mmap, "MADV_DONTNEED"):
        owner.base.madvise(mmap.MADV_DONTNEED)


def _read_npy(name: str) -> np.ndarray:
    with open(name, "rb") as stream:
        magic = stream.read(len(NPY_MAGIC))
        if magic.startswith(ZIP_MAGIC):
            raise ImageError(f"{name}: a .npz archive (zip), not an .npy array; save one array with numpy.save")
        if magic != NPY_MAGIC:
            raise ImageError(f"{name}: not a readable .npy array (no .npy header)")
        try:
            stream.seek(0)
            version = npy_format.read_magic(stream)
            read_header = npy_format.read_array_header_1_0 if version == (1, 0) else npy_format.read_array_header_2_0
            shape, _, dtype = read_header(stream)
        except ValueError as error:
            raise ImageError(f"{name}: not a readable .npy array ({error})") from None
    if dtype.hasobject:
        raise ImageError(f"{name}: holds Python objects (element type {dtype}), not voxels; refused unread")
    if 0 in shape:
        raise ImageError(f"{name}: the image has no voxels (shape {_shape_text(shape)})")
    try:
        return np.load(name, mmap_mode="r", allow_pickle=False)
    except ValueError as error:  # truncated data, or a header that does not fit the file
        raise ImageError(f"{name}: not a readable .npy array ({error})") from None


def _read_tiff(name: str, channel: int | None) -> Image:
    import tifffile

    with open(name, "rb") as stream, _tifffile_log() as errors:
        try:
            with tifffile.TiffFile(stream) as tiff:
                if not tiff.series:
                    raise ImageError(f"{name}: not a readable TIFF file (no image data)")
                series = tiff.series[0]
                axes, shape = series.axes, tuple(series.shape)
                if 0 in shape:
                    raise ImageError(f"{name}: the image has no voxels (shape {_shape_text(shape)})")
                data = _tiff_memmap(name, tiff, series) if series.dataoffset is not None else series.asarray()
                voxel_size, note = tiff_calibration(tiff)
                series_count = len(tiff.series)
        except ImageError:
            raise
        except Exception as error:  # a corrupt file can fail anywhere in the decoder
            errors.append(str(error) or type(error).__name__)
        if errors:  # tifffile logs and goes on with what it could read: never use that
            raise ImageError(f"{name}: not a readable TIFF file ({errors[-1]})")
    selected, remaining = _select_channel(data, axes, channel, name)
    notes = (f"{name}: {note}",) if note else ()
    return Image(_stack_order(selected, remaining, name), axes, channel, voxel_size, series_count, notes)


def _tiff_memmap(name: str, tiff, series) -> np.ndarray:
    dtype = np.dtype(series.dtype).newbyteorder(tiff.byteorder)
    end = series.dataoffset + int(np.prod(series.shape)) * dtype.itemsize
    size = os.path.getsize(name)
    if size < end:
        raise ImageError(f"{name}: not a readable TIFF file (truncated: {size} bytes, image data ends at {end})")
    return np.memmap(name, dtype=dtype, mode="r", offset=series.dataoffset, shape=tuple(series.shape))


def _select_channel(data: np.ndarray, axes: str, channel: int | None, name: str) -> tuple[np.ndarray, str]:
    """The array and its axes without the channel axis that ``channel`` picks; channels otherwise refused."""
    channels = [i for i, axis in enumerate(axes) if axis in CHANNEL_AXES and data.shape[i] > 1]
    if channel is None:
        if channels:
            count = data.shape[channels[0]]
            kind = "colour samples" if axes[channels[0]] == "S" else "channels"
            raise ImageError(
                f"{name}: {count} {kind} (axes {axes}, shape {_shape_text(data.shape)}); "
                f"pick one with --channel N (0 to {count - 1})"
            )
        return data, axes
    if len(channels) != 1:
        found = "no channel axis" if not channels else "both channels and colour samples"
        raise ImageError(f"{name}: --channel {channel} given, but the image has {found} (axes {axes})")
    index = channels[0]
    if not 0 <= channel < data.shape[index]:
        last = data.shape[index] - 1
        raise ImageError(f"{name}: --channel {channel} out of range; the image has channels 0 to {last}")
    # Basic indexing keeps a memory map a view.
    return data[(slice(None),) * index + (channel,)], axes[:index] + axes[index + 1 :]


def _stack_order(data: np.ndarray, axes: str, name: str) -> np.ndarray:
    """Axes of length one dropped, the stack axis first, then Y, then X."""
    kept = [i for i, axis in enumerate(axes) if data.shape[i] > 1 or axis in "YX"]
    data = data.reshape([data.shape[i] for i in kept])
    axes = "".join(axes[i] for i in kept)
    others = [axis for axis in axes if axis not in "YX"]
    if len(others) > 1:
        raise ImageError(
            f"{name}: expected a 2-D or 3-D image, got {len(axes)} dimensions "
            f"(axes {axes}, shape {_shape_text(data.shape)})"
        )
    if others and others[0] not in STACK_AXES:
        count = data.shape[axes.index(others[0])]
        meaning = "time points" if others[0] == "T" else f"entries along axis {others[0]}"
        raise ImageError(f"{name}: {count} {meaning} (axes {axes}); expected one stack of z slices")
    return data.transpose([axes.index(axis) for axis in (*others, "Y", "X")])


@contextlib.contextmanager
def _tifffile_log():
    """Collect tifffile's error messages instead of printing them; they explain a failure."""
    logger = logging.getLogger("tifffile")
    messages: list[str] = []
    handler = logging.Handler(level=logging.ERROR)
    handler.emit = lambda record: messages.append(record.getMessage())
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    try:
        yield messages
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


def _shape_text(shape) -> str:
    return "x".join(map(str, shape))


def _as_volume(image: np.ndarray, name: str) -> np.ndarray:
    if not (np.issubdtype(image.dtype, np.integer) or np.issubdtype(image.dtype, np.floating)):
        raise ImageError(f"{name}: expected numeric voxels, got element type {image.dtype}")
    if image.ndim == 2:
        image = image[np.newaxis]
    if image.ndim != 3:
        raise ImageError(f"{name}: expected a 2-D or 3-D image, got {image.ndim} dimensions")
    if image.size == 0:
        raise ImageError(f"{name}: the image has no voxels (shape {_shape_text(image.shape)})")
    return image
