"""The kernel's stand-in for pow(v, 2.5) against the math library's pow on this platform.

Window sums for order 2.5 take (v * v) * sqrt(v) and widen their rounding bound by what that
may differ from pow; this checks the assumption behind the width, at most 2 units in the last
place of pow's result, on a large sample of positive floats.
"""

import ctypes
import ctypes.util

import numpy as np

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.pow.restype = ctypes.c_double
libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]


def positive_floats(count, seed=0):
    """Finite positive float32 values with uniformly drawn bit patterns (subnormals included)."""
    rng = np.random.default_rng(seed)
    bits = rng.integers(1, 0x7F800000, size=count, dtype=np.uint32)
    edges = np.array([1, 2, 0x007FFFFF, 0x00800000, 0x3F800000, 0x7F7FFFFF], dtype=np.uint32)
    return np.concatenate([edges, bits]).view(np.float32).astype(np.float64)


def test_the_stand_in_lies_within_two_units_of_pow():
    v = positive_floats(1 << 20)
    stand_in = (v * v) * np.sqrt(v)
    exact = np.array([libm.pow(value, 2.5) for value in v.tolist()])
    units = np.abs(stand_in - exact) / np.spacing(exact)
    assert np.all(np.isfinite(exact)) and np.all(exact > 0)
    assert units.max() <= 2, f"largest difference {units.max()} units at v = {v[units.argmax()]!r}"
