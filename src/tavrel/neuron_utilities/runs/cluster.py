"""Running the steps on a Dask cluster, block by block, with the whole-image call's results.

The nodes are grouped into blocks of the image (``cluster_blocks.plan_blocks``); one
task per block reads only its box from the store, converts it to float32 once
and runs every step there in turn (``cluster_blocks.run_steps``), sending back NumPy
arrays of the nodes' values.  Nodes whose reads at some step reached a side of
the box that is not the image's edge come back with a larger box and go on
from that step in a new task, submitted as soon as their block ends, until
none is left; so every node's result is the one a single call on the whole
image gives.  The client builds the new records of a block's finished nodes
while the other blocks run; a file's table (``process_tables``) needs none: its
nodes go out as arrays and come back as values, and with the summary's
background the tasks also figure which moves crossed it, on the voxels they
read.  A worker that dies takes its tasks with it and Dask runs them again
elsewhere.  A scheduler lost mid-run and workers that die on a block again and
again end the run with a ``ClusterError``; a store a worker cannot find or a
chunk it cannot decode, with an ``InputError``.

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

import asyncio
import contextlib
import functools
import itertools
import logging
import os
import queue
import signal
import sys
import threading
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np

from ..core.batches import collector_paused, needs_whole_list, steps_label
from ..core.float32 import as_float32
from ..core.progress import progress_bar
from ..core.steps import RADIUS_FIELD, MeanShift, RadiusProfile
from ..core.summary import crossed_background, in_voxels
from ..core.units import from_voxel_units, positions_in_voxels, to_voxel_units
from ..errors import ClusterError, InputError
from ..io.swc import NodeValues, TableNodes, columns
from ..io.zarr_images import SpatialView, read_into, read_window
from . import cluster_blocks as blocks
from .scheduler_address import CONNECT_TIMEOUT, check_address
from .stopping import interrupts_held, stops_deferred
from .work import CrossedValues, Work

__all__ = [
    "ClusterEngine",
    "process",
    "process_many",
    "process_tables",
    "connect",
    "Connection",
    "check_address",
    "ClusterError",
    "BLOCK_SIZE",
    "CONNECT_TIMEOUT",
]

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
    refuse_whole_lists(steps)
    image = lazy_image(image, block_size)
    working = [to_voxel_units(nodes, voxel_size, origin) for nodes in node_lists]
    sizes = [len(nodes) for nodes in working]
    records = list(itertools.chain.from_iterable(working))
    records = _run_steps(client, tuple(steps), records, image, block_size, progress)
    results, start = [], 0
    for original, size in zip(node_lists, sizes, strict=True):
        results.append(from_voxel_units(original, records[start : start + size], steps, voxel_size, origin))
        start += size
    return results


def process_tables(
    tables, image, steps, client, voxel_size=None, block_size=BLOCK_SIZE, progress=False, origin=None, background=None
) -> list[NodeValues]:
    """``process_many`` for files' tables (``swc.NodeTable``): the new values of every node, as a serial run
    gives them from a table, with no record made.

    With ``background``, and a step that moves the nodes, each file's values are
    ``CrossedValues``: the summary's crossings, figured by the tasks on the voxels they
    read (the rest, few, here from the image).
    """
    refuse_whole_lists(steps)
    image, steps = lazy_image(image, block_size), tuple(steps)
    if 0 in image.shape or not steps:  # nothing to read: the functions themselves, on the records
        lists = [TableNodes(table)[:] for table in tables]
        done = process_many(lists, image, steps, client, voxel_size, block_size, progress, origin)
        reals = [columns(nodes, (2, 3, 4, 5)).reshape(-1, 4) for nodes in done]
        return [NodeValues(values[:, :3], values[:, 3]) for values in reals]
    crossing = background if any(isinstance(step, MeanShift) for step in steps) else None
    voxels, nodes = _run_tables(tables, image, steps, client, voxel_size, origin, (block_size, progress), crossing)
    results, start = [], 0
    for table in tables:
        rows = slice(start, start + len(table))
        start += len(table)
        values = _in_units(table, nodes.positions[rows], nodes.radii[rows], steps, voxel_size, origin)
        if crossing is not None:
            figured = (nodes.crossed[rows], nodes.positions[rows])
            crossed = _crossed(values, voxels[rows], figured, image, crossing, voxel_size, origin)
            values = CrossedValues(values.positions, values.radii, crossed)
        results.append(values)
    return results


def _run_tables(tables, image, steps, client, voxel_size, origin, options, background):
    """The tables' nodes in voxels as the steps read them, and their ``_Nodes`` once the steps are done."""
    voxels = _voxels_of_tables(tables, voxel_size, origin)
    _raise_as_in_memory([], image, steps)
    nodes = _Nodes(voxels, steps, background, in_tasks=_reads_exactly(image))
    _run_nodes(client, steps, nodes, tuple(int(n) for n in image.shape), image, *options)
    return voxels, nodes


