"""The plugin's parts that need no viewer: SWC as layer data and back, the batched run, the summary."""

import re

import numpy as np
import pytest
import tifffile

from tavrel.neuron_utilities import cli
from tavrel.neuron_utilities.core.summary import computed_by, summarize
from tavrel.neuron_utilities.io.provenance import tool_version
from tavrel.neuron_utilities.napari_plugin import run
from tavrel.neuron_utilities.napari_plugin.calibration import calibration_text
from tavrel.neuron_utilities.napari_plugin.io import (
    LayerNotWritable,
    get_reader,
    get_stack_reader,
    read_layers,
    read_stack,
    write_nodes,
)
from tavrel.neuron_utilities.napari_plugin.layers import nodes_layer, records_from_layer
from tavrel.neuron_utilities.napari_plugin.summary import summary_rows
from tavrel.neuron_utilities.processing import Fit, MeanShift, RadiusProfile, otsu_threshold, process

SWC_TEXT = """# traced by hand
# second comment
1 1 1e1 20.0 2.0 3.0 -1.0
2   +3 30 20 2 2.50 1   kept  columns
3 3 50.0 10.0 2.0 2.0 2
"""


@pytest.fixture
def swc_path(tmp_path):
    path = tmp_path / "cells.swc"
    path.write_text(SWC_TEXT)
    return path


def _attributes(layer_data):
    data, attributes, kind = layer_data
    assert kind == "points"
    return data, {**attributes, "features": dict(attributes["features"])}


def test_reader_gives_edges_under_nodes_in_zyx(swc_path):
    edges, nodes = read_layers(swc_path)
    assert get_reader(str(swc_path)) is read_layers and get_reader("stack.tif") is None
    assert edges[2] == "vectors" and nodes[2] == "points"
    np.testing.assert_array_equal(nodes[0], [[2.0, 20.0, 10.0], [2.0, 20.0, 30.0], [2.0, 10.0, 50.0]])
    np.testing.assert_array_equal(nodes[1]["features"]["parent"], [-1, 1, 2])
    np.testing.assert_array_equal(nodes[1]["size"], [6.0, 5.0, 4.0])
    # one edge per child, from its parent
    np.testing.assert_array_equal(edges[0][:, 0], [[2.0, 20.0, 10.0], [2.0, 20.0, 30.0]])
    np.testing.assert_array_equal(edges[0][:, 1], [[0.0, 0.0, 20.0], [0.0, -10.0, 20.0]])


def test_unchanged_layer_writes_every_field_as_read(swc_path, tmp_path):
    data, attributes = _attributes(read_layers(swc_path)[1])
    out = tmp_path / "out.swc"
    assert write_nodes(str(out), data, attributes) == [str(out)]
    expected = [line.split() for line in SWC_TEXT.splitlines()]
    assert [line.split() for line in out.read_text().splitlines()] == expected


def test_edited_fields_are_written_as_the_tool_writes_them(swc_path, tmp_path):
    data, attributes = _attributes(read_layers(swc_path)[1])
    data = data.copy()
    data[1] = (2.0, 20.5, np.float32(30.1))
    attributes["features"]["radius"] = np.array([3.0, 2.5, 1.25])
    attributes["metadata"]["swc"]["note"] = "edited"
    out = tmp_path / "out.swc"
    write_nodes(str(out), data, attributes)
    lines = out.read_text().splitlines()
    assert lines[:3] == ["# traced by hand", "# second comment", "# edited"]
    assert lines[3:] == [
        "1 1 1e1 20.0 2.0 3.0 -1.0",
        f"2 +3 {float(np.float32(30.1))!r} 20.5 2 2.50 1 kept columns",
        "3 3 50.0 10.0 2.0 1.25 2",
    ]


def _set_feature(**values):
    def change(data, features):
        features.update({name: np.array(value) for name, value in values.items()})
        return data

    return change


def _drop_feature(name):
    def change(data, features):
        features.pop(name)
        return data

    return change


