"""The two steps a run applies to node lists: ``MeanShift`` and ``RadiusProfile``, the module's two functions.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .. import profiling

__all__ = ["MeanShift", "RadiusProfile", "POSITION_FIELDS", "RADIUS_FIELD"]

POSITION_FIELDS = (2, 3, 4)
RADIUS_FIELD = 5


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
