"""Per-file summaries of a run: how far nodes moved, the radii, and nodes that need a look.

Examples
--------
>>> before = [(1, 1, 2.0, 2.0, 2.0, 1.0, -1)]
>>> after = [(1, 1, 2.0, 2.0, 3.0, 2.0, -1)]
>>> summary = summarize(before, after, shape=(8, 8, 8))
>>> summary["moved_max"], summary["radius_median"], summary["outside"]
(1.0, 2.0, 0)
"""

from __future__ import annotations

import math
from collections.abc import Collection, Sequence

import numpy as np

from .. import swc_native
from ..io.swc import columns
from .checks import outside_image
from .fit import FLAG_NAMES

__all__ = ["summarize", "node_figures", "flags_of", "crossed_background", "in_voxels", "fit_counts", "MEASURED"]

MEASURED = ("positions", "radii")

POSITIONS = (2, 3, 4)
RADIUS = 5
# A radius written in physical units, divided back by the voxel size, is a
# whole number of voxels up to rounding; closer than this it counts as one.
WHOLE_TOLERANCE = 1e-9
# A move is read at steps of at most half a voxel, so that a gap of one voxel on its way is read.
MAX_SAMPLE_STEP = 0.5
CROSSING_CHUNK = 1 << 14


def summarize(
    before: Sequence[tuple],
    after: Sequence[tuple],
    shape: Sequence[int],
    voxel_size: Sequence[float] | None = None,
    origin: Sequence[float] | None = None,
    is2d: bool = False,
    computed: Collection[str] = MEASURED,
    window_radius: int | None = None,
    image: np.ndarray | None = None,
    background: float | None = None,
    crossed: np.ndarray | None = None,
) -> dict:
    """Figures of one file: nodes, distances moved, radius distribution and counts of doubtful nodes.

    Parameters
    ----------
    before, after : sequence of tuple, or NodeTable / NodeValues
        The node records read and written, in the same order, in output units; or their
        positions and radii as arrays.
    shape : sequence of 3 ints
        The image's shape ``(z, y, x)``.
    voxel_size : sequence of 3 floats, optional
        Voxel size along x, y, z of the output units; None: voxels.
    origin : sequence of 3 floats, optional
        Physical position of voxel (0, 0, 0).
    is2d : bool
        Radii were grown as rings in the XY plane.
    computed : collection of "positions" and "radii"
        What the run computed; the figures of the rest (the input's own) are left out.
    window_radius : int, optional
        The mean-shift window's radius in voxels, for the count of nodes moved farther.
    image : ndarray, optional
        The [z][y][x] voxels the run read, with ``background``: values at or below it are
        background, for the count of nodes moved onto another structure.

    Returns
    -------
    dict
        ``nodes``; ``moved_median``, ``moved_p95``, ``moved_max``: distances
        between the positions before and after (percentiles by linear
        interpolation); ``radius_min``, ``radius_q1``, ``radius_median``,
        ``radius_q3``, ``radius_max``: of the radii after, all in output
        units (None for no nodes); ``outside``: input positions outside the
        image's extent (:func:`checks.outside_image`, as the coverage check counts them);
        ``radius_zero``: radii of 0.0; ``radius_edge``: nodes inside the image
        whose radius shell reaches outside it or whose radius is the largest
        the image allows, so the search was stopped by the image's boundary;
        ``moved_beyond_window`` (with ``window_radius``): nodes moved farther than it;
        ``moved_to_other_structure`` (with ``image`` and ``background``): nodes whose move
        crossed background between two foreground stretches (:func:`crossed_background`).
        Only the figures of what was ``computed`` are given.
    """
    crossing = background if "positions" in computed else None  # nodes that kept their place crossed nothing
    figures = node_figures(before, after, shape, voxel_size, origin, is2d, window_radius, image, crossing, crossed)
    summary = {"nodes": len(after)}
    if "positions" in computed:
        summary.update(_statistics("moved", figures["moved"], {"median": 50, "p95": 95, "max": 100}))
    if "radii" in computed:
        percentiles = {"min": 0, "q1": 25, "median": 50, "q3": 75, "max": 100}
        summary.update(_statistics("radius", figures["radius"], percentiles))
    summary["outside"] = int(np.count_nonzero(figures["outside"]))
    for flag in flags_of(computed, window_radius, background):
        summary[flag] = int(np.count_nonzero(figures[flag]))
    return summary