def _set_positions(rows, value):
    def change(data, _):
        data = data.copy()
        data[rows] = value
        return data

    return change


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (_set_feature(id=[1, 2, 1]), "node ids must be unique to write SWC; repeated: 1"),
        (
            _drop_feature("parent"),
            "the points layer lacks the SWC feature(s) parent; it needs the features id, type, parent and radius "
            "(as a layer read from an SWC file has)",
        ),
        (lambda data, _: data[:, 1:], "SWC nodes need 3-D points (z, y, x); the layer's points have 2 coordinates"),
        (
            _set_positions([0, 2], (np.nan, 1.0, 1.0)),
            "2 nodes have positions or radii that are not finite numbers (ids 1, 3)",
        ),
        (
            _set_feature(radius=[3.0, np.inf, 2.0]),
            "1 nodes have positions or radii that are not finite numbers (ids 2)",
        ),
    ],
)
def test_writer_refuses_layers_it_cannot_write_faithfully(swc_path, tmp_path, change, message):
    data, attributes = _attributes(read_layers(swc_path)[1])
    data = change(data, attributes["features"])
    out = tmp_path / "out.swc"
    with pytest.raises(LayerNotWritable, match=re.escape(f"'cells' is not saved: {message}") + "$"):
        write_nodes(str(out), data, attributes)
    assert not out.exists()


BEYOND_INT64 = 2**63 + 5
# SWC texts without a parent-child edge, or with ids past int64, and the edges each draws
SPARSE_SWC = {
    "one node": ("# soma only\n1 1 1.0 2.0 3.0 4.0 -1\n", 0),
    "only roots": ("1 1 1.0 2.0 3.0 4.0 -1\n2 3 5.0 6.0 7.0 1.5 -1\n7 2 1.0 1.0 1.0 1.0 99\n", 0),
    "comments only": ("# nothing traced yet\n# second line\n", 0),
    "ids beyond int64": (
        f"{BEYOND_INT64} 1 1.0 2.0 3.0 4.0 -1\n{BEYOND_INT64 + 1} 3 5.0 6.0 7.0 1.5 {BEYOND_INT64}\n"
        f"3 3 5.0 6.0 9.0 1.5 {BEYOND_INT64 + 1}\n",
        2,
    ),
}


@pytest.mark.parametrize(("text", "edge_count"), SPARSE_SWC.values(), ids=SPARSE_SWC.keys())
def test_files_without_edges_or_with_large_ids_read_and_write_back_as_they_were(tmp_path, text, edge_count):
    path, out = tmp_path / "sparse.swc", tmp_path / "out.swc"
    path.write_text(text)
    edges, nodes = read_layers(path)
    node_lines = [line.split() for line in text.splitlines() if not line.startswith("#")]
    layers = pytest.importorskip("napari.layers", reason="napari is not installed")
    # napari builds both layers from the data, empty ones too (a layer without a viewer draws nothing)
    assert len(layers.Layer.create(*edges).data) == edge_count
    assert len(layers.Layer.create(*nodes).data) == len(node_lines)
    assert [str(i) for i in nodes[1]["features"]["id"]] == [line[0] for line in node_lines]
    write_nodes(str(out), *_attributes(nodes))
    assert out.read_text() == text


def test_file_without_nodes_reads_as_empty_layers_and_writes_its_comments(tmp_path):
    path, out = tmp_path / "empty.swc", tmp_path / "out.swc"
    path.write_text("# nothing traced yet\n")
    edges, nodes = read_layers(path)
    assert edges[0].shape == (0, 2, 3) and nodes[0].shape == (0, 3)
    write_nodes(str(out), *_attributes(nodes))
    assert out.read_text() == "# nothing traced yet\n"


@pytest.fixture
def tube():
    """A bright tube along x with nodes a little off its axis."""
    image = np.full((12, 24, 40), 10.0, dtype=np.float32)
    image[5:8, 10:13, 4:36] = 100.0
    records = [(i + 1, 3, 6.0 + 2.5 * i, 12.5 + 0.3 * (i % 3), 5.0, 1.0, i) for i in range(12)]
    return image, [(r[0], r[1], *r[2:6], -1 if r[6] == 0 else r[6]) for r in records]


