"""Node lists split over worker processes that share one read-only memory-mapped float32 image.

Every node is computed independently of the others, so a node list cut into
chunks, computed in any order by any worker and put back together in order,
equals the serial result.  The workers memory-map the image: the caller's
file itself when the array is a contiguous float32 view of a memory-mapped
file (an ``.npy`` file as the command reads it), else one scratch copy,
converted slab by slab by the workers and removed when the pool closes.
Chunks hold nodes that lie close together in the image; of a file's table,
a chunk is its rows' arrays, whose records the worker makes as a serial run
does, and its new values come back as arrays.  Workers start with
one BLAS thread each, and only compute (the steps, an auto window's radii,
the slab passes of Otsu's threshold); the caller writes every output, so
nothing is written once it has stopped.

Workers never outlive the pool: an exception or a stop signal in the caller
kills them, and on Linux the kernel kills them when the caller's process dies,
even by ``kill -9``.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import errno
import itertools
import math
import multiprocessing.context
import operator
import os
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from dataclasses import dataclass, replace
from functools import partial

import numpy as np

from ..core.auto_window import estimate_radii
from ..core.batches import needs_whole_list, run_in_batches, spatial_order
from ..core.float32 import as_float32, slab_rows
from ..core.progress import progress_bar
from ..core.steps import POSITION_FIELDS, RADIUS_FIELD
from ..core.summary import crossed_background, in_voxels
from ..core.units import positions_in_voxels
from ..errors import InputError
from ..io.files import NO_ROOM, describe_size, partial_prefix, remove_stale_partials
from ..io.images import file_map_of
from ..io.swc import NodeTable, NodeValues, TableNodes, columns
from .blas_threads import blas_threads_limited
from .stopping import interrupts_held, stops_deferred
from .work import CrossedValues, Work

__all__ = ["NodePool", "Work", "shared_image"]

CHUNKS_PER_WORKER = 4  # chunks of each list per worker, so that uneven chunks balance out
MAX_CHUNK = 1024
IN_ORDER_AHEAD = 2  # items sent beyond one per worker, so that none waits while the caller takes a result
_NO_ITEM = object()
FILL_SLAB_BYTES = 32 * 2**20  # float32 written per task of the scratch copy: fewer, longer writes go faster
# How often the caller wakes while it waits for chunks: a stop signal noted meanwhile takes
# effect then, as does one that another thread of the process happens to take.
SIGNAL_POLL = 0.1  # seconds
PARENT_POLL_SECONDS = 0.5
FEEDER_EXIT_SECONDS = 10.0
BLOCKED_FEEDER_SECONDS = 0.2
PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>
COMPUTED_FIELDS = (*POSITION_FIELDS, RADIUS_FIELD)  # all that the steps on single nodes read and write


@dataclass(frozen=True)
class MappedImage:
    """Where an array lies in a file: what a worker needs to map it again."""

    filename: str
    offset: int
    shape: tuple
    order: str
    dtype: np.dtype = np.dtype(np.float32)

    def open(self) -> np.memmap:
        return np.memmap(self.filename, self.dtype, "r", self.offset, self.shape, self.order)


def _mapping_of(image: np.ndarray) -> MappedImage | None:
    """Where ``image`` lies in a file when it is a contiguous float32 view of a memory map, else None."""
    return _file_view(image) if image.dtype == np.float32 else None


def _file_view(image: np.ndarray) -> MappedImage | None:
    """Where ``image`` lies in a file when it is a contiguous view of a memory map, else None.

    Any views in between count (a slice, a transpose, ``as_float32``'s view).  A
    copy-on-write map (mode "c") may hold changes the file does not: it is copied like an array.
    """
    owner = file_map_of(image)
    if owner is None or not owner.filename or owner.mode == "c":
        return None
    if image.flags.c_contiguous or image.flags.f_contiguous:
        order = "C" if image.flags.c_contiguous else "F"
        offset = owner.offset + image.ctypes.data - owner.ctypes.data
        return MappedImage(os.fspath(owner.filename), offset, image.shape, order, image.dtype)
    return None


@contextlib.contextmanager
def shared_image(image: np.ndarray, fill) -> Iterator[MappedImage]:
    """A file mapping of ``image`` as float32 for the workers: the image's own, or a scratch copy's.

    The scratch copy's space is reserved first; ``fill(mapping, image)`` then
    writes the converted image into it (``NodePool`` has its workers do it).  It
    lives in the temporary directory (``TMPDIR``) under a name that
    ``remove_stale_partials`` recognises, and is removed on leaving, whatever the
    exit path; copies left by a killed run are removed here.
    """
    mapping = _mapping_of(image)
    if mapping is not None:
        yield mapping
        return
    size = image.size * np.dtype(np.float32).itemsize
    remove_stale_partials(tempfile.gettempdir())
    with tempfile.TemporaryDirectory(prefix=partial_prefix()) as scratch:
        path = os.path.join(scratch, "image.npy")
        try:
            _reserve_npy(path, image.shape)
            mapping = _mapping_of(np.load(path, mmap_mode="r"))
            fill(mapping, image)
        except OSError as error:
            if error.errno not in NO_ROOM:
                raise
            raise InputError(
                f"no room in {tempfile.gettempdir()} ($TMPDIR) for the float32 copy of the image that the worker "
                f"processes share: it needs {describe_size(size)} ({error.strerror}); "
                "set TMPDIR to a directory with more space"
            ) from None
        yield mapping


def _reserve_npy(path: str, shape: tuple) -> None:
    """A float32 .npy file of ``shape``: its header, and its data's space reserved where the system can.

    Its slabs are then written by plain writes, never through a memory map: a full
    disk is one error naming the size needed, not a SIGBUS halfway through.
    """
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float32)), "fortran_order": False}
    with open(path, "wb") as stream:
        np.lib.format.write_array_header_1_0(stream, {**header, "shape": tuple(shape)})
        size = stream.tell() + math.prod(shape) * np.dtype(np.float32).itemsize
        _reserve(stream, size)
        stream.truncate(size)  # the whole length for the workers' maps, also where nothing could be reserved


def _fill(mapping: MappedImage, image: np.ndarray, map) -> None:
    """Write ``image`` converted to float32 into the file of ``mapping``, slab by slab, with ``map``."""
    rows = list(slab_rows(image, FILL_SLAB_BYTES))
    plane = math.prod(image.shape[1:]) * np.dtype(np.float32).itemsize
    offsets = [mapping.offset + slab.start * plane for slab in rows]
    list(map(partial(_write_slab, path=mapping.filename), [image[slab] for slab in rows], offsets))


def _write_slab(slab: np.ndarray, offset: int, path: str) -> None:
    """``slab`` converted to float32 (in C order, as ``astype`` converts), written at ``offset`` of ``path``."""
    data = memoryview(slab.astype(np.float32, order="C")).cast("B")
    descriptor = os.open(path, os.O_WRONLY)
    try:
        while data:
            written = os.pwrite(descriptor, data, offset)
            data, offset = data[written:], offset + written
    finally:
        os.close(descriptor)


def _reserve(stream, size: int) -> None:
    """Allocate ``size`` bytes of the file at once, where the system can; else its writes will tell."""
    if hasattr(os, "posix_fallocate"):
        try:
            os.posix_fallocate(stream.fileno(), 0, size)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.EOPNOTSUPP):  # a file system that cannot reserve
                raise


class NodePool:
    """The process-pool engine: ``workers`` processes that run the steps on chunks of node lists.

    Use as a context manager; leaving it by an exception (a stop signal
    included) kills the workers at once instead of waiting for their chunks.

    Examples
    --------
    >>> with NodePool(image, workers=8) as pool:  # doctest: +SKIP
    ...     for index, nodes in pool.run(node_lists, [MeanShift()]):
    ...         print(index, len(nodes))
    """

    def __init__(self, image: np.ndarray, workers: int):
        self.image = image
        self._workers = workers
        self._pool = None
        # The chunk orders of node lists whose auto window's radii were estimated, kept for their
        # run: id of the nodes -> (nodes, what the order depends on, order).
        self._kept_orders = {}

    def __enter__(self) -> NodePool:
        with contextlib.ExitStack() as stack:
            mapping = stack.enter_context(shared_image(self.image, self._fill))
            if self._pool is None:
                self._start(mapping)
            stack.push(self._leave)  # left before the scratch copy is removed
            # From here on the workers' image, for what the caller computes on it too (an auto
            # window's radii); the image given, perhaps of another type, is let go.
            self.image = as_float32(mapping.open())
            self._resources = stack.pop_all()
        return self

    def __exit__(self, kind, error, traceback) -> None:
        with stops_deferred():  # a stop in the middle would leave the pool or the scratch copy half closed
            self._resources.__exit__(kind, error, traceback)

    def _start(self, mapping: MappedImage) -> None:
        self._pool = ProcessPoolExecutor(
            self._workers,
            mp_context=_WorkerContext(),
            initializer=_start_worker,
            initargs=(mapping, os.getpid()),
        )
        # When a worker is killed, some interpreters' pools (CPython 3.11.2 here) join the
        # thread that feeds the work queue while it is stuck writing to the dead worker, and
        # hang; the chunks left in that queue are never wanted then.
        self._calls = getattr(self._pool, "_call_queue", None)
        if self._calls is not None:
            self._calls.cancel_join_thread()

    def _fill(self, mapping: MappedImage, image: np.ndarray) -> None:
        """The scratch copy converted by the workers, which start with it as their image (filled before use)."""
        self._start(mapping)
        try:
            _fill(mapping, image, self.map)
        except BaseException:
            self._leave(*sys.exc_info())
            raise

    def _leave(self, kind, error, traceback) -> None:
        if kind is not None:
            _kill_workers(self._pool)
        self._pool.shutdown(wait=True, cancel_futures=True)
        _wait_for_feeder(self._calls, killed=kind is not None)
        self._calls = None

    def run(self, works: Sequence[Work], progress: bool = False) -> Iterator[tuple[int, list[tuple]]]:
        """Yield ``(index, result)`` for every work as soon as all its chunks are done.

        ``result`` is what ``process(work.nodes, image, work.steps,
        work.voxel_size, origin=work.origin)`` returns, or for a file's
        :class:`~io.swc.TableNodes` the new values of its nodes, as the serial
        engine gives them.  Works are yielded in the order they complete.
        """
        for index, results in self._map(_compute, works, progress):
            yield index, _result_of(works[index], results)

    def estimate_radii(self, nodes: list, image, radius, voxel_size=None, progress: bool = False, origin=None):
        """:func:`estimate_radii` of ``nodes`` computed by the workers, on their image (the pool's ``image``)."""
        work = Work(nodes, (radius,), voxel_size, origin)
        [(_, radii)] = self._map(_estimate_radii, [work], progress, keep_orders=True)
        return radii

    def map(self, function, slabs, *more) -> list:
        """``list(map(function, slabs, *more))``, computed by the workers (slabs of an image, or any arrays).

        A slab that lies in a file goes as where it lies, and the worker maps it
        itself; any other is sent whole.
        """
        futures = {}
        with interrupts_held(), stops_deferred():
            for index, (slab, *rest) in enumerate(zip(slabs, *more, strict=True)):
                futures[self._pool.submit(_on_slab, function, _file_view(slab) or slab, *rest)] = index
        return _in_submitted_order(futures)

    def in_order(self, function, items: Iterable) -> Iterator:
        """``map(function, items)``, computed by the workers and yielded in order, a few items ahead of
        the caller: those sent and not yet taken stay a few per worker (the blocks of a file written)."""
        items, pending = iter(items), collections.deque()
        while True:
            while len(pending) < self._workers + IN_ORDER_AHEAD and (item := next(items, _NO_ITEM)) is not _NO_ITEM:
                with interrupts_held(), stops_deferred():
                    pending.append(self._pool.submit(function, item))
            if not pending:
                return
            [(_, result)] = _as_completed([pending.popleft()])
            yield result

    def _map(
        self, compute, works: Sequence[Work], progress: bool, keep_orders: bool = False
    ) -> Iterator[tuple[int, np.ndarray]]:
        """``(index, results)`` per work once ``compute`` has run on all its chunks: one result per node, in order.

        A work's nodes go to the workers in chunks of nearby nodes (``spatial_order``),
        so that each chunk reads a compact part of the image, and come back in the list's order.
        Each work's chunks are sent as soon as its order is known; with ``keep_orders``, the
        orders are kept for the run of the same nodes.
        """
        total = sum(len(work.nodes) for work in works)
        size = min(MAX_CHUNK, max(1, math.ceil(total / (CHUNKS_PER_WORKER * self._workers))))
        sizes = [_chunk_size(work, size) for work in works]
        orders, chunks = [], {}
        with interrupts_held(), stops_deferred():  # workers start while the chunks are submitted
            for index, (work, chunk) in enumerate(zip(works, sizes, strict=True)):
                orders.append(self._chunk_order(work, keep_orders))
                for part, piece in enumerate(_chunks(work, orders[-1], chunk)):
                    chunks[self._pool.submit(compute, piece)] = (index, part)
        for index, work in enumerate(works):
            if not work.nodes:
                yield index, np.empty(0)
        pieces = [[None] * math.ceil(len(order) / chunk) for order, chunk in zip(orders, sizes, strict=True)]
        missing = [len(parts) for parts in pieces]
        files_done = sum(not work.nodes for work in works)
        with progress_bar(total, "node", progress) as bar:
            for future, result in _as_completed(chunks):
                index, part = chunks[future]
                pieces[index][part] = result
                bar.update(len(result))
                missing[index] -= 1
                if missing[index] == 0:
                    files_done += 1
                    if len(works) > 1:
                        bar.set_postfix_str(f"{files_done}/{len(works)} files")
                    yield index, _in_list_order(pieces[index], orders[index])
                    pieces[index] = None

    def _chunk_order(self, work: Work, keep: bool) -> np.ndarray:
        """:func:`_chunk_order` of ``work``, or the one kept for its nodes (``keep``: keep this one)."""
        depends_on = (work.voxel_size, work.origin, needs_whole_list(work.steps))
        nodes, kept_for, order = self._kept_orders.pop(id(work.nodes), (None, None, None))
        if nodes is not work.nodes or kept_for != depends_on:
            order = _chunk_order(work)
        if keep:
            self._kept_orders[id(work.nodes)] = (work.nodes, depends_on, order)
        return order

    def on_image(self, function, items: Sequence) -> list:
        """``[function(image, item) for item in items]``, each computed by a worker on its map of the image."""
        futures = {}
        with interrupts_held(), stops_deferred():
            for index, item in enumerate(items):
                futures[self._pool.submit(_on_image, function, item)] = index
        return _in_submitted_order(futures)


def _in_submitted_order(futures: dict) -> list:
    """The results of ``futures`` (each mapped to its place) in their places, once all are done."""
    results = [None] * len(futures)
    for future, result in _as_completed(futures):
        results[futures[future]] = result
    return results


def _chunks(work: Work, order: np.ndarray, size: int) -> Iterator[Work]:
    """``work`` cut into works of ``size`` nodes each, taken in ``order``: what the workers get."""
    if isinstance(work.nodes, TableNodes):
        for start in range(0, len(order), size):
            yield replace(work, nodes=TableNodes(_rows_table(work.nodes.table, order[start : start + size])))
        return
    nodes = _sent_nodes(work)
    for start in range(0, len(order), size):
        piece = nodes[order[start : start + size]]
        yield replace(work, nodes=piece if piece.dtype != object else piece.tolist())


def _rows_table(table: NodeTable, rows: np.ndarray) -> NodeTable:
    """The numbers of ``table``'s ``rows``, as a table of their own without texts: the steps read none."""
    no_texts = np.zeros((len(rows), 4), dtype=np.int64)
    integers, reals = (np.take(values, rows, axis=0) for values in (table.integers, table.reals))  # faster than [rows]
    return NodeTable(b"", integers, reals, no_texts, np.zeros((0, 3), dtype=np.int64))


def _result_of(work: Work, results: np.ndarray) -> list[tuple] | NodeValues:
    """The result of ``work`` from its nodes' computed rows (in the list's order) as the serial engine gives it.

    A file's table gives the new values of its nodes; records, the records with their computed fields.
    """
    if isinstance(work.nodes, TableNodes):
        crossing = _crossing(work)
        reals = results.reshape(len(work.nodes), len(COMPUTED_FIELDS) + (crossing is not None))
        if crossing is None:
            return NodeValues(reals[:, :3], reals[:, 3])
        return CrossedValues(reals[:, :3], reals[:, 3], reals[:, 4] != 0.0)
    return _records(work.nodes, results, work.steps) if results.ndim == 2 else results.tolist()


def _sent_nodes(work: Work) -> np.ndarray:
    """What the workers get of ``work``'s nodes: the fields the steps read, or the records themselves.

    Records are sent whole only where a step may read more than their position and
    radius (a step on whole lists), or where those fields are not plain ints and
    floats, whose conversion the steps might see differently.  Pickling a record
    costs about as much as computing it, and chunks of nearby nodes gather records
    from all over memory, at several times that cost: plain numbers go as arrays.
    """
    if not needs_whole_list(work.steps) and _plain_numbers(work.nodes):
        with contextlib.suppress(OverflowError):  # an int beyond floats: the steps tell of it themselves
            return columns(work.nodes, COMPUTED_FIELDS)
    return _as_objects(work.nodes)


def _plain_numbers(nodes: list) -> bool:
    """Whether every record's position and radius are ``float`` or ``int`` objects (not subclasses)."""
    try:
        kinds = set(map(type, itertools.chain.from_iterable(map(operator.itemgetter(*COMPUTED_FIELDS), nodes))))
    except (IndexError, TypeError):  # records too short for a radius, or not sequences: sent as they are
        return False
    return kinds <= {float, int}


def _stand_ins(fields: np.ndarray) -> list[tuple]:
    """Records that carry only the position and radius, what the steps on single nodes read."""
    return [(0, 0, x, y, z, radius, -1) for x, y, z, radius in fields.tolist()]


def _records(nodes: list, computed: np.ndarray, steps: Sequence) -> list[tuple]:
    """``nodes`` with the fields the steps write taken from ``computed`` (one row of position and radius per node)."""
    written = {index for step in steps for index in step.fields}
    values = [
        computed[:, column].tolist() if field in written else [node[field] for node in nodes]
        for column, field in enumerate(COMPUTED_FIELDS)
    ]
    return [(*node[:2], x, y, z, radius, *node[6:]) for node, x, y, z, radius in zip(nodes, *values, strict=True)]


def _as_objects(values) -> np.ndarray:
    """A one-dimensional object array of the values themselves (records stay whole)."""
    return np.fromiter(values, dtype=object, count=len(values))


def _in_list_order(pieces: list, order: np.ndarray) -> np.ndarray:
    """The chunks' results (arrays, or lists of records), which follow ``order``, put back in the list's order."""
    if isinstance(pieces[0], np.ndarray):
        joined = np.concatenate(pieces)
    else:
        joined = _as_objects([value for piece in pieces for value in piece])
    results = np.empty_like(joined)
    results[order] = joined
    return results


def _chunk_order(work: Work) -> np.ndarray:
    """The order in which ``work``'s nodes are cut into chunks: the list's own for a whole-list step."""
    if not needs_whole_list(work.steps):
        nodes = work.nodes.table.positions if isinstance(work.nodes, TableNodes) else work.nodes
        try:
            return spatial_order(positions_in_voxels(nodes, work.voxel_size, work.origin))
        except (TypeError, ValueError, IndexError, OverflowError):  # records the steps themselves refuse
            pass
    return np.arange(len(work.nodes))


def _chunk_size(work: Work, size: int) -> int:
    """Nodes per chunk of ``work``: all of them for a step on whole lists (the fit), else ``size``."""
    return max(1, len(work.nodes)) if needs_whole_list(work.steps) else size


def _as_completed(futures) -> Iterator[tuple]:
    """``(future, result)`` as the futures complete, waking every ``SIGNAL_POLL`` seconds meanwhile.

    A stop signal takes effect between the calls into concurrent.futures, not
    inside one: raised there, it can leave a future's lock held, and the pool's
    shutdown then waits for that lock forever.
    """
    pending = set(futures)
    while pending:
        with stops_deferred():
            done, pending = wait(pending, timeout=SIGNAL_POLL, return_when=FIRST_COMPLETED)
            results = [(future, future.result()) for future in done]
        yield from results


def _kill_workers(pool: ProcessPoolExecutor) -> None:
    kill = getattr(pool, "kill_workers", None)  # public from Python 3.14 on
    if kill is not None:
        kill()
        return
    for process in list((pool._processes or {}).values()):
        with contextlib.suppress(OSError):
            process.kill()


def _wait_for_feeder(calls, killed: bool) -> None:
    """Let the thread that feeds the work queue end before the pool is left.

    That daemon thread holds the last references to two of the queue's
    semaphores, so their finalizer (unlink, then tell the resource tracker)
    runs where it ends. Ending while the interpreter exits, it can unlink one
    and stop before telling: the tracker then warns of a leaked semaphore it
    cannot unlink. After the workers were killed, a feeder whose pipe still
    has its reader open (interpreters that do not close it) may be blocked
    for good writing to them; it then never runs again, so it gets only a
    moment to finish.
    """
    feeder = getattr(calls, "_thread", None)
    if feeder is None:
        return
    reader = getattr(calls, "_reader", None)
    may_stay_blocked = killed and reader is not None and not reader.closed
    feeder.join(BLOCKED_FEEDER_SECONDS if may_stay_blocked else FEEDER_EXIT_SECONDS)


class _WorkerProcess(multiprocessing.context.SpawnProcess):
    """A spawned worker (no fork of a process holding threads), started with one BLAS thread."""

    @staticmethod
    def _Popen(process_obj):
        with blas_threads_limited():
            return multiprocessing.context.SpawnProcess._Popen(process_obj)


class _WorkerContext(multiprocessing.context.SpawnContext):
    Process = _WorkerProcess


_worker_image: np.memmap | None = None


def _start_worker(mapping: MappedImage, parent: int) -> None:
    global _worker_image
    _die_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a terminal's Ctrl-C is the caller's to act on
    _worker_image = mapping.open()


def _compute(work: Work) -> list[tuple] | np.ndarray:
    """The chunk's records computed, or, for a chunk of fields or of a table's rows, the fields computed."""
    if isinstance(work.nodes, TableNodes):  # made a batch of records natively, as in a serial run
        values = run_in_batches(work.nodes, _worker_image, work.steps, work.voxel_size, work.origin)
        if _crossing(work) is None:
            return np.column_stack((values.positions, values.radii))
        return np.column_stack((values.positions, values.radii, _crossed(work, values.positions)))
    if not isinstance(work.nodes, np.ndarray):
        return run_in_batches(work.nodes, _worker_image, work.steps, work.voxel_size, work.origin)
    computed = run_in_batches(_stand_ins(work.nodes), _worker_image, work.steps, work.voxel_size, work.origin)
    return columns(computed, COMPUTED_FIELDS)


def _crossing(work: Work) -> float | None:
    """The background that the moves of a file's table are checked against: its work's, if its steps move nodes."""
    moves = any(field in POSITION_FIELDS for step in work.steps for field in step.fields)
    return work.background if moves and isinstance(work.nodes, TableNodes) else None


def _crossed(work: Work, moved: np.ndarray) -> np.ndarray:
    """Per node of a chunk's table, whether its move to ``moved`` crossed background, read on this worker's map.

    Both ends in voxels as the file's summary takes them: single-precision coordinates.  A node
    that got no finite position counts as none: the run refuses to write its file.
    """
    with np.errstate(over="ignore", invalid="ignore"):
        start, end = (
            in_voxels(positions, work.voxel_size, work.origin) for positions in (work.nodes.table.positions, moved)
        )
    finite = np.isfinite(start).all(axis=1) & np.isfinite(end).all(axis=1)
    crossed = np.zeros(len(start), dtype=bool)
    crossed[finite] = crossed_background(start[finite], end[finite], _worker_image, _crossing(work))
    return crossed


def _on_slab(function, slab, *rest):
    return function(slab.open() if isinstance(slab, MappedImage) else slab, *rest)


def _estimate_radii(work: Work) -> np.ndarray:
    [radius] = work.steps
    nodes = _stand_ins(work.nodes) if isinstance(work.nodes, np.ndarray) else work.nodes
    return estimate_radii(nodes, _worker_image, radius, work.voxel_size, origin=work.origin)


def _on_image(function, item):
    return function(_worker_image, item)


def _die_with_parent(parent: int) -> None:
    """Have this worker end with the process that started it, however that one ends."""
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:  # the parent died before the line above took effect
        os._exit(1)
    threading.Thread(target=_watch_parent, args=(parent,), daemon=True).start()


def _watch_parent(parent: int) -> None:
    # Where the kernel offers no death signal: between calls, notice being orphaned.
    while os.getppid() == parent:
        time.sleep(PARENT_POLL_SECONDS)
    os._exit(1)
