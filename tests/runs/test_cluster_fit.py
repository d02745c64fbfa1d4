"""The fit on a Dask cluster: its tree in the client, each cross-section fitted on a worker in a box of the image.

Results are compared by the ``repr`` of every field (and files byte for byte) with the fit in memory.
"""

import numpy as np
import pytest
from objects import FIT_ORIGIN, FIT_VOXEL_SIZE, branched_fit_neuron, exact_values, run_tool, two_worker_client

from tavrel.neuron_utilities import fitting, swc
from tavrel.neuron_utilities.processing import Fit, MeanShift, process

# Each test starts Dask workers of its own: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("cluster")

distributed = pytest.importorskip("distributed", reason="needs the 'dask' extra (dask.distributed)")
zarr = pytest.importorskip("zarr", reason="needs the 'dask' extra (zarr)")
da = pytest.importorskip("dask.array", reason="needs the 'dask' extra (dask.array)")

from tavrel.neuron_utilities.runs.cluster_fit import ClusterEngine, ClusterSections  # noqa: E402
from tavrel.neuron_utilities.runs.engine import resolve_windows  # noqa: E402
from tavrel.neuron_utilities.runs.work import Work  # noqa: E402

VOXEL_SIZE, ORIGIN = FIT_VOXEL_SIZE, FIT_ORIGIN
BLOCK = 8  # voxels: every fit's box (at least 8 x voxels across) crosses a block's border
CHUNKS = (4, 4, 4)


@pytest.fixture(scope="module")
def neuron():
    return branched_fit_neuron()


@pytest.fixture(scope="module")
def store(tmp_path_factory, neuron):
    _, image = neuron
    path = tmp_path_factory.mktemp("zarr") / "neuron.zarr"
    array = zarr.create_array(str(path), shape=image.shape, chunks=CHUNKS, dtype=image.dtype)
    array[...] = image
    return path


@pytest.fixture(scope="module")
def client():
    with two_worker_client() as client:
        yield client


def _random_requests(shape, count=400, seed=1):
    """Centres in and around an image of ``shape`` (NaN among them), any direction, radii unknown to thick."""
    rng = np.random.default_rng(seed)
    extent = np.array(shape[::-1]) * VOXEL_SIZE
    centres = rng.uniform(-3.0, 1.0, (count, 3)) + rng.uniform(0.0, 1.0, (count, 3)) * (extent + 2.0)
    centres[7] = np.nan
    directions = rng.normal(size=(count, 3))
    radii = rng.uniform(-1.5, 2.5, count)
    return centres, directions, radii


@pytest.mark.parametrize("free_psf", [False, True], ids=["psf-given", "psf-free"])
def test_a_fit_on_the_box_it_reads_is_the_fit_on_the_whole_image(neuron, free_psf):
    _, image = neuron
    centres, directions, radii = _random_requests(image.shape)
    psf = (0.25, 0.25, 0.8)
    whole = fitting.fit_sections(image, centres, directions, radii, VOXEL_SIZE, psf, free_psf)
    first, end = fitting.section_boxes(image.shape, centres, directions, radii, VOXEL_SIZE, psf)
    reading = (end > first).all(axis=1)
    assert 0 < reading.sum() < len(centres)  # nodes far outside, or NaN, read nothing
    assert (np.prod(end - first, axis=1)[reading] < image.size).all()
    for i in range(len(centres)):
        low = first[i] if reading[i] else np.zeros(3, np.int64)
        window = tuple(slice(lo, hi) for lo, hi in zip(low, end[i] if reading[i] else low + 1, strict=True))
        rows = slice(i, i + 1)
        within = (tuple(low.tolist()), image.shape)
        on_box = fitting.fit_sections(
            image[window].copy(), centres[rows], directions[rows], radii[rows], VOXEL_SIZE, psf, free_psf, within=within
        )
        for part, expected in zip(on_box, whole, strict=True):
            np.testing.assert_array_equal(part, expected[rows])


def test_a_box_short_of_a_fit_s_reads_is_refused(neuron):
    _, image = neuron
    centres, directions, radii = _random_requests(image.shape)
    psf = (0.25, 0.25, 0.8)
    first, end = fitting.section_boxes(image.shape, centres, directions, radii, VOXEL_SIZE, psf)
    i = int(np.flatnonzero((first > 0).all(axis=1) & (end > first).all(axis=1))[0])
    for axis in range(3):
        low = first[i].copy()
        low[axis] += 1  # one plane short of what the fit reads
        window = tuple(slice(lo, hi) for lo, hi in zip(low, end[i], strict=True))
        with pytest.raises(ValueError, match="within: the cross-section of centre 0 reads voxels outside the box"):
            fitting.fit_sections(
                image[window], centres[i : i + 1], directions[i : i + 1], radii[i : i + 1], VOXEL_SIZE, psf,
                within=(tuple(low.tolist()), image.shape),
            )  # fmt: skip