def _voxels_of_tables(tables, voxel_size, origin) -> np.ndarray:
    """The tables' positions in voxels, in single precision as the steps read them, (N, 3) as x, y, z."""
    with np.errstate(over="ignore", invalid="ignore"):  # beyond single precision: infinite, read nothing
        return np.concatenate(
            [positions_in_voxels(table.positions, voxel_size, origin) for table in tables] or [np.zeros((0, 3))]
        ).astype(np.float32)


def _reads_exactly(image) -> bool:
    """Whether single precision holds the image's values: the tasks, which hold them so, then compare them
    with the background as they are stored, as the summary does."""
    return np.can_cast(image.dtype, np.float32, casting="safe")


def _in_units(table, positions, radii, steps, voxel_size, origin) -> NodeValues:
    """The computed values (in voxels) in the table's units, as ``from_voxel_units`` gives the records', and the
    table's own where no step computes them."""
    scale = np.ones(3) if voxel_size is None else np.asarray(voxel_size, dtype=np.float64)
    offset = np.zeros(3) if origin is None else np.asarray(origin, dtype=np.float64)
    if any(isinstance(step, MeanShift) for step in steps):
        positions = np.where(offset != 0, positions * scale + offset, positions * scale)  # as _from_voxels
    else:
        positions = table.positions
    radii = radii * scale[0] if any(isinstance(step, RadiusProfile) for step in steps) else table.radii
    return NodeValues(positions, radii)


def _crossed(values, starts, figured, image, background, voxel_size, origin) -> np.ndarray:
    """The summary's crossings of one file's moves, from ``starts`` (in voxels) to where the summary takes
    the ends (the written positions, back in voxels): as the tasks figured them, ``figured`` (their
    crossings and the ends they took), where they figured them for those very ends; else here, from the image.
    """
    crossings, task_ends = figured
    with np.errstate(over="ignore", invalid="ignore"):
        ends = in_voxels(values.positions, voxel_size, origin)
    crossed = crossings == 1
    finite = np.isfinite(ends).all(axis=1) & np.isfinite(starts).all(axis=1)  # else the run writes nothing
    again = finite & ((crossings == blocks.UNKNOWN) | (ends != task_ends).any(axis=1))
    if again.any():
        crossed[again] = crossed_background(starts[again].astype(np.float64), ends[again], image, background)
    return crossed


def lazy_image(image, block_size: int = BLOCK_SIZE):
    """``image`` as the workers read it: an array in memory goes into the graph once, read chunk by chunk."""
    if isinstance(image, np.ndarray):
        import dask.array as da

        image = da.from_array(image, chunks=block_size)
    return _by_absolute_path(image)


