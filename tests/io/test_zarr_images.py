"""Zarr and OME-Zarr stores read in memory: axis units, malformed metadata and chunks, local paths only."""

import os

import numpy as np
import pytest
from objects import run_tool as run

zarr = pytest.importorskip("zarr", reason="needs the 'dask' extra (zarr)")

from tavrel.neuron_utilities import swc  # noqa: E402
from tavrel.neuron_utilities.errors import InputError  # noqa: E402
from tavrel.neuron_utilities.io.images import open_image  # noqa: E402
from tavrel.neuron_utilities.io.zarr_images import open_zarr  # noqa: E402

IMAGE = (np.arange(4 * 8 * 8) % 61).astype(np.uint16).reshape(4, 8, 8)
SPACE = [{"name": axis, "type": "space"} for axis in "zyx"]
SCALE = [{"type": "scale", "scale": [2.0, 0.5, 0.25]}]  # z, y, x


def with_units(*units):
    return [{**axis, "unit": unit} for axis, unit in zip(SPACE, units, strict=True)]


def write_ome_zarr(path, version="0.5", axes=SPACE, transforms=SCALE, dataset_path="0", **image_keys):
    """An OME-Zarr image of IMAGE: layout 0.4 (Zarr 2, ``multiscales`` at the top) or 0.5 (Zarr 3, under ``ome``)."""
    group = zarr.open_group(str(path), mode="w", zarr_format=2 if version == "0.4" else 3)
    group.create_array("0", shape=IMAGE.shape, chunks=(2, 8, 8), dtype=IMAGE.dtype)[...] = IMAGE
    dataset = {"path": dataset_path, "coordinateTransformations": transforms}
    multiscales = [{"axes": axes, "datasets": [dataset], **image_keys}]
    if version == "0.4":
        group.attrs["multiscales"] = [{**multiscales[0], "version": "0.4"}]
    else:
        group.attrs["ome"] = {"version": "0.5", "multiscales": multiscales}
    return path


# axis units (z, y, x) -> voxel size (x, y, z) and unit
UNITS = {
    "micrometer": (("micrometer",) * 3, (0.25, 0.5, 2.0, "µm")),
    "nanometer": (("nanometer",) * 3, (0.25, 0.5, 2.0, "nm")),
    "z in micrometer, y and x in nanometer": (
        ("micrometer", "nanometer", "nanometer"),
        (0.25, 0.5, 2000.0, "nm"),
    ),
    "no units": (None, (0.25, 0.5, 2.0, None)),
}


@pytest.mark.parametrize("version", ["0.4", "0.5"])
@pytest.mark.parametrize("case", list(UNITS))
def test_axis_units_are_read(tmp_path, case, version):
    units, expected = UNITS[case]
    path = write_ome_zarr(tmp_path / "image.ome.zarr", version, axes=SPACE if units is None else with_units(*units))
    opened = open_image(path)
    assert (*opened.voxel_size, opened.voxel_size.unit) == expected
    assert opened.voxel_size.source == "OME-Zarr metadata"
    np.testing.assert_array_equal(opened.data, IMAGE)
    volume, voxel_size = open_zarr(path)  # sizes alone, as before
    assert voxel_size == expected[:3] and volume.shape == IMAGE.shape


@pytest.mark.parametrize("engine", [[], ["--scheduler", "local:1"]], ids=["in memory", "cluster"])
def test_the_header_names_the_axes_unit(tmp_path, engine):
    path = write_ome_zarr(tmp_path / "image.ome.zarr", axes=with_units("micrometer", "micrometer", "micrometer"))
    swc.write(tmp_path / "cells.swc", swc.Morphology([(1, 1, 0.5, 1.0, 2.0, 1.0, -1)]))
    output = tmp_path / "out.swc"
    result = run("radius", tmp_path / "cells.swc", path, "-o", output, "--threshold", 30, "-q", *engine)
    assert result.returncode == 0, result.stderr
    assert "# tavrel-neuron unit=µm voxel_size=0.25,0.5,2.0 (from OME-Zarr metadata) " in output.read_text()


def corrupt_chunk(path):
    write_ome_zarr(path)
    (path / "0" / "c" / "1" / "0" / "0").write_bytes(b"not a compressed chunk")


def dataset_of_a_group(path):
    write_ome_zarr(path, dataset_path="labels")
    zarr.open_group(str(path), mode="a").create_group("labels")


# stores made by hand -> the error after "PATH: "
DAMAGED = {
    "corrupt chunk": (corrupt_chunk, "not a readable Zarr store (a chunk: "),
    "dataset path to a group": (dataset_of_a_group, "the OME dataset path 'labels' names a group, not an array"),
}


