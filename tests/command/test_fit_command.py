"""``tavrel-neuron fit`` on a calibrated TIFF of tubes of known radius: radii, reports, engines, refusals."""

import csv

import numpy as np
import pytest
from objects import run_tool as run

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.synthetic import TubePath, make_tube_image, trace_like, write_calibrated_tiff

VOXEL_SIZE = (0.3, 0.3, 0.9)
RADIUS = 1.0
TUBE_NODES = 13


def _line(start, end, count):
    return TubePath(np.linspace(start, end, count))


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """A tube of radius 1 µm along x, and a second tree drawn nowhere (a flat region), as traced."""
    folder = tmp_path_factory.mktemp("fit")
    tube = _line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0), TUBE_NODES)
    truth = make_tube_image([tube], (16.0, 16.0, 12.0), VOXEL_SIZE, RADIUS, seed=4)
    image = folder / "tube.tif"
    write_calibrated_tiff(image, truth.image, VOXEL_SIZE)
    flat = [(TUBE_NODES + 1 + i, 3, 4.0 + i, 13.0, 6.0, 0.5, TUBE_NODES + i if i else -1) for i in range(4)]
    nodes = trace_like(truth.nodes, sigma=(0.3, 0.3, 0.6), seed=2) + flat
    paths = []
    for name in ("a.swc", "b.swc"):
        paths.append(folder / name)
        swc.write(paths[-1], swc.Morphology(nodes=nodes))
    return folder, image, paths


def _rows(path):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


def test_fit_gives_the_radii_and_reports_every_node(stack):
    folder, image, (swc_path, _) = stack
    out, nodes_report, report = folder / "out.swc", folder / "nodes.csv", folder / "report.csv"
    done = run("fit", swc_path, image, "-o", out, "--nodes-report", nodes_report, "--report", report)
    assert done.returncode == 0, done.stderr
    assert "PSF sigmas (estimated) for" in done.stdout
    written = swc.read(out)
    radii = np.array([node[5] for node in written.nodes])
    inner = slice(1, TUBE_NODES - 1)
    assert np.mean(np.abs(radii[inner] - RADIUS)) / RADIUS <= 0.06
    assert any(line.startswith("# tavrel-neuron") and " fit psf=" in line for line in written.comments)
    rows = _rows(nodes_report)
    assert [int(row["id"]) for row in rows] == [node[0] for node in written.nodes]
    assert list(rows[0]) == ["input", "id", "moved", "radius_before", "radius_after", "quality", "flags"]
    assert all(row["flags"] == "" for row in rows[inner])
    flat = rows[TUBE_NODES:]
    assert all("no_contrast" in row["flags"].split() for row in flat)  # flagged, kept, with a fallback radius
    assert all(float(row["moved"]) < 1e-9 and float(row["radius_after"]) > 0.0 for row in flat)  # up to units
    [summary] = _rows(report)
    assert int(summary["flag_no_contrast"]) == sum("no_contrast" in row["flags"] for row in rows)
    assert int(summary["moved_along"]) >= 0
    assert f"{summary['flag_no_contrast']} no_contrast" in done.stderr


def test_a_given_psf_is_used_and_named_in_the_header(stack):
    folder, image, (swc_path, _) = stack
    out = folder / "given.swc"
    done = run("fit", swc_path, image, "-o", out, "--psf", "0.2", "0.2", "0.6")
    assert done.returncode == 0, done.stderr
    assert "PSF sigmas" not in done.stdout
    assert any("fit psf=0.2 0.2 0.6 passes=2" in line for line in swc.read(out).comments)


def test_serial_and_worker_runs_write_the_same_bytes(stack):
    folder, image, paths = stack
    for jobs in ("1", "2"):
        done = run("fit", *paths, image, "-o", f"{folder / f'jobs{jobs}'}/", "--jobs", jobs, "-q")
        assert done.returncode == 0, done.stderr
    for path in paths:
        assert (folder / "jobs1" / path.name).read_bytes() == (folder / "jobs2" / path.name).read_bytes()


@pytest.mark.parametrize("inputs", ["one file", "a file and a small one"])
def test_one_file_fitted_by_the_workers_writes_the_serial_bytes(stack, inputs):
    # One file has more than a worker's share of the nodes: its passes are spread over the
    # workers. Beside it a small file goes whole to one worker.
    folder, image, (swc_path, _) = stack
    paths = [swc_path]
    if inputs != "one file":
        paths.append(folder / "small.swc")
        swc.write(paths[-1], swc.Morphology(nodes=swc.read(swc_path).nodes[:5]))
    written = {}
    for jobs in ("1", "2", "3"):
        out = folder / f"{inputs} jobs{jobs}"
        nodes = out / "nodes.csv"
        done = run("fit", *paths, image, "-o", f"{out}/", "--nodes-report", nodes, "--jobs", jobs)
        assert done.returncode == 0, done.stderr
        written[jobs] = [(out / path.name).read_bytes() for path in paths] + [nodes.read_bytes(), done.stdout]
    assert written["2"] == written["1"] and written["3"] == written["1"]
    assert "PSF sigmas (estimated) for" in written["1"][-1]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--isotropic"], "fit samples the image in the voxel size's units; it needs no --isotropic"),
        (["--nodes-report", "nodes.txt"], "expected a file name ending in .csv, got 'nodes.txt'"),
    ],
)
def test_what_fit_refuses(stack, options, message):
    folder, image, (swc_path, _) = stack
    done = run("fit", swc_path, image, "-o", folder / "refused.swc", *options)
    assert done.returncode == 2
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert not (folder / "refused.swc").exists()
