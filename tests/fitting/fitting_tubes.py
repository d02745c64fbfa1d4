"""Small stacks of tubes with known centrelines, for the fitting tests."""

import numpy as np
from scipy.spatial import cKDTree

from tavrel.neuron_utilities.synthetic import TubePath, make_tube_image

ISOTROPIC = (0.3, 0.3, 0.3)
ANISOTROPIC = (0.3, 0.3, 0.9)
LOW_NOISE = dict(background=20.0, amplitude=200.0, read_noise=3.0)


def line(start, end, attach=None, radius=None):
    """A path with a node every micrometre from start to end."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    count = max(1, round(float(np.linalg.norm(end - start))))
    return TubePath(start + np.linspace(0.0, 1.0, count + 1)[:, None] * (end - start), attach, radius)


def render(paths, extent, voxel_size, radius, seed=0):
    return make_tube_image(paths, extent, voxel_size, radius, seed=seed, **LOW_NOISE)


def offsets(nodes, by, seed=0):
    """The nodes moved by Gaussian noise of sigma ``by`` (x, y, z), radius 1.0."""
    rng = np.random.default_rng(seed)
    return [
        (n[0], n[1], *(np.array(n[2:5]) + rng.normal(0.0, 1.0, 3) * np.asarray(by)).tolist(), 1.0, n[6]) for n in nodes
    ]


def distances_to(centreline, positions):
    """Distance of every position to the nearest point of a dense centreline."""
    return cKDTree(centreline).query(np.asarray(positions))[0]
