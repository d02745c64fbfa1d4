"""The fit on a Dask cluster: the tree in the client, the cross-section fits on the workers.

``core.fit.fit_tree`` keeps its rules (directions, the PSF, the order along the
neurites, fallback radii) in the client and hands every pass's fits, and the PSF
estimate's, to a :class:`ClusterSections`.  That groups the nodes into cubes of the
image (``cluster_blocks.plan_blocks``); one task per cube reads only the box its
nodes' fits read (``fitting.section_boxes``), from the store or through a Dask
array's graph, and fits them there in the whole image's coordinates
(``fitting.fit_sections`` with ``within``).  Every node then samples the voxels, and
so gets the fit, of a call on the whole image; the results are put back in node
order, so the run writes the bytes of a run in memory.

Examples
--------
>>> from tavrel.neuron_utilities.processing import Fit, process
>>> fitted = process(nodes, zarr_array, [Fit()], voxel_size=(0.3, 0.3, 0.9), client=client)  # doctest: +SKIP
"""

from __future__ import annotations

import functools
import queue
from collections.abc import Sequence

import numpy as np

from .. import fitting
from ..core.batches import needs_whole_list
from ..core.float32 import as_float32
from . import cluster
from . import cluster_blocks as blocks
from .stopping import stops_deferred
from .work import Work, fits_last, fitted_in_runs

__all__ = ["ClusterEngine", "ClusterSections"]

NO_HALO = (0, 0, 0)  # a cube's box is its nodes' reads, not a margin around their voxels


class ClusterSections:
    """``fitting.fit_sections`` on ``image`` (a Zarr, Dask or NumPy array), fitted on ``client``'s workers.

    Called with the arguments that follow the image; gives the results of the
    call on the whole image, node for node.
    """

    def __init__(self, client, image, block_size: int = cluster.BLOCK_SIZE):
        self._client = client
        self._given = image
        self._image = cluster.lazy_image(image, block_size)
        self._block_size = block_size

    @functools.cached_property
    def _corner(self) -> np.ndarray:
        """A voxel of the image, read and converted as the in-memory call reads the whole image."""
        return as_float32(np.asarray(self._given[(slice(0, 1),) * len(self._given.shape)]))

    def __call__(self, centres, directions, radii, voxel_size, psf, free_psf=False, amplitudes=None):
        centres, directions, radii = (np.asarray(a, dtype=np.float64) for a in (centres, directions, radii))
        known = None if amplitudes is None else np.asarray(amplitudes, dtype=np.float64)
        fits = functools.partial(fitting.fit_sections, voxel_size=voxel_size, psf=psf, free_psf=free_psf)
        # The in-memory call's errors for this image and these arguments, from no node on the corner.
        no_rows = fits(self._corner, centres[:0], directions[:0], radii[:0], amplitudes=_rows(known, slice(0, 0)))
        shape = tuple(int(n) for n in self._given.shape)
        if 0 in shape:  # the corner is the whole (empty) image: every node comes back as given
            return fits(self._corner, centres, directions, radii, amplitudes=known)
        tasks = []
        for indices, box in self.plan(centres, directions, radii, voxel_size, psf):
            rows = (_rows(values, indices) for values in (centres, directions, radii, known))
            tasks.append((indices, (*rows, (voxel_size, psf, free_psf), box, shape), box))
        return _gathered(self._client, self._image, tasks, no_rows, len(centres))

    def plan(self, centres, directions, radii, voxel_size, psf) -> list[tuple[np.ndarray, blocks.Box]]:
        """The tasks of a call: per cube of the image, its nodes (indices, in order) and the box their fits read."""
        shape = tuple(int(n) for n in self._given.shape)
        first, end = fitting.section_boxes(shape, centres, directions, radii, voxel_size, psf)
        with np.errstate(over="ignore", invalid="ignore"):  # beyond single precision: not finite, read nothing
            voxels = (np.asarray(centres, dtype=np.float64) / np.asarray(voxel_size, dtype=np.float64)).astype(
                np.float32
            )
        cubes = blocks.plan_blocks(voxels, shape, self._block_size, NO_HALO)
        return [(cube.indices, _reads_of(first[cube.indices], end[cube.indices])) for cube in cubes]


def _rows(values, rows):
    return None if values is None else values[rows]


def _reads_of(first, end):
    """The box (z, y, x half-open ranges) that holds every node's reads; one voxel when none reads any."""
    reading = (end > first).all(axis=1)
    if not reading.any():
        return ((0, 1), (0, 1), (0, 1))
    low, high = first[reading].min(axis=0).tolist(), end[reading].max(axis=0).tolist()
    return tuple(zip(low, high, strict=True))


def _fit_box(centres, directions, radii, amplitudes, options, box, shape, voxels):
    """On a worker: the nodes' fits on the box's voxels, in the whole image's coordinates."""
    voxel_size, psf, free_psf = options
    voxels = np.asarray(voxels).astype(np.float32, copy=False)
    origin = tuple(lo for lo, _ in box)
    return fitting.fit_sections(
        voxels, centres, directions, radii, voxel_size, psf, free_psf, amplitudes, within=(origin, shape)
    )


def _gathered(client, image, tasks, no_rows, count):
    """Runs the tasks (node indices, ``_fit_box``'s arguments, box) and puts each row of their results back
    at its node's place.

    Ended tasks come through a queue that their callbacks fill, as the block
    steps' do, so that this thread takes a stop signal at any moment.
    """
    ended = queue.SimpleQueue()
    futures = {}
    try:
        for indices, arguments, box in tasks:
            with stops_deferred():
                future = cluster.submit_on_box(client, _fit_box, arguments, box, image)
                futures[future] = indices
                future.add_done_callback(ended.put)
        results = [np.zeros((count, *part.shape[1:]), dtype=part.dtype) for part in no_rows]
        for _ in range(len(futures)):
            future = ended.get()
            with stops_deferred():
                parts = cluster.outcome(future, client)
                future.release()
            for result, part in zip(results, parts, strict=True):
                result[futures[future]] = part
    except BaseException:
        client.cancel(list(futures))
        raise
    return tuple(results)


class ClusterEngine(cluster.ClusterEngine):
    """The cluster's engine, the fit included: ``runs.cluster`` runs the other steps, block by block.

    A work with a fit runs file by file: its steps in turn, in voxel units as in
    memory, the block steps on the blocks and each fit with its tree in the client
    and its cross-sections on the workers (``sections``).
    """

    def __init__(self, image, client, block_size: int = cluster.BLOCK_SIZE):
        super().__init__(image, client, block_size)
        self.sections = ClusterSections(client, image, block_size)

    def run(self, works: Sequence[Work], progress: bool = False):
        """Yield ``(index, result)`` per work: those without a fit first, together, then each with one."""
        return fits_last(works, lambda work: needs_whole_list(work.steps), super().run, self._fit, progress)

    def _fit(self, work: Work) -> list:
        return fitted_in_runs(work, self.sections, self._block_steps)

    def _block_steps(self, nodes: list, steps: tuple) -> list:
        [nodes] = cluster.process_many([nodes], self.image, steps, self._client, block_size=self._block_size)
        return nodes
