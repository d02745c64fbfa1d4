"""The plugin in a real napari viewer: open a stack and its SWC, draw them, refine from the dock widget, save."""

import re
from pathlib import Path

import numpy as np
import pytest
import tifffile

from tavrel.neuron_utilities import cli, swc
from tavrel.neuron_utilities.napari_plugin.io import LayerNotWritable
from tavrel.neuron_utilities.napari_plugin.widget import RefineWidget
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, otsu_threshold, process

# Qt under one X server: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("viewer")

PLUGIN = "tavrel-neuron-utilities"
SWC_TEXT = """# traced by hand
1 1 10.0 20.0 2.0 3.0 -1
2 2 30 20 2 2.5 1
3 3 50.0 10.0 2.0 2.0 2 extra
"""
# RGB the reader gives nodes of types 1, 2, 3 and the edge of the type-2 child
TYPE_RGB = {1: (255, 76, 76), 2: (76, 153, 255), 3: (76, 255, 76)}


@pytest.fixture
def files(tmp_path):
    """A dark 5x40x60 stack whose middle slice holds three nodes, and their SWC."""
    stack, cells = tmp_path / "stack.tif", tmp_path / "cells.swc"
    tifffile.imwrite(stack, np.zeros((5, 40, 60), dtype=np.uint8))
    cells.write_text(SWC_TEXT)
    return stack, cells


@pytest.fixture
def tube(tmp_path):
    """A bright tube along x with nodes off its axis, as a stack and an SWC file."""
    image = np.full((12, 24, 40), 10.0, dtype=np.float32)
    image[5:8, 10:13, 4:36] = 100.0
    records = [(i + 1, 3, 6.0 + 2.5 * i, 12.5 + 0.5 * (i % 3), 5.5, 1.0, i or -1) for i in range(12)]
    stack, cells = tmp_path / "tube.tif", tmp_path / "tube.swc"
    tifffile.imwrite(stack, image)
    swc.write(cells, swc.Morphology(records, ["# tube"]))
    return image, records, stack, cells


def _canvas_pixel(viewer, shot, y, x):
    camera = viewer.scene.camera if hasattr(viewer, "scene") else viewer.camera
    rows, columns = shot.shape[:2]
    row = (y - camera.center[1]) * camera.zoom + rows / 2
    column = (x - camera.center[2]) * camera.zoom + columns / 2
    return shot[int(row), int(column), :3].astype(int)


def test_stack_and_swc_open_together_and_nodes_are_drawn(make_napari_viewer, files):
    viewer = make_napari_viewer(show=True)
    # as `napari stack.tif cells.swc` does once this plugin is picked for TIFF (napari asks: two readers match)
    viewer.open([str(path) for path in files], plugin=PLUGIN)
    assert [type(layer).__name__ for layer in viewer.layers] == ["Image", "Vectors", "Points"]
    assert viewer.dims.current_step[0] == 2  # the nodes' slice
    shot = viewer.screenshot(canvas_only=True, flash=False)
    for (_, y, x), kind in zip(viewer.layers["cells"].data, (1, 2, 3), strict=True):
        np.testing.assert_allclose(_canvas_pixel(viewer, shot, y, x), TYPE_RGB[kind], atol=3)
    edge = np.array(TYPE_RGB[2]) * viewer.layers["cells edges"].opacity  # drawn over black
    np.testing.assert_allclose(_canvas_pixel(viewer, shot, 20, 20), edge, atol=3)  # the edge 1-2
    np.testing.assert_array_equal(_canvas_pixel(viewer, shot, 35, 45), (0, 0, 0))


def _run(qtbot, widget, **choices):
    for name, value in choices.items():
        getattr(widget, name).value = value
    widget.run()
    assert widget.running
    qtbot.waitUntil(lambda: not widget.running, timeout=60_000)


def test_widget_refines_in_the_background_as_the_module_does(make_napari_viewer, qtbot, tube):
    image, records, stack, cells = tube
    viewer = make_napari_viewer(show=True)
    viewer.open([str(stack), str(cells)], plugin=PLUGIN)
    widget = RefineWidget(viewer)
    viewer.window.add_dock_widget(widget)
    widget.batch_size = 5
    threshold = otsu_threshold(image)
    widget.image.value = viewer.layers["tube"]
    qtbot.waitUntil(lambda: widget.threshold.value == repr(threshold), timeout=30_000)  # shown before a run
    widget.threshold.value = "stale"
    _run(qtbot, widget, nodes=viewer.layers["tube [1]"], window_radius=6)
    expected = process(records, image, [MeanShift(6, 2.0), RadiusProfile(threshold)])
    refined, moves = viewer.layers["tube [1] refine"], viewer.layers["tube [1] refine moves"]
    np.testing.assert_array_equal(refined.data, [(r[4], r[3], r[2]) for r in expected])
    np.testing.assert_array_equal(refined.features["radius"], [r[5] for r in expected])
    np.testing.assert_array_equal(moves.data[:, 0], [(r[4], r[3], r[2]) for r in records])
    np.testing.assert_array_equal(moves.data[:, 0] + moves.data[:, 1], refined.data)
    assert np.count_nonzero(np.any(moves.data[:, 1] != 0, axis=1)) > 0
    assert widget.threshold.value == repr(threshold)
    assert widget.progress.value == widget.progress.max == len(records)
    summary = dict(zip(widget.summary.row_headers, (row[0] for row in widget.summary.data), strict=True))
    assert summary["nodes"] == "12" and summary["outside the image"] == "0"


