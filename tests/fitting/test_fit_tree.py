"""``fit_tree`` on small stacks with known tubes: centres, radii, the tree's rules, flags and fallbacks."""

import numpy as np
import pytest
from fitting_tubes import ANISOTROPIC, ISOTROPIC, distances_to, line, offsets, render

from tavrel.neuron_utilities.core.fit import EDGE, NO_CONTRAST, NO_DIRECTION, fit_tree, in_memory

AXES = {
    "x": ((2.0, 6.0, 6.0), (14.0, 6.0, 6.0)),
    "y": ((6.0, 2.0, 6.0), (6.0, 14.0, 6.0)),
    "z": ((6.0, 6.0, 2.0), (6.0, 6.0, 14.0)),
    "oblique": ((2.5, 3.0, 3.5), (11.0, 9.0, 11.5)),
}


@pytest.mark.parametrize("voxel_size", [ISOTROPIC, ANISOTROPIC], ids=["isotropic", "anisotropic"])
@pytest.mark.parametrize("axis", list(AXES))
def test_straight_tube_centres_and_radii(axis, voxel_size):
    # Nodes traced off by 0.45 µm laterally and 0.9 µm in z come back onto the axis with
    # the true radius, 1 µm, within a few percent, from an estimated PSF.
    truth = render([line(*AXES[axis])], (12.0 + 4, 12.0 + 4, 12.0 + 4), voxel_size, 1.0)
    traced = offsets(truth.nodes, (0.45, 0.45, 0.9), seed=1)
    result = fit_tree(traced, truth.image, voxel_size)
    inner = slice(1, -1)  # tips keep their place along the axis, beyond the tube's end if traced there
    error = distances_to(truth.centrelines[0], result.positions)[inner]
    assert np.median(error) < 0.25 * voxel_size[0]
    assert error.max() < 0.2
    assert np.mean(np.abs(result.radii[inner] - 1.0)) < 0.05
    assert np.all(result.flags[inner] == 0)


def test_tips_keep_their_place_along_the_neurite():
    truth = render([line((3.0, 6.0, 6.0), (11.0, 6.0, 6.0))], (16.0, 12.0, 12.0), ANISOTROPIC, 0.8)
    traced = [(*n[:2], n[2], n[3] + 0.4, n[4] - 0.6, 1.0, n[6]) for n in truth.nodes]
    traced[0] = (*traced[0][:2], 2.5, *traced[0][3:])  # the root tip half a micrometre beyond the end
    result = fit_tree(traced, truth.image, ANISOTROPIC)
    for tip in (0, len(traced) - 1):
        assert result.positions[tip][0] == pytest.approx(traced[tip][2], abs=0.02)
        assert result.positions[tip][1:] == pytest.approx([6.0, 6.0], abs=0.1)


def test_a_node_behind_its_parent_moves_forward_until_level():
    truth = render([line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0))], (16.0, 12.0, 12.0), ISOTROPIC, 1.0)
    traced = [(*n[:2], n[2], n[3] + 0.3, n[4], 1.0, n[6]) for n in truth.nodes]
    traced[6] = (*traced[6][:2], traced[5][2] - 0.4, *traced[6][3:])  # behind its parent by 0.4 µm
    result = fit_tree(traced, truth.image, ISOTROPIC)
    along = result.positions[:, 0]
    assert result.moved_along == 1
    assert along[6] == pytest.approx(along[5], abs=0.02)
    assert np.all(np.diff(along) >= -0.02)
    cable = np.linalg.norm(np.diff(result.positions, axis=0), axis=1).sum()
    assert cable == pytest.approx(12.0, abs=0.3)


def test_branch_point_and_daughters():
    stem = line((3.0, 8.0, 6.0), (8.0, 8.0, 6.0))
    paths = [
        stem,
        line((8.0, 8.0, 6.0), (13.0, 12.0, 6.0), attach=(0, -1)),
        line((8.0, 8.0, 6.0), (13.0, 4.0, 6.0), attach=(0, -1)),
    ]
    truth = render(paths, (16.0, 16.0, 12.0), ANISOTROPIC, 0.7)
    traced = offsets(truth.nodes, (0.3, 0.3, 0.5), seed=4)
    result = fit_tree(traced, truth.image, ANISOTROPIC)
    # Moved within the plane across its parent's neurite (x, tilted by the direction's error),
    # not back to the true branch point 0.68 µm away along x.
    branch = len(stem.points) - 1
    assert result.positions[branch][0] == pytest.approx(traced[branch][2], abs=0.1)
    assert result.positions[branch][1:] == pytest.approx([8.0, 6.0], abs=0.15)
    parents = {n[6] for n in truth.nodes}
    for number, path in enumerate(truth.centrelines):
        mine = np.flatnonzero(truth.node_paths == number)
        inner = [i for i in mine if truth.nodes[i][6] > 0 and truth.nodes[i][0] in parents]  # not the tips
        away = [i for i in inner if np.linalg.norm(np.subtract(truth.nodes[i][2:5], (8.0, 8.0, 6.0))) > 2.0]
        assert distances_to(path, result.positions[away]).max() < 0.15
    assert np.all(result.radii > 0)


def test_parallel_neurites_keep_their_own():
    # Axes 2.8 µm apart, surfaces 1 µm apart; one tube's nodes traced 0.9 µm towards the other.
    paths = [line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0)), line((2.0, 8.8, 6.0), (14.0, 8.8, 6.0))]
    truth = render(paths, (16.0, 15.0, 12.0), ISOTROPIC, 0.9)
    traced = [(*n[:3], n[3] + (0.9 if n[3] < 7 else 0.0), n[4], 1.0, n[6]) for n in truth.nodes]
    result = fit_tree(traced, truth.image, ISOTROPIC)
    for number, path in enumerate(truth.centrelines):
        mine = truth.node_paths == number
        assert distances_to(path, result.positions[mine][1:-1]).max() < 0.15


