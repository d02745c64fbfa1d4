"""Per-node figures, computed a block of nodes at a time."""

import numpy as np
import pytest

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.core import summary
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process

FRAMES = {"voxels": (None, None), "voxel size and origin": ((1.0, 0.5, 2.0), (0.5, -1.0, 0.0))}


@pytest.mark.parametrize("frame", list(FRAMES))
def test_figures_in_blocks_are_those_of_the_whole_list(neuron, nodes, monkeypatch, frame):
    voxel_size, origin = FRAMES[frame]
    after = process(nodes, neuron.image, [MeanShift(window_radius=8), RadiusProfile(threshold=55.0)])
    arguments = (nodes, after, neuron.image.shape, voxel_size, origin, False, 8, neuron.image, 55.0)
    whole = summary.node_figures(*arguments)
    monkeypatch.setattr(summary, "FIGURED_BLOCK", 7)
    in_blocks = summary.node_figures(*arguments)
    assert set(in_blocks) == set(whole) and "moved_to_other_structure" in whole
    for name, figure in whole.items():
        np.testing.assert_array_equal(in_blocks[name], figure, err_msg=name)
    values = swc.NodeValues(swc.columns(after, (2, 3, 4)), swc.columns(after, (5,))[:, 0])
    from_arrays = summary.node_figures(nodes, values, *arguments[2:])
    for name, figure in whole.items():
        np.testing.assert_array_equal(from_arrays[name], figure, err_msg=name)
