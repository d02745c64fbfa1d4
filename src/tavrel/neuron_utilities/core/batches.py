"""The one loop that runs steps on a node list in memory, batch by batch.

Every engine ends here: the serial engine in the caller's process, each worker of the
process pool on its chunks, and the napari plugin between the viewer's events.  A batch
runs every step in turn; every node is computed independently, so batching never changes
the result, nor does the order: nodes are run in the order of their voxels along a Morton
curve (:func:`spatial_order`), so that one batch reads nearby parts of the image, and
their results are put back in the list's order.  A step on whole lists (``whole_list``,
the fit, which reads the tree) gets each list in one batch, in its order.  Between
batches the caller sees progress, and a signal (Ctrl-C, SIGTERM) or a cancel takes effect.
"""

from __future__ import annotations

import contextlib
import gc
import time
import weakref
from collections.abc import Callable, Generator, Iterator, Sequence

import numpy as np

from ..io.swc import NodeValues, TableNodes, columns
from .float32 import as_float32
from .progress import progress_bar
from .steps import POSITION_FIELDS, RADIUS_FIELD
from .units import from_voxel_units, to_voxel_units

__all__ = ["in_batches", "run_in_batches", "steps_label", "needs_whole_list", "spatial_order", "collector_paused"]

FIRST_BATCH = 64
BATCH_SECONDS = 0.1  # batches grow or shrink towards this: signals and the bar are seen between calls
ORDER_BLOCK = 1 << 16  # positions converted at a time for the spatial order of a table
REALS_FIRST_FIELD = POSITION_FIELDS[0]  # a table's reals are fields 2 to 5: x, y, z, radius
# A table's spatial order in one frame, kept while its nodes are: the auto window's radii and the steps share it.
_TABLE_ORDERS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
MORTON_LAST_VOXEL = float((1 << 21) - 1)  # three axes of 21 bits fill a 64-bit code
MORTON_SPREAD = [
    (np.uint64(shift), np.uint64(mask))
    for shift, mask in (
        (32, 0x1F00000000FFFF),
        (16, 0x1F0000FF0000FF),
        (8, 0x100F00F00F00F00F),
        (4, 0x10C30C30C30C30C3),
        (2, 0x1249249249249249),
    )
]


def in_batches(
    nodes: list | TableNodes,
    image: np.ndarray,
    steps: Sequence,
    voxel_size: Sequence[float] | None = None,
    origin: Sequence[float] | None = None,
    batch_size: int | None = None,
    in_voxels: bool = False,
) -> Generator[int, None, list | NodeValues]:
    """Run ``steps`` on ``nodes``; yields the number of nodes done after every batch, returns the new list.

    ``batch_size`` fixes the nodes per batch; by default batches adapt so that each
    lasts about a tenth of a second.  Units as for ``process``.  A file's
    :class:`~io.swc.TableNodes` (with steps on single nodes) are run from its arrays, a
    batch of records at a time, and give the new :class:`~io.swc.NodeValues` of every node
    instead of records: in voxel units with ``in_voxels``.
    """
    image = as_float32(image)
    if isinstance(nodes, TableNodes) and not needs_whole_list(steps):
        return (yield from _table_in_batches(nodes, image, steps, voxel_size, origin, batch_size, in_voxels))
    working = to_voxel_units(nodes, voxel_size, origin)
    order, done = None, []
    if needs_whole_list(steps):
        batch_size = max(1, len(working))
    elif any(getattr(step, "in_spatial_order", False) for step in steps):
        order = _order_of_records(working)
        working = working if order is None else [working[index] for index in order]

    def run(start: int, stop: int) -> None:
        done.extend(_run_steps(steps, working[start:stop], image))

    yield from _batch_loop(len(working), run, batch_size)
    return from_voxel_units(nodes, _in_list_order(done, order), steps, voxel_size, origin)


def _batch_loop(count: int, run: Callable[[int, int], None], batch_size: int | None) -> Iterator[int]:
    """Calls ``run(start, stop)`` over ``range(count)`` in batches, yielding the nodes done after each."""
    start, size = 0, batch_size or FIRST_BATCH
    while start < count:
        started = time.perf_counter()
        stop = min(count, start + size)
        run(start, stop)
        start = stop
        if batch_size is None:
            size = _next_batch_size(size, time.perf_counter() - started)
        yield start


def _run_steps(steps: Sequence, batch: list, image: np.ndarray) -> list:
    for step in steps:
        batch = step(batch, image)
    return batch


