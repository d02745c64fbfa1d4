"""SWC files against images they may not fit: units, origin, channels, anisotropy, coverage, trees."""

import numpy as np
import tifffile
from conftest import NEURON_SHAPE
from objects import run_tool as run

from tavrel.neuron_utilities import profiling, swc
from tavrel.neuron_utilities.core.isotropic import resample_isotropic
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process

SHAPE = NEURON_SHAPE
THRESHOLD = 55.0


def warnings_of(result):
    return [line for line in result.stderr.splitlines() if line.startswith("tavrel-neuron: warning: ")]


def scaled(nodes, size, origin=(0.0, 0.0, 0.0)):
    return [(*n[:2], *(o + v * c for c, v, o in zip(n[2:5], size, origin, strict=True)), n[5], *n[6:]) for n in nodes]


def test_nodes_outside_are_counted_with_both_extents(tmp_path, neuron, nodes):
    moved = [
        *nodes[:-2],
        (*nodes[-2][:2], 45.0, 3.0, 2.0, *nodes[-2][5:]),
        (*nodes[-1][:2], 1.0, -3.0, 2.0, *nodes[-1][5:]),
    ]
    swc.write(tmp_path / "cells.swc", swc.Morphology(moved))
    np.save(tmp_path / "image.npy", neuron.image)
    result = run(
        "radius", tmp_path / "cells.swc", tmp_path / "image.npy", "-o", tmp_path / "out.swc", "--threshold", 55
    )
    assert result.returncode == 0
    assert warnings_of(result) == [
        f"tavrel-neuron: warning: {tmp_path / 'cells.swc'}: 2 of {len(moved)} nodes lie outside the image; "
        f"the nodes span x {min(n[2] for n in moved):.6g} to 45, y -3 to {max(n[3] for n in moved):.6g}, "
        f"z {min(n[4] for n in moved):.6g} to {max(n[4] for n in moved):.6g}, "
        "the image x -0.5 to 39.5, y -0.5 to 39.5, z -0.5 to 15.5 (voxels)"
    ]
    assert swc.read(tmp_path / "out.swc").nodes == profiling.profile_radius(moved, neuron.image, False, THRESHOLD)


def test_no_node_inside_stops_with_what_to_check_and_nothing_else(tmp_path, neuron, nodes):
    # The first file alone would draw warnings (a node outside, anisotropic voxels): the refusal is all that is said.
    swc.write(tmp_path / "some.swc", swc.Morphology([*nodes, (*nodes[0][:2], 99.0, 1.0, 1.0, *nodes[0][5:])]))
    swc.write(tmp_path / "none.swc", swc.Morphology(scaled(nodes, (4.0, 4.0, 4.0), (100.0, 0.0, 0.0))))
    np.save(tmp_path / "image.npy", neuron.image)
    inputs = [tmp_path / "some.swc", tmp_path / "none.swc"]
    result = run("refine", *inputs, tmp_path / "image.npy", "-o", f"{tmp_path / 'out'}/", "--voxel-size", 1, 1, 2)
    assert result.returncode == 2 and result.stderr.count("\n") == 1
    assert f"{tmp_path / 'none.swc'}: none of the {len(nodes)} nodes lies inside the image" in result.stderr
    assert "check the SWC's units, the voxel size" in result.stderr and "--origin" in result.stderr
    assert not (tmp_path / "out").exists()


def test_origin_is_subtracted_then_added_back(tmp_path, neuron, nodes):
    size, origin = (0.5, 0.25, 2.0), (-120.0, 35.5, 1000.0)
    physical = scaled(nodes, size, origin)
    swc.write(tmp_path / "physical.swc", swc.Morphology(physical))
    np.save(tmp_path / "image.npy", neuron.image)
    result = run(
        "meanshift", tmp_path / "physical.swc", tmp_path / "image.npy", "-o", tmp_path / "out.swc",
        "--voxel-size", *size, "--origin", *origin, "--window-radius", 6,
    )  # fmt: skip
    assert result.returncode == 0 and [w for w in warnings_of(result) if "anisotropic" not in w] == []
    in_voxels = [
        (*n[:2], *((c - o) / v for c, v, o in zip(n[2:5], size, origin, strict=True)), *n[5:]) for n in physical
    ]
    moved = profiling.neuron_meanshift(in_voxels, neuron.image, 6)
    assert swc.read(tmp_path / "out.swc").nodes == scaled(moved, size, origin)


