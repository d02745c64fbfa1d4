"""Running the two functions on node lists: batches for progress, physical units.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import profiling

__all__ = ["MeanShift", "RadiusProfile", "process", "as_float32", "otsu_threshold", "progress_bar"]

POSITION_FIELDS = (2, 3, 4)
RADIUS_FIELD = 5
BATCHES_PER_BAR = 20
MIN_BATCH = 64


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


def as_float32(image: np.ndarray) -> np.ndarray:
    """The image as float32, converting once; a float32 array (or memory map) is kept as is.

    Both functions read float32 and convert anything else with ``astype``, so
    converting up front gives identical results and saves a conversion per batch.
    """
    return image if image.dtype == np.float32 else image.astype(np.float32)


def otsu_threshold(image: np.ndarray) -> float:
    """Background threshold by Otsu's method (``skimage.filters.threshold_otsu``)."""
    from skimage.filters import threshold_otsu

    return float(threshold_otsu(np.asarray(image)))


def process(
    nodes: list,
    image: np.ndarray,
    steps: Sequence,
    voxel_size: Sequence[float] | None = None,
    progress: bool = False,
    batch_size: int | None = None,
    client=None,
) -> list[tuple]:
    """Run ``steps`` in order on the node list and return the new node list.

    Parameters
    ----------
    nodes : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)``.
    image : numpy.ndarray, zarr.Array or dask.array.Array
        3-D image indexed ``[z][y][x]``; a Zarr or Dask array is read lazily
        with ``client``, and read whole into memory without it.
    steps : sequence of MeanShift or RadiusProfile
        Applied one after the other, each to the previous result.
    voxel_size : sequence of 3 floats, optional
        Size of a voxel along x, y and z when ``nodes`` are in physical units.
        Positions are divided by it for the computation and results multiplied
        back; radii are scaled by the x size.  Fields no step writes are
        returned untouched.
    progress : bool
        Show a progress bar per step on stderr.
    batch_size : int, optional
        Nodes per call; by default one call, or about twenty batches with
        ``progress``.  Every node is computed independently, so batching never
        changes the result.
    client : distributed.Client, optional
        Run on this Dask cluster, block by block, reading only the parts of
        the image the nodes need (``tavrel.neuron_utilities.distributed``);
        the result is the same.

    Returns
    -------
    list of tuple
    """
    if client is not None:
        from . import distributed

        return distributed.process(nodes, image, steps, client, voxel_size, progress=progress)
    image = as_float32(np.asarray(image))
    working = _to_voxel_units(nodes, voxel_size)
    for step in steps:
        working = _run_in_batches(step, working, image, progress, batch_size)
    if voxel_size is None:
        return working
    written = {index for step in steps for index in step.fields}
    return _from_voxel_units(nodes, working, voxel_size, written)


def _run_in_batches(step, nodes, image, progress, batch_size):
    if batch_size is None:
        wanted = math.ceil(len(nodes) / BATCHES_PER_BAR) if progress else len(nodes)
        batch_size = max(MIN_BATCH, wanted)
    result = []
    with progress_bar(len(nodes), "node", progress, desc=step.name) as bar:
        for start in range(0, len(nodes), batch_size):
            batch = nodes[start : start + batch_size]
            result.extend(step(batch, image))
            bar.update(len(batch))
    return result


def progress_bar(total: int, unit: str, enabled: bool, desc: str | None = None):
    """A tqdm bar on stderr, shown only when enabled and once the run has lasted half a second."""
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, disable=not enabled, delay=0.5)


def _field_scales(voxel_size):
    x, y, z = (float(size) for size in voxel_size)
    return {2: x, 3: y, 4: z, RADIUS_FIELD: x}


def _to_voxel_units(nodes, voxel_size):
    if voxel_size is None:
        return list(nodes)
    scales = _field_scales(voxel_size)
    return [tuple(value / scales[i] if i in scales else value for i, value in enumerate(node)) for node in nodes]


def _from_voxel_units(original, computed, voxel_size, written):
    scales = _field_scales(voxel_size)
    return [
        tuple(new[i] * scales[i] if i in written else value for i, value in enumerate(old))
        for old, new in zip(original, computed, strict=True)
    ]
