"""Synthetic neurons for the demo, tests and benchmarks: ``core.synthetic``, under the name users import."""

from .core.synthetic import *  # noqa: F403
from .core.synthetic import __all__  # noqa: F401
