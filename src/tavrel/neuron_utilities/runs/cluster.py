"""Running the steps on a Dask cluster, block by block, with the whole-image call's results.

The nodes are grouped into blocks of the image (``cluster_blocks.plan_blocks``); one
task per block reads only its box from the store, converts it to float32 once
and runs every step there in turn (``cluster_blocks.run_steps``), sending back NumPy
arrays of the nodes' values.  Nodes whose reads at some step reached a side of
the box that is not the image's edge come back with a larger box and go on
from that step in a new task, submitted as soon as their block ends, until
none is left; so every node's result is the one a single call on the whole
image gives.  The client builds the new records of a block's finished nodes
while the other blocks run.  A worker that dies takes its tasks with it and
Dask runs them again elsewhere.

Examples
--------
>>> from distributed import Client
>>> from tavrel.neuron_utilities.distributed import process
>>> from tavrel.neuron_utilities.zarr_images import open_zarr
>>> image, voxel_size = open_zarr("brain.ome.zarr")  # doctest: +SKIP
>>> with Client("tcp://scheduler:8786") as client:  # doctest: +SKIP
...     refined = process(nodes, image, [MeanShift()], client)
"""

from __future__ import annotations

import contextlib
import functools
import gc
import itertools
import sys
from collections.abc import Sequence

import numpy as np

from ..core.batches import needs_whole_list, steps_label
from ..core.float32 import as_float32
from ..core.progress import progress_bar
from ..core.steps import RADIUS_FIELD, MeanShift, RadiusProfile
from ..core.units import from_voxel_units, to_voxel_units
from . import cluster_blocks as blocks
from .work import Work

__all__ = ["ClusterEngine", "process", "process_many", "connect", "BLOCK_SIZE"]

BLOCK_SIZE = 128  # voxels per axis of a block's core: memory per task ~ (128 + 2 halo)^3 float32


def process(
    nodes: list,
    image,
    steps: Sequence,
    client,
    voxel_size=None,
    block_size: int = BLOCK_SIZE,
    progress=False,
    origin=None,
):
    """Run ``steps`` on the node list on the cluster of ``client``; the result of ``processing.process``.

    Parameters
    ----------
    nodes : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)``.
    image : zarr.Array, dask.array.Array or numpy.ndarray
        3-D image indexed ``[z][y][x]``.  A Zarr array is read by the workers
        straight from its store; a Dask array through its graph.
    steps : sequence of MeanShift or RadiusProfile
        Applied in order; a RadiusProfile needs a number as its threshold.
    client : distributed.Client
    voxel_size, progress, origin
        As for ``processing.process``.
    block_size : int
        Edge of a block's core in voxels; the memory of one task grows with its cube.
    """
    return process_many([nodes], image, steps, client, voxel_size, block_size, progress, origin)[0]


def process_many(node_lists, image, steps, client, voxel_size=None, block_size=BLOCK_SIZE, progress=False, origin=None):
    """``process`` for several node lists against one image, sharing the blocks of every step."""
    if isinstance(image, np.ndarray):  # one copy in the graph, read chunk by chunk
        import dask.array as da

        image = da.from_array(image, chunks=block_size)
    working = [to_voxel_units(nodes, voxel_size, origin) for nodes in node_lists]
    sizes = [len(nodes) for nodes in working]
    records = list(itertools.chain.from_iterable(working))
    records = _run_steps(client, tuple(steps), records, image, block_size, progress)
    results, start = [], 0
    for original, size in zip(node_lists, sizes, strict=True):
        results.append(from_voxel_units(original, records[start : start + size], steps, voxel_size, origin))
        start += size
    return results


@contextlib.contextmanager
def connect(scheduler: str):
    """A client of the scheduler at ``ADDRESS``, or of a new local cluster of N worker processes (``local:N``).

    Every worker, and every one that joins later, is set up for the blocks
    (``worker_setup``) before the client is handed out.  A local cluster is
    closed with the client.
    """
    from distributed import Client, LocalCluster

    from .worker_setup import WorkerSetup

    with contextlib.ExitStack() as stack:
        if scheduler.startswith("local:"):
            workers = int(scheduler.removeprefix("local:"))
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
            client = stack.enter_context(Client(stack.enter_context(cluster)))
        else:
            client = stack.enter_context(Client(scheduler))
        client.register_plugin(WorkerSetup())
        yield client


class ClusterEngine:
    """The cluster engine: works run block by block on ``client``'s cluster, reading ``image`` there."""

    def __init__(self, image, client, block_size: int = BLOCK_SIZE):
        self.image = image
        self._client = client
        self._block_size = block_size

    def run(self, works: Sequence[Work], progress: bool = False):
        """Yield ``(index, result)`` per work; works alike in steps and units share one pass over the blocks."""
        if not works:
            return
        if any(needs_whole_list(work.steps) for work in works):
            raise ValueError("the fit does not run on a Dask cluster yet: it reads each file's whole tree at once")
        first = works[0]
        alike = all(
            (work.steps, work.voxel_size, work.origin) == (first.steps, first.voxel_size, first.origin)
            for work in works
        )
        groups = [list(range(len(works)))] if alike else [[index] for index in range(len(works))]
        for group in groups:
            work = works[group[0]]
            lists = [works[index].nodes for index in group]
            results = process_many(
                lists, self.image, work.steps, self._client, work.voxel_size, self._block_size, progress, work.origin
            )
            yield from zip(group, results, strict=True)

    def estimate_radii(self, nodes, image, radius, voxel_size=None, progress=False, origin=None) -> np.ndarray:
        """``estimate_radii`` on the cluster: the radii at the nodes, in voxels."""
        working = to_voxel_units(nodes, voxel_size, origin)
        [estimated] = process_many([working], image, [radius], self._client, block_size=self._block_size)
        return np.array([node[RADIUS_FIELD] for node in estimated], dtype=np.float64)


