"""The auto window: the mean-shift window radius derived from the radii at a file's input nodes.

The one rule every path uses (the command, ``process``, the cluster engine, the napari
plugin): :class:`AutoWindowMeanShift` is resolved into a :class:`MeanShift` per node list,
before the list is batched or split, so batches, workers and blocks never change it.

The auto window is the bound ``window_radius`` itself, one per file; within it the kernel's
first phase derives each node's own adaptive radius (``neuron_meanshift``), another thing.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from ..io.swc import TableNodes
from .batches import run_in_batches
from .steps import RADIUS_FIELD, MeanShift, RadiusProfile
from .units import to_voxel_units

__all__ = ["AutoWindowMeanShift", "auto_window_radius", "estimate_radii"]

AUTO_WINDOW_PER_RADIUS = 2.0
AUTO_WINDOW_MARGIN = 6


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
    return math.ceil(AUTO_WINDOW_PER_RADIUS * _median(radii)) + AUTO_WINDOW_MARGIN


def _median(radii: Sequence[float]) -> float:
    """``np.median`` of the radii (0.0 for none), computed as it does: the middle value, or the mean of the
    two middle ones; NaN if one is. Without its check for masked arrays, which imports ``numpy.ma`` at a
    small run's start."""
    values = np.sort(np.asarray(radii, dtype=np.float64))
    if not len(values) or np.isnan(values[-1]):
        return float(values[-1]) if len(values) else 0.0
    middle = len(values) // 2
    return float(values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2)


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
    if isinstance(nodes, TableNodes):  # run from the file's arrays, the radii left in voxels
        return run_in_batches(nodes, image, [radius], voxel_size, origin, progress, in_voxels=True).radii
    working = to_voxel_units(nodes, voxel_size, origin)
    estimated = run_in_batches(working, image, [radius], progress=progress)
    return np.array([node[RADIUS_FIELD] for node in estimated], dtype=np.float64)


RadiusEstimator = Callable[..., np.ndarray]  # estimate_radii's signature, run wherever the engine runs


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
        estimate: RadiusEstimator = estimate_radii,
    ) -> MeanShift:
        """The mean shift for ``nodes``; ``estimate`` computes the radii (in this process by default)."""
        radii = estimate(nodes, image, self.radius, voxel_size, origin=origin)
        return MeanShift(window_radius=auto_window_radius(radii), order=self.order)