def test_process_with_origin_equals_shifted_nodes(neuron, nodes):
    steps = [MeanShift(window_radius=6), RadiusProfile(threshold=THRESHOLD)]
    shifted = scaled(nodes, (1.0, 1.0, 1.0), (10.0, -20.0, 5.0))
    back = scaled(
        process(shifted, neuron.image, steps, origin=(10.0, -20.0, 5.0)), (1.0, 1.0, 1.0), (-10.0, 20.0, -5.0)
    )
    expected = process(nodes, neuron.image, steps)
    np.testing.assert_allclose([n[2:6] for n in back], [n[2:6] for n in expected], rtol=0, atol=1e-12)


def test_voxel_size_from_imagej_metadata_and_override(tmp_path, neuron, nodes):
    size = (0.25, 0.25, 0.5)
    tifffile.imwrite(
        tmp_path / "image.tif", neuron.image, imagej=True, resolution=(4.0, 4.0),
        metadata={"axes": "ZYX", "spacing": 0.5, "unit": "micron"},
    )  # fmt: skip
    swc.write(tmp_path / "um.swc", swc.Morphology(scaled(nodes, size)))
    swc.write(tmp_path / "voxels.swc", swc.Morphology(nodes))
    np.save(tmp_path / "image.npy", neuron.image)
    common = ["--threshold", THRESHOLD, "--2d"]
    from_file = run("radius", tmp_path / "um.swc", tmp_path / "image.tif", "-o", tmp_path / "a.swc", *common)
    given = run(
        "radius", tmp_path / "um.swc", tmp_path / "image.npy", "-o", tmp_path / "b.swc", "--voxel-size", *size, *common
    )
    overridden = run(
        "radius",
        tmp_path / "voxels.swc",
        tmp_path / "image.tif",
        "-o",
        tmp_path / "c.swc",
        "--voxel-size",
        1,
        1,
        1,
        *common,
    )
    assert from_file.returncode == given.returncode == overridden.returncode == 0, from_file.stderr
    assert (
        f"voxel size from the ImageJ metadata of {tmp_path / 'image.tif'}: x 0.25, y 0.25, z 0.5 µm" in from_file.stdout
    )
    assert swc.read(tmp_path / "a.swc").nodes == swc.read(tmp_path / "b.swc").nodes
    assert swc.read(tmp_path / "c.swc").nodes == profiling.profile_radius(nodes, neuron.image, True, THRESHOLD)
    assert "unit=µm" in swc.read(tmp_path / "a.swc").comments[-1]


def ball(radius_um, size, shape):
    """A bright ball of the given radius (µm) centred in an image of voxel size (x, y, z)."""
    z, y, x = np.indices(shape, dtype=np.float64)
    centre = [(n - 1) / 2 for n in shape]
    distance = np.sqrt(
        ((x - centre[2]) * size[0]) ** 2 + ((y - centre[1]) * size[1]) ** 2 + ((z - centre[0]) * size[2]) ** 2
    )
    image = np.where(distance <= radius_um, 100.0, 10.0).astype(np.float32)
    return image, [(1, 1, centre[2] * size[0], centre[1] * size[1], centre[0] * size[2], 1.0, -1)]


def test_anisotropic_voxels_warn_and_isotropic_removes_the_bias(tmp_path):
    size = (0.25, 0.25, 0.5)
    image, soma = ball(4.0, size, (25, 49, 49))
    np.save(tmp_path / "image.npy", image)
    swc.write(tmp_path / "soma.swc", swc.Morphology(soma))
    common = ["radius", tmp_path / "soma.swc", tmp_path / "image.npy", "--voxel-size", *size, "--threshold", 55]
    plain, isotropic = (
        run(*common, "-o", tmp_path / "plain.swc"),
        run(*common, "-o", tmp_path / "iso.swc", "--isotropic"),
    )
    assert plain.returncode == isotropic.returncode == 0
    (warning,) = warnings_of(plain)
    assert "anisotropic (0.25 x 0.25 x 0.5 SWC units)" in warning and "--isotropic" in warning
    assert warnings_of(isotropic) == []
    biased, resampled = (swc.read(tmp_path / name).nodes[0][5] for name in ("plain.swc", "iso.swc"))
    assert abs(resampled - 4.0) <= 0.25 < abs(biased - 4.0)


def test_resampling_keeps_physical_positions():
    size = (0.5, 0.75, 2.0)
    z, y, x = np.indices((5, 8, 3), dtype=np.float32)
    ramp = (z * size[2] + 10 * y * size[1] + 100 * x * size[0]).astype(np.float32)  # linear in physical position
    resampled = resample_isotropic(ramp, size)
    assert resampled.shape == (17, 11, 3) and resampled.dtype == np.float32
    k, j, i = np.indices(resampled.shape)
    np.testing.assert_allclose(resampled, k * 0.5 + 10 * j * 0.5 + 100 * i * 0.5, rtol=1e-6)


