"""Block-by-block runs on a Dask cluster give the whole-image call's results, bit for bit."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
from objects import two_worker_client

# Each test starts Dask workers of its own: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("cluster")

distributed = pytest.importorskip("distributed", reason="needs the 'dask' extra (dask.distributed)")
zarr = pytest.importorskip("zarr", reason="needs the 'dask' extra (zarr)")
da = pytest.importorskip("dask.array", reason="needs the 'dask' extra (dask.array)")

from tavrel.neuron_utilities import distributed as engine  # noqa: E402
from tavrel.neuron_utilities import swc  # noqa: E402
from tavrel.neuron_utilities.core.summary import crossed_background  # noqa: E402
from tavrel.neuron_utilities.core.units import positions_in_voxels  # noqa: E402
from tavrel.neuron_utilities.processing import Fit, MeanShift, RadiusProfile  # noqa: E402
from tavrel.neuron_utilities.processing import process as in_memory  # noqa: E402
from tavrel.neuron_utilities.runs import cluster_blocks as blocks  # noqa: E402
from tavrel.neuron_utilities.zarr_images import open_zarr  # noqa: E402

SHAPE = (20, 36, 44)  # z, y, x
BLOCK = 8  # block edges at multiples of 8; the chunks (4) are smaller than every halo
THRESHOLD = 40.0


def _image() -> np.ndarray:
    rng = np.random.default_rng(7)
    image = rng.integers(60, 160, size=SHAPE).astype(np.uint16)
    image[rng.random(SHAPE) < 0.004] = 5  # sparse background: radii from 1 to the image's limit
    image[:, 20:, 30:] = np.maximum(image[:, 20:, 30:], 50)  # no background: the largest radii
    image[10:13, 14:17, 20:23] = 4000  # a bright spot that pulls nodes across block edges
    return image


def _nodes() -> list[tuple]:
    rng = np.random.default_rng(11)
    z, y, x = SHAPE
    special = [
        (7.9, 8.0, 8.1),  # on block edges
        (15.99, 16.0, 7.5),
        (0.0, 0.0, 0.0),  # the image's own edges and corners
        (x - 1.0, y - 0.5, z - 1.0),
        (-0.4, 17.0, 9.0),
        (x - 0.01, 3.0, 0.2),
        (-6.0, 10.0, 10.0),  # outside the image
        (x + 4.0, y + 9.0, z + 2.0),
        (12.0, -30.0, 5.0),
        (float("nan"), 3.0, 3.0),
        (36.0, 28.0, 10.0),  # far from any background: radius up to the image's limit
        (21.0, 15.0, 11.0),  # next to the bright spot: drifts onto it
        (25.0, 15.5, 11.0),
    ]
    random = np.column_stack([rng.uniform(-2, n + 2, 60) for n in (x, y, z)])
    positions = special + [tuple(p) for p in random.tolist()]
    return [(i + 1, 3, px, py, pz, 1.5, i, "kept") for i, (px, py, pz) in enumerate(positions)]


def _exact(records) -> list[tuple]:
    """Records by the repr of their fields: shortest round-trip text, so == means bit for bit (NaN included)."""
    return [tuple(map(repr, record)) for record in records]


@pytest.fixture(scope="module")
def image():
    return _image()


@pytest.fixture(scope="module")
def store(tmp_path_factory, image):
    path = tmp_path_factory.mktemp("zarr") / "image.zarr"
    array = zarr.create_array(str(path), shape=SHAPE, chunks=(4, 4, 4), dtype="uint16")
    array[...] = image
    return path


@pytest.fixture(scope="module")
def client():
    with two_worker_client() as client:
        yield client


STEPS = {
    "meanshift": [MeanShift(window_radius=6)],
    "meanshift-pow": [MeanShift(window_radius=9, order=3.5)],
    "radius": [RadiusProfile(threshold=THRESHOLD)],
    "radius-2d": [RadiusProfile(threshold=THRESHOLD, is2d=True)],
    "refine": [MeanShift(window_radius=10), RadiusProfile(threshold=THRESHOLD)],
}


@pytest.mark.parametrize("steps", STEPS.values(), ids=STEPS.keys())
def test_first_blocks_settle_nodes_exactly_and_send_others_on(image, steps):
    """Without a cluster: what a block settles is exact, and the fixture makes some nodes need more."""
    step = steps[0]
    records = _nodes()
    whole = step(records, image.astype(np.float32))
    positions = blocks.positions_of(records)
    sent_on = 0
    for block in blocks.plan_blocks(positions, SHAPE, BLOCK, blocks.halo_of(step)):
        window = tuple(slice(lo, hi) for lo, hi in block.box)
        outcome = blocks.run_block(step, positions[block.indices], block.box, SHAPE, image[window])
        settled = block.indices[~outcome.again]
        computed = outcome.values[~outcome.again].reshape(len(settled), len(step.fields)).tolist()
        assert _exact(computed) == _exact([[whole[i][field] for field in step.fields] for i in settled])
        if outcome.again.any():
            sent_on += int(outcome.again.sum())
            assert all(
                lo <= b_lo and b_hi <= hi for (lo, hi), (b_lo, b_hi) in zip(outcome.larger, block.box, strict=True)
            )
            assert outcome.larger != block.box
    assert sent_on > 0


def test_a_block_runs_every_step_and_sends_nodes_on_from_the_step_they_stopped_at(image):
    steps = tuple(STEPS["refine"])
    records = _nodes()
    whole = in_memory(records, image, steps)
    positions = blocks.positions_of(records)
    stopped_at = set()
    for block in blocks.plan_blocks(positions, SHAPE, BLOCK, blocks.halo_of(steps)):
        window = tuple(slice(lo, hi) for lo, hi in block.box)
        start = positions[block.indices].astype(np.float64)
        progress = blocks.run_steps(steps, 0, start, np.zeros(len(start)), block.box, SHAPE, image[window])
        done = progress.reached == len(steps)
        computed = np.column_stack([progress.positions, progress.radii])[done].tolist()
        assert _exact(computed) == _exact([whole[i][2:6] for i in block.indices[done]])
        stopped_at.update(progress.larger)
    assert stopped_at == {0, 1}


@pytest.mark.parametrize("steps", STEPS.values(), ids=STEPS.keys())
def test_nodes_that_read_beyond_the_chunks_read_are_sent_on_never_settled(image, steps):
    """Cells no node's reach covers hold a bright value here, as if read wrongly: no settled node read one."""
    steps = tuple(steps)
    records = _nodes()
    whole = in_memory(records, image, steps)
    positions = blocks.positions_of(records)
    sent_on = 0
    for block in blocks.plan_blocks(positions, SHAPE, 2 * BLOCK, (1, 1, 1)):  # a reach shorter than most reads
        cover = blocks.Cover.around(positions[block.indices], block.box, SHAPE, (4, 4, 4), block.reach)
        window = tuple(slice(lo, hi) for lo, hi in block.box)
        voxels = np.full([hi - lo for lo, hi in block.box], 9000, dtype=np.float32)
        for part in cover.windows():
            at = tuple(slice(w.start - lo, w.stop - lo) for w, (lo, _) in zip(part, block.box, strict=True))
            voxels[at] = image[part]
        assert not cover.read.all() or np.array_equal(voxels, image[window])
        start = positions[block.indices].astype(np.float64)
        progress = blocks.run_steps(steps, 0, start, np.zeros(len(start)), block.box, SHAPE, voxels, cover)
        done = progress.reached == len(steps)
        fields = sorted({field for step in steps for field in step.fields})  # of x, y, z, radius: 2 to 5
        computed = np.column_stack([progress.positions, progress.radii])[done][:, np.subtract(fields, 2)].tolist()
        assert _exact(computed) == _exact([[whole[i][f] for f in fields] for i in block.indices[done]])
        sent_on += int((~done).sum())
        for _, reach in progress.larger.values():  # wider in the plane, which every step reads around the node
            assert reach[1] > block.reach[1] and reach[2] > block.reach[2]
    assert sent_on > 0


