"""Running the two functions on node lists: batches for progress, physical units.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import profiling, threshold

__all__ = [
    "MeanShift",
    "RadiusProfile",
    "AutoWindowMeanShift",
    "process",
    "positions_in_voxels",
    "estimate_radii",
    "auto_window_radius",
    "as_float32",
    "otsu_threshold",
    "progress_bar",
]

POSITION_FIELDS = (2, 3, 4)
RADIUS_FIELD = 5
BATCHES_PER_BAR = 20
MIN_BATCH = 64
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
    """The image as float32, converting once; a float32 array (or memory map) is kept as is.

    Both functions read float32 and convert anything else with ``astype``, so
    converting up front gives identical results and saves a conversion per batch.
    The copy is in C order, whatever the layout of the file's axes.
    """
    return image if image.dtype == np.float32 else image.astype(np.float32, order="C")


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
) -> list[tuple]:
    """Run ``steps`` in order on the node list and return the new node list.

    Parameters
    ----------
    nodes : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)``.
    image : numpy.ndarray
        3-D image indexed ``[z][y][x]``.
    steps : sequence of MeanShift or RadiusProfile
        Applied one after the other, each to the previous result.
    voxel_size : sequence of 3 floats, optional
        Size of a voxel along x, y and z when ``nodes`` are in physical units.
        Positions are divided by it for the computation and results multiplied
        back; radii are scaled by the x size.  Fields no step writes are
        returned untouched.
    progress : bool
        Show a progress bar per step on stderr.
    batch_size : int, optional
        Nodes per call; by default one call, or about twenty batches with
        ``progress``.  Every node is computed independently, so batching never
        changes the result.
    origin : sequence of 3 floats, optional
        Position (x, y, z) of the centre of voxel (0, 0, 0), in the units of
        ``nodes``: subtracted before dividing by ``voxel_size`` and added back
        to computed positions.

    Returns
    -------
    list of tuple
    """
    image = as_float32(image)
    working = _to_voxel_units(nodes, voxel_size, origin)
    for step in steps:
        working = _run_in_batches(step, working, image, progress, batch_size)
    if voxel_size is None and origin is None:
        return working
    written = {index for step in steps for index in step.fields}
    return _from_voxel_units(nodes, working, voxel_size, origin, written)


def positions_in_voxels(nodes: list, voxel_size=None, origin=None) -> np.ndarray:
    """Node positions (x, y, z) in voxel units, one row per node, as ``process`` computes with them."""
    working = _to_voxel_units(nodes, voxel_size, origin)
    return np.array([node[2:5] for node in working], dtype=np.float64).reshape(-1, 3)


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
    working = _to_voxel_units(nodes, voxel_size, origin)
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
    if batch_size is None:
        wanted = math.ceil(len(nodes) / BATCHES_PER_BAR) if progress else len(nodes)
        batch_size = max(MIN_BATCH, wanted)
    result = []
    with progress_bar(len(nodes), "node", progress, desc=step.name) as bar:
        for start in range(0, len(nodes), batch_size):
            batch = nodes[start : start + batch_size]
            result.extend(step(batch, image))
            bar.update(len(batch))
    return result


def progress_bar(total: int, unit: str, enabled: bool, desc: str | None = None):
    """A tqdm bar on stderr, shown only when enabled and once the run has lasted half a second."""
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, disable=not enabled, delay=0.5)


def _field_transform(voxel_size, origin):
    """Per field: (offset, scale), voxel units being (value - offset) / scale."""
    x, y, z = (1.0, 1.0, 1.0) if voxel_size is None else (float(size) for size in voxel_size)
    ox, oy, oz = (0.0, 0.0, 0.0) if origin is None else (float(offset) for offset in origin)
    return {2: (ox, x), 3: (oy, y), 4: (oz, z), RADIUS_FIELD: (0.0, x)}


def _to_voxel_units(nodes, voxel_size, origin=None):
    if voxel_size is None and origin is None:
        return list(nodes)
    transform = _field_transform(voxel_size, origin)
    return [
        tuple((value - transform[i][0]) / transform[i][1] if i in transform else value for i, value in enumerate(node))
        for node in nodes
    ]


def _from_voxel_units(original, computed, voxel_size, origin, written):
    transform = _field_transform(voxel_size, origin)
    return [
        tuple(_from_voxels(new[i], *transform[i]) if i in written else value for i, value in enumerate(old))
        for old, new in zip(original, computed, strict=True)
    ]


def _from_voxels(value, offset, scale):
    # Adding a zero offset would turn -0.0 into 0.0; subtracting one never changes a value.
    return value * scale + offset if offset else value * scale
