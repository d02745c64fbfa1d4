"""The synthetic neuron generator and the demo built on it."""

import os
import subprocess
import sys

import numpy as np
import pytest
from objects import WITHOUT_MATPLOTLIB, png_size

from tavrel.neuron_utilities import profiling, swc
from tavrel.neuron_utilities.command.demo import centreline_distance, run_demo
from tavrel.neuron_utilities.io.provenance import install_hint
from tavrel.neuron_utilities.processing import auto_window_radius
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

SMALL = (16, 40, 40)


@pytest.fixture(scope="module")
def neuron():
    return make_neuron(SMALL, seed=5)


def test_same_seed_same_neuron_other_seed_other_neuron(neuron):
    again, other = make_neuron(SMALL, seed=5), make_neuron(SMALL, seed=6)
    assert again.nodes == neuron.nodes and np.array_equal(again.image, neuron.image)
    assert other.nodes != neuron.nodes
    assert neuron.image.dtype == np.float32 and neuron.image.shape == SMALL


def test_tree_is_a_rooted_soma_with_parents_first(neuron):
    ids = [node[0] for node in neuron.nodes]
    assert ids == list(range(1, len(ids) + 1))
    assert neuron.nodes[0][1] == 1 and neuron.nodes[0][6] == -1
    assert all(0 < node[6] < node[0] for node in neuron.nodes[1:])
    xyz = np.array([node[2:5] for node in neuron.nodes])
    assert np.all(xyz >= 0) and np.all(xyz <= np.array(SMALL[::-1]) - 1)


def test_image_is_bright_inside_the_tubes_and_background_outside(neuron):
    """The ground truth describes the image: the tubes' known radii bound the signal."""
    grid = np.stack(np.indices(SMALL)[::-1], axis=-1).reshape(-1, 3).astype(np.float64)
    inner, outer = (gap.reshape(SMALL) for gap in _surface_gaps(grid, neuron.nodes))
    bright = neuron.image > neuron.threshold
    assert bright[inner <= -0.5].all()
    assert not bright[outer >= 1.0].any()
    background = neuron.image[outer >= 2.0]
    assert abs(background.mean() - neuron.background) < 0.5
    assert abs(background.std() - neuron.noise_sigma) < 0.5


def _surface_gaps(points, nodes, chunk=2048):
    """Per point, min over segments of distance minus the segment's smaller / larger radius."""
    by_id = {node[0]: node for node in nodes}
    parents = [by_id.get(node[6], node) for node in nodes]
    a = np.array([node[2:5] for node in nodes])
    b = np.array([parent[2:5] for parent in parents])
    radii = np.array([(node[5], parent[5]) for node, parent in zip(nodes, parents, strict=True)])
    inner, outer = [], []
    for begin in range(0, len(points), chunk):
        p = points[begin : begin + chunk, None, :]
        ab = b - a
        t = np.clip(((p - a) * ab).sum(-1) / np.maximum((ab * ab).sum(-1), 1e-12), 0, 1)
        distance = np.linalg.norm(p - (a + t[..., None] * ab), axis=-1)
        inner.append((distance - radii.min(axis=1)).min(axis=1))
        outer.append((distance - radii.max(axis=1)).min(axis=1))
    return np.concatenate(inner), np.concatenate(outer)


def test_perturbation_moves_only_positions_deterministically(neuron):
    moved = perturb_nodes(neuron.nodes, sigma=2.0, seed=1)
    assert moved == perturb_nodes(neuron.nodes, sigma=2.0, seed=1)
    assert [(n[:2], n[5:]) for n in moved] == [(n[:2], n[5:]) for n in neuron.nodes]
    shift = np.array([m[2:5] for m in moved]) - np.array([n[2:5] for n in neuron.nodes])
    assert 1.8 < shift.std() < 2.2 and abs(shift.mean()) < 0.2
    clipped = perturb_nodes(neuron.nodes, sigma=50.0, seed=1, shape=SMALL)
    xyz = np.array([m[2:5] for m in clipped])
    assert xyz.min() == 0.0 and np.all(xyz.max(axis=0) == np.array(SMALL[::-1]) - 1)


def test_full_size_has_a_few_thousand_nodes():
    neuron = make_neuron(seed=0)
    assert neuron.image.shape == (128, 256, 256)
    assert 1000 <= len(neuron.nodes) <= 5000


def test_demo_command_prints_table_and_writes_files(tmp_path):
    shape = ["32", "64", "64"]
    command = [sys.executable, "-m", "tavrel.neuron_utilities", "demo", "--out", tmp_path / "a"]
    result = subprocess.run([*command, "--shape", *shape, "--quiet"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    report = run_demo(tmp_path / "b", shape=(32, 64, 64), echo=False)
    assert result.stdout.startswith(report.table() + "\n")
    for name in ["truth.swc", "perturbed.swc", "refined.swc", "image.npy", "figure.png"]:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    width, height = png_size(tmp_path / "a" / "figure.png")
    assert width >= 2000 and height >= 2000  # about 7 inches at 300 dpi: printable
    truth, perturbed, refined = (swc.read(tmp_path / "a" / f"{n}.swc").nodes for n in ("truth", "perturbed", "refined"))
    assert len(refined) == len(truth) and [n[0] for n in refined] == [n[0] for n in truth]

    radii = [node[5] for node in profiling.profile_radius(perturbed, np.load(tmp_path / "a" / "image.npy"), 0, 55.0)]
    assert report.window == auto_window_radius(radii) != 32
    auto = f"meanshift auto={report.window}"
    rows = {row.label: row for row in report.rows}
    assert list(rows) == ["true", "perturbed", "meanshift w=32", auto]
    assert rows["true"].distance.max() < 1e-9
    assert rows[auto].distance.mean() < min(rows["perturbed"].distance.mean(), rows["meanshift w=32"].distance.mean())
    refined_xyz = np.array([node[2:5] for node in refined])
    assert np.array_equal(rows[auto].distance, centreline_distance(refined_xyz, truth))


def test_demo_without_matplotlib_skips_only_the_figure(tmp_path):
    arguments = ["demo", "--out", tmp_path / "a", "--shape", "32", "64", "64", "--quiet"]
    result = subprocess.run([sys.executable, "-c", WITHOUT_MATPLOTLIB, *arguments], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in (tmp_path / "a").iterdir()) == [
        "image.npy",
        "perturbed.swc",
        "refined.swc",
        "truth.swc",
    ]
    report = run_demo(tmp_path / "b", shape=(32, 64, 64), echo=False)
    assert result.stdout.startswith(report.table() + "\n")
    assert "figure.png skipped: matplotlib is not installed" in result.stderr
    assert f"{install_hint('plot')} adds it" in result.stderr


def test_install_hint_names_what_this_package_was_installed_from():
    command, install, source = install_hint("dask").rsplit(" ", 2)
    assert command == "python -m pip" and install == "install"
    where = source.strip("'").removesuffix("[dask]")
    assert where == "." or os.path.exists(where)
