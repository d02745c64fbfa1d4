"""Runs on a Dask cluster, block by block: ``tavrel.neuron_utilities.runs.cluster``, under the name users import."""

from .runs.cluster import *  # noqa: F403
from .runs.cluster import __all__  # noqa: F401