def _table_in_batches(
    nodes: TableNodes, image, steps, voxel_size, origin, batch_size, in_voxels
) -> Generator[int, None, NodeValues]:
    """The steps on the records of the rows of ``nodes``' table, made a batch at a time in spatial order;
    the new values.

    The records hold the seven SWC fields (the steps read no others), with the values the
    list path gives them: ``(value - offset) / scale`` in voxels, and back as ``from_voxel_units``.
    """
    table = nodes.table
    offset, scale = _reals_transform(voxel_size, origin)
    written = sorted({index for step in steps for index in step.fields})
    computed = np.empty((len(table), len(written)), dtype=np.float64)
    order = _table_order(nodes, offset, scale)

    def run(start: int, stop: int) -> None:
        rows = order[start:stop]
        with collector_paused():
            records = table.records_in_voxels(rows, offset, scale)
            computed[rows] = columns(_run_steps(steps, records, image), written)
            del records  # freed while paused too

    yield from _batch_loop(len(table), run, batch_size)
    converts = voxel_size is not None or origin is not None  # else the voxels are the units
    if converts and not in_voxels:
        _to_units(computed, np.subtract(written, REALS_FIRST_FIELD), offset, scale)
    converts = converts and in_voxels
    if POSITION_FIELDS[0] in written:
        positions = computed[:, :3]
    else:
        positions = (table.positions - offset[:3]) / scale[:3] if converts else table.positions
    if RADIUS_FIELD in written:
        radii = computed[:, -1]
    else:
        radii = table.radii / scale[3] if converts else table.radii
    return NodeValues(positions, radii)


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """The garbage collector paused, then as it was: records, and the lists and tuples the module makes of
    them, are in no reference cycle, and its passes over them as they pile up cost 5 to 8 % of a run."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _to_units(computed: np.ndarray, reals: np.ndarray, offset: np.ndarray, scale: np.ndarray) -> None:
    """``computed``'s columns (of the reals ``reals``) from voxels into units in place, as ``from_voxel_units``:
    ``value * scale + offset``, where adding a zero offset would turn -0.0 into 0.0."""
    for column, real in enumerate(reals.tolist()):
        values = computed[:, column]
        np.multiply(values, scale[real], out=values)
        if offset[real] != 0:
            np.add(values, offset[real], out=values)


def _reals_transform(voxel_size, origin) -> tuple[np.ndarray, np.ndarray]:
    """Offset and scale of x, y, z and radius: voxel units are ``(value - offset) / scale``."""
    scale = np.ones(3) if voxel_size is None else np.asarray(voxel_size, dtype=np.float64)
    offset = np.zeros(3) if origin is None else np.asarray(origin, dtype=np.float64)
    return np.append(offset, 0.0), np.append(scale, scale[0])


def _table_order(nodes: TableNodes, offset: np.ndarray, scale: np.ndarray) -> np.ndarray:
    """The spatial order of ``nodes``' table in the frame ``offset``, ``scale``, kept while the nodes are,
    for their next run in that frame (the auto window's radii, then the steps)."""
    frame = (offset.tobytes(), scale.tobytes())
    known = _TABLE_ORDERS.get(nodes)
    if known is None or known[0] != frame:
        known = _TABLE_ORDERS[nodes] = (frame, _spatial_order_of_table(nodes.table, offset, scale))
    return known[1]


def _spatial_order_of_table(table, offset: np.ndarray, scale: np.ndarray) -> np.ndarray:
    """:func:`spatial_order` of the table's positions in voxels, converted a block at a time."""
    codes = np.empty(len(table), dtype=np.uint64)
    for first in range(0, len(table), ORDER_BLOCK):
        block = slice(first, first + ORDER_BLOCK)
        codes[block] = _morton_codes((table.positions[block] - offset[:3]) / scale[:3])
    return np.argsort(codes, kind="stable")


def spatial_order(positions: np.ndarray) -> np.ndarray:
    """The indices of the nodes at ``positions`` (rows x, y, z in voxels) in the Morton order of their voxels.

    Voxels are the whole parts of the coordinates, as the module takes them; those outside
    the first 2**21 voxels along an axis (or not finite) are taken at the nearest end of that
    range.  Nodes of one voxel keep their relative order.
    """
    return np.argsort(_morton_codes(positions), kind="stable")


def _morton_codes(positions) -> np.ndarray:
    voxels = np.nan_to_num(np.asarray(positions, dtype=np.float64), nan=0.0)
    voxels = np.clip(voxels, 0.0, MORTON_LAST_VOXEL).astype(np.uint64)
    x, y, z = (_spread_bits(voxels[:, axis]) for axis in range(3))
    return x | y << np.uint64(1) | z << np.uint64(2)


def _spread_bits(values: np.ndarray) -> np.ndarray:
    """The 21 low bits of ``values`` moved to every third bit, so that three axes interleave."""
    for shift, mask in MORTON_SPREAD:
        values = (values | values << shift) & mask
    return values


def _order_of_records(records: list) -> list[int] | None:
    """The spatial order of ``records``, or None for a list whose positions cannot be read in bulk.

    Such a list (records of other types, fields that are not numbers) goes to the steps in its
    own order, which reports its faults as they always are.
    """
    try:
        positions = columns(records, POSITION_FIELDS)
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    return spatial_order(positions).tolist()


def _in_list_order(done: list, order: list[int] | None) -> list:
    """The results ``done`` in ``order`` put back where their records stood in the list."""
    if order is None:
        return done
    result = [None] * len(done)
    for index, record in zip(order, done, strict=True):
        result[index] = record
    return result


def run_in_batches(
    nodes, image, steps, voxel_size=None, origin=None, progress=False, batch_size=None, in_voxels=False
) -> list | NodeValues:
    """``in_batches`` run to its end, with a progress bar of the nodes when ``progress``."""
    run = in_batches(nodes, image, steps, voxel_size, origin, batch_size, in_voxels)
    with progress_bar(len(nodes), "node", progress, desc=steps_label(steps)) as bar:
        done = 0
        while True:
            try:
                now = next(run)
            except StopIteration as end:
                return end.value
            bar.update(now - done)
            done = now


def needs_whole_list(steps: Sequence) -> bool:
    """Whether a step reads the whole node list at once, so that the list is never split."""
    return any(getattr(step, "whole_list", False) for step in steps)


def steps_label(steps: Sequence) -> str:
    """The steps' names, as the progress bars show them."""
    return ", ".join(step.name for step in steps)


def _next_batch_size(size: int, seconds: float) -> int:
    if seconds < BATCH_SECONDS / 2:
        return size * 2
    if seconds > BATCH_SECONDS * 2:
        return max(1, size // 2)
    return size