def _drain(generator):
    messages = []
    while True:
        try:
            messages.append(next(generator))
        except StopIteration as stop:
            return messages, stop.value


@pytest.mark.parametrize("step", run.WINDOW_STEPS + ("radius",))
@pytest.mark.parametrize("voxel_size", [None, (0.5, 0.5, 2.0)])
def test_batched_run_equals_one_process_call(tube, step, voxel_size):
    image, records = tube
    if voxel_size is not None:
        records = [(r[0], r[1], r[2] * 0.5, r[3] * 0.5, r[4] * 2.0, r[5] * 0.5, r[6]) for r in records]
    settings = run.Settings(step=step, threshold="auto", window_radius=6, order=2.0)
    messages, outcome = _drain(run.refine(records, image, settings, voxel_size, batch_size=5))
    threshold = otsu_threshold(image)
    steps = {
        "refine": [MeanShift(6, 2.0), RadiusProfile(threshold)],
        "meanshift": [MeanShift(6, 2.0)],
        "radius": [RadiusProfile(threshold)],
    }[step]
    assert outcome.records == process(records, image, steps, voxel_size)
    assert [m.done for m in messages if isinstance(m, run.Progress)] == [0, 5, 10, 12]
    assert [m.value for m in messages if isinstance(m, run.Threshold)] == ([threshold] if step != "meanshift" else [])
    assert outcome.header[0] == f"tavrel-neuron {tool_version()} " + ", then ".join(s.describe() for s in steps)
    assert outcome.header[1].startswith(
        "tavrel-neuron unit=voxels voxel_size=none"
        if voxel_size is None
        else "tavrel-neuron unit=unknown voxel_size=0.5,0.5,2.0 (from the napari layers' scales)"
    )


@pytest.mark.parametrize("voxel_size", [None, (0.5, 0.5, 2.0)])
def test_fit_runs_on_the_whole_list_as_process_does(tube, voxel_size):
    image, records = tube
    if voxel_size is not None:
        records = [(r[0], r[1], r[2] * 0.5, r[3] * 0.5, r[4] * 2.0, r[5] * 0.5, r[6]) for r in records]
    messages, outcome = _drain(run.refine(records, image, run.Settings(step="fit"), voxel_size, batch_size=5))
    assert outcome.records == process(records, image, [Fit()], voxel_size)
    assert [type(m) for m in messages] == [run.Progress, run.Progress]  # no threshold or window; one batch
    assert [m.done for m in messages] == [0, len(records)]
    [fit] = outcome.steps
    assert fit.psf is not None and outcome.header[0] == f"tavrel-neuron {tool_version()} {fit.describe()}"
    assert outcome.computed_fields == [2, 3, 4, 5]


def _dask_array(image, _):
    da = pytest.importorskip("dask.array", reason="Dask is not installed")
    return da.from_array(image, chunks=(4, 8, 8))


def _zarr_array(image, directory):
    zarr = pytest.importorskip("zarr", reason="Zarr is not installed")
    array = zarr.create_array(
        store=str(directory / "image.zarr"), shape=image.shape, chunks=(4, 8, 8), dtype=image.dtype
    )
    array[...] = image
    return zarr.open_array(str(directory / "image.zarr"), mode="r")


@pytest.mark.parametrize("lazy", [_dask_array, _zarr_array], ids=["dask", "zarr"])
def test_lazy_image_runs_like_its_array(tube, tmp_path, lazy):
    image, records = tube
    settings = run.Settings(step="refine", threshold="auto", window_radius=6)
    lazy_messages, lazy_outcome = _drain(run.refine(records, lazy(image, tmp_path), settings))
    messages, outcome = _drain(run.refine(records, image, settings))
    assert lazy_outcome == outcome and lazy_messages == messages


def test_lazy_image_too_large_for_memory_is_refused(tube):
    da = pytest.importorskip("dask.array", reason="Dask is not installed")
    settings = run.Settings(step="radius", threshold=40.0)
    with pytest.raises(ValueError, match=r"needs 256\.0 GiB in memory as float32, more than the 4 GiB"):
        _drain(run.refine(tube[1], da.zeros((4096, 4096, 4096), dtype=np.uint8), settings))