def test_each_task_reads_the_box_of_its_nodes_fits_only(client, store, neuron):
    _, image = neuron
    centres, directions, radii = _random_requests(image.shape)
    psf = (0.25, 0.25, 0.8)
    sections = ClusterSections(client, zarr.open_array(str(store), mode="r"), block_size=BLOCK)
    tasks = sections.plan(centres, directions, radii, VOXEL_SIZE, psf)
    first, end = fitting.section_boxes(image.shape, centres, directions, radii, VOXEL_SIZE, psf)
    assert sorted(np.concatenate([indices for indices, _ in tasks]).tolist()) == list(range(len(centres)))
    crossing = 0
    for indices, box in tasks:
        low, high = np.array(box).T
        reading = indices[(end[indices] > first[indices]).all(axis=1)]
        assert (low >= 0).all() and (high <= image.shape).all()
        if len(reading):  # the union of its nodes' reads, no more
            assert (low == first[reading].min(axis=0)).all() and (high == end[reading].max(axis=0)).all()
        else:
            assert np.prod(high - low) == 1
        crossing += bool((low // BLOCK != (high - 1) // BLOCK).any())
    assert crossing > 0 and max(np.prod(np.diff(box, axis=1)) for _, box in tasks) < image.size


def _on_cluster(nodes, image, steps, client):
    """``process`` on the cluster's engine in blocks of ``BLOCK`` voxels."""
    engine = ClusterEngine(image, client, block_size=BLOCK)
    [(_, result)] = engine.run([resolve_windows(Work(nodes, tuple(steps), VOXEL_SIZE, ORIGIN), engine)])
    return result


CASES = {
    "psf-estimated": ([Fit(details=True)], "zarr"),
    "psf-given-dask": ([Fit(psf=(0.3, 0.3, 1.0))], "dask"),
    "meanshift-then-fit": ([MeanShift(window_radius=4), Fit()], "zarr"),
}


@pytest.mark.parametrize(("steps", "source"), CASES.values(), ids=CASES.keys())
def test_the_fit_on_the_cluster_is_the_fit_in_memory(client, store, neuron, steps, source):
    nodes, image = neuron
    array = zarr.open_array(str(store), mode="r")
    lazy = array if source == "zarr" else da.from_zarr(array, chunks=(8, 8, 8))
    expected = exact_values(process(nodes, image, steps, VOXEL_SIZE, origin=ORIGIN))
    assert exact_values(_on_cluster(nodes, lazy, steps, client)) == expected
    assert exact_values(process(nodes, lazy, steps, VOXEL_SIZE, origin=ORIGIN, client=client)) == expected


def _write_ome_zarr(path, image):
    root = zarr.open_group(str(path), mode="w")
    root.create_array("0", data=image, chunks=(4, 16, 16))
    scale = [VOXEL_SIZE[2], VOXEL_SIZE[1], VOXEL_SIZE[0]]
    axes = [{"name": name, "type": "space", "unit": "micrometer"} for name in "zyx"]
    datasets = [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}]
    root.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}


def test_serial_worker_and_cluster_runs_write_the_same_bytes(client, tmp_path, neuron):
    nodes, image = neuron
    store = tmp_path / "neuron.ome.zarr"
    _write_ome_zarr(store, image)
    given = [(*n[:2], n[2] - ORIGIN[0], n[3] - ORIGIN[1], n[4] - ORIGIN[2], *n[5:]) for n in nodes]
    inputs = []
    for name, part in (("a.swc", given), ("b.swc", given[:20])):
        inputs.append(tmp_path / name)
        swc.write(inputs[-1], swc.Morphology(part, ["# cells"]))
    written = {}
    for run, options in {
        "serial": [],
        "jobs": ["--jobs", "2"],
        "cluster": ["--scheduler", client.scheduler.address],
    }.items():
        out = tmp_path / run
        done = run_tool("fit", *inputs, store, "-o", f"{out}/", "--nodes-report", out / "nodes.csv", *options)
        assert done.returncode == 0, done.stderr
        written[run] = [(out / name).read_bytes() for name in ("a.swc", "b.swc", "nodes.csv")]
        written[run].append(done.stdout)
    assert written["cluster"] == written["serial"] == written["jobs"]
    assert "PSF sigmas (estimated) for" in written["serial"][-1]
