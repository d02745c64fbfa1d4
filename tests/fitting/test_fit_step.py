"""The ``Fit`` step in ``process``: the fit of the whole tree, one PSF per file, the same on every engine."""

import numpy as np
import pytest
from fitting_tubes import ANISOTROPIC, line, offsets, render

from tavrel.neuron_utilities.core.fit import estimate_psf, fit_tree
from tavrel.neuron_utilities.processing import Fit, MeanShift, process

ORIGIN = (-1.5, 2.0, 0.75)


@pytest.fixture(scope="module")
def branched():
    """A tube with a branch on anisotropic voxels, traced as a tracer would, in physical units with an origin."""
    paths = [line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0)), line((8.0, 6.0, 6.0), (8.0, 13.0, 9.0), attach=(0, 6))]
    truth = render(paths, (16.0, 16.0, 12.0), ANISOTROPIC, 1.0)
    traced = offsets(truth.nodes, (0.3, 0.3, 0.6), seed=3)
    shifted = [(*n[:2], n[2] + ORIGIN[0], n[3] + ORIGIN[1], n[4] + ORIGIN[2], *n[5:]) for n in traced]
    return shifted, truth.image


def test_the_step_gives_the_fit_of_the_whole_tree(branched):
    nodes, image = branched
    result = process(nodes, image, [Fit()], voxel_size=ANISOTROPIC, origin=ORIGIN)
    expected = fit_tree(nodes, image, ANISOTROPIC, ORIGIN)
    assert np.array([n[2:5] for n in result]) == pytest.approx(expected.positions, abs=1e-9)
    assert np.array([n[5] for n in result]) == pytest.approx(expected.radii, abs=1e-9)
    assert [(n[0], n[1], n[6]) for n in result] == [(n[0], n[1], n[6]) for n in nodes]


@pytest.mark.parametrize("engine", [dict(batch_size=1), dict(batch_size=5), dict(jobs=2)], ids=str)
def test_batches_and_workers_do_not_change_the_fit(branched, engine):
    nodes, image = branched
    whole = process(nodes, image, [MeanShift(window_radius=4), Fit()], voxel_size=ANISOTROPIC, origin=ORIGIN)
    assert process(nodes, image, [MeanShift(window_radius=4), Fit()], ANISOTROPIC, origin=ORIGIN, **engine) == whole


def test_the_psf_is_resolved_once_per_file(branched):
    nodes, image = branched
    resolved = Fit().resolve(nodes, image, ANISOTROPIC, ORIGIN)
    assert resolved.psf == pytest.approx(estimate_psf(nodes, image, ANISOTROPIC, ORIGIN))
    assert resolved.voxel_size == ANISOTROPIC
    assert resolved.describe() == "fit psf={} {} {} passes=2".format(*map(repr, resolved.psf))
    given = Fit(psf=(0.2, 0.2, 0.5)).resolve(nodes, image, ANISOTROPIC)
    assert given.psf == (0.2, 0.2, 0.5)
    assert process(nodes, image, [given], ANISOTROPIC, origin=ORIGIN) == process(
        nodes, image, [Fit(psf=(0.2, 0.2, 0.5))], ANISOTROPIC, origin=ORIGIN
    )


def test_an_unresolved_fit_refuses_to_run(branched):
    nodes, image = branched
    with pytest.raises(ValueError, match="resolve it"):
        Fit()(nodes, image)
