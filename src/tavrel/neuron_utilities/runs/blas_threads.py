"""One BLAS thread per process, arranged before NumPy is first imported.

NumPy's BLAS library starts a thread per core when it is loaded, and those
threads spin for a while: about 1.3 CPU-seconds a process on 15 cores, paid
by the command and again by each of its worker processes, though no step
calls BLAS.  The libraries read their thread count from the environment once,
when loaded, so the count is set there; a value the user set is kept.  This
module imports nothing but the standard library.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, MutableMapping

__all__ = ["BLAS_THREAD_VARIABLES", "limit_blas_threads", "blas_threads_limited"]

BLAS_THREAD_VARIABLES = (
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "BLIS_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)


def limit_blas_threads(environment: MutableMapping[str, str] = os.environ) -> list[str]:
    """Set every BLAS thread count the environment leaves unset to 1; returns the names set."""
    added = [name for name in BLAS_THREAD_VARIABLES if name not in environment]
    for name in added:
        environment[name] = "1"
    return added


@contextlib.contextmanager
def blas_threads_limited() -> Iterator[None]:
    """One BLAS thread for the processes started meanwhile, which inherit this environment."""
    added = limit_blas_threads()
    try:
        yield
    finally:
        for name in added:
            os.environ.pop(name, None)