CROSSING = 110.0  # about half of the fixture's voxels lie at or below it: moves cross background often


@pytest.mark.parametrize("steps", [STEPS["meanshift"], STEPS["refine"]], ids=["meanshift", "refine"])
@pytest.mark.parametrize("shift", [0.0, 30.0], ids=["from-the-nodes", "from-afar"])
def test_a_block_figures_the_crossings_of_its_moves_where_their_voxels_were_read(image, steps, shift):
    """Cells no node's reach covers hold a bright value: a crossing figured is the whole image's, or not figured.

    Moves that start afar (given starts ``shift`` voxels along x away) run partly outside the box.
    """
    steps = tuple(steps)
    records = _nodes()
    moved = in_memory(records, image, steps[:1])
    positions = blocks.positions_of(records)
    figured = []
    for block in blocks.plan_blocks(positions, SHAPE, 2 * BLOCK, blocks.halo_of(steps)):
        cover = blocks.Cover.around(positions[block.indices], block.box, SHAPE, (4, 4, 4), block.reach)
        voxels = np.full([hi - lo for lo, hi in block.box], 9000, dtype=np.float32)
        for part in cover.windows():
            at = tuple(slice(w.start - lo, w.stop - lo) for w, (lo, _) in zip(part, block.box, strict=True))
            voxels[at] = image[part]
        start = positions[block.indices].astype(np.float64)
        afar = start + (shift, 0.0, 0.0)
        crossing = blocks.Crossing(afar if shift else None, CROSSING, 0)
        progress = blocks.run_steps(steps, 0, start, np.zeros(len(start)), block.box, SHAPE, voxels, cover, crossing)
        known = progress.crossed != blocks.UNKNOWN
        assert (progress.reached[known] >= 1).all()
        ends = np.array([moved[i][2:5] for i in block.indices[known]]).reshape(-1, 3)
        whole = crossed_background(afar[known], ends, image, CROSSING)
        assert progress.crossed[known].tolist() == whole.astype(int).tolist()
        done = (progress.reached >= 1) & np.isfinite(start).all(axis=1)  # moves done here, of nodes that read
        figured.extend(progress.crossed[done].tolist())
    assert {0, 1} <= set(figured) and (blocks.UNKNOWN in figured) == bool(shift)


