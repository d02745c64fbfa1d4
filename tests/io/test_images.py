"""Reading TIFF stacks and .npy files as [z][y][x] volumes."""

import numpy as np
import pytest
import tifffile

from tavrel.neuron_utilities.images import ImageError, open_image, read_image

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


RGB = np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3)
HYPERSTACK = np.arange(3 * 2 * 4 * 5, dtype=np.uint16).reshape(3, 2, 4, 5)  # Z, C, Y, X


def write_tiff(path, data, **options):
    tifffile.imwrite(path, data, **options)
    return path


# (data, tifffile options, channel, expected [z][y][x] volume)
LAYOUTS = {
    "grey stack of shape (4, 5, 3)": (RGB, {"photometric": "minisblack"}, None, RGB),
    "RGB sample 1": (RGB, {"photometric": "rgb"}, 1, RGB[np.newaxis, :, :, 1]),
    "ImageJ ZCYX channel 1": (HYPERSTACK, {"imagej": True, "metadata": {"axes": "ZCYX"}}, 1, HYPERSTACK[:, 1]),
    "ImageJ ZCYX compressed": (
        HYPERSTACK,
        {"imagej": True, "metadata": {"axes": "ZCYX"}, "compression": "zlib"},
        0,
        HYPERSTACK[:, 0],
    ),
    "OME TZCYX, one time point": (
        HYPERSTACK[np.newaxis],
        {"ome": True, "metadata": {"axes": "TZCYX"}},
        1,
        HYPERSTACK[:, 1],
    ),
    "OME CZYX, one channel": (
        HYPERSTACK[:, :1].transpose(1, 0, 2, 3),
        {"ome": True, "metadata": {"axes": "CZYX"}},
        None,
        HYPERSTACK[:, 0],
    ),
    "big-endian stack": (STACK, {"photometric": "minisblack", "byteorder": ">"}, None, STACK),
}


@pytest.mark.parametrize("case", list(LAYOUTS))
def test_tiff_axes_come_from_the_file(tmp_path, case):
    data, options, channel, expected = LAYOUTS[case]
    image = read_image(write_tiff(tmp_path / "image.tif", data, **options), channel=channel)
    assert image.shape == expected.shape
    np.testing.assert_array_equal(image, expected)


def test_uncompressed_tiff_is_memory_mapped(tmp_path):
    image = read_image(write_tiff(tmp_path / "image.tif", HYPERSTACK, imagej=True, metadata={"axes": "ZCYX"}), 1)
    assert isinstance(image, np.memmap) and not image.flags.writeable


# (data, tifffile options, channel, text of the refusal)
REFUSED_LAYOUTS = {
    "RGB without --channel": (RGB, {"photometric": "rgb"}, None, "3 colour samples (axes YXS, shape 4x5x3); pick one"),
    "channels without --channel": (HYPERSTACK, {"imagej": True, "metadata": {"axes": "ZCYX"}}, None, "2 channels"),
    "channel out of range": (HYPERSTACK, {"imagej": True, "metadata": {"axes": "ZCYX"}}, 2, "channels 0 to 1"),
    "channel of a grey image": (STACK, {"photometric": "minisblack"}, 0, "has no channel axis"),
    "time series": (
        np.stack([HYPERSTACK] * 2),
        {"imagej": True, "metadata": {"axes": "TZCYX"}},
        0,
        "got 4 dimensions (axes TZYX",
    ),
    "2-D time series": (STACK, {"imagej": True, "metadata": {"axes": "TYX"}}, None, "3 time points"),
}


@pytest.mark.parametrize("case", list(REFUSED_LAYOUTS))
def test_layouts_that_are_not_one_volume_are_refused(tmp_path, case):
    data, options, channel, message = REFUSED_LAYOUTS[case]
    path = write_tiff(tmp_path / "image.tif", data, **options)
    with pytest.raises(ImageError) as raised:
        read_image(path, channel=channel)
    assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)


IMAGEJ = {"imagej": True, "resolution": (4.0, 4.0)}
# (tifffile options, expected (x, y, z, unit, source) or None)
CALIBRATIONS = {
    "ImageJ in microns": (
        {**IMAGEJ, "metadata": {"axes": "ZYX", "spacing": 0.5, "unit": "micron"}},
        (0.25, 0.25, 0.5, "µm", "ImageJ metadata"),
    ),
    "ImageJ, escaped micro sign": (
        {**IMAGEJ, "metadata": {"axes": "ZYX", "spacing": 2.0, "unit": "\\u00B5m"}},
        (0.25, 0.25, 2.0, "µm", "ImageJ metadata"),
    ),
    "ImageJ uncalibrated": ({"imagej": True, "metadata": {"axes": "ZYX"}}, None),
    "OME, x in nm": (
        {
            "ome": True,
            "metadata": {
                "axes": "ZYX",
                "PhysicalSizeX": 250,
                "PhysicalSizeXUnit": "nm",
                "PhysicalSizeY": 0.25,
                "PhysicalSizeZ": 1.5,
            },
        },
        (250.0, 250.0, 1500.0, "nm", "OME metadata"),
    ),  # fmt: skip
    "OME without sizes": ({"ome": True, "metadata": {"axes": "ZYX"}}, None),
    "plain TIFF": ({"photometric": "minisblack"}, None),
}


@pytest.mark.parametrize("case", list(CALIBRATIONS))
def test_voxel_size_from_metadata(tmp_path, case):
    options, expected = CALIBRATIONS[case]
    opened = open_image(write_tiff(tmp_path / "image.tif", STACK, **options))
    found = opened.voxel_size
    assert (found and (found.x, found.y, found.z, found.unit, found.source)) == expected
    assert opened.axes == ("QYX" if case == "plain TIFF" else "ZYX")