def computed_by(steps) -> list[str]:
    """What ``steps`` compute, as :func:`summarize` takes it: "positions", "radii" or both."""
    fields = {index for step in steps for index in step.fields}
    return [name for name, field in (("positions", POSITIONS[0]), ("radii", RADIUS)) if field in fields]


def node_figures(
    before,
    after,
    shape,
    voxel_size=None,
    origin=None,
    is2d=False,
    window_radius=None,
    image=None,
    background=None,
    crossed=None,
) -> dict:
    """Per node, as arrays: ``moved`` and ``radius`` (output units), and the flags that :func:`summarize` counts.

    Figured a block of nodes at a time, so that the intermediate arrays are a block's.
    ``crossed``: as for :func:`summarize`.
    """
    start, end = _positions(before), _positions(after)
    radii = after.radii if hasattr(after, "radii") else columns(after, (RADIUS,))[:, 0]
    crossing = (image, background) if image is not None and background is not None and crossed is None else None
    blocks = [
        _block_figures(start[rows], end[rows], radii[rows], shape, voxel_size, origin, is2d, window_radius, crossing)
        for rows in _blocks(len(radii))
    ]
    figures = {name: np.concatenate([block[name] for block in blocks]) for name in blocks[0]}
    figures["radius"] = radii
    if crossed is not None and background is not None:
        figures["moved_to_other_structure"] = np.asarray(crossed, dtype=bool)
    return figures


def _blocks(count: int) -> list[slice]:
    return [slice(first, first + FIGURED_BLOCK) for first in range(0, max(count, 1), FIGURED_BLOCK)]


def in_voxels(positions: np.ndarray, voxel_size=None, origin=None) -> np.ndarray:
    """Positions as the module takes them: single-precision coordinates in voxels (truncated to indices), the
    ends of the moves that :func:`crossed_background` is given."""
    scale, offset = _frame(voxel_size, origin)
    return ((positions - offset) / scale).astype(np.float32).astype(np.float64)


def _frame(voxel_size, origin) -> tuple[np.ndarray, np.ndarray]:
    scale = np.asarray(voxel_size if voxel_size is not None else (1.0, 1.0, 1.0), dtype=np.float64)
    offset = np.asarray(origin if origin is not None else (0.0, 0.0, 0.0), dtype=np.float64)
    return scale, offset


def _block_figures(start, end, radii, shape, voxel_size, origin, is2d, window_radius, crossing) -> dict:
    scale, offset = _frame(voxel_size, origin)
    voxels = in_voxels(end, voxel_size, origin)
    extent = np.array(shape[::-1], dtype=np.float64)  # x, y, z
    inside = np.all((voxels > -1.0) & (voxels < extent), axis=1)  # as the module reads the position
    shell = _whole_voxels(radii / scale[0])[:, None]
    axes = 2 if is2d else 3
    reaches_out = np.any((voxels[:, :axes] - shell <= -1.0) | (voxels[:, :axes] + shell >= extent[:axes]), axis=1)
    largest = np.min(np.floor(extent[:axes] / 2.0))
    moved_voxels = np.sqrt(np.sum(((end - start) / scale) ** 2, axis=1))
    figures = {
        "moved": np.sqrt(np.sum((end - start) ** 2, axis=1)),
        "outside": outside_image((start - offset) / scale, shape),
        "radius_zero": radii == 0.0,
        "radius_edge": inside & (radii > 0.0) & (reaches_out | (shell[:, 0] >= largest)),
        "moved_beyond_window": moved_voxels > (math.inf if window_radius is None else window_radius),
    }
    if crossing is not None:
        figures["moved_to_other_structure"] = crossed_background(
            in_voxels(start, voxel_size, origin), voxels, *crossing
        )
    return figures


FIGURED_BLOCK = 1 << 16


def crossed_background(start: np.ndarray, end: np.ndarray, image: np.ndarray, background: float) -> np.ndarray:
    """Per node, whether the straight segment from ``start`` to ``end`` (x, y, z in voxels) runs
    through background between two foreground stretches: it left one structure for another.

    The segment is sampled at steps of at most half a voxel, each sample read at its nearest
    voxel; background is a value at or below ``background``, or a voxel outside the image.
    ``image``: [z][y][x], a NumPy or Zarr array.
    """
    flagged = _crossed_natively(start, end, image, background)
    return _crossed_in_numpy(start, end, image, background) if flagged is None else flagged