def test_records_from_layer_follow_the_layers_axis_order(swc_path):
    data, attributes = _attributes(read_layers(swc_path)[1])
    assert records_from_layer(data, attributes["features"])[1] == (2, 3, 30.0, 20.0, 2.0, 2.5, 1)


def test_summary_counts_moves_radii_and_nodes_outside():
    before = [(1, 1, 1.0, 1.0, 1.0, 1.0, -1), (2, 1, 2.0, 2.0, 2.0, 1.0, 1), (3, 1, -1.0, 2.0, 2.0, 1.0, 2)]
    after = [(1, 1, 1.0, 4.0, 5.0, 2.0, -1), (2, 1, 2.0, 2.0, 2.0, 0.0, 1), (3, 1, -1.0, 2.0, 2.0, 1.0, 2)]
    rows = dict(summary_rows(summarize(before, after, shape=(8, 8, 3)), "voxels"))
    assert rows["unit"] == "voxels" and rows["nodes"] == "3" and rows["moved: max"] == "5"
    assert rows["radius: median"] == "1" and rows["radius 0.0"] == "1" and rows["outside the image"] == "1"
    # in physical units, x of node 2 is voxel 4: outside a 3-voxel-wide image
    physical = summarize(before, after, (8, 8, 3), voxel_size=(0.5, 1.0, 1.0))
    assert dict(summary_rows(physical, "um"))["outside the image"] == "2"
    assert dict(summary_rows(summarize([], [], (8, 8, 3)), "voxels"))["radius: median"] == "-"


@pytest.mark.parametrize(
    ("steps", "shown", "left_out"),
    [
        ([MeanShift(window_radius=4)], ["moved: max"], ["radius: median", "radius 0.0", "radius at the edge"]),
        ([RadiusProfile(threshold=1.0)], ["radius: median", "radius 0.0"], ["moved: max"]),
    ],
    ids=["meanshift", "radius"],
)
def test_summary_gives_only_what_the_steps_computed(steps, shown, left_out):
    """The input's own radii (0 here) are not reported as if measured, as on the command line."""
    before = [(1, 1, 1.0, 1.0, 1.0, 0.0, -1), (2, 1, 2.0, 2.0, 2.0, 0.0, 1)]
    rows = dict(summary_rows(summarize(before, before, (8, 8, 8), computed=computed_by(steps)), "voxels"))
    assert all(label in rows for label in shown) and not any(label in rows for label in left_out)


TUBE_TEXT = "".join(
    f"{i + 1} +3 {6.0 + 2.5 * i:.3f} {12.5 + 0.3 * (i % 3):.2f} 5 1 {i or -1} extra{i}\n" for i in range(12)
)


@pytest.mark.parametrize(
    ("step", "options"),
    [("radius", []), ("refine", ["--window-radius", "6"]), ("refine", []), ("meanshift", [])],
    ids=["radius", "refine-window-6", "refine-window-auto", "meanshift-window-auto"],
)
def test_saved_result_layer_is_the_file_the_command_writes(tube, tmp_path, step, options):
    image = tube[0]
    cells, stack = tmp_path / "cells.swc", tmp_path / "image.npy"
    cells.write_text("# traced\n" + TUBE_TEXT)
    np.save(stack, image)
    assert (
        cli.main([step, str(cells), str(stack), "-o", str(tmp_path / "command.swc"), "--threshold", "40", *options])
        == 0
    )
    data, attributes = _attributes(read_layers(cells)[1])
    settings = run.Settings(step=step, threshold=40.0, window_radius=6 if options else "auto")
    records = records_from_layer(data, attributes["features"])
    _, outcome = _drain(run.refine(records, image, settings))
    texts, comments = attributes["features"]["swc_text"], attributes["metadata"]["swc"]["comments"]
    result = nodes_layer(outcome.records, texts, comments, "result", outcome.header, outcome.computed_fields)
    write_nodes(str(tmp_path / "viewer.swc"), *_attributes(result))
    assert (tmp_path / "viewer.swc").read_text() == (tmp_path / "command.swc").read_text()


