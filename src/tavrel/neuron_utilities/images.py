"""Reading 3-D images indexed ``[z][y][x]`` from TIFF stacks and ``.npy`` files.

Examples
--------
>>> from tavrel.neuron_utilities.images import read_image
>>> image = read_image("stack.tif")  # doctest: +SKIP
>>> image.ndim
3
"""

from __future__ import annotations

import contextlib
import logging
import os

import numpy as np

from .files import InputError
from .zarr_images import is_zarr, open_zarr

__all__ = ["ImageError", "read_image", "IMAGE_SUFFIXES"]

TIFF_SUFFIXES = (".tif", ".tiff")
NPY_SUFFIXES = (".npy",)
IMAGE_SUFFIXES = TIFF_SUFFIXES + NPY_SUFFIXES


class ImageError(InputError):
    """An image that cannot be used: unknown format, unreadable contents or wrong rank."""


def read_image(path: str | os.PathLike) -> np.ndarray:
    """Read an image as a 3-D array indexed ``[z][y][x]``.

    A Zarr or OME-Zarr store (``tavrel.neuron_utilities.zarr_images``) is read
    whole into memory.

    ``.npy`` files are memory-mapped read-only, so their data is paged in on use
    and never copied; TIFF files (``.tif``, ``.tiff``) are read with ``tifffile``.
    A 2-D image becomes a stack of one slice.

    Parameters
    ----------
    path : str or path-like
        The image file.

    Returns
    -------
    numpy.ndarray
        Three dimensions; element type as stored (numeric types only).

    Raises
    ------
    ImageError
        For an unknown suffix, contents that are not an image, a non-numeric
        element type, or a rank other than 2 or 3.
    OSError
        If the file cannot be opened.
    """
    name = os.fspath(path)
    suffix = os.path.splitext(name)[1].lower()
    if is_zarr(name):  # read whole; distributed runs read it block by block instead
        image = np.asarray(open_zarr(name)[0][...])
    elif suffix in NPY_SUFFIXES:
        image = _read_npy(name)
    elif suffix in TIFF_SUFFIXES:
        image = _read_tiff(name)
    else:
        known = ", ".join(IMAGE_SUFFIXES)
        raise ImageError(f"{name}: unsupported image format {suffix or '(none)'!r}; use {known}")
    return _as_volume(image, name)


def _read_npy(name: str) -> np.ndarray:
    try:
        return np.load(name, mmap_mode="r", allow_pickle=False)
    except ValueError as error:  # not an .npy file, or an object array
        raise ImageError(f"{name}: not a readable .npy array ({error})") from None


def _read_tiff(name: str) -> np.ndarray:
    import tifffile

    with _tifffile_log() as messages:
        try:
            with tifffile.TiffFile(name) as tiff:
                if tiff.series:
                    return tiff.asarray()
        except tifffile.TiffFileError as error:
            messages.append(str(error))
    reason = messages[-1] if messages else "no image data"
    raise ImageError(f"{name}: not a readable TIFF file ({reason})")


@contextlib.contextmanager
def _tifffile_log():
    """Collect tifffile's log messages instead of printing them; they explain a failure."""
    logger = logging.getLogger("tifffile")
    messages: list[str] = []
    handler = logging.Handler()
    handler.emit = lambda record: messages.append(record.getMessage())
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    try:
        yield messages
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


def _as_volume(image: np.ndarray, name: str) -> np.ndarray:
    if not (np.issubdtype(image.dtype, np.integer) or np.issubdtype(image.dtype, np.floating)):
        raise ImageError(f"{name}: expected numeric voxels, got element type {image.dtype}")
    if image.ndim == 2:
        return image[np.newaxis]
    if image.ndim != 3:
        raise ImageError(f"{name}: expected a 2-D or 3-D image, got {image.ndim} dimensions")
    return image