def _crossed_natively(start, end, image, background) -> np.ndarray | None:
    """:func:`crossed_background` read in place by the native loop, where it compares as NumPy does: moves in
    float64 and a float32 ndarray compared with a Python float (as float32, within its range); else None."""
    start, end = np.asarray(start), np.asarray(end)
    plain = type(background) is float and start.dtype == end.dtype == np.float64 and start.shape == end.shape
    if not (plain and isinstance(image, np.ndarray) and image.dtype == np.float32 and image.ndim == 3):
        return None
    moves = [np.ascontiguousarray(positions).reshape(-1, 3) for positions in (start, end)]
    flagged = np.empty(len(moves[0]), dtype=bool)
    return flagged if swc_native.crossings(*moves, image, background, flagged) else None


def _crossed_in_numpy(start, end, image, background) -> np.ndarray:
    """:func:`crossed_background` in NumPy, for any array (a Zarr array read through ``vindex``)."""
    flagged = np.zeros(len(start), dtype=bool)
    for first in range(0, len(start), CROSSING_CHUNK):  # bounds the samples held at once
        chunk = slice(first, first + CROSSING_CHUNK)
        flagged[chunk] = _crossed_background(start[chunk], end[chunk], image, background)
    return flagged


def _crossed_background(start, end, image, background) -> np.ndarray:
    steps = np.ceil(np.sqrt(np.sum((end - start) ** 2, axis=1)) / MAX_SAMPLE_STEP).astype(np.int64)
    counts = steps + 1  # both ends are sampled
    offsets = np.cumsum(counts) - counts
    owner = np.repeat(np.arange(len(start)), counts)
    along = np.arange(int(counts.sum())) - offsets[owner]  # sample index within its segment
    fraction = along / np.maximum(steps, 1)[owner]
    voxels = np.rint(start[owner] + fraction[:, None] * (end - start)[owner]).astype(np.int64)
    extent = np.array(image.shape[::-1])  # x, y, z
    inside = np.all((voxels >= 0) & (voxels < extent), axis=1)
    foreground = np.zeros(len(along), dtype=bool)
    x, y, z = voxels[inside].T
    # A Zarr array reads voxels at coordinates through ``vindex``, from the chunks they lie in only.
    foreground[inside] = np.asarray(getattr(image, "vindex", image)[z, y, x]) > background
    first = np.minimum.reduceat(np.where(foreground, along, np.iinfo(np.int64).max), offsets)
    last = np.maximum.reduceat(np.where(foreground, along, -1), offsets)
    # A background sample lies between the first and the last foreground one when they span more samples
    # than are foreground.
    return last - first + 1 > np.add.reduceat(foreground.astype(np.int64), offsets)


def flags_of(computed: Collection[str], window_radius: int | None, background: float | None = None) -> list[str]:
    """The flags that say something about what was computed; ``background``: the threshold that tells
    structures apart, for ``moved_to_other_structure``."""
    flags = ["radius_zero", "radius_edge"] if "radii" in computed else []
    if "positions" in computed:
        flags += ["moved_beyond_window"] if window_radius is not None else []
        flags += ["moved_to_other_structure"] if background is not None else []
    return flags


def _positions(nodes) -> np.ndarray:
    """The x, y, z of records, or the ``positions`` of arrays of them (``NodeTable``, ``NodeValues``)."""
    return nodes.positions if hasattr(nodes, "positions") else columns(nodes, POSITIONS)


def _whole_voxels(radii: np.ndarray) -> np.ndarray:
    nearest = np.rint(radii)
    return np.where(np.abs(radii - nearest) <= WHOLE_TOLERANCE * np.maximum(1.0, nearest), nearest, radii)


def _statistics(name: str, values: np.ndarray, percentiles: dict[str, float]) -> dict:
    if values.size == 0:
        return {f"{name}_{key}": None for key in percentiles}
    found = np.percentile(values, list(percentiles.values()))
    return {f"{name}_{key}": _finite_or_none(value) for key, value in zip(percentiles, found, strict=True)}


def _finite_or_none(value) -> float | None:
    value = float(value)
    return value if math.isfinite(value) else None


def fit_counts(flags: Sequence[int], along: Sequence[bool]) -> dict:
    """The fit's figures of one file: nodes per flag (``flag_<name>``) and ``moved_along``, the nodes
    moved along their neurite to restore the order."""
    flags = np.asarray(flags, dtype=np.int64)
    counts = {f"flag_{name}": int(np.count_nonzero(flags & flag)) for flag, name in FLAG_NAMES.items()}
    return {**counts, "moved_along": int(np.count_nonzero(along))}
