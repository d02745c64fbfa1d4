"""The one loop that runs steps on a node list in memory, batch by batch.

Every engine ends here: the serial engine in the caller's process, each worker of the
process pool on its chunks, and the napari plugin between the viewer's events.  A batch
runs every step in turn; every node is computed independently, so batching never changes
the result.  A step on whole lists (``whole_list``, the fit, which reads the tree) gets
each list in one batch.  Between batches the caller sees progress, and a signal (Ctrl-C,
SIGTERM) or a cancel takes effect.
"""

from __future__ import annotations

import time
from collections.abc import Generator, Sequence

import numpy as np

from .float32 import as_float32
from .progress import progress_bar
from .units import from_voxel_units, to_voxel_units

__all__ = ["in_batches", "run_in_batches", "steps_label", "needs_whole_list"]

FIRST_BATCH = 64
BATCH_SECONDS = 0.1  # batches grow or shrink towards this: signals and the bar are seen between calls


def in_batches(
    nodes: list,
    image: np.ndarray,
    steps: Sequence,
    voxel_size: Sequence[float] | None = None,
    origin: Sequence[float] | None = None,
    batch_size: int | None = None,
) -> Generator[int, None, list]:
    """Run ``steps`` on ``nodes``; yields the number of nodes done after every batch, returns the new list.

    ``batch_size`` fixes the nodes per batch; by default batches adapt so that each
    lasts about a tenth of a second.  Units as for ``process``.
    """
    image = as_float32(image)
    working = to_voxel_units(nodes, voxel_size, origin)
    start, size, result = 0, batch_size or FIRST_BATCH, []
    if needs_whole_list(steps):
        size, batch_size = max(1, len(working)), len(working)
    while start < len(working):
        started = time.perf_counter()
        batch = working[start : start + size]
        start += len(batch)
        for step in steps:
            batch = step(batch, image)
        result.extend(batch)
        if batch_size is None:
            size = _next_batch_size(size, time.perf_counter() - started)
        yield start
    return from_voxel_units(nodes, result, steps, voxel_size, origin)


def run_in_batches(nodes, image, steps, voxel_size=None, origin=None, progress=False, batch_size=None) -> list:
    """``in_batches`` run to its end, with a progress bar of the nodes when ``progress``."""
    run = in_batches(nodes, image, steps, voxel_size, origin, batch_size)
    with progress_bar(len(nodes), "node", progress, desc=steps_label(steps)) as bar:
        done = 0
        while True:
            try:
                now = next(run)
            except StopIteration as end:
                return end.value
            bar.update(now - done)
            done = now


def needs_whole_list(steps: Sequence) -> bool:
    """Whether a step reads the whole node list at once, so that the list is never split."""
    return any(getattr(step, "whole_list", False) for step in steps)


def steps_label(steps: Sequence) -> str:
    """The steps' names, as the progress bars show them."""
    return ", ".join(step.name for step in steps)


def _next_batch_size(size: int, seconds: float) -> int:
    if seconds < BATCH_SECONDS / 2:
        return size * 2
    if seconds > BATCH_SECONDS * 2:
        return max(1, size // 2)
    return size
