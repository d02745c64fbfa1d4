"""TIFF calibrations that lack sizes or hold unusable ones: said, never taken silently; voxel sizes fit process()."""

import numpy as np
import pytest
import tifffile
from objects import run_tool as run

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.io.images import open_image
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process

STACK = (np.arange(4 * 16 * 16) % 97).astype(np.uint16).reshape(4, 16, 16)
IGNORED = "not a usable voxel size; ignored, so the SWC is taken in voxels"
IF_WRONG = ": --voxel-size X Y Z if that is wrong"  # what the command adds


def ome(**sizes):
    return {"ome": True, "metadata": {"axes": "ZYX", **sizes}}


def imagej(spacing, **units):
    metadata = {"axes": "ZYX", "spacing": spacing, "unit": "micron", **units}
    return {"imagej": True, "resolution": (4.0, 4.0), "metadata": metadata}


# tifffile options -> (voxel size (x, y, z, unit) or None, axes assumed, the note after "PATH: ")
NOTED = {
    "OME without PhysicalSizeZ": (
        ome(PhysicalSizeX=0.5, PhysicalSizeY=0.5),
        ((0.5, 0.5, 1.0, "µm"), "z", "the OME metadata gives no PhysicalSizeZ; taken as z 1 µm"),
    ),
    "OME in nm without PhysicalSizeZ": (
        ome(PhysicalSizeX=250, PhysicalSizeXUnit="nm", PhysicalSizeY=250, PhysicalSizeYUnit="nm"),
        ((250.0, 250.0, 1000.0, "nm"), "z", "the OME metadata gives no PhysicalSizeZ; taken as z 1000 nm"),
    ),
    "OME with PhysicalSizeZ only": (
        ome(PhysicalSizeZ=2.0),
        (
            (1.0, 1.0, 2.0, "µm"),
            "xy",
            "the OME metadata gives no PhysicalSizeX, PhysicalSizeY; taken as x 1 µm, y 1 µm",
        ),
    ),
    "ImageJ spacing 0": (imagej(0.0), (None, "", f"the ImageJ metadata holds spacing 0.0, {IGNORED}")),
    "ImageJ spacing negative": (imagej(-2.0), (None, "", f"the ImageJ metadata holds spacing -2.0, {IGNORED}")),
    "ImageJ spacing NaN": (imagej(float("nan")), (None, "", f"the ImageJ metadata holds spacing nan, {IGNORED}")),
    "ImageJ z in nm": (imagej(500.0, zunit="nm"), ((0.25, 0.25, 0.5, "µm"), "", None)),
    "ImageJ unknown z unit": (
        imagej(2.0, zunit="furlong"),
        (None, "", f"the ImageJ metadata holds units x 'micron', y 'micron', z 'furlong', {IGNORED}"),
    ),
    "OME PhysicalSizeX 0": (
        ome(PhysicalSizeX=0, PhysicalSizeY=0.5, PhysicalSizeZ=1.0),
        (None, "", f"the OME metadata holds PhysicalSizeX 0, {IGNORED}"),
    ),
    "OME unknown unit on z": (
        ome(PhysicalSizeX=0.5, PhysicalSizeY=0.5, PhysicalSizeZ=2.0, PhysicalSizeZUnit="furlong"),
        (None, "", f"the OME metadata holds units x 'µm', y 'µm', z 'furlong', {IGNORED}"),
    ),
    "OME unknown unit on x": (
        ome(PhysicalSizeX=0.5, PhysicalSizeXUnit="pc", PhysicalSizeY=500, PhysicalSizeYUnit="nm", PhysicalSizeZ=2.0),
        (None, "", f"the OME metadata holds units x 'pc', y 'nm', z 'µm', {IGNORED}"),
    ),
    "OME complete": (ome(PhysicalSizeX=0.5, PhysicalSizeY=0.5, PhysicalSizeZ=2.0), ((0.5, 0.5, 2.0, "µm"), "", None)),
}  # fmt: skip


