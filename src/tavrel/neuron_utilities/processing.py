"""The Python API of runs on node lists, under the name users import: steps, ``process`` and units.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from .core.auto_window import AutoWindowMeanShift, auto_window_radius, estimate_radii
from .core.float32 import as_float32
from .core.progress import progress_bar
from .core.steps import Fit, MeanShift, RadiusProfile
from .core.threshold import otsu_threshold
from .core.units import positions_in_voxels, to_voxel_units, unmoved_positions
from .runs.engine import process

__all__ = [
    "MeanShift",
    "RadiusProfile",
    "Fit",
    "AutoWindowMeanShift",
    "process",
    "positions_in_voxels",
    "to_voxel_units",
    "unmoved_positions",
    "estimate_radii",
    "auto_window_radius",
    "as_float32",
    "otsu_threshold",
    "progress_bar",
]
