"""The SWC reader and writer: ``tavrel.neuron_utilities.io.swc``, under the name users import."""

from .io.swc import *  # noqa: F403
from .io.swc import __all__  # noqa: F401
