"""Zarr and OME-Zarr images, read lazily: ``tavrel.neuron_utilities.io.zarr_images``, under the name users import."""

from .io.zarr_images import *  # noqa: F403
from .io.zarr_images import __all__  # noqa: F401
