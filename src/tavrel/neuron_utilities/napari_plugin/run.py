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

from ..core.auto_window import AutoWindowMeanShift
from ..core.batches import in_batches
from ..core.float32 import as_float32
from ..core.steps import Fit, MeanShift, RadiusProfile
from ..core.threshold import otsu_threshold
from ..io.provenance import header_lines, output_unit
from ..runs.engine import open_engine, resolve_windows
from ..runs.work import Work

__all__ = [
    "BATCH_SIZE",
    "MAX_IN_MEMORY_BYTES",
    "Outcome",
    "Progress",
    "Settings",
    "Threshold",
    "Window",
    "image_array",
    "refine",
]

BATCH_SIZE = 256
BATCH_PAUSE = 0.001  # seconds
# A lazy (Dask, Zarr) image is read into memory as float32 for the run; beyond this it is refused.
MAX_IN_MEMORY_BYTES = 4 * 2**30
STEPS = ("refine", "meanshift", "radius", "fit")
WINDOW_STEPS = ("refine", "meanshift")  # the steps with a mean-shift window and order
VOXEL_SIZE_FROM = "the napari layers' scales"


@dataclass(frozen=True)
class Settings:
    """What the widget asks for: the step and its parameters (``threshold`` and ``window_radius`` may be "auto").

    The auto window is the command's: twice the median radius at the input nodes, plus 6.
    ``fit`` uses none of them: its PSF is estimated from the nodes, as the command does without ``--psf``.
    """

    step: str = "refine"
    threshold: float | str = "auto"
    is2d: bool = False
    window_radius: int | str = "auto"
    order: float = 2.0

    @property
    def uses_threshold(self) -> bool:
        """Whether a radius is estimated: by the radius step, or for the auto window's radii."""
        return self.step in ("refine", "radius") or (self.step == "meanshift" and self.window_radius == "auto")

    @property
    def uses_window(self) -> bool:
        """Whether the step shifts nodes in a window (of ``window_radius`` and ``order``)."""
        return self.step in WINDOW_STEPS

    def steps(self, threshold: float | None = None) -> list:
        """The processing steps, in order, with ``threshold`` standing in for "auto"."""
        if self.step == "fit":
            return [Fit()]
        radius = RadiusProfile(threshold=self.threshold if threshold is None else threshold, is2d=self.is2d)
        if self.window_radius == "auto":
            meanshift = AutoWindowMeanShift(radius, order=self.order)
        else:
            meanshift = MeanShift(window_radius=self.window_radius, order=self.order)
        return {"refine": [meanshift, radius], "meanshift": [meanshift], "radius": [radius]}[self.step]


@dataclass(frozen=True)
class Threshold:
    """Yielded once the "auto" threshold is known."""

    value: float


@dataclass(frozen=True)
class Window:
    """Yielded once the "auto" window radius is known."""

    radius: int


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
    """Run the settings' steps on ``records`` against ``image``; yields Threshold, Window and Progress.

    Returns the Outcome.

    ``voxel_size`` (x, y, z) is the size of a voxel in the records' units, as for ``process``.
    """
    total = len(records)
    yield Progress(0, total)
    array = image_array(image)
    threshold = None
    if settings.uses_threshold and settings.threshold == "auto":
        threshold = otsu_threshold(array)
        yield Threshold(threshold)
    volume = as_float32(array)
    with open_engine(volume) as engine:
        work = resolve_windows(Work(records, tuple(settings.steps(threshold)), voxel_size), engine)
    if settings.window_radius == "auto" and settings.uses_window:
        yield Window(work.steps[0].window_radius)
    steps = list(work.steps)
    run = in_batches(records, volume, steps, voxel_size, batch_size=batch_size)
    while True:
        try:
            done = next(run)
        except StopIteration as end:
            result = end.value
            break
        # The native calls never release the interpreter lock; a short sleep between batches lets
        # the viewer's thread take it (without one the viewer was seen frozen until a run ended).
        time.sleep(BATCH_PAUSE)
        yield Progress(done, total)
    unit = output_unit(None, voxel_size)
    header = header_lines(steps, unit, voxel_size, VOXEL_SIZE_FROM if voxel_size is not None else None)
    return Outcome(result, steps, header)
