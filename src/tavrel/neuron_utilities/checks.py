"""Checks of SWC nodes against the image and of the tree: ``core.checks``, under the name users import."""

from .core.checks import *  # noqa: F403
from .core.checks import __all__  # noqa: F401
