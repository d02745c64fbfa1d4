"""Checks of SWC nodes against the image and of the tree itself, worded for the user.

Voxel ``i`` is centred on coordinate ``i`` and covers ``[i - 0.5, i + 0.5)``,
so an image of ``n`` voxels along an axis spans ``[-0.5, n - 0.5)``.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from ..io.swc import columns

__all__ = ["outside_image", "Coverage", "coverage", "topology_problems", "listed"]

SHOWN_IDS = 5
SMALL_SHARE = 0.25  # nodes this close together along every axis suggest a unit or voxel size mismatch
EDGE_BAND = 0.05  # nodes this close to one face of the image suggest a wrong origin or z size
FEW_VOXELS = 8  # along an axis this short, where the nodes lie tells nothing
FEW_NODES = 10  # nor does it for a file this small, e.g. a soma alone


def outside_image(xyz_voxels, shape: Sequence[int]) -> np.ndarray:
    """Boolean mask of the positions (rows of x, y, z in voxels) outside an image of ``shape`` (z, y, x).

    A position that is not finite is outside.
    """
    xyz = np.asarray(xyz_voxels, dtype=np.float64).reshape(-1, 3)
    extent = np.array(shape[::-1], dtype=np.float64)  # x, y, z
    inside = (xyz >= -0.5) & (xyz < extent - 0.5)
    return ~inside.all(axis=1)


@dataclass(frozen=True)
class Coverage:
    """How the nodes of one file fit the image; all bounds in the SWC's units.

    Attributes
    ----------
    nodes, outside : int
        Number of nodes, and of those outside the image.
    node_box, image_box : tuple of ((low, high) per axis x, y, z)
        Bounding box of the nodes and extent of the image.
    unit : str
        Unit of the bounds, e.g. ``"voxels"`` or ``"µm"``; empty when unknown.
    image_voxels : tuple of int
        The image's number of voxels along x, y and z.
    """

    nodes: int
    outside: int
    node_box: tuple
    image_box: tuple
    unit: str
    image_voxels: tuple = ()

    def describe(self) -> str:
        unit = f" ({self.unit})" if self.unit else ""
        return f"the nodes span {_box_text(self.node_box)}, the image {_box_text(self.image_box)}{unit}"

    def misplacement(self) -> str | None:
        """Why the nodes seem not to be where the image has them, or ``None``.

        Nodes gathered in a small part of the image along every axis, or in a
        thin band along one of its faces, rarely trace what the image shows.
        """
        axes = [axis for axis in range(3) if self.image_voxels[axis] >= FEW_VOXELS]
        if self.nodes < FEW_NODES or not self.node_box or not axes:
            return None
        shares = {axis: self._share(axis) for axis in axes}
        if all(share[1] - share[0] <= SMALL_SHARE for share in shares.values()):
            return f"the nodes cover at most {SMALL_SHARE:.0%} of the image's extent along every axis"
        for axis, (low, high) in shares.items():
            for side, near in (("low", high <= EDGE_BAND), ("high", low >= 1.0 - EDGE_BAND)):
                if near:
                    return f"the nodes lie along the image's {side} {'xyz'[axis]} edge"
        return None

    def _share(self, axis: int) -> tuple[float, float]:
        """Where the nodes lie along ``axis`` as parts of the image's extent (0 at its low end, 1 at its high)."""
        start, end = self.image_box[axis]
        low, high = self.node_box[axis]
        return (low - start) / (end - start), (high - start) / (end - start)


def coverage(positions, xyz_voxels, shape, voxel_size=None, origin=None, unit: str = "") -> Coverage:
    """Coverage of the nodes at ``positions`` (SWC units) whose voxel positions are ``xyz_voxels``."""
    positions = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    scale = np.ones(3) if voxel_size is None else np.asarray(voxel_size, dtype=np.float64)
    offset = np.zeros(3) if origin is None else np.asarray(origin, dtype=np.float64)
    extent = np.array(shape[::-1], dtype=np.float64)
    image_box = tuple(zip((offset - 0.5 * scale).tolist(), (offset + (extent - 0.5) * scale).tolist(), strict=True))
    finite = positions[np.isfinite(positions).all(axis=1)]
    node_box = tuple(zip(finite.min(axis=0).tolist(), finite.max(axis=0).tolist(), strict=True)) if len(finite) else ()
    outside = int(outside_image(xyz_voxels, shape).sum())
    return Coverage(len(positions), outside, node_box, image_box, unit, tuple(int(n) for n in shape[::-1]))


def _box_text(box) -> str:
    if not box:
        return "nothing (no finite coordinates)"
    return ", ".join(f"{axis} {low:.6g} to {high:.6g}" for axis, (low, high) in zip("xyz", box, strict=True))


def topology_problems(nodes: list) -> list[str]:
    """Duplicate ids, parents that name no node, and cycles, each as one sentence; empty if none.

    ``nodes``: records, or their ids and parents as an ``(n, 2)`` array.
    """
    links = nodes if isinstance(nodes, np.ndarray) else columns(nodes, (0, 6), integral=True)
    ids, parents = links[:, 0], links[:, 1]
    unique, first, counts = np.unique(ids, return_index=True, return_counts=True)
    problems = []
    duplicates = ids[np.sort(first[counts > 1])].tolist()  # in the order first seen
    if duplicates:
        problems.append(f"duplicate node ids {listed(duplicates)}")
    dangling = ids[(parents >= 0) & ~np.isin(parents, unique)].tolist()
    if dangling:
        problems.append(f"nodes whose parent is not in the file: {listed(dangling)}")
    if _has_cycle(unique, parents[first]):
        cycles = _nodes_on_cycles(dict(zip(ids[::-1].tolist(), parents[::-1].tolist(), strict=True)))
        problems.append(f"nodes on a cycle of parents: {listed(cycles)}")
    return problems


def _has_cycle(ids: np.ndarray, parents: np.ndarray) -> bool:
    """Whether following parents from some node of the sorted unique ``ids`` never ends."""
    end = len(ids)  # where the walks of roots and of dangling nodes stay
    if not end:
        return False
    found = np.minimum(np.searchsorted(ids, parents), end - 1)
    step = np.append(np.where(ids[found] == parents, found, end), end)
    for _ in range(end.bit_length()):  # then 2**k steps at once, 2**k > end: every walk has ended
        step = step[step]
    return bool(np.any(step[:end] != end))


def listed(values: list) -> str:
    """The first few values, then how many more there are."""
    shown = ", ".join(map(str, values[:SHOWN_IDS]))
    rest = len(values) - SHOWN_IDS
    return f"{shown} and {rest} more ({len(values)} in all)" if rest > 0 else shown


def _nodes_on_cycles(parent_of: dict) -> list:
    """Ids on a cycle of parent links, in the order first found (each id's first record counts)."""
    state: dict = {}  # id -> walk number that visited it
    on_cycle = []
    for walk, start in enumerate(parent_of):
        path = []
        node = start
        while node in parent_of and node not in state:
            state[node] = walk
            path.append(node)
            node = parent_of[node]
        if node in state and state[node] == walk:  # came back into this walk's own path
            on_cycle.extend(path[path.index(node) :])
    return on_cycle
