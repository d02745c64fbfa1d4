"""Physical units and voxels: what the steps compute in, and how results go back to the records' units."""

from __future__ import annotations

import numpy as np

from ..io.swc import columns
from .steps import POSITION_FIELDS, RADIUS_FIELD

__all__ = ["to_voxel_units", "from_voxel_units", "positions_in_voxels", "unmoved_positions"]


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


def from_voxel_units(original, computed, steps, voxel_size, origin):
    """The computed records in the units of the original ones, the fields no step writes taken from those.

    Fields a step appends beyond the original record (the fit's details) are kept as computed.
    """
    if voxel_size is None and origin is None:
        return computed
    written = {index for step in steps for index in step.fields}
    transform = _field_transform(voxel_size, origin)
    return [
        (
            *(_from_voxels(new[i], *transform[i]) if i in written else value for i, value in enumerate(old)),
            *new[len(old) :],
        )
        for old, new in zip(original, computed, strict=True)
    ]


def _from_voxels(value, offset, scale):
    # Adding a zero offset would turn -0.0 into 0.0; subtracting one never changes a value.
    return value * scale + offset if offset else value * scale


def positions_in_voxels(nodes: list, voxel_size=None, origin=None) -> np.ndarray:
    """Node positions (x, y, z) in voxel units, one row per node, as ``process`` computes with them.

    ``nodes``: records, or their positions as an ``(n, 3)`` array.
    """
    transform = _field_transform(voxel_size, origin)
    offset, scale = (np.array([transform[i][k] for i in POSITION_FIELDS]) for k in (0, 1))
    positions = nodes if isinstance(nodes, np.ndarray) else columns(nodes, POSITION_FIELDS)
    return (positions - offset) / scale  # as to_voxel_units, value by value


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