@contextlib.contextmanager
def connect(scheduler: str, timeout: float = CONNECT_TIMEOUT, quiet: bool = False):
    """A client of the scheduler at ``ADDRESS``, or of a new local cluster of N worker processes (``local:N``).

    Every worker, and every one that joins later, is set up for the blocks
    (``worker_setup``) before the client is handed out.  A scheduler that does
    not answer within ``timeout`` seconds is a ``ClusterError``.  A local
    cluster is closed with the client; left by an exception (a stop signal
    included), at once: its workers are killed rather than waited for, and
    Dask's own logs of the closing are silenced.  ``quiet`` silences Dask's
    warnings too.  Called where no asyncio event loop runs (the scheduler is
    asked who it is on an event loop of its own).
    """
    from distributed import Client

    from .worker_setup import WorkerSetup

    with contextlib.ExitStack() as stack:
        records = stack.enter_context(_dask_logs(quiet))  # entered first: left last
        if scheduler.startswith("local:"):
            with interrupts_held(), stops_deferred():  # its threads and workers leave Ctrl-C to this thread
                cluster = stack.enter_context(_local_cluster(int(scheduler.removeprefix("local:")), quiet))
                client = stack.enter_context(Client(cluster))
                stack.push(functools.partial(_end_at_once, records, cluster))
        else:
            _check_scheduler(check_address(scheduler), timeout)
            client = stack.enter_context(Client(scheduler, timeout=timeout))
            stack.push(functools.partial(_end_at_once, records, None))
        client.register_plugin(WorkerSetup())
        yield client


class Connection:
    """``connect``'s client, connected in a thread of its own: the caller reads its inputs meanwhile.

    Entered, it starts connecting (a local cluster starts); ``client()`` waits for the client,
    or raises what connecting raised.  Left (or once ``leave()`` is called), it leaves
    ``connect`` in that thread, where Dask wants its client left, as the caller is left: past
    an error or a stop, once connected, local workers are killed at once, and nothing
    connecting raised is told.
    """

    def __init__(self, scheduler: str, timeout: float = CONNECT_TIMEOUT, quiet: bool = False):
        self._connected = threading.Event()
        self._left = threading.Event()
        self._outcome = None  # the client, or what connecting raised
        self._leaving = (None, None, None)  # how the caller left: kind, error, traceback
        self._raised = None  # what leaving connect raised
        self._thread = threading.Thread(target=self._connect, args=(scheduler, timeout, quiet), daemon=True)

    def __enter__(self) -> Connection:
        with interrupts_held():  # the thread, and the workers it starts, leave Ctrl-C to this one
            self._thread.start()
        return self

    def _connect(self, *arguments) -> None:
        stack = contextlib.ExitStack()
        try:
            self._outcome = stack.enter_context(connect(*arguments))
        except BaseException as error:  # raised by client(), in the caller's thread
            self._outcome = error
            return
        finally:
            self._connected.set()
        self._left.wait()
        try:
            stack.__exit__(*self._leaving)
        except BaseException as error:
            self._raised = error

    def client(self):
        self._connected.wait()
        if isinstance(self._outcome, BaseException):
            raise self._outcome
        return self._outcome

    def leave(self) -> None:
        """Leave ``connect`` now, in its thread, while the caller goes on: the run needs the cluster no more."""
        self._left.set()

    def __exit__(self, kind, error, traceback) -> bool:
        if not self._left.is_set():
            self._leaving = (kind, error, traceback)
            self._left.set()
        self._thread.join()
        if self._raised is not None and kind is None:
            raise self._raised
        return False


