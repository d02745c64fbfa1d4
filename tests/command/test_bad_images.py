"""Image files that cannot be used: one line on stderr, exit status 2, nothing written, nothing run."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import tifffile

from tavrel.neuron_utilities.images import ImageError, read_image

STACK = (np.arange(8 * 32 * 32) % 251).astype(np.uint16).reshape(8, 32, 32)


class MakesDirectoryWhenUnpickled:
    """Unpickling this object creates a directory: a witness that the file was unpickled."""

    def __init__(self, witness):
        self.witness = witness

    def __reduce__(self):
        return (os.mkdir, (self.witness,))


def cut(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[: keep(len(data))])


def truncated_tiff(path, compression=None):
    tifffile.imwrite(path, STACK, photometric="minisblack", compression=compression)
    cut(path, lambda size: size // 2)


def empty_tiff(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tifffile notes that such a file is unusual
        tifffile.imwrite(path, np.zeros((0, 4), np.uint8))


def npz_bytes(path):
    np.savez(path.with_suffix(".npz"), image=STACK)
    return path.with_suffix(".npz").read_bytes()


def object_npy(path):
    witness = str(path.with_suffix(".unpickled"))
    np.save(path, np.array([MakesDirectoryWhenUnpickled(witness)], dtype=object), allow_pickle=True)


# file name -> (how to make it, arguments after the image, text of the error)
BAD_IMAGES = {
    "truncated.tif": (truncated_tiff, [], "truncated"),
    "truncated-zlib.tif": (lambda p: truncated_tiff(p, "zlib"), [], "not a readable TIFF file"),
    "corrupt.tif": (lambda p: p.write_bytes(b"II*\x00" + bytes(range(256)) * 4), [], "not a readable TIFF file"),
    "empty.npy": (lambda p: np.save(p, np.zeros((0, 4, 4), np.float32)), ["--threshold", "auto"], "no voxels"),
    "empty.tif": (empty_tiff, ["--threshold", "auto"], "no voxels"),
    "archive.npy": (lambda p: p.write_bytes(npz_bytes(p)), [], ".npz archive"),
    "objects.npy": (object_npy, [], "holds Python objects"),
    "truncated.npy": (lambda p: np.save(p, STACK) or cut(p, lambda size: size - 10), [], "not a readable .npy"),
    "image.h5": (
        lambda p: p.write_bytes(b"\x89HDF\r\n\x1a\n"),
        [],
        "unsupported image format '.h5'; use TIFF (.tif, .tiff), NumPy (.npy), Zarr or OME-Zarr (a .zarr store",
    ),
}  # fmt: skip


@pytest.fixture(params=list(BAD_IMAGES))
def bad_image(request, tmp_path):
    make, arguments, message = BAD_IMAGES[request.param]
    path = tmp_path / request.param
    make(path)
    (tmp_path / "cells.swc").write_text("1 1 4 4 2 1 -1\n")
    return path, arguments, message


def test_refused_by_the_reader(bad_image):
    path, _, message = bad_image
    with pytest.raises(ImageError) as raised:
        read_image(path)
    assert str(raised.value).startswith(f"{path}") and message in str(raised.value)
    assert not path.with_suffix(".unpickled").exists()


def test_refused_by_the_command(bad_image):
    path, arguments, message = bad_image
    out = path.parent / "out.swc"
    command = [sys.executable, "-m", "tavrel.neuron_utilities", "radius", path.parent / "cells.swc", path]
    result = subprocess.run([*map(str, command), "-o", str(out), *arguments], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith("tavrel-neuron: error: ") and message in result.stderr
    assert not out.exists() and not path.with_suffix(".unpickled").exists()
