"""The progress bar every engine shows on stderr."""

from __future__ import annotations

import sys

__all__ = ["progress_bar"]


def progress_bar(total: int, unit: str, enabled: bool, desc: str | None = None):
    """A tqdm bar on stderr, shown only when enabled and once the run has lasted half a second."""
    if not enabled:
        return _NoBar()  # no tqdm: its lock is a semaphore that a killed worker would leak
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, delay=0.5)


class _NoBar:
    def __enter__(self):
        return self

    def __exit__(self, *exception):
        return None

    def update(self, count: int = 1) -> None:
        pass
