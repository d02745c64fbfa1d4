"""Running the two functions on node lists: batches, worker processes, physical units.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import profiling, swc, threshold

__all__ = [
    "MeanShift",
    "RadiusProfile",
    "AutoWindowMeanShift",
    "process",
    "positions_in_voxels",
    "unmoved_positions",
    "to_voxel_units",
    "estimate_radii",
    "auto_window_radius",
    "as_float32",
    "otsu_threshold",
    "progress_bar",
]

POSITION_FIELDS = (2, 3, 4)
RADIUS_FIELD = 5
FIRST_BATCH = 64
BATCH_SECONDS = 0.1  # batches grow or shrink towards this: signals and the bar are seen between calls
AUTO_WINDOW_PER_RADIUS = 2.0
AUTO_WINDOW_MARGIN = 6


@dataclass(frozen=True)
class MeanShift:
    """Move every node to the intensity centre around it (``neuron_meanshift``)."""

    window_radius: int = 32
    order: float = 2.0

    name = "meanshift"
    fields = POSITION_FIELDS

    def __call__(self, nodes: list, image: np.ndarray) -> list:
        return profiling.neuron_meanshift(nodes, image, self.window_radius, self.order)

    def describe(self) -> str:
        return f"meanshift window_radius={self.window_radius} order={self.order!r}"


@dataclass(frozen=True)
class RadiusProfile:
    """Estimate every node's radius from the image (``profile_radius``)."""

    threshold: float
    is2d: bool = False

    name = "radius"
    fields = (RADIUS_FIELD,)

    def __call__(self, nodes: list, image: np.ndarray) -> list:
        return profiling.profile_radius(nodes, image, self.is2d, self.threshold)

    def describe(self) -> str:
        return f"radius threshold={self.threshold!r} {'2d' if self.is2d else '3d'}"


@dataclass(frozen=True)
class AutoWindowMeanShift:
    """Mean shift with the window :func:`auto_window_radius` derives from the radii at the nodes.

    Not a step of its own: :meth:`resolve` turns it into a :class:`MeanShift`
    for one node list, so that every batch of that list uses the same window.
    """

    radius: RadiusProfile
    order: float = 2.0

    def resolve(
        self,
        nodes: list,
        image: np.ndarray,
        voxel_size: Sequence[float] | None = None,
        origin: Sequence[float] | None = None,
    ) -> MeanShift:
        radii = estimate_radii(nodes, image, self.radius, voxel_size, origin=origin)
        return MeanShift(window_radius=auto_window_radius(radii), order=self.order)


def as_float32(image: np.ndarray) -> np.ndarray:
    """The image as a read-only float32 view, converting once; float32 data (or a memory map) is not copied.

    Both functions read float32.  ``profile_radius`` uses a float32 image as
    it is, and ``neuron_meanshift`` converts its image with ``astype`` on every
    call, which for float32 data copies the same values: the view returned here
    answers that ``astype`` without a copy, so batches and worker processes
    share one image instead of copying it per call, with identical results.
    A conversion is made in C order, whatever the layout of the file's axes.
    """
    converted = image if image.dtype == np.float32 else image.astype(np.float32, order="C")
    view = converted.view(SharedFloat32)
    view.flags.writeable = False
    return view


class SharedFloat32(np.ndarray):
    """A float32 array whose ``astype(np.float32)`` is a plain view of the same data."""

    def astype(self, dtype, *arguments, **options):
        if not arguments and not options and np.dtype(dtype) == np.float32:
            return self.view(np.ndarray)
        return self.view(np.ndarray).astype(dtype, *arguments, **options)


def otsu_threshold(image: np.ndarray) -> float:
    """Background threshold by Otsu's method: ``skimage.filters.threshold_otsu``'s, without a copy."""
    return threshold.otsu_threshold(image)


