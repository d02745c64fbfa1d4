"""The native ``fit_sections``: one result per node whatever the batches, argument checks, flags, the stub."""

import ast
import inspect
from importlib import resources

import numpy as np
import pytest
from fitting_tubes import ANISOTROPIC, ISOTROPIC, line, offsets, render

from tavrel.neuron_utilities import fitting
from tavrel.neuron_utilities.synthetic import make_tube_image

PSF = (0.2, 0.2, 0.55)


@pytest.fixture(scope="module")
def case():
    """An oblique and a curved tube, their traced nodes as arrays the kernel takes."""
    arc = np.linspace(0.0, np.pi, 12)
    curved = np.stack([8.0 + 4.0 * np.cos(arc), 9.0 + 4.0 * np.sin(arc), 5.0 + arc], axis=1)
    paths = [line((2.0, 2.5, 3.0), (13.0, 6.0, 9.0))]
    truth = render([*paths, type(paths[0])(curved)], (16.0, 16.0, 12.0), ANISOTROPIC, 0.8)
    traced = np.array([n[2:5] for n in offsets(truth.nodes, (0.3, 0.3, 0.6), seed=3)])
    directions = np.gradient(np.array([n[2:5] for n in truth.nodes]), axis=0)
    radii = np.linspace(-1.2, 1.5, len(traced))  # unknown and known starts alike
    return truth.image, traced, directions, radii


def fitted(case, order):
    image, centres, directions, radii = case
    return fitting.fit_sections(image, centres[order], directions[order], radii[order], ANISOTROPIC, PSF)