def _check_scheduler(address: str, timeout: float) -> None:
    """Raise a ``ClusterError`` unless a Dask scheduler answers at ``address`` within ``timeout`` seconds.

    Asked for its identity, as Dask's own clients ask: a server of another
    kind may answer with bytes Dask reads as a message of exabytes, or not at
    all, and the client would wait for it without end.
    """
    from distributed.comm import connect as open_comm
    from distributed.security import Security

    arguments = Security().get_connection_args("client")
    if address.partition("://")[0] in ("tls", "wss") and arguments.get("ssl_context") is None:
        raise ClusterError(f"{address}: a TLS address needs Dask's TLS configuration (distributed.comm.tls)")

    async def identity():
        comm = await open_comm(address, timeout=timeout, **arguments)  # Dask's handshake included
        try:
            await comm.write({"op": "identity"})
            return await comm.read()
        finally:
            comm.abort()

    try:
        answer = asyncio.run(asyncio.wait_for(identity(), timeout))
    except (OSError, TimeoutError):  # nothing listening, no answer, or the connection ended
        raise ClusterError(f"{address}: no Dask scheduler answered within {timeout:g} s") from None
    except Exception:  # bytes that are no message of Dask's: a size of exabytes, say
        raise ClusterError(f"{address}: not a Dask scheduler (its answer is not Dask's)") from None
    kind = answer.get("type") if isinstance(answer, dict) else None
    if kind != "Scheduler":
        raise ClusterError(f"{address}: not a Dask scheduler{f' but a {kind}' if isinstance(kind, str) else ''}")


def _local_cluster(workers: int, quiet: bool):
    """A cluster of ``workers`` processes of one thread each on this machine.

    Its scheduler's HTTP server (no dashboard) takes a free port rather than
    warning that Dask's usual one is in use.
    """
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": ":0"},
        silence_logs=logging.ERROR if quiet else logging.WARNING,
    )


def _end_at_once(records, cluster, kind, error, traceback) -> bool:
    """Past a failure or a stop, which the caller reports itself: Dask's logs silenced, local workers killed.

    The workers are killed rather than waited for (a block may run for
    seconds); their nannies are told not to start them again.
    """
    if kind is None:
        return False
    records.silenced = True
    for nanny in list(cluster.workers.values()) if cluster is not None else ():
        nanny.close_gracefully()
        with contextlib.suppress(OSError, TypeError):  # ended already, or never started
            os.kill(nanny.pid, signal.SIGKILL)
    return False


class _DaskRecords(logging.Filter):
    """Dask's log records (and Tornado's, its event loop's) in this process: its warnings pass, unless silenced.

    Its errors do not: they are the run's failures, which the caller tells in
    its own words, preceded here by Dask's tracebacks of its connections.
    """

    def __init__(self, silenced: bool):
        super().__init__()
        self.silenced = silenced

    def filter(self, record) -> bool:
        if not record.name.startswith(("distributed", "tornado")):
            return True
        return not self.silenced and record.levelno < logging.ERROR


@contextlib.contextmanager
def _dask_logs(quiet: bool):
    """A ``_DaskRecords`` on the handlers Dask's records reach; with ``quiet``, Dask's Python warnings ignored too."""
    records = _DaskRecords(silenced=quiet)
    handlers = {handler for name in (None, "distributed", "tornado") for handler in logging.getLogger(name).handlers}
    for handler in handlers:
        handler.addFilter(records)
    try:
        with warnings.catch_warnings():
            if quiet:
                warnings.filterwarnings("ignore", module="distributed")
            yield records
    finally:
        for handler in handlers:
            handler.removeFilter(records)


