"""What every worker of a cluster the engine connects to does once, when it joins.

A worker imports the block runner (the native module, NumPy) and Zarr before
its first block, as a long-lived cluster's workers would have, so that no
run waits for imports in its first tasks.  Zarr decodes chunks in a pool of
threads; the pool is given as many threads as the worker runs tasks, so that
the workers of one machine together use the cores they were given rather
than one pool each on every core.
"""

from __future__ import annotations

from distributed.diagnostics.plugin import WorkerPlugin

__all__ = ["WorkerSetup"]


class WorkerSetup(WorkerPlugin):
    name = "tavrel-neuron-worker-setup"
    idempotent = True  # registered by every client that connects; set up once per worker

    def setup(self, worker) -> None:
        from . import cluster_blocks  # noqa: F401

        try:
            import zarr
        except ImportError:  # a cluster that reads Dask arrays only
            return
        zarr.config.set({"threading.max_workers": worker.state.nthreads})
