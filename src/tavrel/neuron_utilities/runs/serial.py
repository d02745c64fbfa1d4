"""The serial engine: every node list in this process, one after the other, in batches."""

from __future__ import annotations

import builtins
from collections.abc import Iterator, Sequence

import numpy as np

from ..core.auto_window import estimate_radii
from ..core.batches import run_in_batches
from ..core.float32 import as_float32
from ..core.progress import progress_bar
from .work import Work

__all__ = ["SerialEngine"]


class SerialEngine:
    """Runs works in the caller's process; a bar of the nodes for one work, of the files for several."""

    estimate_radii = staticmethod(estimate_radii)
    map = staticmethod(builtins.map)  # the per-slab passes over an image (Otsu's threshold), here in turn

    def __init__(self, image: np.ndarray, batch_size: int | None = None):
        self.image = as_float32(image)
        self._batch_size = batch_size

    def run(self, works: Sequence[Work], progress: bool = False) -> Iterator[tuple[int, list[tuple]]]:
        """Yield ``(index, result)`` for every work, in order."""
        per_node = progress and len(works) == 1
        with progress_bar(len(works), "file", progress and not per_node) as bar:
            for index, work in enumerate(works):
                nodes, image, steps, batch_size = work.nodes, self.image, work.steps, self._batch_size
                yield index, run_in_batches(nodes, image, steps, work.voxel_size, work.origin, per_node, batch_size)
                bar.update()