def refuse_whole_lists(steps) -> None:
    """Blocks hold parts of a node list: a step that reads the whole list (the fit) does not run on them."""
    if needs_whole_list(steps):
        raise ValueError(
            "the fit reads each file's whole tree: it runs on a Dask cluster through processing.process(client=...)"
        )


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
        kinds = [(work.steps, work.voxel_size, work.origin, work.background, _is_table(work)) for work in works]
        alike = all(kind == kinds[0] for kind in kinds)
        groups = [list(range(len(works)))] if alike else [[index] for index in range(len(works))]
        for group in groups:
            work = works[group[0]]
            options = (self._block_size, progress, work.origin)
            if _is_table(work):
                tables = [works[index].nodes.table for index in group]
                results = process_tables(
                    tables, self.image, work.steps, self._client, work.voxel_size, *options, work.background
                )
            else:
                lists = [works[index].nodes for index in group]
                results = process_many(lists, self.image, work.steps, self._client, work.voxel_size, *options)
            yield from zip(group, results, strict=True)

    def estimate_radii(self, nodes, image, radius, voxel_size=None, progress=False, origin=None) -> np.ndarray:
        """``estimate_radii`` on the cluster: the radii at the nodes, in voxels."""
        image = lazy_image(image, self._block_size)
        if isinstance(nodes, TableNodes) and 0 not in image.shape:
            options = (self._block_size, progress)
            _, done = _run_tables([nodes.table], image, (radius,), self._client, voxel_size, origin, options, None)
            return done.radii
        working = to_voxel_units(nodes, voxel_size, origin)
        [estimated] = process_many([working], image, [radius], self._client, block_size=self._block_size)
        return np.array([node[RADIUS_FIELD] for node in estimated], dtype=np.float64)


def _is_table(work: Work) -> bool:
    return isinstance(work.nodes, TableNodes)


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
    with collector_paused():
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
    nodes = _RecordNodes(records, steps, positions, image)
    _run_nodes(client, steps, nodes, shape, image, block_size, progress)
    return nodes.result.tolist()


def _run_nodes(client, steps, nodes, shape, image, block_size, progress) -> None:
    pending = blocks.plan_blocks(nodes.read, shape, block_size, blocks.halo_of(steps))
    with progress_bar(len(nodes.read), "node", progress, desc=steps_label(steps)) as bar:
        _run_blocks(client, steps, nodes, shape, image, pending, bar)


class _Nodes:
    """The nodes' values (in voxels) as the steps leave them, and with a ``background`` their crossings.

    ``read``: their positions as the steps read them, (N, 3) float32 as x, y, z.  The
    crossings are figured by the tasks where ``in_tasks``, else left ``UNKNOWN``.
    """

    def __init__(self, read: np.ndarray, steps, background: float | None = None, in_tasks: bool = True):
        self.read = read
        self.steps = steps
        self.positions = read.astype(np.float64)
        self.radii = np.zeros(len(read))
        moves = [index for index, step in enumerate(steps) if isinstance(step, MeanShift)]
        self.crossing = None
        self.crossed = None
        if background is not None and moves:
            self.crossed = np.full(len(read), blocks.UNKNOWN, dtype=np.int8)
            if in_tasks:
                self.crossing = blocks.Crossing(None, float(background), moves[-1])

    def refuse_short_records(self) -> None:
        """Nodes from a table have every field."""

    def update(self, block, reached) -> np.ndarray:
        """Takes a block's values; returns the indices of its nodes that are done."""
        self.positions[block.indices] = reached.positions
        self.radii[block.indices] = reached.radii
        if reached.crossed is not None:
            figured = reached.crossed != blocks.UNKNOWN
            self.crossed[block.indices[figured]] = reached.crossed[figured]
        return block.indices[reached.reached == len(self.steps)]

    def crossing_of(self, block) -> blocks.Crossing | None:
        """What the block's task needs to figure its nodes' crossings; None once their last move is done.

        From the first step on, the nodes' starts are the positions the task is given.
        """
        if self.crossing is None or block.first > self.crossing.last_move:
            return None
        starts = None if block.first == 0 else self.read[block.indices].astype(np.float64)
        return replace(self.crossing, starts=starts)