def process(
    nodes: list,
    image: np.ndarray,
    steps: Sequence,
    voxel_size: Sequence[float] | None = None,
    progress: bool = False,
    batch_size: int | None = None,
    origin: Sequence[float] | None = None,
    jobs: int = 1,
    client=None,
) -> list[tuple]:
    """Run ``steps`` in order on the node list and return the new node list.

    Parameters
    ----------
    nodes : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)``.
    image : numpy.ndarray, zarr.Array or dask.array.Array
        3-D image indexed ``[z][y][x]``; a Zarr or Dask array is read lazily
        with ``client``, and read whole into memory without it.
    steps : sequence of MeanShift or RadiusProfile
        Applied one after the other, each to the previous result.
    voxel_size : sequence of 3 floats, optional
        Size of a voxel along x, y and z when ``nodes`` are in physical units.
        Positions are divided by it for the computation and results multiplied
        back; radii are scaled by the x size.  Fields no step writes are
        returned untouched.
    progress : bool
        Show a progress bar on stderr.
    batch_size : int, optional
        Nodes per call.  By default batches adapt so that each call lasts about
        a tenth of a second, so a signal (Ctrl-C, SIGTERM) is seen promptly.
        Every node is computed independently, so batching never changes the result.
    origin : sequence of 3 floats, optional
        Position (x, y, z) of the centre of voxel (0, 0, 0), in the units of
        ``nodes``: subtracted before dividing by ``voxel_size`` and added back
        to computed positions.
    jobs : int
        Worker processes.  With more than one, the nodes are split over that
        many processes sharing one read-only memory-mapped float32 image (see
        ``tavrel.neuron_utilities.parallel``); the result is the same.
    client : distributed.Client, optional
        Run on this Dask cluster, block by block, reading only the parts of
        the image the nodes need (``tavrel.neuron_utilities.distributed``);
        the result is the same.

    Returns
    -------
    list of tuple
    """
    if client is not None:
        from . import distributed

        return distributed.process(nodes, image, steps, client, voxel_size, progress=progress, origin=origin)
    if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, got {jobs!r}")
    if not isinstance(image, np.ndarray):  # a Zarr or Dask array is read whole
        image = np.asarray(image)
    if jobs > 1 and len(nodes) > 1 and np.size(image) > 0:
        from .parallel import NodePool, Work

        with NodePool(image, jobs) as pool:
            [(_, result)] = pool.run([Work(nodes, tuple(steps), voxel_size, origin)], progress)
        return result
    image = as_float32(image)
    working = to_voxel_units(nodes, voxel_size, origin)
    for step in steps:
        working = _run_in_batches(step, working, image, progress, batch_size)
    return _from_voxel_units(nodes, working, steps, voxel_size, origin)


def positions_in_voxels(nodes: list, voxel_size=None, origin=None) -> np.ndarray:
    """Node positions (x, y, z) in voxel units, one row per node, as ``process`` computes with them."""
    transform = _field_transform(voxel_size, origin)
    offset, scale = (np.array([transform[i][k] for i in POSITION_FIELDS]) for k in (0, 1))
    return (swc.columns(nodes, POSITION_FIELDS) - offset) / scale  # as to_voxel_units, value by value


def unmoved_positions(nodes: list, voxel_size=None, origin=None) -> np.ndarray:
    """Where ``process`` puts a node that the module leaves in place, one row (x, y, z) per node.

    The module returns such a node at the single-precision value of its voxel
    position; scaled back into the units of ``nodes`` as ``process`` does, this
    is what ``swc.write`` takes as ``unmoved``.
    """
    transform = _field_transform(voxel_size, origin)
    offset, scale = (np.array([transform[i][k] for i in POSITION_FIELDS]) for k in (0, 1))
    with np.errstate(over="ignore"):  # beyond single precision: infinite, which no result equals
        in_place = positions_in_voxels(nodes, voxel_size, origin).astype(np.float32).astype(np.float64)
    return np.where(offset != 0, in_place * scale + offset, in_place * scale)  # as _from_voxels


