"""Node lists split over worker processes that share one read-only memory-mapped float32 image.

Every node is computed independently of the others, so a node list cut into
chunks, computed in any order by any worker and put back together in order,
equals the serial result.  The workers memory-map the image: the caller's
file itself when the array is a contiguous float32 view of a memory-mapped
file (an ``.npy`` file as the command reads it), else one scratch copy,
converted slab by slab and removed when the pool closes.  Workers start with
one BLAS thread each, and only compute; the caller writes every output, so
nothing is written once it has stopped.

Workers never outlive the pool: an exception or a stop signal in the caller
kills them, and on Linux the kernel kills them when the caller's process dies,
even by ``kill -9``.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import math
import multiprocessing.context
import os
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from dataclasses import dataclass, replace

import numpy as np

from ..core.auto_window import estimate_radii
from ..core.batches import needs_whole_list, run_in_batches
from ..core.float32 import as_float32, float32_slabs
from ..core.progress import progress_bar
from ..errors import InputError
from ..io.files import NO_ROOM, describe_size, partial_prefix, remove_stale_partials
from ..io.images import file_map_of
from .blas_threads import blas_threads_limited
from .stopping import interrupts_held, stops_deferred
from .work import Work

__all__ = ["NodePool", "Work", "shared_image"]

CHUNKS_PER_WORKER = 4  # chunks of each list per worker, so that uneven chunks balance out
MAX_CHUNK = 1024
# How often the caller wakes while it waits for chunks: a stop signal noted meanwhile takes
# effect then, as does one that another thread of the process happens to take.
SIGNAL_POLL = 0.1  # seconds
PARENT_POLL_SECONDS = 0.5
FEEDER_EXIT_SECONDS = 10.0
BLOCKED_FEEDER_SECONDS = 0.2
PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


@dataclass(frozen=True)
class MappedImage:
    """Where a float32 array lies in a file: what a worker needs to map it again."""

    filename: str
    offset: int
    shape: tuple
    order: str

    def open(self) -> np.memmap:
        return np.memmap(self.filename, np.float32, "r", self.offset, self.shape, self.order)


def _mapping_of(image: np.ndarray) -> MappedImage | None:
    """Where ``image`` lies in a file when it is a contiguous float32 view of a memory map, else None.

    Any views in between count (a slice, a transpose, ``as_float32``'s view).  A
    copy-on-write map (mode "c") may hold changes the file does not: it is copied like an array.
    """
    owner = file_map_of(image)
    if owner is None or not owner.filename or owner.mode == "c" or image.dtype != np.float32:
        return None
    if image.flags.c_contiguous or image.flags.f_contiguous:
        order = "C" if image.flags.c_contiguous else "F"
        offset = owner.offset + image.ctypes.data - owner.ctypes.data
        return MappedImage(os.fspath(owner.filename), offset, image.shape, order)
    return None


@contextlib.contextmanager
def shared_image(image: np.ndarray) -> Iterator[MappedImage]:
    """A file mapping of ``image`` as float32 for the workers: the image's own, or a scratch copy's.

    The scratch copy lives in the temporary directory (``TMPDIR``) under a name
    that ``remove_stale_partials`` recognises, and is removed on leaving,
    whatever the exit path; copies left by a killed run are removed here.
    """
    mapping = _mapping_of(image)
    if mapping is not None:
        yield mapping
        return
    remove_stale_partials(tempfile.gettempdir())
    with tempfile.TemporaryDirectory(prefix=partial_prefix()) as scratch:
        path = os.path.join(scratch, "image.npy")
        _write_float32(path, image)
        yield _mapping_of(np.load(path, mmap_mode="r"))


def _write_float32(path: str, image: np.ndarray) -> None:
    """Save ``image`` as a float32 .npy file, converting slab by slab, never the whole at once.

    The file's space is reserved before it is written, and it is written by
    plain writes, never through a memory map: a full disk is then one error
    naming the size needed, not a SIGBUS halfway through.
    """
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float32)), "fortran_order": False}
    try:
        with open(path, "wb") as stream:
            np.lib.format.write_array_header_1_0(stream, {**header, "shape": tuple(image.shape)})
            _reserve(stream, stream.tell() + image.size * 4)
            for _, slab in float32_slabs(image):
                stream.write(slab)
    except OSError as error:
        if error.errno not in NO_ROOM:
            raise
        raise InputError(
            f"no room in {tempfile.gettempdir()} ($TMPDIR) for the float32 copy of the image that the worker "
            f"processes share: it needs {describe_size(image.size * 4)} ({error.strerror}); "
            "set TMPDIR to a directory with more space"
        ) from None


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

    estimate_radii = staticmethod(estimate_radii)  # an auto window's radii: in the caller, before the chunks

    def __init__(self, image: np.ndarray, workers: int):
        self.image = image
        self._workers = workers

    def __enter__(self) -> NodePool:
        with contextlib.ExitStack() as stack:
            mapping = stack.enter_context(shared_image(self.image))
            # From here on the workers' image, for what the caller computes on it too (an auto
            # window's radii); the image given, perhaps of another type, is let go.
            self.image = as_float32(mapping.open())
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
            self._scratch = stack.pop_all()
        return self

    def __exit__(self, kind, error, traceback) -> None:
        with stops_deferred():  # a stop in the middle would leave the pool or the scratch copy half closed
            try:
                if kind is not None:
                    _kill_workers(self._pool)
                self._pool.shutdown(wait=True, cancel_futures=True)
                _wait_for_feeder(self._calls, killed=kind is not None)
                self._calls = None
            finally:
                self._scratch.close()

    def run(self, works: Sequence[Work], progress: bool = False) -> Iterator[tuple[int, list[tuple]]]:
        """Yield ``(index, result)`` for every work as soon as all its chunks are done.

        ``result`` is what ``process(work.nodes, image, work.steps,
        work.voxel_size, origin=work.origin)`` returns.  Works are yielded in
        the order they complete.
        """
        total = sum(len(work.nodes) for work in works)
        size = min(MAX_CHUNK, max(1, math.ceil(total / (CHUNKS_PER_WORKER * self._workers))))
        sizes = [_chunk_size(work, size) for work in works]
        chunks = {}
        with interrupts_held(), stops_deferred():  # workers start while the chunks are submitted
            for index, work in enumerate(works):
                for part, start in enumerate(range(0, len(work.nodes), sizes[index])):
                    piece = replace(work, nodes=work.nodes[start : start + sizes[index]])
                    chunks[self._pool.submit(_compute, piece)] = (index, part)
        for index, work in enumerate(works):
            if not work.nodes:
                yield index, []
        pieces = [[None] * math.ceil(len(work.nodes) / chunk) for work, chunk in zip(works, sizes, strict=True)]
        missing = [len(parts) for parts in pieces]
        files_done = sum(not work.nodes for work in works)
        with progress_bar(total, "node", progress) as bar:
            for future, result in _as_completed(chunks):
                index, part = chunks[future]
                pieces[index][part] = result
                bar.update(len(pieces[index][part]))
                missing[index] -= 1
                if missing[index] == 0:
                    files_done += 1
                    if len(works) > 1:
                        bar.set_postfix_str(f"{files_done}/{len(works)} files")
                    yield index, [node for piece in pieces[index] for node in piece]
                    pieces[index] = None

    def on_image(self, function, items: Sequence) -> list:
        """``[function(image, item) for item in items]``, each computed by a worker on its map of the image."""
        futures = {}
        with interrupts_held(), stops_deferred():
            for index, item in enumerate(items):
                futures[self._pool.submit(_on_image, function, item)] = index
        results = [None] * len(futures)
        for future, result in _as_completed(futures):
            results[futures[future]] = result
        return results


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


def _compute(work: Work) -> list[tuple]:
    return run_in_batches(work.nodes, _worker_image, work.steps, work.voxel_size, work.origin)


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
