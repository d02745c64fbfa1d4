"""The auto window's radius from the radii at a file's nodes."""

import math

import hypothesis.strategies as st
import numpy as np
import pytest
from hypothesis import given

from tavrel.neuron_utilities.core.auto_window import auto_window_radius

RADII = st.one_of(st.integers(0, 40).map(float), st.floats(0.0, 1e6), st.just(math.nan))


@given(st.lists(RADII, max_size=9))
def test_the_window_is_that_of_numpys_median(radii):
    median = float(np.median(radii)) if radii else 0.0
    if math.isnan(median):
        with pytest.raises(ValueError, match="NaN"):
            auto_window_radius(radii)
    else:
        assert auto_window_radius(radii) == math.ceil(2.0 * median) + 6
