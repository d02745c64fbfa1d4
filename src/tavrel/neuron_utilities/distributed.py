"""Running the steps on a Dask cluster, block by block, with the whole-image call's results.

Every step groups the nodes into blocks of the image (``blocks.plan_blocks``);
one task per block reads only its box from the store, converts it to float32
and runs the step there (``blocks.run_block``).  Nodes whose reads reached a
side of the box that is not the image's edge come back with a larger box and
are computed again, until none is left; so every node's result is the one a
single call on the whole image gives.  A worker that dies takes its tasks
with it and Dask runs them again elsewhere.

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
import gc
from collections.abc import Sequence

import numpy as np

from . import blocks
from .processing import MeanShift, _from_voxel_units, progress_bar, to_voxel_units

__all__ = ["process", "process_many", "connect", "BLOCK_SIZE"]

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
    _check_image(image)
    if isinstance(image, np.ndarray):  # one copy in the graph, read chunk by chunk
        import dask.array as da

        image = da.from_array(image, chunks=block_size)
    working = [to_voxel_units(nodes, voxel_size, origin) for nodes in node_lists]
    sizes = [len(nodes) for nodes in working]
    records = [record for nodes in working for record in nodes]
    for step in steps:
        records = _run_step(client, step, records, image, block_size, progress)
    results, start = [], 0
    for original, size in zip(node_lists, sizes, strict=True):
        computed = records[start : start + size]
        start += size
        if voxel_size is None and origin is None:
            results.append(computed)
        else:
            written = {index for step in steps for index in step.fields}
            results.append(_from_voxel_units(original, computed, voxel_size, origin, written))
    return results


@contextlib.contextmanager
def connect(scheduler: str):
    """A client of the scheduler at ``ADDRESS``, or of a new local cluster of N worker processes (``local:N``).

    A local cluster is closed with the client.
    """
    from distributed import Client, LocalCluster

    if not scheduler.startswith("local:"):
        with Client(scheduler) as client:
            yield client
        return
    workers = int(scheduler.removeprefix("local:"))
    with (
        LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        yield client


def _check_image(image) -> None:
    if len(image.shape) != 3:
        raise ValueError(f"expected a 3-D image, got {len(image.shape)} dimensions")
    dtype = np.dtype(image.dtype)
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise ValueError(f"expected numeric voxels, got element type {dtype}")


def _run_step(client, step, records, image, block_size, progress):
    if not records:
        return []
    with _collector_paused():
        positions = blocks.positions_of(records)
    shape = tuple(int(n) for n in image.shape)
    if 0 in shape:  # nothing to read: the function itself on an empty image
        return step(records, np.zeros(shape, dtype=np.float32))
    values = np.empty((len(records), 3) if isinstance(step, MeanShift) else len(records))
    pending = blocks.plan_blocks(positions, shape, block_size, blocks.halo_of(step))
    with progress_bar(len(records), "node", progress, desc=step.name) as bar:
        while pending:
            pending = _run_round(client, step, positions, shape, image, pending, values, bar)
    with _collector_paused():
        return blocks.apply_results(step, records, values)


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


def _run_round(client, step, positions, shape, image, pending, values, bar):
    """Runs every pending block; returns the blocks of the nodes to compute again."""
    from distributed import as_completed

    futures = {}
    for block in sorted(pending, key=lambda b: len(b.indices), reverse=True):  # longest first: a short tail
        futures[_submit(client, step, positions[block.indices], block.box, shape, image)] = block
    again = []
    for future, outcome in as_completed(futures, with_results=True):  # results fetched as tasks end
        block = futures.pop(future)
        future.release()
        settled = ~outcome.again
        values[block.indices[settled]] = outcome.values[settled]
        if outcome.again.any():
            again.append(blocks.Block(block.indices[outcome.again], outcome.larger))
        bar.update(int(settled.sum()))
    return again


def _submit(client, step, positions, box, shape, image):
    import dask

    window = tuple(slice(lo, hi) for lo, hi in box)
    if _is_dask(image):  # the graph reads the box's chunks; the task gets the array
        task = dask.delayed(blocks.run_block, pure=False)(step, positions, box, shape, image[window])
        return client.compute(task)
    return client.submit(_read_and_run, step, positions, box, shape, image, pure=False)


def _read_and_run(step, positions, box, shape, image):
    """On a worker: read the box from the store (only the chunks it covers) and run the block."""
    window = tuple(slice(lo, hi) for lo, hi in box)
    return blocks.run_block(step, positions, box, shape, image[window])


def _is_dask(image) -> bool:
    try:
        import dask.array as da
    except ImportError:
        return False
    return isinstance(image, da.Array)