def estimate_radii(
    nodes: list,
    image: np.ndarray,
    radius: RadiusProfile,
    voxel_size: Sequence[float] | None = None,
    progress: bool = False,
    origin: Sequence[float] | None = None,
) -> np.ndarray:
    """The radius ``radius`` estimates at every node's position, in voxels.

    Positions are converted as in :func:`process`; the radii are not scaled
    back, so they are the whole-voxel shell radii themselves.
    """
    working = to_voxel_units(nodes, voxel_size, origin)
    estimated = _run_in_batches(radius, working, as_float32(image), progress, None)
    return np.array([node[RADIUS_FIELD] for node in estimated], dtype=np.float64)


def auto_window_radius(radii: Sequence[float]) -> int:
    """Mean-shift window radius for neurites of the given radii (voxels).

    The neurite's diameter (twice the median radius, rounded up) plus a margin
    of 6 voxels, in which a node placed off the centreline still sees the whole
    cross-section and some background, but rarely a neighbouring neurite.
    Chosen from measurements on synthetic neurons of tube radii 1 to 9 (see
    ``benchmarks/window_choice.py``).  No radii count as radius 0.

    >>> auto_window_radius([1.0, 1.0, 1.0, 5.0])
    8
    >>> auto_window_radius([0.0, 1.0])
    7
    """
    median = float(np.median(radii)) if len(radii) else 0.0
    return math.ceil(AUTO_WINDOW_PER_RADIUS * median) + AUTO_WINDOW_MARGIN


def _run_in_batches(step, nodes, image, progress, batch_size):
    size, start, result = batch_size or FIRST_BATCH, 0, []
    with progress_bar(len(nodes), "node", progress, desc=step.name) as bar:
        while start < len(nodes):
            batch = nodes[start : start + size]
            started = time.perf_counter()
            result.extend(step(batch, image))
            if batch_size is None:
                size = _next_batch_size(size, time.perf_counter() - started)
            start += len(batch)
            bar.update(len(batch))
    return result


def _next_batch_size(size: int, seconds: float) -> int:
    if seconds < BATCH_SECONDS / 2:
        return size * 2
    if seconds > BATCH_SECONDS * 2:
        return max(1, size // 2)
    return size


def progress_bar(total: int, unit: str, enabled: bool, desc: str | None = None):
    """A tqdm bar on stderr, shown only when enabled and once the run has lasted half a second."""
    if not enabled:
        return _NoBar()  # no tqdm: its lock is a semaphore that a killed worker would leak
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, delay=0.5)


class _NoBar:
    def __enter__(self):
        return self

    def __exit__(self, *exception):
        return None

    def update(self, count: int = 1) -> None:
        pass


def _field_transform(voxel_size, origin):
    """Per field: (offset, scale), voxel units being (value - offset) / scale."""
    x, y, z = (1.0, 1.0, 1.0) if voxel_size is None else (float(size) for size in voxel_size)
    ox, oy, oz = (0.0, 0.0, 0.0) if origin is None else (float(offset) for offset in origin)
    return {2: (ox, x), 3: (oy, y), 4: (oz, z), RADIUS_FIELD: (0.0, x)}


def to_voxel_units(nodes, voxel_size=None, origin=None) -> list:
    """The records with positions in voxels, radii in x voxels: what ``process`` hands the module."""
    if voxel_size is None and origin is None:
        return list(nodes)
    transform = _field_transform(voxel_size, origin)
    return [
        tuple((value - transform[i][0]) / transform[i][1] if i in transform else value for i, value in enumerate(node))
        for node in nodes
    ]


def _from_voxel_units(original, computed, steps, voxel_size, origin):
    """The computed records in the units of the original ones, the fields no step writes taken from those."""
    if voxel_size is None and origin is None:
        return computed
    written = {index for step in steps for index in step.fields}
    transform = _field_transform(voxel_size, origin)
    return [
        tuple(_from_voxels(new[i], *transform[i]) if i in written else value for i, value in enumerate(old))
        for old, new in zip(original, computed, strict=True)
    ]


def _from_voxels(value, offset, scale):
    # Adding a zero offset would turn -0.0 into 0.0; subtracting one never changes a value.
    return value * scale + offset if offset else value * scale