def test_cancel_stops_the_run_and_adds_nothing(make_napari_viewer, qtbot):
    rng = np.random.default_rng(3)
    viewer = make_napari_viewer(show=True)
    viewer.add_image(rng.uniform(0, 100, size=(64, 64, 64)).astype(np.float32), name="noise")
    positions = rng.uniform(8, 56, size=(2000, 3))
    features = {"id": np.arange(1, 2001), "type": 3, "parent": -1, "radius": 1.0}
    viewer.add_points(positions, name="nodes", features=features)
    widget = RefineWidget(viewer)
    widget.batch_size = 1
    widget.image.value, widget.nodes.value, widget.step.value = (
        viewer.layers["noise"],
        viewer.layers["nodes"],
        "meanshift",
    )
    widget.progress.changed.connect(lambda done: done > 0 and widget.cancel())
    widget.run()
    qtbot.waitUntil(lambda: not widget.running, timeout=60_000)
    assert widget.status.value == "cancelled; nothing added"
    assert 0 < widget.progress.value < len(positions)
    assert [layer.name for layer in viewer.layers] == ["noise", "nodes"]


@pytest.mark.parametrize("nodes_in", ["voxels", "physical units"])
def test_lazy_scaled_image_layer_gives_the_arrays_result(make_napari_viewer, qtbot, tube, tmp_path, nodes_in):
    da = pytest.importorskip("dask.array", reason="Dask is not installed")
    image, records, _, cells = tube
    scale, voxel_size = (2.0, 0.5, 0.5), (0.5, 0.5, 2.0)
    if nodes_in == "physical units":
        records = [(r[0], r[1], r[2] * 0.5, r[3] * 0.5, r[4] * 2.0, r[5] * 0.5, r[6]) for r in records]
        cells = tmp_path / "physical.swc"
        swc.write(cells, swc.Morphology(records, []))
    viewer = make_napari_viewer()
    viewer.add_image(da.from_array(image, chunks=(4, 8, 8)), name="lazy", scale=scale)
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    if nodes_in == "voxels":
        nodes.scale = scale  # drawn over the image; the run needs no conversion
    widget = RefineWidget(viewer)
    _run(qtbot, widget, image=viewer.layers["lazy"], nodes=nodes, step="radius", auto_threshold=False, threshold="40")
    expected = process(records, image, [RadiusProfile(40.0)], voxel_size if nodes_in != "voxels" else None)
    np.testing.assert_array_equal(viewer.layers[f"{nodes.name} radius"].features["radius"], [r[5] for r in expected])
    assert f"{nodes.name} radius moves" not in viewer.layers


def test_layers_that_do_not_overlay_are_refused_before_a_run(make_napari_viewer, tube):
    image, _, _, cells = tube
    viewer = make_napari_viewer()
    viewer.add_image(image, name="tube")
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    nodes.translate = (0.0, 0.0, 1.0)
    widget = RefineWidget(viewer)
    widget.image.value, widget.nodes.value = viewer.layers["tube"], nodes
    widget.run()
    assert not widget.running
    assert widget.status.value == "the image and nodes layers have different translations"


def test_saved_layer_keeps_untouched_text_and_writes_moves(make_napari_viewer, files, tmp_path):
    viewer = make_napari_viewer()
    viewer.open(str(files[1]), plugin=PLUGIN)
    nodes = viewer.layers["cells"]
    nodes.data = nodes.data + [[0.0, 0.0, 0.0], [0.0, 1.25, 0.0], [0.0, 0.0, 0.0]]
    out = tmp_path / "saved.swc"
    viewer.layers.selection = {nodes}
    viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    lines = SWC_TEXT.splitlines()
    assert out.read_text().splitlines() == [lines[0], lines[1], "2 2 30 21.25 2 2.5 1", lines[3]]


