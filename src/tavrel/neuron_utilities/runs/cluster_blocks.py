"""Exact runs of one step on blocks of an image: which voxels a node's result depends on.

A block is a box of the image (half-open index ranges along z, y, x) and the
nodes whose results it is meant to give. A block's run reads only the box and
says, node by node, whether the result is the whole-image call's; a node whose
reads reached a side of the box that is not the image's own edge gets a larger
box to be computed on again.  ``run_steps`` runs several steps on one read of
a box, each on the nodes the one before settled, in their new positions.

Mean-shift runs in image coordinates through the private helper
``neuron_meanshift._reach``, which never reads outside the box and reports the
box of every window a node placed: a node is settled when that box lies in the
block.  (Shifting coordinates into the block's frame would change the rounding
of the weighted centroids, so mean-shift never runs on shifted coordinates.)

The radius walk runs on the block with coordinates shifted by the box's
origin; a shift by whole voxels, towards zero and never past the node, is
exact in single precision, and the walk's ratio and distance tests only see
whole offsets.  The walk that returns R has read every shell up to R and
nothing else, so its reads lie within R of the node along every axis; it
stopped at R because of a shell position outside the image, background, or
because R is the largest radius the image's extents allow.  The result is the
whole image's when (1) every position within R lies in the box on the sides
that are not the image's edge (so every value read, and every inside/outside
test, is the same), and (2) R is not the block's largest radius unless that
is also the image's.

A task need not read its whole box: a box of few nodes is mostly voxels no node
reads. A ``Cover`` says which cells of the box (the box cut along the store's
chunk grid) were read: those within a block's ``reach`` of its nodes. A node
is settled only when every voxel it read lies in a read cell too; one that
read further goes on with a reach that holds what it read.

Where the voxels already are, a block's run also tells whether each node's move
crossed background onto another structure (``core.summary.crossed_background``,
the summary's figure): for the nodes whose whole segment lies in read cells of
the box, on those voxels in the image's coordinates; the others are left to the
caller.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from operator import itemgetter

import numpy as np

from .. import profiling
from ..core.steps import MeanShift, RadiusProfile
from ..core.summary import crossed_background

__all__ = [
    "Block",
    "Cover",
    "Settled",
    "Reached",
    "Crossing",
    "UNKNOWN",
    "plan_blocks",
    "run_block",
    "run_steps",
    "halo_of",
    "positions_of",
]

Box = tuple[tuple[int, int], tuple[int, int], tuple[int, int]]  # (z, y, x), half-open

RADIUS_HALO = 8  # first guess of the radii; a node needing more is computed again


@dataclass(frozen=True)
class Block:
    """Nodes (indices into the node list), the box of the image they are computed on, and their next step."""

    indices: np.ndarray  # int64
    box: Box
    first: int = 0  # index of the first step these nodes still need
    reach: tuple[int, int, int] | None = None  # voxels read around each node (z, y, x); None: the whole box

    def voxels(self) -> int:
        return math.prod(hi - lo for lo, hi in self.box)


def positions_of(records: list) -> np.ndarray:
    """Node positions as the functions read them: fields 2, 3, 4 in single precision, (N, 3) as x, y, z."""
    try:  # a million records: read by NumPy, field by field, without a Python tuple per node
        fields = [np.fromiter(map(itemgetter(i), records), np.float64, len(records)) for i in (2, 3, 4)]
        values = np.column_stack(fields)
    except (IndexError, TypeError, ValueError):  # a short record, or fields float() reads but NumPy does not
        _refuse_short(records)
        values = np.array([(float(r[2]), float(r[3]), float(r[4])) for r in records], dtype=np.float64)
    return values.astype(np.float32).reshape(len(records), 3)


def _refuse_short(records) -> None:
    """A record without three coordinates: the module's own error for the first one."""
    short = next((record for record in records if len(record) < 5), None)
    if short is not None:
        profiling.neuron_meanshift([short], np.zeros((1, 1, 1), np.float32))


def halo_of(step) -> tuple[int, int, int]:
    """Voxels added around a block's nodes (z, y, x) before the reads are known; for a sequence, the widest."""
    if isinstance(step, (list, tuple)):
        return tuple(max(halo) for halo in zip(*map(halo_of, step), strict=True))
    if isinstance(step, MeanShift):
        reach = max(int(step.window_radius), 0) + 1
        return (reach, reach, reach)
    if isinstance(step, RadiusProfile):
        return (0 if step.is2d else RADIUS_HALO, RADIUS_HALO, RADIUS_HALO)
    raise TypeError(f"no block runner for the step {step!r}")