def test_one_slice_in_3d_points_to_2d(tmp_path, neuron, nodes):
    tifffile.imwrite(tmp_path / "slice.tif", neuron.image[8], photometric="minisblack")
    flat = [(*n[:4], 0.0, *n[5:]) for n in nodes]
    swc.write(tmp_path / "flat.swc", swc.Morphology(flat))
    common = ["radius", tmp_path / "flat.swc", tmp_path / "slice.tif", "-o", tmp_path / "out.swc", "--threshold", 55]
    in_3d, in_2d = run(*common), run(*common, "--2d")
    assert in_3d.returncode == in_2d.returncode == 0
    assert warnings_of(in_3d) == [
        f"tavrel-neuron: warning: {tmp_path / 'slice.tif'} has a single z slice: "
        "every 3-D radius is 0.0 (use --2d for rings in the XY plane)"
    ]
    assert warnings_of(in_2d) == []


def test_channel_option_picks_one_colour(tmp_path, neuron, nodes):
    rgb = np.stack([neuron.image[8] * 0, neuron.image[8], neuron.image[8] * 0 + 7], axis=-1).astype(np.uint8)
    tifffile.imwrite(tmp_path / "rgb.tif", rgb, photometric="rgb")
    flat = [(*n[:4], 0.0, *n[5:]) for n in nodes]
    swc.write(tmp_path / "flat.swc", swc.Morphology(flat))
    common = [
        "radius",
        tmp_path / "flat.swc",
        tmp_path / "rgb.tif",
        "-o",
        tmp_path / "out.swc",
        "--2d",
        "--threshold",
        55,
    ]
    refused, picked = run(*common), run(*common, "--channel", 1)
    assert refused.returncode == 2 and "3 colour samples" in refused.stderr and "--channel N" in refused.stderr
    assert picked.returncode == 0, picked.stderr
    assert swc.read(tmp_path / "out.swc").nodes == profiling.profile_radius(flat, rgb[np.newaxis, :, :, 1], True, 55.0)


def test_broken_tree_warns_and_goes_on(tmp_path, neuron, nodes):
    broken = [*nodes, (nodes[0][0], *nodes[0][1:]), (9999, 3, 5.0, 5.0, 5.0, 1.0, 8888)]
    swc.write(tmp_path / "cells.swc", swc.Morphology(broken))
    np.save(tmp_path / "image.npy", neuron.image)
    result = run(
        "radius", tmp_path / "cells.swc", tmp_path / "image.npy", "-o", tmp_path / "out.swc", "--threshold", 55
    )
    assert result.returncode == 0
    assert [line.split(": ", 3)[3] for line in warnings_of(result)] == [
        f"duplicate node ids {nodes[0][0]}",
        "nodes whose parent is not in the file: 9999",
    ]
    assert swc.read(tmp_path / "out.swc").nodes == profiling.profile_radius(broken, neuron.image, False, THRESHOLD)


def test_parallel_workers_read_the_resampled_image(tmp_path, neuron, nodes):
    size = (0.5, 0.5, 1.0)
    inputs = []
    for k in range(2):
        inputs.append(tmp_path / f"piece{k}.swc")
        swc.write(inputs[-1], swc.Morphology(scaled(nodes[k::2], size)))
    np.save(tmp_path / "image.npy", neuron.image)  # float32: workers would map it if it were used unchanged
    common = ["refine", *inputs, tmp_path / "image.npy", "--voxel-size", *size, "--isotropic", "--threshold", 55]
    serial, parallel = (
        run(*common, "-o", f"{tmp_path / 'serial'}/"),
        run(*common, "-o", f"{tmp_path / 'parallel'}/", "-j", 2),
    )
    assert serial.returncode == parallel.returncode == 0, parallel.stderr
    for path in inputs:
        assert (tmp_path / "parallel" / path.name).read_bytes() == (tmp_path / "serial" / path.name).read_bytes()


def test_only_the_first_of_several_series_is_used_and_said(tmp_path, neuron, nodes):
    with tifffile.TiffWriter(tmp_path / "two.tif") as tiff:
        tiff.write(neuron.image, photometric="minisblack")
        tiff.write(neuron.image[:, :20, :20], photometric="minisblack")
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes))
    result = run("radius", tmp_path / "cells.swc", tmp_path / "two.tif", "-o", tmp_path / "out.swc", "--threshold", 55)
    assert result.returncode == 0
    assert warnings_of(result) == [
        f"tavrel-neuron: warning: {tmp_path / 'two.tif'} holds 2 image series; only the first (axes QYX) is used"
    ]
    assert swc.read(tmp_path / "out.swc").nodes == profiling.profile_radius(nodes, neuron.image, False, THRESHOLD)
