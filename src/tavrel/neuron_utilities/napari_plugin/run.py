"""One refinement run for the dock widget, as a generator that yields between batches of nodes.

The generator is what the widget runs in a background thread: every ``yield`` hands
progress to the viewer and is where a cancel takes effect.  Batching never changes the
result, since every node is computed independently.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass

import numpy as np

from ..core.steps import MeanShift, RadiusProfile, as_float32, otsu_threshold, process
from ..io.provenance import header_lines, output_unit

__all__ = ["BATCH_SIZE", "MAX_IN_MEMORY_BYTES", "Outcome", "Progress", "Settings", "Threshold", "image_array", "refine"]

BATCH_SIZE = 256
BATCH_PAUSE = 0.001  # seconds
# A lazy (Dask, Zarr) image is read into memory as float32 for the run; beyond this it is refused.
MAX_IN_MEMORY_BYTES = 4 * 2**30
STEPS = ("refine", "meanshift", "radius")
VOXEL_SIZE_FROM = "the napari layers' scales"


@dataclass(frozen=True)
class Settings:
    """What the widget asks for: the step and its parameters (``threshold`` a number or "auto")."""

    step: str = "refine"
    threshold: float | str = "auto"
    is2d: bool = False
    window_radius: int = 32
    order: float = 2.0

    @property
    def uses_threshold(self) -> bool:
        return self.step in ("refine", "radius")

    def steps(self, threshold: float | None = None) -> list:
        """The processing steps, in order, with ``threshold`` standing in for "auto"."""
        meanshift = MeanShift(window_radius=self.window_radius, order=self.order)
        radius = RadiusProfile(threshold=self.threshold if threshold is None else threshold, is2d=self.is2d)
        return {"refine": [meanshift, radius], "meanshift": [meanshift], "radius": [radius]}[self.step]


@dataclass(frozen=True)
class Threshold:
    """Yielded once the "auto" threshold is known."""

    value: float


@dataclass(frozen=True)
class Progress:
    done: int
    total: int


@dataclass(frozen=True)
class Outcome:
    """The run's result: the new records, the steps as run ("auto" resolved) and the header describing them."""

    records: list
    steps: list
    header: list[str]

    @property
    def computed_fields(self) -> list[int]:
        """The record fields the steps produced."""
        return sorted({index for step in self.steps for index in step.fields})

    @property
    def is2d(self) -> bool:
        return any(getattr(step, "is2d", False) for step in self.steps)


def image_array(data) -> np.ndarray:
    """A 3-D image layer's data as a NumPy array, reading a lazy array into memory within the size guard."""
    shape = tuple(int(size) for size in data.shape)
    if len(shape) != 3:
        raise ValueError(f"the image layer has {len(shape)} dimensions; choose a 3-D image (z, y, x)")
    if isinstance(data, np.ndarray):
        return data
    needed = math.prod(shape) * np.dtype(np.float32).itemsize
    if needed > MAX_IN_MEMORY_BYTES:
        raise ValueError(
            f"the image {'x'.join(map(str, shape))} needs {needed / 2**30:.1f} GiB in memory as float32, "
            f"more than the {MAX_IN_MEMORY_BYTES / 2**30:.0f} GiB the viewer reads; "
            "run the command-line tool on it, or crop the image"
        )
    return np.asarray(data)


def refine(records: list[tuple], image, settings: Settings, voxel_size=None, batch_size: int = BATCH_SIZE):
    """Run the settings' steps on ``records`` against ``image``; yields Threshold and Progress, returns Outcome.

    ``voxel_size`` (x, y, z) is the size of a voxel in the records' units, as for ``process``.
    """
    total = len(records)
    yield Progress(0, total)
    array = image_array(image)
    threshold = None
    if settings.uses_threshold and settings.threshold == "auto":
        threshold = otsu_threshold(array)
        yield Threshold(threshold)
    steps = settings.steps(threshold)
    volume = as_float32(array)
    result: list[tuple] = []
    for start in range(0, total, batch_size):
        result.extend(process(records[start : start + batch_size], volume, steps, voxel_size))
        # The native calls never release the interpreter lock; a short sleep between batches lets
        # the viewer's thread take it (without one the viewer was seen frozen until a run ended).
        time.sleep(BATCH_PAUSE)
        yield Progress(len(result), total)
    unit = output_unit(None, voxel_size)
    header = header_lines(steps, unit, voxel_size, VOXEL_SIZE_FROM if voxel_size is not None else None)
    return Outcome(result, steps, header)