def plan_blocks(positions: np.ndarray, shape, block_size: int, halo) -> list[Block]:
    """Group nodes into cubes of ``block_size`` voxels; each block's box holds its nodes plus ``halo``.

    Nodes outside the image join the block at the nearest edge; nodes with a
    coordinate that is not finite read nothing and do not widen a box.  Each
    block's nodes are in list order.
    """
    if not len(positions):
        return []
    voxel, finite = _voxels_of(positions, shape, block_size)
    grid = [max(1, -(-n // block_size)) for n in shape]
    flat = np.ravel_multi_index(tuple(voxel // block_size), grid)
    # The narrowest key sorts fastest (16 bits: a radix sort); stable keeps list order.
    order = np.argsort(flat.astype(np.min_scalar_type(math.prod(grid) - 1)), kind="stable")
    starts = np.flatnonzero(np.diff(np.take(flat, order))) + 1
    lo, hi = _core_bounds(np.take(voxel, order, axis=1), np.take(finite, order), np.r_[0, starts])
    low = np.maximum(lo.T.astype(np.int64) - np.asarray(halo), 0)
    high = np.minimum(hi.T.astype(np.int64) + 1 + np.asarray(halo), shape)
    return [
        Block(group, tuple(zip(first, end, strict=True)), reach=tuple(halo))
        for group, first, end in zip(np.split(order, starts), low.tolist(), high.tolist(), strict=True)
    ]


def _voxels_of(positions, shape, block_size):
    """Each node's voxel, (3, N) as z, y, x rows, clipped into the image and 0 where not finite; which are finite.

    Rows of one axis, in the narrowest unsigned type that holds the image's extents and the block
    size: the gathers and reductions over a million nodes then run over contiguous 16-bit rows.
    """
    # A copy, in the positions' precision (single, as read): floor and clip to whole voxels are exact in it.
    zyx = np.array(positions.T[::-1], dtype=np.result_type(positions, np.float32), order="C")
    finite = np.isfinite(zyx).all(axis=0)
    zyx[:, ~finite] = 0
    np.clip(zyx, 0, np.maximum(np.array(shape, dtype=np.float32) - 1, 0)[:, None], out=zyx)
    return np.floor(zyx, out=zyx).astype(np.min_scalar_type(max(*shape, block_size))), finite


def _core_bounds(voxel, finite, starts):
    """Per group starting at ``starts``: the least and greatest voxel of its finite nodes (of all, if none is)."""
    lo = np.minimum.reduceat(np.where(finite, voxel, np.iinfo(voxel.dtype).max), starts, axis=1)
    hi = np.maximum.reduceat(np.where(finite, voxel, 0), starts, axis=1)
    none = ~np.logical_or.reduceat(finite, starts)
    lo[:, none] = np.minimum.reduceat(voxel, starts, axis=1)[:, none]
    hi[:, none] = np.maximum.reduceat(voxel, starts, axis=1)[:, none]
    return lo, hi


@dataclass(frozen=True)
class Cover:
    """The cells of a box that a task read: the box cut along a grid of ``cells`` voxels (z, y, x).

    ``read[k]`` is true for the cell at index ``k`` of the box's cells, counted from the
    cell that holds the box's first voxel.
    """

    box: Box
    cells: tuple[int, int, int]
    read: np.ndarray  # bool, one per cell

    @classmethod
    def around(cls, positions: np.ndarray, box: Box, shape, cells, reach) -> Cover:
        """The cells within ``reach`` (z, y, x) of the voxels of ``positions`` (x, y, z), inside the box.

        A node whose coordinates are not all finite reads nothing and marks no cell.
        """
        first, end = _sides(box)
        voxel, finite = _voxels_of(positions, shape, 1)
        voxel = voxel[:, finite].T.astype(np.int64)
        lo = np.clip(voxel - np.array(reach), first, end - 1)
        hi = np.clip(voxel + np.array(reach), first, end - 1)
        cover = cls(box, tuple(cells), np.zeros(0, dtype=bool))
        counts = cover._cell(end - 1) + 1
        # +1 and -1 at the corners of each node's range of cells; running sums along every axis fill it.
        marks = np.zeros(counts + 1, dtype=np.int64)
        for corner, sign in _corners(cover._cell(lo), cover._cell(hi) + 1):
            np.add.at(marks, tuple(corner.T), sign)
        for axis in range(3):
            np.cumsum(marks, axis=axis, out=marks)
        return cls(box, tuple(cells), marks[:-1, :-1, :-1] > 0)

    def _cell(self, voxel: np.ndarray) -> np.ndarray:
        """The index among the box's cells of the cell holding ``voxel`` (z, y, x, in the image)."""
        first, _ = _sides(self.box)
        grid = np.array(self.cells)
        return voxel // grid - first // grid

    def covers(self, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
        """Per range of voxels from ``lo`` to ``hi`` (N, 3 as z, y, x; inclusive, inside the box, or empty):
        whether all were read."""
        table = np.zeros(np.add(self.read.shape, 1), dtype=np.int64)
        table[1:, 1:, 1:] = self.read.cumsum(0).cumsum(1).cumsum(2)
        covered = (hi < lo).any(axis=1)  # an empty range reads nothing
        first, last = self._cell(lo[~covered]), self._cell(hi[~covered]) + 1
        read = -sum(sign * table[tuple(corner.T)] for corner, sign in _corners(first, last))
        covered[~covered] = read == np.prod(last - first, axis=1)
        return covered

    def windows(self) -> list[tuple[slice, slice, slice]]:
        """The read cells as windows of the image, each a run of cells along x, cut to the box."""
        first, end = _sides(self.box)
        grid = np.array(self.cells)
        origin = first // grid * grid
        padded = np.pad(self.read, ((0, 0), (0, 0), (1, 1)))
        steps = np.diff(padded.astype(np.int8), axis=2)
        windows = []
        for (z, y, start), (_, _, stop) in zip(np.argwhere(steps == 1), np.argwhere(steps == -1), strict=True):
            lo = np.maximum(origin + grid * (z, y, start), first)
            hi = np.minimum(origin + grid * (z + 1, y + 1, stop), end)
            windows.append(tuple(slice(int(a), int(b)) for a, b in zip(lo, hi, strict=True)))
        return windows


def _sides(box: Box) -> tuple[np.ndarray, np.ndarray]:
    """The box's first voxel and its end (z, y, x), as arrays."""
    return tuple(np.array(side, dtype=np.int64) for side in zip(*box, strict=True))


def _corners(first: np.ndarray, last: np.ndarray):
    """The 8 corners of the boxes from ``first`` to ``last`` (N, 3; last exclusive) and their signs: a 1 at
    each corner with its sign, summed along every axis, fills the box; a table of such sums over a box
    is its corners' values with the opposite signs."""
    for corner in np.ndindex(2, 2, 2):
        yield np.where(corner, last, first), (-1) ** sum(corner)


@dataclass
class Settled:
    """What a block's run settled: ``values[i]`` is exact unless ``again[i]``; those nodes need ``larger``,
    read within ``reach`` (z, y, x) of them.

    Values are float64 arrays holding the results exactly: positions (N, 3) as x, y, z, or radii (N,).
    """

    values: np.ndarray
    again: np.ndarray  # bool per node
    larger: Box | None
    reach: tuple[int, int, int] | None = None


def run_block(step, positions: np.ndarray, box: Box, shape, voxels: np.ndarray, cover: Cover | None = None) -> Settled:
    """Run ``step`` for the nodes at ``positions`` (x, y, z) on the box's ``voxels`` (uint or float, [z][y][x]).

    ``cover``: the cells of the box whose voxels were read (None: all of them).
    """
    voxels = np.asarray(voxels).astype(np.float32, copy=False)
    if isinstance(step, MeanShift):
        return _meanshift_block(step, positions, box, shape, voxels, cover)
    if isinstance(step, RadiusProfile):
        return _radius_block(step, positions, box, shape, voxels, cover)
    raise TypeError(f"no block runner for the step {step!r}")


def _read_everywhere(lo: np.ndarray, hi: np.ndarray, box: Box, cover: Cover | None) -> np.ndarray:
    """Per node, whether its reads from ``lo`` to ``hi`` (z, y, x, inclusive) lie in the box and in read cells."""
    first, end = _sides(box)
    inside = ((lo >= first) & (hi < end)).all(axis=1)
    if cover is not None:
        inside[inside] = cover.covers(lo[inside], hi[inside])
    return inside


@dataclass
class Reached:
    """How far a block's run took its nodes through the steps, and the values they have after them.

    ``reached[i]`` is the index of the next step node i needs (the number of
    steps once it is done); ``positions`` (N, 3; x, y, z) and ``radii`` (N,)
    are float64 arrays holding its values after the steps before that;
    ``larger[k]`` is the box and the reach for the nodes that stopped at step k;
    ``crossed`` (with a ``Crossing``), per node 1 or 0 where its move's crossing was
    figured here, else ``UNKNOWN``.
    """

    reached: np.ndarray
    positions: np.ndarray
    radii: np.ndarray
    larger: dict[int, tuple[Box, tuple[int, int, int]]] = field(default_factory=dict)
    crossed: np.ndarray | None = None


UNKNOWN = -1  # a crossing not figured (int8)


@dataclass(frozen=True)
class Crossing:
    """What a block's run needs to figure the nodes' crossings: where they started (x, y, z in voxels,
    float64; None: the positions it is given), the background threshold, and the index of the last step
    that moves them."""

    starts: np.ndarray | None
    background: float
    last_move: int


def run_steps(
    steps,
    first: int,
    positions: np.ndarray,
    radii: np.ndarray,
    box: Box,
    shape,
    voxels,
    cover: Cover | None = None,
    crossing: Crossing | None = None,
) -> Reached:
    """Run ``steps[first:]`` in order on one read of the box, each node as far as its results stay exact.

    ``positions`` (x, y, z) and ``radii`` are the nodes' values before
    ``steps[first]``, as float64 arrays; ``cover`` as for ``run_block``.  With
    ``crossing``, the crossings of the nodes whose last move ends here are figured
    on the box's voxels in single precision (the caller's part: an image they read exactly).
    """
    voxels = np.asarray(voxels).astype(np.float32, copy=False)
    reached = Reached(np.full(len(positions), first), positions.copy(), radii.copy())
    if crossing is not None:
        reached.crossed = np.full(len(positions), UNKNOWN, dtype=np.int8)
    live = np.arange(len(positions))
    for index in range(first, len(steps)):
        if not live.size:
            break
        step = steps[index]
        run = run_block(step, reached.positions[live].astype(np.float32), box, shape, voxels, cover)
        live = live[~run.again]
        settled = run.values[~run.again]
        if isinstance(step, MeanShift):
            reached.positions[live] = settled
        else:
            reached.radii[live] = settled
        reached.reached[live] = index + 1
        if run.larger is not None:
            reached.larger[index] = (run.larger, run.reach)
        if crossing is not None and index == crossing.last_move:
            starts = (positions if crossing.starts is None else crossing.starts)[live]
            reached.crossed[live] = _crossings(starts, reached.positions[live], box, shape, voxels, cover, crossing)
    return reached


def _crossings(starts, ends, box: Box, shape, voxels, cover, crossing: Crossing) -> np.ndarray:
    """Per node, 1 or 0 where its segment's voxels all lie in read cells of the box (or outside the image),
    else ``UNKNOWN``.

    A segment's samples are read at their nearest voxels, which lie between those
    of its ends; a voxel more on every side leaves room for the samples' rounding.
    """
    figured = np.full(len(starts), UNKNOWN, dtype=np.int8)
    finite = np.isfinite(starts).all(axis=1) & np.isfinite(ends).all(axis=1)
    top = np.array(shape[::-1], dtype=np.float64) - 1  # x, y, z
    low = np.clip(np.floor(np.minimum(starts[finite], ends[finite])) - 1, 0, top)
    high = np.clip(np.ceil(np.maximum(starts[finite], ends[finite])) + 1, 0, top)
    inside = np.flatnonzero(finite)[
        _read_everywhere(low[:, ::-1].astype(np.int64), high[:, ::-1].astype(np.int64), box, cover)
    ]
    image = BoxInImage(voxels, box, shape)
    figured[inside] = crossed_background(starts[inside], ends[inside], image, crossing.background)
    return figured


class BoxInImage:
    """A box's voxels, read in the whole image's coordinates as ``crossed_background`` reads an image
    (its ``shape`` and ``vindex``); asked only for voxels inside the box."""

    def __init__(self, voxels: np.ndarray, box: Box, shape):
        self.shape = tuple(shape)
        self.dtype = voxels.dtype
        self.vindex = self
        self._voxels = voxels
        self._origin = tuple(lo for lo, _ in box)

    def __getitem__(self, voxel):
        return self._voxels[tuple(np.subtract(index, lo) for index, lo in zip(voxel, self._origin, strict=True))]


def _meanshift_block(step, positions, box, shape, voxels, cover):
    origin = tuple(lo for lo, _ in box)
    refined = profiling.neuron_meanshift._reach(
        positions.tolist(), voxels, origin, tuple(shape), int(step.window_radius), float(step.order)
    )
    values = np.array([r[:3] for r in refined], dtype=np.float64).reshape(-1, 3)
    lo = np.array([r[3][::-1] for r in refined], dtype=np.int64).reshape(-1, 3)  # (z, y, x), inclusive
    hi = np.array([r[4][::-1] for r in refined], dtype=np.int64).reshape(-1, 3)
    placed = (lo <= hi).all(axis=1)  # no window placed: nothing read
    again = placed & ~_read_everywhere(lo, hi, box, cover)
    if not again.any():
        return Settled(values, again, None)
    reads = list(zip(lo[again].min(axis=0).tolist(), hi[again].max(axis=0).tolist(), strict=True))
    voxel = _voxels_of(positions[again], shape, 1)[0].T.astype(np.int64)
    farthest = np.maximum(voxel - lo[again], hi[again] - voxel).max(axis=0)
    reach = tuple((farthest + halo_of(step)).tolist())
    return Settled(values, again, _enclosing(box, reads, halo_of(step), shape), reach)


def _enclosing(box, reach, margin, shape) -> Box:
    """The box grown over ``reach`` (inclusive), with a margin beyond it for what a longer walk reads next."""
    grown = []
    for (b_lo, b_hi), (lo, hi), extra, n in zip(box, reach, margin, shape, strict=True):
        lo = b_lo if lo >= b_lo else max(0, lo - extra)
        hi = b_hi if hi < b_hi else min(n, hi + 1 + extra)
        grown.append((lo, hi))
    return tuple(grown)


def _radius_block(step, positions, box, shape, voxels, cover):
    first, end = np.array(box).T[:, ::-1]  # x, y, z
    # Exact: 0 <= origin <= the node's coordinate wherever the origin is not 0.
    shifted = positions.astype(np.float64) - first
    records = [(0, 0, x, y, z, 0.0) for x, y, z in shifted.tolist()]
    radii = np.array([r[5] for r in profiling.profile_radius(records, voxels, step.is2d, step.threshold)])
    sizes = end - first
    artificial_lo, artificial_hi = first > 0, end < np.array(shape[::-1])
    axes = 2 if step.is2d else 3
    span = np.where(np.arange(3) < axes, radii[:, None], 0.0)  # in 2-D the ring's plane is trunc(z)
    finite = np.isfinite(shifted).all(axis=1, keepdims=True)  # not finite: outside, nothing read
    low = finite & artificial_lo & ~(shifted - span >= 0)
    high = finite & artificial_hi & ~(shifted + span < sizes)
    # A walk that ran to the block's largest radius may go on in the image.
    largest_here = sizes[:axes].min() // 2
    if largest_here < np.array(shape[::-1])[:axes].min() // 2:
        limited = (radii == largest_here)[:, None] & (np.arange(3) < axes)
        low |= limited & artificial_lo
        high |= limited & artificial_hi
    again = (low | high).any(axis=1)
    if cover is not None:  # the walk read the voxels within R of the node's voxel, as far as the image goes
        read = finite[:, 0] & ~again
        lo = np.maximum(np.floor(shifted[read] - span[read]), 0).astype(np.int64) + first
        hi = np.minimum(np.floor(shifted[read] + span[read]), sizes - 1).astype(np.int64) + first
        again[read] = ~cover.covers(lo[:, ::-1], hi[:, ::-1])
    values = radii
    if not again.any():
        return Settled(values, again, None)
    reach = int(radii[again].max())
    grown = []
    for a, (lo, hi) in enumerate(zip(first, end, strict=True)):  # x, y, z
        step_out = max(int(hi - lo), 2 * reach + 2)
        grown.append(
            (
                max(0, int(lo) - step_out) if low[again, a].any() else int(lo),
                min(shape[2 - a], int(hi) + step_out) if high[again, a].any() else int(hi),
            )
        )
    further = reach + RADIUS_HALO
    return Settled(values, again, tuple(grown[::-1]), (0 if step.is2d else further, further, further))
