"""The fit with worker processes: one file's cross-section fits shared by the pool's workers.

``core.fit.fit_tree`` keeps its rules (directions, the PSF, the order along the
neurites, fallback radii) in the caller and hands every pass's fits, and the PSF
estimate's, to a :class:`PoolSections`.  That cuts the call's nodes into chunks of
nodes close together in the image, has the workers fit them on their own map of
the image (``fitting.fit_sections``, which fits every node on its own), and puts
the results back in node order: the run writes the bytes of a serial one.

A file with no more than its share of the run's nodes (all of them over the
workers) is fitted whole by one worker instead, as the files then keep every
worker busy without any waiting between passes.

Examples
--------
>>> from tavrel.neuron_utilities.processing import Fit, process
>>> fitted = process(nodes, image, [Fit()], voxel_size=(0.3, 0.3, 0.9), jobs=8)  # doctest: +SKIP
"""

from __future__ import annotations

import functools
from collections.abc import Sequence

import numpy as np

from ..core.batches import needs_whole_list
from ..core.fit import in_memory
from .cluster_blocks import plan_blocks
from .pool import CHUNKS_PER_WORKER, NodePool
from .work import Work, fits_last, fitted_in_runs

__all__ = ["PoolEngine", "PoolSections"]

LEAST_CHUNK = 16  # nodes: below this, sending a chunk costs more than fitting it
NEARBY_CUBE = 32  # voxels: chunks follow the nodes sorted by cubes of this size
NO_HALO = (0, 0, 0)


class PoolSections:
    """``fitting.fit_sections`` on the pool's image, its nodes fitted by the pool's workers in chunks.

    Called with the arguments that follow the image; gives the results of the
    call on the whole image in this process, node for node.
    """

    def __init__(self, pool: NodePool, workers: int):
        self._pool = pool
        self._workers = workers

    def __call__(self, centres, directions, radii, voxel_size, psf, free_psf=False, amplitudes=None):
        centres, directions, radii = (np.asarray(a, dtype=np.float64) for a in (centres, directions, radii))
        known = None if amplitudes is None else np.asarray(amplitudes, dtype=np.float64)
        given = (centres, directions, radii, known)
        if _uneven(given):  # this process's call raises what the workers' would
            return in_memory(self._pool.image)(centres, directions, radii, voxel_size, psf, free_psf, known)
        fits = functools.partial(_fit_chunk, options=(voxel_size, psf, free_psf))
        # This process's call on no node raises what the whole call would for these arguments.
        no_rows = fits(self._pool.image, tuple(_rows(values, slice(0, 0)) for values in given))
        chunks = self.chunks(centres, voxel_size)
        rows = [tuple(_rows(values, chunk) for values in given) for chunk in chunks]
        results = [np.zeros((len(centres), *part.shape[1:]), dtype=part.dtype) for part in no_rows]
        for chunk, parts in zip(chunks, self._pool.on_image(fits, rows), strict=True):
            for result, part in zip(results, parts, strict=True):
                result[chunk] = part
        return tuple(results)

    def chunks(self, centres, voxel_size) -> list[np.ndarray]:
        """The node indices of each chunk the workers fit (:func:`nearby_chunks`)."""
        return nearby_chunks(centres, voxel_size, self._pool.image.shape, self._workers)


def nearby_chunks(centres, voxel_size, shape, workers: int) -> list[np.ndarray]:
    """The node indices in chunks of nearby nodes, as many in each within one, a few chunks per worker.

    ``centres`` (x, y, z) in the units of ``voxel_size`` in an image of ``shape``;
    nodes outside it count at its nearest edge.
    """
    count = len(centres)
    if count == 0:
        return []
    parts = max(1, min(CHUNKS_PER_WORKER * workers, count // LEAST_CHUNK))
    return np.array_split(_nearby_order(centres, voxel_size, shape), parts)


def _uneven(arrays) -> bool:
    """Whether the arrays (None for one not given) are not all rows of the same number of nodes."""
    given = [values for values in arrays if values is not None]
    return any(values.ndim == 0 or len(values) != len(given[0]) for values in given)


def _rows(values, rows):
    return None if values is None else values[rows]


def _nearby_order(centres, voxel_size, shape) -> np.ndarray:
    """The node indices sorted by the cube of the image their centre lies in (nodes outside at its edge)."""
    with np.errstate(over="ignore", invalid="ignore"):  # beyond single precision: not finite, sorted first
        voxels = (centres / np.asarray(voxel_size, dtype=np.float64)).astype(np.float32)
    return np.concatenate([cube.indices for cube in plan_blocks(voxels, shape, NEARBY_CUBE, NO_HALO)])


def _fit_chunk(image, rows, options):
    """The fits of a chunk's rows (centres, directions, radii, amplitudes) on ``image``, as a serial run makes them."""
    centres, directions, radii, amplitudes = rows
    voxel_size, psf, free_psf = options
    return in_memory(image)(centres, directions, radii, voxel_size, psf, free_psf, amplitudes)


class PoolEngine(NodePool):
    """The process pool's engine, the fit included: a file larger than its share has its fits spread.

    Works whose fit goes whole to one worker, and works without a fit, run as
    ``NodePool.run`` runs them; then each larger one, file by file: its steps in
    turn, in voxel units as in a serial run, those on single nodes in chunks and
    the fit with its tree in this process and its cross-sections on the workers.
    """

    def __enter__(self) -> PoolEngine:
        super().__enter__()
        self.sections = PoolSections(self, self._workers)
        return self

    def run(self, works: Sequence[Work], progress: bool = False):
        """Yield ``(index, result)`` per work: those fitted whole or without a fit first, then the larger fits."""
        total = sum(len(work.nodes) for work in works)
        return fits_last(works, lambda work: self._spreads(work, total), super().run, self._fit, progress)

    def _spreads(self, work: Work, total: int) -> bool:
        """Whether ``work``'s fits are shared by the workers: a fit of more than its share of ``total`` nodes."""
        return needs_whole_list(work.steps) and len(work.nodes) * self._workers > total

    def _fit(self, work: Work) -> list:
        return fitted_in_runs(work, self.sections, self._chunk_steps)

    def _chunk_steps(self, nodes: list, steps: tuple) -> list:
        [(_, nodes)] = super().run([Work(nodes, steps)])
        return nodes
