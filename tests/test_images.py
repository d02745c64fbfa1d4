"""Reading TIFF stacks and .npy files as [z][y][x] volumes."""

import numpy as np
import pytest
import tifffile

from tavrel.neuron_utilities.images import ImageError, read_image

STACK = np.arange(3 * 4 * 5, dtype=np.uint16).reshape(3, 4, 5) * 7


def save(path, array):
    if path.suffix == ".npy":
        np.save(path, array)
    else:
        tifffile.imwrite(path, array, photometric="minisblack")
    return path


@pytest.mark.parametrize("name", ["stack.npy", "stack.tif", "STACK.TIFF"])
@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
def test_reads_values_shape_and_type(tmp_path, name, dtype):
    image = read_image(save(tmp_path / name, STACK.astype(dtype)))
    assert image.dtype == dtype
    np.testing.assert_array_equal(image, STACK)


@pytest.mark.parametrize("name", ["slice.npy", "slice.tif"])
def test_two_dimensional_image_is_one_slice(tmp_path, name):
    image = read_image(save(tmp_path / name, STACK[1]))
    assert image.shape == (1, 4, 5)
    np.testing.assert_array_equal(image[0], STACK[1])


def test_npy_is_memory_mapped_not_loaded(tmp_path):
    path = save(tmp_path / "stack.npy", STACK)
    image = read_image(path)
    assert isinstance(image, np.memmap) and not image.flags.writeable
    assert image.filename == str(path)


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("rank4.npy", np.zeros((2, 2, 2, 2)), "expected a 2-D or 3-D image, got 4 dimensions"),
        ("rank1.npy", np.zeros(5), "expected a 2-D or 3-D image, got 1 dimensions"),
        ("rank4.tif", np.zeros((2, 2, 3, 3), np.uint8), "got 4 dimensions"),
        ("mask.npy", np.zeros((2, 2, 2), bool), "expected numeric voxels, got element type bool"),
        ("garbage.npy", b"not an array", "not a readable .npy array"),
        ("garbage.tif", b"not a tiff", "not a readable TIFF file"),
        ("picture.png", b"\x89PNG", "unsupported image format '.png'"),
        ("noext", b"", "unsupported image format '(none)'"),
    ],
)
def test_unusable_images_are_refused(tmp_path, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        save(path, content)
    with pytest.raises(ImageError) as raised:
        read_image(path)
    assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_image(tmp_path / "missing.tif")
