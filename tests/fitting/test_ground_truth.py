"""The tube ground truth: known radii in physical units, deterministic, a calibrated TIFF."""

import numpy as np
from fitting_tubes import ANISOTROPIC, line

from tavrel.neuron_utilities.images import open_image
from tavrel.neuron_utilities.synthetic import accuracy_paths, make_tube_image, trace_like, write_calibrated_tiff


def test_a_cross_section_holds_the_tube_area():
    # Blurring keeps the integral: a slice across a tube along z holds amplitude x pi r^2.
    radius, amplitude = 1.3, 1e5
    truth = make_tube_image(
        [line((6.0, 6.0, 0.0), (6.0, 6.0, 12.0))],
        (12.0, 12.0, 12.0),
        ANISOTROPIC,
        radius,
        background=0.0,
        amplitude=amplitude,
        read_noise=0.0,
    )
    middle = truth.image[truth.image.shape[0] // 2].astype(np.float64)
    area = middle.sum() * ANISOTROPIC[0] * ANISOTROPIC[1] / amplitude
    assert abs(area / (np.pi * radius**2) - 1.0) < 0.01


def test_same_seed_same_bytes_and_the_truth_it_draws():
    extent, paths = accuracy_paths(0.6)
    first, again = (make_tube_image(paths, extent, ANISOTROPIC, 0.6, seed=4) for _ in range(2))
    assert first.image.tobytes() == again.image.tobytes()
    assert make_tube_image(paths, extent, ANISOTROPIC, 0.6, seed=5).image.tobytes() != first.image.tobytes()
    voxels_per_axis = np.floor(np.array(extent) / ANISOTROPIC).astype(int) + 1  # centres 0, size, ... within
    assert first.image.shape == tuple(voxels_per_axis[::-1])
    radii = {node[5] for node in first.nodes}
    assert radii == {0.6, 1.5}  # the tubes and the thick reference
    parents = {node[0]: node[6] for node in first.nodes}
    assert all(parent == -1 or parent < node for node, parent in parents.items())


def test_traced_nodes_are_off_by_the_given_sigmas():
    extent, paths = accuracy_paths(1.0)
    truth = make_tube_image(paths, extent, ANISOTROPIC, 1.0)
    moved = np.array([n[2:5] for n in trace_like(truth.nodes, (0.45, 0.45, 0.9), seed=1)])
    sigmas = (moved - np.array([n[2:5] for n in truth.nodes])).std(axis=0)
    assert np.allclose(sigmas, (0.45, 0.45, 0.9), rtol=0.15)


def test_calibrated_tiff_gives_the_voxel_size(tmp_path):
    image = np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)
    write_calibrated_tiff(tmp_path / "tubes.tif", image, ANISOTROPIC)
    opened = open_image(tmp_path / "tubes.tif")
    assert np.array_equal(np.asarray(opened.data), image)
    assert (opened.voxel_size.x, opened.voxel_size.y, opened.voxel_size.z) == ANISOTROPIC
    assert opened.voxel_size.unit == "µm"