def test_comments_that_are_not_utf8_survive_byte_for_byte(tmp_path):
    path, out = tmp_path / "latin1.swc", tmp_path / "out.swc"
    path.write_bytes(b"# trac\xe9 \xe0 la main\n1 1 1.50 2 3 1 -1\n")
    write_nodes(str(out), *_attributes(read_layers(path)[1]))
    assert out.read_bytes() == path.read_bytes()


STACK = (np.arange(3 * 4 * 5) % 7).astype(np.uint8).reshape(3, 4, 5)


def _imagej_tiff(path):
    calibration = {"axes": "ZYX", "spacing": 2.0, "unit": "micron"}
    tifffile.imwrite(path, STACK, imagej=True, resolution=(2.0, 2.0), metadata=calibration)


def _ome_tiff(path):
    sizes = {f"PhysicalSize{axis}": size for axis, size in zip("XYZ", (0.5, 0.5, 2.0), strict=True)}
    units = {f"PhysicalSize{axis}Unit": "µm" for axis in "XYZ"}
    tifffile.imwrite(path, STACK, ome=True, metadata={"axes": "ZYX", **sizes, **units})


def _ome_zarr(path):
    zarr = pytest.importorskip("zarr", reason="Zarr is not installed")
    group = zarr.open_group(str(path), mode="w", zarr_format=3)
    group.create_array("0", shape=STACK.shape, dtype=STACK.dtype)[...] = STACK
    axes = [{"name": axis, "type": "space", "unit": "micrometer"} for axis in "zyx"]
    dataset = {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [2.0, 0.5, 0.5]}]}
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": [dataset]}]}


@pytest.mark.parametrize(
    ("write", "name", "source"),
    [
        (_imagej_tiff, "stack.tif", "ImageJ metadata"),
        (_ome_tiff, "stack.ome.tiff", "OME metadata"),
        (_ome_zarr, "stack.ome.zarr", "OME-Zarr metadata"),
    ],
    ids=["imagej-tiff", "ome-tiff", "ome-zarr"],
)
def test_stack_reader_scales_the_image_by_its_voxel_size(tmp_path, write, name, source):
    path = tmp_path / name
    write(path)
    assert get_stack_reader(str(path)) is read_stack and get_stack_reader(str(tmp_path / "cells.swc")) is None
    [(data, attributes, kind)] = read_stack(str(path))
    np.testing.assert_array_equal(data, STACK)
    assert kind == "image" and attributes["name"] == "stack" and attributes["scale"] == (2.0, 0.5, 0.5)
    calibration = attributes["metadata"]["calibration"]
    assert calibration["unit"] == "µm" and calibration["source"] == source
    assert calibration_text(attributes["scale"], attributes["metadata"], in_3d=False) == (
        f"voxel size 0.5 x 0.5 x 2 µm from the {source}"
    )


def test_stack_without_calibration_reads_at_scale_one(tmp_path):
    tifffile.imwrite(tmp_path / "plain.tif", STACK, metadata={"axes": "ZYX"})
    [(_, attributes, _)] = read_stack(str(tmp_path / "plain.tif"))
    assert "scale" not in attributes and attributes["metadata"]["calibration"]["unit"] is None
    assert calibration_text((1.0, 1.0, 1.0), attributes["metadata"], in_3d=True) == (
        "voxel size 1 x 1 x 1 (no unit: the layer's scale)"
    )


@pytest.mark.parametrize(
    ("scale", "in_3d", "warned"),
    [((2.0, 0.5, 0.5), True, True), ((2.0, 0.5, 0.5), False, False), ((1.0, 1.0, 0.5), False, True)],
)
def test_calibration_warns_on_anisotropy_along_the_axes_the_run_uses(scale, in_3d, warned):
    text = calibration_text(scale, {}, in_3d)
    kind = "3-D shells and mean-shift windows are spheres" if in_3d else "2-D rings are circles"
    assert (f"warning: the voxels are anisotropic: {kind} in voxels" in text) == warned
