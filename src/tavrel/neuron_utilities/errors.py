"""The errors raised below the command layer, in plain words about the data or the cluster.

The command reports them as one line with its exit status (for bad input, or for a
failed run); the napari plugin shows them in its status line. Texts never name an
option of the command.
"""

from __future__ import annotations

__all__ = ["InputError", "ThresholdUndefined", "ClusterError"]


class InputError(ValueError):
    """Input that cannot give meaningful numbers: a file, an image or a node list; never a traceback."""


class ThresholdUndefined(InputError):
    """Otsu's threshold does not exist for this image (or would cost too much); a caller names one instead."""


class ClusterError(Exception):
    """A Dask cluster that could not do the run: no scheduler at the address, the scheduler lost, workers dying."""