class _RecordNodes(_Nodes):
    """``_Nodes`` of records, with their new records built once every step is done.

    Records are rebuilt field by field (a column of each field for the nodes
    whose records have the same length): C loops rather than a Python
    statement per node, which would keep the client busy while the scheduler,
    in the same process, has tasks to hand out.
    """

    def __init__(self, records, steps, positions, image):
        super().__init__(positions, steps)
        self.given = records
        self.image = image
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

    def update(self, block, reached) -> np.ndarray:
        """Takes a block's values; builds the records of its nodes that are done and returns their indices."""
        done = super().update(block, reached)
        with collector_paused():
            rows = self.records[done]
            lengths = np.fromiter(map(len, rows), dtype=np.int64, count=len(rows))
            for length in np.unique(lengths).tolist():
                alike = lengths == length
                self.result[done[alike]] = self._new_records(rows[alike], done[alike])
        return done

    def _new_records(self, rows, indices):
        fields = list(zip(*rows, strict=True))
        if self.moves:
            fields[2:5] = self.positions[indices].T.tolist()
        if self.sizes:
            fields[5] = self.radii[indices].tolist()
        return np.fromiter(zip(*fields, strict=True), dtype=object, count=len(rows))


def _run_blocks(client, steps, nodes, shape, image, pending, bar):
    """Runs the blocks, taking each one's values as it ends and sending its unsettled nodes on at once.

    Every block is submitted at the start (longest first: a short tail), and
    the nodes a block could not settle go out in a larger box as soon as it
    ends, so no worker waits for a round to finish.  Ended tasks come through
    a queue that their callbacks fill: waiting on it, this thread can take a
    stop signal at any moment, and no lock of Dask's is held when it does.
    The values of all the tasks ended meanwhile are fetched together: one
    round trip to the workers for them, not one each.
    """
    ended = queue.SimpleQueue()
    futures = {}

    def submit(block):
        with stops_deferred():
            future = _submit(client, steps, block, nodes, shape, image)
            futures[future] = block
            future.add_done_callback(ended.put)

    for block in sorted(pending, key=lambda b: len(b.indices), reverse=True):
        submit(block)
    try:  # while the first blocks run rather than before them
        nodes.refuse_short_records()
    except IndexError:
        client.cancel(list(futures))
        raise
    while futures:
        done = [ended.get()]
        while not ended.empty():
            done.append(ended.get())
        with stops_deferred():
            outcomes = _outcomes(done, client)
            for future in done:
                future.release()
        for future, reached in zip(done, outcomes, strict=True):
            block = futures.pop(future)
            bar.update(len(nodes.update(block, reached)))
            for first, (box, reach) in reached.larger.items():  # from the values just taken
                submit(blocks.Block(block.indices[reached.reached == first], box, first, reach))


def outcome(future, client):
    """A task's result, or the error that ended it, raised here in plain words."""
    return _outcomes([future], client)[0]


def _outcomes(futures, client) -> list:
    """The tasks' results, fetched together, or the first error that ended one of them, in plain words."""
    from distributed import KilledWorker

    for future in futures:
        if future.status == "cancelled":  # every task's fate when the scheduler is gone
            raise ClusterError(f"lost the Dask scheduler at {client.scheduler.address} (stopped, or killed?)")
        error = future.exception() if future.status == "error" else None
        if isinstance(error, KilledWorker):
            raise ClusterError("Dask workers died running a block, again and again (killed, or out of memory?)")
        if error is not None:
            raise error
    results = client.gather(futures)
    unreadable = next((result for result in results if isinstance(result, _Unreadable)), None)
    if unreadable is not None:
        raise InputError(unreadable.message)
    return results


def _submit(client, steps, block, nodes, shape, image):
    positions = nodes.positions[block.indices]
    arguments = (steps, block.first, positions, nodes.radii[block.indices], block.box, shape)
    near = None if block.reach is None else (positions, shape, block.reach)
    crossing = nodes.crossing_of(block)
    run = blocks.run_steps if crossing is None else functools.partial(blocks.run_steps, crossing=crossing)
    return submit_on_box(client, run, arguments, block.box, image, near)