@pytest.mark.parametrize("split", [1, 5, 7, 1000])
def test_same_bytes_whatever_the_batches_and_their_order(case, split):
    whole = fitted(case, np.arange(len(case[1])))
    order = np.random.default_rng(split).permutation(len(case[1]))
    parts = [fitted(case, chunk) for chunk in np.array_split(order, max(1, len(order) // split))]
    back = np.argsort(np.concatenate(np.array_split(order, max(1, len(order) // split))))
    for expected, pieces in zip(whole, zip(*parts, strict=True), strict=True):
        assert np.concatenate(pieces)[back].tobytes() == expected.tobytes()


def test_any_image_type_is_read_as_float32(case):
    image, centres, directions, radii = case
    as_float64 = fitting.fit_sections(image.astype(np.float64), centres, directions, radii, ANISOTROPIC, PSF)
    strided = np.asfortranarray(image)
    for expected, other in zip(fitted(case, slice(None)), as_float64, strict=True):
        assert other.tobytes() == expected.tobytes()
    for expected, other in zip(
        fitted(case, slice(None)),
        fitting.fit_sections(strided, centres, directions, radii, ANISOTROPIC, PSF),
        strict=True,
    ):
        assert other.tobytes() == expected.tobytes()


def test_moves_only_within_the_plane(case):
    image, centres, directions, radii = case
    new_centres = fitted(case, slice(None))[0]
    unit = directions / np.linalg.norm(directions, axis=1)[:, None]
    assert np.abs(np.einsum("ij,ij->i", new_centres - centres, unit)).max() < 1e-9


@pytest.mark.parametrize("options", ["fitted amplitudes", "free PSF", "half the amplitudes fixed"])
def test_same_bytes_on_both_kernel_paths(case, monkeypatch, options):
    keywords = {
        "fitted amplitudes": {},
        "free PSF": dict(free_psf=True),
        "half the amplitudes fixed": dict(amplitudes=np.where(np.arange(len(case[3])) % 2 == 0, 150.0, 0.0)),
    }[options]
    monkeypatch.delenv("TAVREL_PORTABLE_KERNELS", raising=False)
    selected = fitting.fit_sections(*case, ANISOTROPIC, PSF, **keywords)
    monkeypatch.setenv("TAVREL_PORTABLE_KERNELS", "1")
    portable = fitting.fit_sections(*case, ANISOTROPIC, PSF, **keywords)
    for expected, other in zip(selected, portable, strict=True):
        assert other.tobytes() == expected.tobytes()


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_voxels_that_are_not_finite_count_as_outside(bad):
    truth = render([line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0))], (16.0, 12.0, 12.0), ISOTROPIC, 0.9)
    centres = np.array([[x, 6.0, 6.0] for x in range(3, 14)], dtype=float)
    arguments = (np.tile([1.0, 0, 0], (len(centres), 1)), np.full(len(centres), 0.9), ISOTROPIC, PSF)
    clean = fitting.fit_sections(truth.image, centres, *arguments)
    image = truth.image.copy()
    image[20, 20, round(10.0 / 0.3)] = bad  # on the axis at x = 10 µm
    spoilt = fitting.fit_sections(image, centres, *arguments)
    hit = centres[:, 0] == 10.0
    assert np.all(spoilt[5][hit] & fitting.EDGE) and np.all(spoilt[1] > 0)
    for expected, other in zip(clean, spoilt, strict=True):
        assert other[~hit].tobytes() == expected[~hit].tobytes()


def test_touching_neurites_are_flagged():
    paths = [line((2.0, 6.0, 6.0), (14.0, 6.0, 6.0)), line((2.0, 7.8, 6.0), (14.0, 7.8, 6.0))]
    truth = render(paths, (16.0, 14.0, 12.0), ISOTROPIC, 0.9)  # axes 1.8 µm apart: the surfaces touch
    centres = np.array([[x, 6.0, 6.0] for x in range(5, 12)], dtype=float)
    flags = fitting.fit_sections(truth.image, centres, np.tile([1.0, 0, 0], (7, 1)), np.full(7, 0.9), ISOTROPIC, PSF)[5]
    assert np.all(flags & fitting.NEIGHBOUR)


@pytest.mark.parametrize("phase", [0.22, 0.33, 0.67, 0.78])
def test_a_tube_thinner_than_a_z_voxel_keeps_its_height_between_the_planes(phase):
    """A 0.3 µm tube between two planes of 0.9 µm voxels, under the PSF that blurred it: the centre
    stays at its height (interpolated samples pulled it up to 0.16 µm towards the nearer plane,
    and the radius up to 0.38 µm)."""
    height = (10.0 + phase) * ANISOTROPIC[2]
    path = line((2.0, 4.0, height), (16.0, 4.0, height))
    truth = make_tube_image([path], (18.0, 8.0, 18.0), ANISOTROPIC, 0.3, background=20.0, amplitude=1e5, read_noise=0.0)
    centres = np.array([[x, 4.05, height + 0.1] for x in np.arange(6.0, 13.0, 0.5)])
    directions = np.tile([1.0, 0.0, 0.0], (len(centres), 1))
    fitted, radii, *_, flags, _ = fitting.fit_sections(
        truth.image, centres, directions, np.full(len(centres), 0.3), ANISOTROPIC, truth.psf
    )
    assert np.all(flags == 0)
    assert abs(np.mean(fitted[:, 2]) - height) < 0.05
    assert abs(np.mean(radii) - 0.3) < 0.03


def test_fixed_amplitudes_are_kept(case):
    image, centres, directions, radii = case
    amplitudes = np.where(np.arange(len(radii)) % 2 == 0, 150.0, 0.0)
    out = fitting.fit_sections(image, centres, directions, radii, ANISOTROPIC, PSF, amplitudes=amplitudes)[2]
    assert np.all(out[::2] == 150.0) and np.all(out[1::2] != 150.0)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(centres=np.zeros((3, 2))), "centres must have one row per centre of three values"),
        (dict(directions=np.zeros((2, 3))), "directions must have one row per centre of three values"),
        (dict(radii=np.ones(4)), "radii must have one row per centre"),
        (dict(amplitudes=np.ones(2)), "amplitudes must have one row per centre"),
        (dict(voxel_size=(0.3, 0.0, 0.9)), "voxel_size must be three positive finite numbers"),
        (dict(psf=(0.2, -0.1, 0.5)), "psf must be three non-negative finite numbers"),
        (dict(psf=(0.2, 0.0, 0.5), free_psf=True), "psf must be three positive finite numbers"),
    ],
)
def test_argument_errors(change, message):
    arguments = dict(
        image=np.zeros((4, 4, 4), np.float32),
        centres=np.zeros((3, 3)),
        directions=np.ones((3, 3)),
        radii=np.ones(3),
        voxel_size=(0.3, 0.3, 0.9),
        psf=PSF,
    )
    with pytest.raises(ValueError, match=message):
        fitting.fit_sections(**{**arguments, **change})


def test_centres_outside_or_not_finite_come_back_flagged_as_given():
    centres = np.array([[-5.0, 1.0, 1.0], [np.nan, 1.0, 1.0]])
    out = fitting.fit_sections(
        np.ones((4, 4, 4), np.float32), centres, np.ones((2, 3)), np.array([0.7, 0.7]), ISOTROPIC, PSF
    )
    assert np.array_equal(out[0], centres, equal_nan=True)
    assert np.all(out[1] > 0) and np.all(out[5] == fitting.EDGE)


def _stub_functions():
    stub = resources.files("tavrel.neuron_utilities") / "fitting.pyi"
    return [node for node in ast.parse(stub.read_text(encoding="utf-8")).body if isinstance(node, ast.FunctionDef)]


@pytest.mark.parametrize("function", _stub_functions(), ids=lambda function: function.name)
def test_stub_matches_the_signature(function):
    defaults = [None] * (len(function.args.args) - len(function.args.defaults)) + function.args.defaults
    declared = [
        (a.arg, None if d is None else ast.literal_eval(d)) for a, d in zip(function.args.args, defaults, strict=True)
    ]
    runtime = inspect.signature(getattr(fitting, function.name)).parameters.values()
    assert declared == [(p.name, None if p.default is inspect.Parameter.empty else p.default) for p in runtime]