@pytest.mark.parametrize("case", list(NOTED))
def test_missing_or_unusable_sizes_are_noted(tmp_path, case):
    options, (expected, assumed, note) = NOTED[case]
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, STACK, **options)
    opened = open_image(path)
    found = opened.voxel_size
    assert (found and (*found, found.unit)) == expected
    assert found is None or found.assumed == assumed
    assert opened.notes == (() if note is None else (f"{path}: {note}",))


def test_a_single_plane_needs_no_z_size(tmp_path):
    path = tmp_path / "plane.tif"
    tifffile.imwrite(path, STACK[0], ome=True, metadata={"axes": "YX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5})
    opened = open_image(path)
    assert opened.voxel_size.assumed == "" and opened.notes == ()


def _run_on(tmp_path, options, *arguments):
    tifffile.imwrite(tmp_path / "image.tif", STACK, **options)
    swc.write(tmp_path / "cells.swc", swc.Morphology([(1, 1, 4.0, 4.0, 1.0, 1.0, -1), (2, 3, 6.0, 4.0, 2.0, 1.0, 1)]))
    output = tmp_path / "out.swc"
    return run("radius", tmp_path / "cells.swc", tmp_path / "image.tif", "-o", output, "--threshold", 40, *arguments)


# tifffile options -> (stdout line naming the voxel size, or None; the warning; header of the output)
COMMAND_CASES = {
    "z assumed": (
        ome(PhysicalSizeX=0.5, PhysicalSizeY=0.5),
        "x 0.5, y 0.5, z 1 µm (z assumed); --voxel-size overrides",
        f"the OME metadata gives no PhysicalSizeZ; taken as z 1 µm{IF_WRONG}",
        "unit=µm voxel_size=0.5,0.5,1.0 (from OME metadata)",
    ),
    "spacing 0": (
        imagej(0.0),
        None,
        f"the ImageJ metadata holds spacing 0.0, {IGNORED}{IF_WRONG}",
        "unit=voxels voxel_size=none",
    ),
}


@pytest.mark.parametrize("case", list(COMMAND_CASES))
def test_the_command_warns_and_says_what_it_took(tmp_path, case):
    options, told, warning, header = COMMAND_CASES[case]
    result = _run_on(tmp_path, options)
    assert result.returncode == 0, result.stderr
    assert (told in result.stdout) if told else "voxel size from" not in result.stdout
    assert f"tavrel-neuron: warning: {tmp_path / 'image.tif'}: {warning}" in result.stderr.splitlines()
    assert f"# tavrel-neuron {header} " in (tmp_path / "out.swc").read_text()


@pytest.mark.parametrize("case", list(COMMAND_CASES))
def test_no_note_when_the_voxel_size_is_given(tmp_path, case):
    result = _run_on(tmp_path, COMMAND_CASES[case][0], "--voxel-size", 1, 1, 1)
    assert result.returncode == 0 and "warning" not in result.stderr, result.stderr


@pytest.mark.parametrize("jobs", [1, 2])
def test_an_opened_voxel_size_is_a_voxel_size_for_process(tmp_path, jobs):
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, STACK, **ome(PhysicalSizeX=0.5, PhysicalSizeY=0.25, PhysicalSizeZ=2.0))
    opened = open_image(path)
    nodes = [(1, 1, 2.0, 1.0, 4.0, 1.0, -1), (2, 3, 3.0, 2.0, 2.0, 1.0, 1)]
    steps = [MeanShift(window_radius=2), RadiusProfile(threshold=40.0)]
    assert list(opened.voxel_size) == [0.5, 0.25, 2.0] and len(opened.voxel_size) == 3
    expected = process(nodes, opened.data, steps, voxel_size=(0.5, 0.25, 2.0))
    assert process(nodes, opened.data, steps, voxel_size=opened.voxel_size, jobs=jobs) == expected
    assert np.asarray(opened.voxel_size).tolist() == [0.5, 0.25, 2.0]
    assert process(nodes, opened.data, steps, voxel_size=(1.0, 1.0, 1.0)) != expected