# how the store is written -> the error after "PATH: "
MALFORMED = {
    "scale of the wrong length": (
        dict(transforms=[{"type": "scale", "scale": [0.5, 0.25]}]),
        "malformed OME multiscales metadata: scale 0.5 0.25 has 2 values for 3 axes",
    ),
    "scale of text": (
        dict(transforms=[{"type": "scale", "scale": "2 0.5 0.25"}]),
        "malformed OME multiscales metadata: scale '2 0.5 0.25' is not a list of numbers",
    ),
    "scale with a text value": (
        dict(transforms=[{"type": "scale", "scale": [2.0, "0.5", 0.25]}]),
        "malformed OME multiscales metadata: scale [2.0, '0.5', 0.25] is not a list of numbers",
    ),
    "scale with a boolean": (
        dict(transforms=[{"type": "scale", "scale": [True, 0.5, 0.25]}]),
        "malformed OME multiscales metadata: scale [True, 0.5, 0.25] is not a list of numbers",
    ),
    "no scale": (
        dict(transforms=[{"type": "scale"}]),
        "malformed OME multiscales metadata: a scale transformation without 'scale'",
    ),
    "zero scale": (
        dict(transforms=[{"type": "scale", "scale": [2.0, 0, 0.25]}]),
        "the OME scale must be positive and finite, got 2.0 0 0.25",
    ),
    "transformations not a list": (
        dict(transforms={"type": "scale", "scale": [2.0, 0.5, 0.25]}),
        "malformed OME multiscales metadata: 'coordinateTransformations' is not a list of transformations",
    ),
    "transformations of text": (
        dict(transforms=["scale"]),
        "malformed OME multiscales metadata: 'coordinateTransformations' is not a list of transformations",
    ),
    "axes of the wrong length": (
        dict(axes=SPACE[1:]),
        "malformed OME multiscales metadata: 'axes' is not a list of 3 axes, one per dimension of the array",
    ),
    "unit not a name": (
        dict(axes=with_units("micrometer", "micrometer", 1)),
        "malformed OME multiscales metadata: axis 'x' has unit 1, not a name",
    ),
    "units that do not convert": (
        dict(axes=with_units("micrometer", "micrometer", "furlong")),
        "the OME axes' units (x furlong, y µm, z µm) do not convert into one unit",
    ),
    "dataset path with ..": (
        dict(dataset_path="../elsewhere"),
        "malformed OME multiscales metadata: dataset path '../elsewhere' leaves the store or is not plain",
    ),
    "absolute dataset path": (
        dict(dataset_path="/0"),
        "malformed OME multiscales metadata: dataset path '/0' leaves the store or is not plain",
    ),
    "dataset path not a name": (
        dict(dataset_path=0),
        "malformed OME multiscales metadata: dataset path 0 is not a name",
    ),
    "dataset path to nothing": (
        dict(dataset_path="1"),
        "the OME dataset path '1' names nothing in the store",
    ),
}  # fmt: skip
MALFORMED_ATTRIBUTES = {
    "multiscales an object": ({"multiscales": {"datasets": []}}, "'multiscales' is not a list of images"),
    "multiscales of text": ({"multiscales": ["0"]}, "'multiscales' is not a list of images"),
    "multiscales empty": ({"multiscales": []}, "'multiscales' is not a list of images"),
    "datasets missing": ({"multiscales": [{"axes": SPACE}]}, "'datasets' is not a list of datasets"),
    "ome not an object": ({"ome": ["multiscales"]}, "'ome' is a list, not an object"),
}


def malformed_store(request, tmp_path):
    path = tmp_path / "image.ome.zarr"
    if request.param in DAMAGED:
        make, message = DAMAGED[request.param]
        make(path)
        return path, message
    if request.param in MALFORMED:
        keys, message = MALFORMED[request.param]
        write_ome_zarr(path, **keys)
        return path, message
    attributes, message = MALFORMED_ATTRIBUTES[request.param]
    group = zarr.open_group(str(path), mode="w")
    group.create_array("0", shape=IMAGE.shape, dtype=IMAGE.dtype)[...] = IMAGE
    group.attrs.update(attributes)
    return path, f"malformed OME multiscales metadata: {message}"


bad_store = pytest.fixture(params=[*MALFORMED, *MALFORMED_ATTRIBUTES, *DAMAGED])(malformed_store)


def test_malformed_metadata_is_an_input_error_naming_the_store(bad_store):
    path, message = bad_store
    with pytest.raises(InputError) as raised:
        open_image(path)
    assert str(raised.value).startswith(f"{path}: {message}")
    assert "\n" not in str(raised.value) and "np.float64" not in str(raised.value)


def test_malformed_metadata_is_one_line_from_the_command(bad_store):
    path, message = bad_store
    swc.write(path.parent / "cells.swc", swc.Morphology([(1, 1, 1.0, 1.0, 1.0, 1.0, -1)]))
    output = path.parent / "out.swc"
    result = run("radius", path.parent / "cells.swc", path, "-o", output, "--threshold", 30)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr.startswith(f"tavrel-neuron: error: {path}: {message}")
    assert result.stderr.count("\n") == 1 and not output.exists()


@pytest.mark.parametrize("name", ["run::1.zarr", "http://example.invalid/image.zarr", "s3://bucket/image.zarr"])
def test_local_paths_only(tmp_path, monkeypatch, name):
    """Names that look like URLs or protocol chains are directories here, and never fetched."""
    monkeypatch.chdir(tmp_path)
    local = zarr.storage.LocalStore(os.path.normpath(name))
    zarr.create_array(local, shape=IMAGE.shape, dtype=IMAGE.dtype)[...] = IMAGE
    np.testing.assert_array_equal(open_image(name).data, IMAGE)
    np.testing.assert_array_equal(open_image(tmp_path / name).data, IMAGE)


def test_a_url_without_a_local_directory_is_no_store(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(InputError, match=r"^http://example.invalid/image.zarr: no such Zarr store$"):
        open_image("http://example.invalid/image.zarr")