def submit_on_box(client, function, arguments, box, image, near=None):
    """A task that runs ``function(*arguments, voxels)`` on a worker, with the voxels of ``box`` read there.

    With ``near`` (positions, the image's shape, a reach), only the chunks of a Zarr store
    within the reach (z, y, x) of a position are read, and ``function`` takes the
    ``Cover`` of the chunks read after the voxels (unless it read them all).  Its outcome
    is taken with ``outcome``.
    """
    if _is_dask(image):  # the graph reads the box's chunks; the task gets the array
        import dask

        window = tuple(slice(lo, hi) for lo, hi in box)
        return client.compute(dask.delayed(function, pure=False)(*arguments, image[window]))
    return client.submit(_read_and_run, function, arguments, box, image, near, pure=False)


@dataclass(frozen=True)
class _Unreadable:
    """A task's word that its box could not be read; returned, not raised, so that workers log no traceback."""

    message: str


def _read_and_run(function, arguments, box, image, near):
    """On a worker: read the box's chunks (those near the nodes, with ``near``) from the store and run ``function``."""
    try:
        voxels, cover = _read_box(image, box, near)
    except InputError as error:
        return _Unreadable(str(error))
    return function(*arguments, voxels) if cover is None else function(*arguments, voxels, cover)


def _read_box(image, box, near):
    """The box's voxels (with ``near``, those of the chunks near the positions, as float32) and the ``Cover``
    of the chunks read (None: the whole box), from a store this worker must find."""
    window = tuple(slice(lo, hi) for lo, hi in box)
    store = _store_of(image)
    if store is None:
        return np.asarray(image[window]), None
    name = _name_of(store)
    _find_store(store, name)
    cover = None if near is None else blocks.Cover.around(near[0], box, near[1], _chunks_of(image), near[2])
    if cover is None or cover.read.all():  # one read of the whole box
        return read_window(image, window, name), None
    voxels = np.zeros([hi - lo for lo, hi in box], dtype=np.float32)  # pages no chunk fills are never touched
    return read_into(image, cover.windows(), voxels, [lo for lo, _ in box], name), cover


_FOUND_STORES = set()  # the stores this worker has found: checked once each


def _find_store(store, name: str) -> None:
    """Raise an ``InputError`` unless this worker finds the store: a missing one would read as fill values."""
    if name in _FOUND_STORES:
        return
    import zarr
    from distributed import get_worker

    try:
        zarr.open_array(store=store, mode="r")
    except Exception:  # zarr's own error types for a store or array not found
        where = f"on the Dask worker at {get_worker().address}"
        raise InputError(f"{name}: no such Zarr store {where}; workers need it at this path") from None
    _FOUND_STORES.add(name)


def _chunks_of(image) -> tuple[int, int, int]:
    """The chunk shape of a Zarr array or its spatial view, along z, y, x."""
    array = image.array if isinstance(image, SpatialView) else image
    return tuple(int(n) for n in array.chunks[-3:])


def _store_of(image):
    """The store and path (a zarr ``StorePath``) a Zarr array or its spatial view reads, else None."""
    array = image.array if isinstance(image, SpatialView) else image
    return getattr(array, "store_path", None)


def _name_of(store) -> str:
    root = getattr(store.store, "root", None)  # a local store's directory
    if root is None:
        return str(store)
    return os.path.join(os.fspath(root), store.path) if store.path else os.fspath(root)


def _by_absolute_path(image):
    """``image`` with its local store opened by an absolute path: workers may run in another directory."""
    store = _store_of(image)
    root = getattr(getattr(store, "store", None), "root", None)
    if root is None or os.path.isabs(root):
        return image
    import zarr
    from zarr.storage import LocalStore

    array = zarr.open_array(store=LocalStore(os.path.abspath(root), read_only=True), path=store.path, mode="r")
    return SpatialView(array, image.leading) if isinstance(image, SpatialView) else array


def _is_dask(image) -> bool:
    array = sys.modules.get("dask.array")  # not imported: not a Dask array (and no import to pay for)
    return array is not None and isinstance(image, array.Array)