class _ChunkLog(zarr.storage.WrapperStore):
    """A local store that appends the key of every chunk read through it to a file, in any process."""

    def __init__(self, store, log: str):
        super().__init__(store)
        self.log = log

    async def get(self, key, prototype, byte_range=None):
        if key.startswith("c/"):
            with open(self.log, "a") as log:
                log.write(key + "\n")
        return await super().get(key, prototype, byte_range)


def _chunks_within(positions, reach, chunk: int, shape) -> set[str]:
    """The keys of the chunks holding a voxel within ``reach`` (z, y, x) of a node's voxel, node by node."""
    keys = set()
    for x, y, z in positions:
        centre = [min(max(int(np.floor(c)), 0), n - 1) for c, n in zip((z, y, x), shape, strict=True)]
        ranges = [
            range(max(c - r, 0) // chunk, min(c + r, n - 1) // chunk + 1)
            for c, r, n in zip(centre, reach, shape, strict=True)
        ]
        keys.update(f"c/{i}/{j}/{k}" for i in ranges[0] for j in ranges[1] for k in ranges[2])
    return keys


@pytest.mark.parametrize(
    "step", [MeanShift(window_radius=3), RadiusProfile(threshold=150.0)], ids=["meanshift", "radius"]
)
def test_a_task_reads_only_the_chunks_around_its_nodes(client, tmp_path, step):
    """Two nodes in opposite corners of one block: the task reads the chunks around each, not the box between."""
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # workers cannot import this test module
    flat = np.full(SHAPE, 100, dtype=np.uint16)  # no node moves far; every voxel is background to the radius
    zarr.create_array(str(tmp_path / "flat.zarr"), shape=SHAPE, chunks=(4, 4, 4), dtype="uint16")[...] = flat
    log = str(tmp_path / "chunks.log")
    store = _ChunkLog(zarr.storage.LocalStore(str(tmp_path / "flat.zarr"), read_only=True), log)
    records = [(1, 3, 5.2, 5.2, 3.7, 1.0, -1), (2, 3, 38.6, 30.1, 16.4, 1.0, 1)]
    result = engine.process(records, zarr.open_array(store=store, mode="r"), [step], client, block_size=64)
    assert _exact(result) == _exact(in_memory(records, flat, [step]))
    with open(log) as read:
        chunks = set(read.read().split())
    positions = [record[2:5] for record in records]
    assert chunks == _chunks_within(positions, blocks.halo_of(step), 4, SHAPE)
    [block] = blocks.plan_blocks(blocks.positions_of(records), SHAPE, 64, blocks.halo_of(step))
    chunks_of_the_box = np.prod([(hi - 1) // 4 - lo // 4 + 1 for lo, hi in block.box])
    assert len(chunks) < chunks_of_the_box / 3


CASES = [(steps, "zarr") for steps in STEPS.values()] + [(STEPS["refine"], "dask")]


@pytest.mark.parametrize(("steps", "source"), CASES, ids=[f"{name}-zarr" for name in STEPS] + ["refine-dask"])
def test_cluster_equals_whole_image_call(client, store, image, steps, source):
    array = zarr.open_array(str(store), mode="r")
    lazy = array if source == "zarr" else da.from_zarr(array, chunks=(8, 8, 8))
    records = _nodes()
    result = engine.process(records, lazy, steps, client, block_size=BLOCK)
    assert _exact(result) == _exact(in_memory(records, image, steps))


def test_physical_units_and_several_lists(client, store, image):
    steps = STEPS["refine"]
    voxel_size = (0.5, 0.25, 2.0)
    lists = [_nodes()[:30], _nodes()[30:], []]
    scaled = [
        [(*r[:2], r[2] * voxel_size[0], r[3] * voxel_size[1], r[4] * voxel_size[2], *r[5:]) for r in nodes]
        for nodes in lists
    ]
    array = zarr.open_array(str(store), mode="r")
    results = engine.process_many(scaled, array, steps, client, voxel_size, block_size=BLOCK)
    expected = [in_memory(nodes, image, steps, voxel_size) for nodes in scaled]
    assert [_exact(r) for r in results] == [_exact(e) for e in expected]


def _table(tmp_path, records):
    path = tmp_path / "nodes.swc"
    swc.write(str(path), swc.Morphology(records, []))
    return swc.read(str(path), text_in_memory=False).table


CROSSING_CASES = {
    "refine": (STEPS["refine"], "uint16"),
    "two-moves": ((MeanShift(window_radius=6), MeanShift(window_radius=6)), "uint16"),  # blocks sent on given starts
    "float64": (STEPS["refine"], "float64"),  # not held by single precision: figured from the image here
}


@pytest.mark.parametrize(("steps", "dtype"), CROSSING_CASES.values(), ids=CROSSING_CASES.keys())
def test_tables_give_the_in_memory_values_and_the_summary_crossings(client, tmp_path, image, steps, dtype):
    voxel_size, origin = (0.5, 0.25, 2.0), (-3.0, 1.5, 0.0)
    records = [
        (*r[:2], r[2] * 0.5 - 3.0, r[3] * 0.25 + 1.5, r[4] * 2.0, *r[5:7]) for r in _nodes() if np.isfinite(r[2])
    ]
    array = zarr.create_array(str(tmp_path / "image.zarr"), shape=SHAPE, chunks=(4, 4, 4), dtype=dtype)
    array[...] = image
    options = {"block_size": BLOCK, "origin": origin, "background": CROSSING}
    [values] = engine.process_tables([_table(tmp_path, records)], array, steps, client, voxel_size, **options)
    expected = in_memory(records, image, steps, voxel_size, origin=origin)
    assert _exact(np.column_stack([values.positions, values.radii]).tolist()) == _exact([r[2:6] for r in expected])
    starts, ends = (positions_in_voxels(nodes, voxel_size, origin).astype(np.float32) for nodes in (records, expected))
    crossed = crossed_background(starts.astype(np.float64), ends.astype(np.float64), image, CROSSING)
    assert values.crossed.tolist() == crossed.tolist() and crossed.any()


@pytest.mark.parametrize(
    ("cut", "steps"),
    [(4, STEPS["meanshift"]), (5, STEPS["refine"])],
    ids=["no-z-field", "no-radius-field"],
)
def test_records_the_in_memory_call_refuses_are_refused_alike(client, store, image, cut, steps):
    records = _nodes()
    records[40] = records[40][:cut]
    with pytest.raises(Exception) as refused:
        in_memory(records, image, steps)
    array = zarr.open_array(str(store), mode="r")
    with pytest.raises(type(refused.value), match=f"^{re.escape(str(refused.value))}$"):
        engine.process(records, array, steps, client, block_size=BLOCK)


@pytest.mark.parametrize(
    "stored",
    [np.zeros((4, 6), np.float32), np.zeros((2, 3, 4), "U1"), np.ones((4, 6, 8), bool)],
    ids=["2-d", "text", "truth-values"],
)
def test_images_the_in_memory_call_refuses_are_refused_alike(client, stored):
    records, steps = _nodes()[:3], STEPS["refine"]
    try:
        expected = in_memory(records, stored, steps)
    except Exception as refused:
        with pytest.raises(type(refused), match=f"^{re.escape(str(refused))}$"):
            engine.process(records, da.from_array(stored), steps, client, block_size=BLOCK)
    else:
        assert engine.process(records, da.from_array(stored), steps, client, block_size=BLOCK) == expected


def _die_once(chunk, marker):
    """Kills the worker process running it the first time (marker file absent)."""
    if chunk.size and not os.path.exists(marker):
        with open(marker, "w"):
            pass
        os._exit(1)
    return chunk


def test_a_worker_that_dies_is_replaced_and_the_result_stays_exact(client, store, image, tmp_path):
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # workers cannot import this test module
    marker = str(tmp_path / "died")
    lazy = da.from_zarr(zarr.open_array(str(store), mode="r"), chunks=(8, 8, 8))
    lazy = lazy.map_blocks(_die_once, marker, meta=np.empty((0, 0, 0), np.uint16))
    steps = STEPS["meanshift"]
    result = engine.process(_nodes(), lazy, steps, client, block_size=BLOCK)
    assert os.path.exists(marker)
    assert _exact(result) == _exact(in_memory(_nodes(), image, steps))


def _decoding_threads():
    import zarr

    return zarr.config.get("threading.max_workers")


def test_connecting_sets_every_worker_up_for_the_blocks(client):
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with engine.connect(client.scheduler.address) as connected:
        threads = connected.run(lambda dask_worker: (dask_worker.state.nthreads, _decoding_threads()))
    assert len(threads) == 2 and all(nthreads == decoding for nthreads, decoding in threads.values())


def test_python_api_delegates_with_client(client, store, image):
    from tavrel.neuron_utilities.processing import process

    steps = STEPS["refine"]
    array = zarr.open_array(str(store), mode="r")
    assert _exact(process(_nodes(), array, steps, client=client)) == _exact(process(_nodes(), image, steps))


def _write_ome_zarr(path, image, scale):
    group = zarr.open_group(str(path), mode="w")
    group.create_array("0", shape=(1, *image.shape), chunks=(1, 4, 8, 8), dtype=image.dtype)[...] = image[None]
    axes = [{"name": "c", "type": "channel"}] + [{"name": n, "type": "space"} for n in "zyx"]
    transforms = [{"type": "scale", "scale": [1.0, *scale]}]
    group.attrs["ome"] = {
        "version": "0.5",
        "multiscales": [{"axes": axes, "datasets": [{"path": "0", "coordinateTransformations": transforms}]}],
    }


def test_ome_zarr_gives_the_volume_and_voxel_size(tmp_path, image):
    path = tmp_path / "image.ome.zarr"
    _write_ome_zarr(path, image, scale=(2.0, 0.25, 0.5))  # z, y, x
    volume, voxel_size = open_zarr(path)
    assert volume.shape == SHAPE
    assert voxel_size == (0.5, 0.25, 2.0)
    np.testing.assert_array_equal(volume[2:5, 3:9, 1:2], image[2:5, 3:9, 1:2])


def _cli(*arguments):
    return subprocess.run(
        [sys.executable, "-m", "tavrel.neuron_utilities", *arguments], capture_output=True, text=True, timeout=240
    )


def test_command_on_the_cluster_writes_what_the_in_memory_run_writes(client, tmp_path, image):
    store = tmp_path / "image.ome.zarr"
    _write_ome_zarr(store, image, scale=(2.0, 0.25, 0.5))
    inputs = []
    for name, nodes in (("a.swc", _nodes()[:40]), ("b.swc", _nodes()[40:])):
        inputs.append(str(tmp_path / name))
        scaled = [(*r[:2], r[2] * 0.5, r[3] * 0.25, r[4] * 2.0, *r[5:7]) for r in nodes if np.isfinite(r[2])]
        swc.write(inputs[-1], swc.Morphology(scaled, ["# cells"]))
    options = ["--threshold", str(THRESHOLD), "--window-radius", "6", "-q"]
    address = client.scheduler.address
    cluster = _cli("refine", *inputs, str(store), "-o", f"{tmp_path / 'cluster'}/", "--scheduler", address, *options)
    assert cluster.returncode == 0, cluster.stderr
    local = _cli("refine", *inputs, str(store), "-o", f"{tmp_path / 'local'}/", *options)
    assert local.returncode == 0, local.stderr
    for name in ("a.swc", "b.swc"):
        written = (tmp_path / "cluster" / name).read_bytes()
        assert written == (tmp_path / "local" / name).read_bytes()
        assert b"voxel_size=0.5,0.25,2.0" in written


def test_command_on_the_cluster_tells_what_the_in_memory_run_tells(client, tmp_path, image):
    store = tmp_path / "image.ome.zarr"
    _write_ome_zarr(store, image, scale=(2.0, 0.25, 0.5))  # anisotropic: a warning
    nodes = [(*r[:2], r[2] * 0.5, r[3] * 0.25, r[4] * 2.0, *r[5:7]) for r in _nodes() if np.isfinite(r[2])]
    swc.write(str(tmp_path / "a.swc"), swc.Morphology(nodes, ["# cells"]))  # some outside: a warning
    told = {}
    for engine_options in (["--scheduler", client.scheduler.address], []):
        done = _cli("refine", str(tmp_path / "a.swc"), str(store), "-o", str(tmp_path / "out.swc"),
                    "--threshold", str(THRESHOLD), "--window-radius", "6", *engine_options)  # fmt: skip
        assert done.returncode == 0, done.stderr
        told[bool(engine_options)] = (done.stdout, done.stderr)
    assert told[True] == told[False]
    stdout, stderr = told[False]
    assert stdout.startswith("voxel size from the OME-Zarr metadata of ")
    assert "warning: the voxels are anisotropic" in stderr and "nodes lie outside the image" in stderr


@pytest.mark.parametrize("window", ["6", "auto"])  # auto: the radii at the nodes, estimated on the cluster
def test_command_on_the_cluster_flags_the_moves_the_in_memory_run_flags(client, tmp_path, image, window):
    store = tmp_path / "image.ome.zarr"
    _write_ome_zarr(store, image, scale=(2.0, 0.25, 0.5))
    nodes = [(*r[:2], r[2] * 0.5 + 1.0, r[3] * 0.25, r[4] * 2.0, *r[5:7]) for r in _nodes() if np.isfinite(r[2])]
    swc.write(str(tmp_path / "a.swc"), swc.Morphology(nodes, ["# cells"]))
    told = {}
    for where, engine_options in (("cluster", ["--scheduler", client.scheduler.address]), ("memory", [])):
        done = _cli("refine", str(tmp_path / "a.swc"), str(store), "-o", str(tmp_path / f"{where}.swc"),
                    "--threshold", str(CROSSING), "--window-radius", window, "--origin", "1", "0", "0",
                    "--nodes-report", str(tmp_path / f"{where}.csv"), *engine_options)  # fmt: skip
        assert done.returncode == 0, done.stderr
        told[where] = (done.stdout, done.stderr.replace(f"{where}.swc", ""), (tmp_path / f"{where}.csv").read_bytes())
    assert told["cluster"] == told["memory"]
    assert re.search(r"[1-9][0-9]* moved onto another structure", told["memory"][1]), told["memory"][1]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--threshold", "auto"], "--threshold auto reads the whole image"),
        (["--threshold", "40", "--jobs", "2"], "--jobs and --scheduler exclude each other"),
        (["--threshold", "40", "--image-npy"], "needs a Zarr or OME-Zarr image"),
        (["--threshold", "40", "--scheduler", "local:many"], "expected a positive integer, got 'many'"),
    ],
)
def test_command_bad_input_is_one_line_and_status_2(tmp_path, store, arguments, message):
    nodes = tmp_path / "a.swc"
    swc.write(str(nodes), swc.Morphology(_nodes()[:3], []))
    image = str(store)
    if "--image-npy" in arguments:
        arguments = [a for a in arguments if a != "--image-npy"]
        image = str(tmp_path / "image.npy")
        np.save(image, _image())
    done = _cli("radius", str(nodes), image, "-o", str(tmp_path / "out.swc"), "--scheduler", "local:1", *arguments)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert not (tmp_path / "out.swc").exists()


@pytest.mark.parametrize("fit", [Fit(), Fit(psf=(0.5, 0.5, 1.0))], ids=["psf-estimated", "psf-given"])
def test_the_block_runner_refuses_the_fit_and_names_the_way_it_runs(client, store, fit):
    image = zarr.open_array(str(store), mode="r")
    with pytest.raises(ValueError, match=re.escape("it runs on a Dask cluster through processing.process(client=")):
        engine.process(_nodes(), image, [fit], client)