def test_result_of_a_result_saves_as_the_commands_chained_output(make_napari_viewer, qtbot, tube, tmp_path):
    image, _, _, cells = tube
    stack, moved, command = tmp_path / "tube.npy", tmp_path / "moved.swc", tmp_path / "command.swc"
    np.save(stack, image)
    assert cli.main(["meanshift", str(cells), str(stack), "-o", str(moved), "--window-radius", "6"]) == 0
    assert cli.main(["radius", str(moved), str(stack), "-o", str(command), "--threshold", "40"]) == 0
    viewer = make_napari_viewer()
    viewer.add_image(image, name="image")
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    widget = RefineWidget(viewer)
    _run(qtbot, widget, image=viewer.layers["image"], nodes=nodes, step="meanshift", window_radius=6)
    _run(qtbot, widget, nodes=viewer.layers["tube meanshift"], step="radius", auto_threshold=False, threshold="40")
    out = tmp_path / "viewer.swc"
    viewer.layers.selection = {viewer.layers["tube meanshift radius"]}
    viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert out.read_text() == command.read_text()


def test_default_window_is_auto_as_the_commands(make_napari_viewer, qtbot, tube, tmp_path):
    image, _, _, cells = tube
    stack, command = tmp_path / "tube.npy", tmp_path / "command.swc"
    np.save(stack, image)
    assert cli.main(["meanshift", str(cells), str(stack), "-o", str(command), "--threshold", "40", "-q"]) == 0
    viewer = make_napari_viewer()
    viewer.add_image(image, name="image")
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    widget = RefineWidget(viewer)
    assert widget.window_radius.value == "auto"
    _run(
        qtbot, widget, image=viewer.layers["image"], nodes=nodes, step="meanshift", auto_threshold=False, threshold="40"
    )
    window = swc.read(command).comments[-2].split("window_radius=")[1].split()[0]
    assert widget.window_radius.value == f"auto ({window})"
    out = tmp_path / "viewer.swc"
    viewer.layers.selection = {viewer.layers["tube meanshift"]}
    viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert out.read_text() == command.read_text()


def test_saving_repeated_ids_says_why_and_names_the_layer_as_napari_does(make_napari_viewer, files, tmp_path):
    viewer = make_napari_viewer()
    for _ in range(2):
        viewer.open(str(files[1]), plugin=PLUGIN)
    nodes = viewer.layers["cells [1]"]
    nodes.add([2.0, 30.0, 30.0])  # a new point takes the features of the last one, id 3 among them
    out = tmp_path / "saved.swc"
    viewer.layers.selection = {nodes}
    reason = "'cells [1]' is not saved: node ids must be unique to write SWC; repeated: 3"
    with pytest.raises(LayerNotWritable, match=re.escape(reason)):
        viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert not out.exists()


def test_status_line_names_each_result_as_napari_named_it(make_napari_viewer, qtbot, tube):
    image, _, _, cells = tube
    viewer = make_napari_viewer()
    viewer.add_image(image, name="image")
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    widget = RefineWidget(viewer)
    for name in ("tube meanshift", "tube meanshift [1]"):
        _run(qtbot, widget, image=viewer.layers["image"], nodes=nodes, step="meanshift", window_radius=6)
        assert widget.status.value == f"added {name!r}"
        assert f"{name} moves" in viewer.layers


def test_calibrated_stack_opens_at_its_voxel_size_under_an_swc_in_its_unit(make_napari_viewer, qtbot, tube, tmp_path):
    image, records, _, _ = tube
    stack, cells = tmp_path / "calibrated.tif", tmp_path / "micrometres.swc"
    calibration = {"axes": "ZYX", "spacing": 2.0, "unit": "um"}  # with 2 pixels per µm: 0.5 x 0.5 x 2 µm
    tifffile.imwrite(stack, image, imagej=True, resolution=(2.0, 2.0), metadata=calibration)
    records = [(r[0], r[1], r[2] * 0.5, r[3] * 0.5, r[4] * 2.0, r[5] * 0.5, r[6]) for r in records]
    swc.write(cells, swc.Morphology(records, []))
    viewer = make_napari_viewer()
    viewer.open([str(stack), str(cells)], plugin=PLUGIN)
    assert viewer.layers["calibrated"].scale.tolist() == [2.0, 0.5, 0.5]
    widget = RefineWidget(viewer)
    widget.image.value = viewer.layers["calibrated"]
    assert widget.calibration.value == (
        "voxel size 0.5 x 0.5 x 2 µm from the ImageJ metadata\nwarning: the voxels are anisotropic: 3-D shells "
        "and mean-shift windows are spheres in voxels, so radii and positions are biased along the longer axes"
    )
    _run(qtbot, widget, nodes=viewer.layers["micrometres"], step="radius", auto_threshold=False, threshold="40")
    expected = process(records, image, [RadiusProfile(40.0)], (0.5, 0.5, 2.0))
    np.testing.assert_array_equal(viewer.layers["micrometres radius"].features["radius"], [r[5] for r in expected])


