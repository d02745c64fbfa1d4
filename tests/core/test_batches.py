"""The batch loop: nodes run in spatial order and from a file's arrays, with the results of the list in its order."""

import subprocess
import sys

import numpy as np
import pytest

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.core.auto_window import AutoWindowMeanShift, estimate_radii
from tavrel.neuron_utilities.core.batches import in_batches, run_in_batches, spatial_order
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process

THRESHOLD = 55.0
STEPS = {
    "radius": [RadiusProfile(threshold=THRESHOLD)],
    "radius 2d": [RadiusProfile(threshold=THRESHOLD, is2d=True)],
    "meanshift": [MeanShift(window_radius=6)],
    "refine": [MeanShift(window_radius=8), RadiusProfile(threshold=THRESHOLD)],
}
FRAMES = {"voxels": (None, None), "voxel size and origin": ((0.3, 0.25, 0.9), (-2.0, 0.0, 1.5))}


def in_units(nodes, voxel_size, origin):
    """The records with positions in the frame's units, as an SWC in those units holds them."""
    if voxel_size is None:
        return list(nodes)
    scale, offset = np.array(voxel_size), np.array(origin)
    positions = (swc.columns(nodes, (2, 3, 4)) * scale + offset).tolist()
    return [(*node[:2], *xyz, node[5] * voxel_size[0], *node[6:]) for node, xyz in zip(nodes, positions, strict=True)]


def read_back(nodes, tmp_path) -> swc.Morphology:
    path = tmp_path / "cells.swc"
    swc.write(path, swc.Morphology(nodes))
    return swc.read(path)


def bits(values) -> bytes:
    return np.ascontiguousarray(values, dtype=np.float64).tobytes()


@pytest.mark.parametrize("steps", list(STEPS))
def test_shuffled_nodes_get_the_same_results(neuron, nodes, steps):
    order = np.random.default_rng(5).permutation(len(nodes))
    shuffled = [nodes[i] for i in order]
    assert process(shuffled, neuron.image, STEPS[steps], batch_size=7) == [
        process(nodes, neuron.image, STEPS[steps])[i] for i in order
    ]


@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("steps", list(STEPS))
def test_a_files_arrays_give_the_values_of_its_records(neuron, nodes, tmp_path, steps, frame):
    voxel_size, origin = FRAMES[frame]
    morphology = read_back(in_units(nodes, voxel_size, origin), tmp_path)
    records = run_in_batches(morphology.nodes, neuron.image, STEPS[steps], voxel_size, origin)
    values = run_in_batches(swc.TableNodes(morphology.table), neuron.image, STEPS[steps], voxel_size, origin)
    assert bits(values.positions) == bits(swc.columns(records, (2, 3, 4)))
    assert bits(values.radii) == bits(swc.columns(records, (5,)))


@pytest.mark.parametrize("frame", list(FRAMES))
def test_the_auto_window_from_a_files_arrays_is_that_of_its_records(neuron, nodes, tmp_path, frame):
    voxel_size, origin = FRAMES[frame]
    morphology = read_back(in_units(nodes, voxel_size, origin), tmp_path)
    radius = RadiusProfile(threshold=THRESHOLD)
    from_table = estimate_radii(swc.TableNodes(morphology.table), neuron.image, radius, voxel_size, origin=origin)
    assert bits(from_table) == bits(estimate_radii(morphology.nodes, neuron.image, radius, voxel_size, origin=origin))
    step = AutoWindowMeanShift(radius)
    assert step.resolve(swc.TableNodes(morphology.table), neuron.image, voxel_size, origin) == step.resolve(
        morphology.nodes, neuron.image, voxel_size, origin
    )


def test_batches_report_every_node_done_once(neuron, nodes, tmp_path):
    table = read_back(nodes, tmp_path).table
    run = in_batches(swc.TableNodes(table), neuron.image, STEPS["radius"], batch_size=10)
    done = []
    with pytest.raises(StopIteration):
        while True:
            done.append(next(run))
    assert done == [*range(10, len(nodes), 10), len(nodes)]


def test_spatial_order_follows_the_morton_curve_of_the_voxels():
    corners = [(x + 0.75, y + 0.5, z + 0.25) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
    far = [(2.0, 0.0, 0.0), (0.0, 0.0, 2.0)]  # beyond the first 2x2x2 block, in x then z
    positions = np.array(far[::-1] + corners[::-1])
    assert positions[spatial_order(positions)].tolist() == [list(position) for position in corners + far]


def test_spatial_order_takes_any_position_and_keeps_ties_in_order():
    positions = np.array([[np.nan, 1, 1], [-5.0, 1, 1], [1e30, 0, 0], [0.2, 1.9, 1.1], [np.inf, -np.inf, 0], [0, 1, 1]])
    order = spatial_order(positions).tolist()
    assert sorted(order) == list(range(len(positions)))
    assert [i for i in order if i in (0, 1, 3, 5)] == [0, 1, 3, 5]  # all in voxel (0, 1, 1)


def test_records_that_are_not_read_in_bulk_run_in_their_own_order(neuron, nodes):
    """Records of another type are taken as the module takes them, in their order."""
    as_lists = [list(node) for node in nodes[:20]]
    assert process(as_lists, neuron.image, STEPS["refine"]) == process(nodes[:20], neuron.image, STEPS["refine"])


@pytest.mark.parametrize("command", ["radius", "refine"])
def test_the_command_writes_every_node_of_a_shuffled_file_as_before(neuron, nodes, tmp_path, command):
    image = tmp_path / "stack.npy"
    np.save(image, neuron.image)
    order = np.random.default_rng(8).permutation(len(nodes))
    lines = {}
    for name, records in (("tree", nodes), ("shuffled", [nodes[i] for i in order])):
        swc.write(tmp_path / f"{name}.swc", swc.Morphology(records))
        output = tmp_path / f"{name}.out.swc"
        arguments = [command, tmp_path / f"{name}.swc", image, "-o", output, "-q", "--threshold", THRESHOLD]
        subprocess.run([sys.executable, "-m", "tavrel.neuron_utilities", *map(str, arguments)], check=True)
        written = [line for line in output.read_text().splitlines() if not line.startswith("#")]
        lines[name] = sorted(written, key=lambda line: int(line.split()[0]))
    assert lines["shuffled"] == lines["tree"]
