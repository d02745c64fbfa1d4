"""Reading TIFF stacks and .npy files: ``tavrel.neuron_utilities.io.images``, under the name users import."""

from .io.images import *  # noqa: F403
from .io.images import __all__  # noqa: F401