def _raise_as_in_memory(records, image, steps) -> None:
    """Raise what the in-memory call raises for these records and this image's type, if it raises.

    The steps run in this process on a one-voxel corner of the image, read as the
    in-memory call reads it: the records' and the image's faults fail alike there.
    """
    corner = as_float32(np.asarray(image[(slice(0, 1),) * len(image.shape)]))
    for step in steps:
        records = step(records, corner)


def _run_steps(client, steps, records, image, block_size, progress):
    if not records or not steps:
        return records
    _raise_as_in_memory([], image, steps)
    with _collector_paused():
        try:
            positions = blocks.positions_of(records)
        except (IndexError, TypeError, ValueError):
            _raise_as_in_memory(records, image, steps)
            raise
    shape = tuple(int(n) for n in image.shape)
    if 0 in shape:  # nothing to read: the functions themselves on an empty image
        for step in steps:
            records = step(records, np.zeros(shape, dtype=np.float32))
        return records
    nodes = _Nodes(records, steps, positions, image)
    pending = blocks.plan_blocks(positions, shape, block_size, blocks.halo_of(steps))
    with progress_bar(len(records), "node", progress, desc=steps_label(steps)) as bar:
        _run_blocks(client, steps, nodes, shape, image, pending, bar)
    return nodes.result.tolist()


class _Nodes:
    """The nodes' values as the steps leave them, and their new records once every step is done.

    Records are rebuilt field by field (a column of each field for the nodes
    whose records have the same length): C loops rather than a Python
    statement per node, which would keep the client busy while the scheduler,
    in the same process, has tasks to hand out.
    """

    def __init__(self, records, steps, positions, image):
        self.given = records
        self.image = image
        self.steps = steps
        self.positions = positions.astype(np.float64)
        self.radii = np.zeros(len(records))
        self.moves = any(isinstance(step, MeanShift) for step in steps)
        self.sizes = any(isinstance(step, RadiusProfile) for step in steps)
        self.result = np.empty(len(records), dtype=object)

    def refuse_short_records(self) -> None:
        """A record with no radius field cannot take its radius: the in-memory call's error for it."""
        if self.sizes and min(map(len, self.given)) < RADIUS_FIELD + 1:
            _raise_as_in_memory(
                [record for record in self.given if len(record) <= RADIUS_FIELD], self.image, self.steps
            )

    @functools.cached_property
    def records(self) -> np.ndarray:
        """The given records as an array; built when the first block ends, not before the first task."""
        return np.fromiter(self.given, dtype=object, count=len(self.given))

    def update(self, block, reached) -> int:
        """Takes a block's values; builds the records of its nodes that are done and returns their count."""
        self.positions[block.indices] = reached.positions
        self.radii[block.indices] = reached.radii
        done = block.indices[reached.reached == len(self.steps)]
        with _collector_paused():
            rows = self.records[done]
            lengths = np.fromiter(map(len, rows), dtype=np.int64, count=len(rows))
            for length in np.unique(lengths).tolist():
                alike = lengths == length
                self.result[done[alike]] = self._new_records(rows[alike], done[alike])
        return len(done)

    def _new_records(self, rows, indices):
        fields = list(zip(*rows, strict=True))
        if self.moves:
            fields[2:5] = self.positions[indices].T.tolist()
        if self.sizes:
            fields[5] = self.radii[indices].tolist()
        return np.fromiter(zip(*fields, strict=True), dtype=object, count=len(rows))


@contextlib.contextmanager
def _collector_paused():
    """Building a million records would otherwise run full collections over all the live ones, repeatedly."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _run_blocks(client, steps, nodes, shape, image, pending, bar):
    """Runs the blocks, taking each one's values as it ends and sending its unsettled nodes on at once.

    Every block is submitted at the start (longest first: a short tail), and
    the nodes a block could not settle go out in a larger box as soon as it
    ends, so no worker waits for a round to finish.
    """
    from distributed import as_completed

    futures = {}

    def submit(block):
        future = _submit(client, steps, block, nodes, shape, image)
        futures[future] = block
        return future

    running = as_completed(loop=client.loop, with_results=True)
    for block in sorted(pending, key=lambda b: len(b.indices), reverse=True):
        running.add(submit(block))
    try:  # while the first blocks run rather than before them
        nodes.refuse_short_records()
    except IndexError:
        client.cancel(list(futures))
        raise
    for future, reached in running:
        block = futures.pop(future)
        future.release()
        bar.update(nodes.update(block, reached))
        for first, box in reached.larger.items():  # from the values just taken
            running.add(submit(blocks.Block(block.indices[reached.reached == first], box, first)))


def _submit(client, steps, block, nodes, shape, image):
    import dask

    arguments = (steps, block.first, nodes.positions[block.indices], nodes.radii[block.indices], block.box, shape)
    if _is_dask(image):  # the graph reads the box's chunks; the task gets the array
        window = tuple(slice(lo, hi) for lo, hi in block.box)
        return client.compute(dask.delayed(blocks.run_steps, pure=False)(*arguments, image[window]))
    return client.submit(_read_and_run, *arguments, image, pure=False)


def _read_and_run(steps, first, positions, radii, box, shape, image):
    """On a worker: read the box from the store (only the chunks it covers) and run the block."""
    window = tuple(slice(lo, hi) for lo, hi in box)
    return blocks.run_steps(steps, first, positions, radii, box, shape, image[window])


def _is_dask(image) -> bool:
    array = sys.modules.get("dask.array")  # not imported: not a Dask array (and no import to pay for)
    return array is not None and isinstance(image, array.Array)
