"""What an engine is given to run: one node list and its steps, in the list's units."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Work"]


@dataclass(frozen=True)
class Work:
    """One node list and how to process it: the arguments of ``process`` besides the image."""

    nodes: list
    steps: tuple
    voxel_size: tuple | None = None
    origin: tuple | None = None
