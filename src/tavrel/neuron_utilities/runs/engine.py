"""The one choice of engine, made for the command, ``process``, the cluster path and the napari plugin.

A run goes to the Dask cluster of a client, to a pool of worker processes, or stays in
this process; every engine gives the same result.  Each has ``run(works, progress)``,
yielding ``(index, result)`` per work, and ``estimate_radii``, with which
:meth:`AutoWindowMeanShift.resolve` derives a file's auto window where the run happens.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence
from dataclasses import replace

import numpy as np

from ..core.auto_window import AutoWindowMeanShift
from ..core.steps import Fit
from .pool_fit import PoolEngine
from .serial import SerialEngine
from .work import Work

__all__ = ["open_engine", "resolve_windows", "process"]


@contextlib.contextmanager
def open_engine(image, jobs: int = 1, client=None, batch_size: int | None = None, nodes: int | None = None) -> Iterator:
    """The engine for a run on ``image``: ``client``'s cluster, else ``jobs`` worker processes, else this process.

    A pool is started only when it has work to share: an image with voxels and, when ``nodes``
    (the number of nodes) is given, more than one node.
    """
    if client is not None:
        from .cluster_fit import ClusterEngine

        yield ClusterEngine(image, client)
        return
    if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, got {jobs!r}")
    if not isinstance(image, np.ndarray):  # a Zarr or Dask array is read whole
        image = np.asarray(image)
    if jobs > 1 and np.size(image) > 0 and (nodes is None or nodes > 1):
        with PoolEngine(image, jobs) as pool:
            yield pool
        return
    yield SerialEngine(image, batch_size)


def resolve_windows(work: Work, engine) -> Work:
    """The work with the steps bound to its nodes, on ``engine``: every ``AutoWindowMeanShift`` turned into
    the ``MeanShift`` of its nodes, every ``Fit`` given the file's PSF and voxel size.

    Both are computed where the run happens: the radii by the engine's ``estimate_radii``, the PSF's fits
    by its ``sections`` where it has them (the cluster's), else in this process.
    """
    sections = getattr(engine, "sections", None)
    steps = tuple(
        step.resolve(work.nodes, engine.image, work.voxel_size, work.origin, estimate=engine.estimate_radii)
        if isinstance(step, AutoWindowMeanShift)
        else step.resolve(work.nodes, engine.image, work.voxel_size, work.origin, sections=sections)
        if isinstance(step, Fit)
        else step
        for step in work.steps
    )
    return replace(work, steps=steps)


def process(
    nodes: list,
    image: np.ndarray,
    steps: Sequence,
    voxel_size: Sequence[float] | None = None,
    progress: bool = False,
    batch_size: int | None = None,
    origin: Sequence[float] | None = None,
    jobs: int = 1,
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
    steps : sequence of MeanShift, RadiusProfile, AutoWindowMeanShift or Fit
        Applied one after the other, each to the previous result; an
        ``AutoWindowMeanShift`` takes the window of the radii at ``nodes``, a
        ``Fit`` without a PSF the PSF estimated from ``nodes`` (one per list).
    voxel_size : sequence of 3 floats, optional
        Size of a voxel along x, y and z when ``nodes`` are in physical units.
        Positions are divided by it for the computation and results multiplied
        back; radii are scaled by the x size.  Fields no step writes are
        returned untouched.
    progress : bool
        Show a progress bar on stderr.
    batch_size : int, optional
        Nodes per call.  By default batches adapt so that each call lasts about
        a tenth of a second, so a signal (Ctrl-C, SIGTERM) is seen promptly.
        Every node is computed independently, so batching never changes the result.
    origin : sequence of 3 floats, optional
        Position (x, y, z) of the centre of voxel (0, 0, 0), in the units of
        ``nodes``: subtracted before dividing by ``voxel_size`` and added back
        to computed positions.
    jobs : int
        Worker processes.  With more than one, the nodes are split over that
        many processes sharing one read-only memory-mapped float32 image (see
        ``tavrel.neuron_utilities.runs.pool``); the result is the same.
    client : distributed.Client, optional
        Run on this Dask cluster, block by block, reading only the parts of
        the image the nodes need (``tavrel.neuron_utilities.distributed``);
        the result is the same.

    Returns
    -------
    list of tuple
    """
    work = Work(nodes, tuple(steps), voxel_size, origin)
    with open_engine(image, jobs, client, batch_size, len(nodes)) as engine:
        [(_, result)] = engine.run([resolve_windows(work, engine)], progress)
    return result