def _readme_example() -> str:
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## napari plugin\n")[1].split("\n## ")[0]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


def test_readme_scripts_the_viewer_as_the_command_runs(make_napari_viewer, tube, tmp_path, monkeypatch, capsys):
    image, records, _, _ = tube
    calibration = {"axes": "ZYX", "spacing": 2.0, "unit": "um"}  # with 2 pixels per µm: 0.5 x 0.5 x 2 µm
    tifffile.imwrite(tmp_path / "stack.tif", image, imagej=True, resolution=(2.0, 2.0), metadata=calibration)
    records = [(r[0], r[1], r[2] * 0.5, r[3] * 0.5, r[4] * 2.0, r[5] * 0.5, r[6]) for r in records]
    swc.write(tmp_path / "cells.swc", swc.Morphology(records, ["# tube"]))
    monkeypatch.chdir(tmp_path)
    assert cli.main(["refine", "cells.swc", "stack.tif", "-o", "command.swc", "-q"]) == 0
    exec(_readme_example(), {"viewer": make_napari_viewer()})
    assert "added 'cells refine'" in capsys.readouterr().out
    command, viewer = (swc.read(tmp_path / name) for name in ("command.swc", "refined.swc"))
    assert viewer.nodes == command.nodes and len(viewer.nodes) == len(records)


def test_fit_in_the_widget_saves_the_file_the_command_writes(make_napari_viewer, qtbot, tube, tmp_path):
    image, _, _, cells = tube
    stack, command = tmp_path / "tube.npy", tmp_path / "command.swc"
    np.save(stack, image)
    assert cli.main(["fit", str(cells), str(stack), "-o", str(command), "-q"]) == 0
    viewer = make_napari_viewer()
    viewer.add_image(image, name="image")
    nodes = viewer.open(str(cells), plugin=PLUGIN)[-1]
    widget = RefineWidget(viewer)
    widget.step.value = "fit"
    assert not any(getattr(widget, name).visible for name in ("threshold", "window_radius", "order", "is2d"))
    _run(qtbot, widget, image=viewer.layers["image"], nodes=nodes)
    out = tmp_path / "viewer.swc"
    viewer.layers.selection = {viewer.layers["tube fit"]}
    viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert out.read_text() == command.read_text()


BEYOND_INT64 = 2**63 + 5
# files that draw no edge, or whose ids lie past int64, and the edges each draws
SPARSE_SWC = {
    "one node": ("1 1 10.0 20.0 2.0 3.0 -1\n", 0),
    "only roots": ("# two somata\n1 1 10.0 20.0 2.0 3.0 -1\n2 1 30.0 20.0 2.0 3.0 -1\n", 0),
    "comments only": ("# nothing traced yet\n", 0),
    "ids beyond int64": (
        f"{BEYOND_INT64} 1 10.0 20.0 2.0 3.0 -1\n{BEYOND_INT64 + 1} 3 30.0 20.0 2.0 2.0 {BEYOND_INT64}\n",
        1,
    ),
}


@pytest.mark.parametrize(("text", "edge_count"), SPARSE_SWC.values(), ids=SPARSE_SWC.keys())
def test_files_without_edges_or_with_large_ids_open_and_save_as_they_were(
    make_napari_viewer, tmp_path, text, edge_count
):
    viewer = make_napari_viewer(show=True)
    path, out = tmp_path / "sparse.swc", tmp_path / "saved.swc"
    path.write_text(text)
    viewer.open(str(path), plugin=PLUGIN)
    nodes = viewer.layers["sparse"]
    assert len(nodes.data) == sum(not line.startswith("#") for line in text.splitlines())
    assert len(viewer.layers["sparse edges"].data) == edge_count
    viewer.screenshot(canvas_only=True, flash=False)  # draws the layers, empty ones too
    viewer.layers.selection = {nodes}
    viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert out.read_text() == text


def test_saving_a_position_that_is_not_a_number_names_the_node(make_napari_viewer, files, tmp_path):
    viewer = make_napari_viewer()
    viewer.open(str(files[1]), plugin=PLUGIN)
    nodes = viewer.layers["cells"]
    nodes.data = nodes.data * [[1.0, 1.0, 1.0], [1.0, np.nan, 1.0], [1.0, 1.0, 1.0]]
    out = tmp_path / "saved.swc"
    viewer.layers.selection = {nodes}
    reason = "'cells' is not saved: 1 nodes have positions or radii that are not finite numbers (ids 2)"
    with pytest.raises(LayerNotWritable, match=re.escape(reason) + "$"):
        viewer.layers.save(str(out), selected=True, plugin=PLUGIN)
    assert not out.exists()
