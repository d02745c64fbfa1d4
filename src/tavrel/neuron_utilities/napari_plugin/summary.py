"""The per-run summary the dock widget shows: how far nodes moved, radii, nodes outside the image."""

from __future__ import annotations

import numpy as np

__all__ = ["summarize"]


def summarize(before: list[tuple], after: list[tuple], shape_zyx, voxel_size=None) -> list[tuple[str, str]]:
    """(label, value) rows comparing records before and after a run.

    Distances and radii are in the records' units.  A node is outside the image when its
    input position, in voxels, lies outside [0, size - 1] along some axis.
    """
    old = np.array([r[2:6] for r in before], dtype=np.float64).reshape(-1, 4)
    new = np.array([r[2:6] for r in after], dtype=np.float64).reshape(-1, 4)
    moved = np.linalg.norm(new[:, :3] - old[:, :3], axis=1)
    radii = new[:, 3]
    voxels = old[:, :3] / (np.ones(3) if voxel_size is None else np.asarray(voxel_size, dtype=np.float64))
    upper = np.asarray(shape_zyx, dtype=np.float64)[::-1] - 1.0
    outside = np.any((voxels < 0.0) | (voxels > upper), axis=1)
    rows = [("nodes", str(len(after))), ("nodes moved", str(int(np.count_nonzero(moved))))]
    if len(after):
        rows += [
            ("distance moved: mean", _number(moved.mean())),
            ("distance moved: median", _number(np.median(moved))),
            ("distance moved: max", _number(moved.max())),
            ("radius: min", _number(radii.min())),
            ("radius: median", _number(np.median(radii))),
            ("radius: max", _number(radii.max())),
        ]
    rows += [("radius 0", str(int(np.count_nonzero(radii == 0.0)))), ("outside the image", str(int(outside.sum())))]
    return rows


def _number(value) -> str:
    return f"{float(value):.4g}"