def test_node_outside_the_image_is_flagged_and_kept():
    truth = render([line((2.0, 6.0, 6.0), (10.0, 6.0, 6.0))], (12.0, 12.0, 12.0), ISOTROPIC, 1.0)
    traced = [(*n[:5], 1.0, n[6]) for n in truth.nodes]
    traced.append((100, 3, 30.0, 6.0, 6.0, 0.5, traced[-1][0]))  # a tip far beyond the stack
    result = fit_tree(traced, truth.image, ISOTROPIC)
    assert result.flags[-1] & EDGE
    assert result.positions[-1].tolist() == [30.0, 6.0, 6.0]
    assert result.radii[-1] == result.radii[-2] > 0  # the nearest fitted node's radius


def test_flat_region_is_flagged_with_a_fallback_radius():
    rng = np.random.default_rng(2)
    image = (20.0 + rng.normal(0.0, 3.0, size=(30, 30, 30))).astype(np.float32)
    chain = [(i + 1, 3, 2.0 + i, 4.5, 4.5, 0.0, i if i else -1) for i in range(6)]
    result = fit_tree(chain, image, ISOTROPIC)
    assert np.all(result.flags & NO_CONTRAST)
    assert np.array_equal(result.positions, [node[2:5] for node in chain])
    assert np.all(result.radii == ISOTROPIC[0])  # no fitted node, no traced radius: one x voxel


@pytest.mark.parametrize("radius", [1.0, 0.5], ids=["thick", "too thin to fix any amplitude"])
def test_somas_and_isolated_nodes_keep_their_place(radius):
    truth = render([line((2.0, 6.0, 6.0), (10.0, 6.0, 6.0))], (12.0, 12.0, 12.0), ISOTROPIC, radius)
    traced = [(*n[:5], 1.0, n[6]) for n in truth.nodes]
    traced[0] = (traced[0][0], 1, 2.2, 6.3, 5.9, 2.5, -1)  # the root is a soma
    traced.append((50, 3, 6.0, 6.4, 6.0, 0.0, -1))  # no parent, no children
    result = fit_tree(traced, truth.image, ISOTROPIC)
    assert result.positions[0].tolist() == [2.2, 6.3, 5.9] and result.radii[0] == 2.5
    assert result.flags[-1] == NO_DIRECTION and result.positions[-1].tolist() == [6.0, 6.4, 6.0]
    assert result.radii[-1] > 0


@pytest.mark.parametrize(
    "radius, traced_off, refitted",
    [(1.2, 0.0, (2, 2)), (0.5, 0.0, (13, 13)), (1.2, 0.45, (7, 12))],
    ids=["thick, planes steady", "thin", "thick, planes turned"],
)
def test_second_pass_fits_again_only_nodes_whose_fit_may_change(radius, traced_off, refitted):
    # Inside a thick neurite whose planes barely turn between passes, the first fits stand;
    # tips and thin nodes (their amplitude fixed in the second pass) are fitted again.
    truth = render([line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0))], (16.0, 12.0, 12.0), ISOTROPIC, radius)
    traced = offsets(truth.nodes, (traced_off,) * 3, seed=7)
    calls = []

    def recorded(*arguments, **options):
        calls.append(fitted := in_memory(truth.image)(*arguments, **options))
        return fitted

    result = fit_tree(traced, truth.image, ISOTROPIC, psf=(0.2, 0.2, 0.45), sections=recorded)
    (first_centres, first_radii, *_), (second_centres, *_) = calls
    assert refitted[0] <= len(second_centres) <= refitted[1]
    if len(second_centres) == 2:  # the tips; every other node keeps its first fit
        assert np.array_equal(result.positions[1:-1], first_centres[1:-1])
        assert np.array_equal(result.radii[1:-1], first_radii[1:-1])


def test_units_and_origin():
    # The same stack and nodes in voxels with a given PSF, and in micrometres with an origin, agree.
    truth = render([line((2.0, 6.0, 6.0), (12.0, 7.0, 6.5))], (14.0, 12.0, 12.0), ISOTROPIC, 0.9)
    traced = offsets(truth.nodes, (0.3, 0.3, 0.5), seed=5)
    origin = np.array([100.0, -20.0, 3.0])
    shifted = [(*n[:2], *(np.array(n[2:5]) + origin).tolist(), *n[5:]) for n in traced]
    psf = (0.2, 0.2, 0.5)
    physical = fit_tree(shifted, truth.image, ISOTROPIC, origin=origin, psf=psf)
    scale = np.array(ISOTROPIC)
    in_voxels = [(*n[:2], *(np.array(n[2:5]) / scale).tolist(), *n[5:]) for n in traced]
    voxels = fit_tree(in_voxels, truth.image, None, psf=tuple(np.array(psf) / scale))
    assert np.allclose(physical.positions - origin, voxels.positions * scale, atol=1e-4)
    assert np.allclose(physical.radii, voxels.radii * scale[0], atol=1e-4)


def test_same_bytes_on_every_run():
    truth = render([line((2.0, 3.0, 4.0), (12.0, 9.0, 8.0))], (14.0, 12.0, 12.0), ANISOTROPIC, 0.8)
    traced = offsets(truth.nodes, (0.45, 0.45, 0.9), seed=6)
    first, again = (fit_tree(traced, truth.image, ANISOTROPIC) for _ in range(2))
    for name in ("positions", "radii", "quality", "flags"):
        assert getattr(first, name).tobytes() == getattr(again, name).tobytes()
    assert (first.psf, first.moved_along) == (again.psf, again.moved_along)
