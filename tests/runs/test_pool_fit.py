"""One file's fit with worker processes: its tree in the caller, its cross-sections fitted by the workers in chunks.

Results are compared by the ``repr`` of every value with the fit in this process.
"""

import re

import numpy as np
import pytest
from objects import FIT_ORIGIN, FIT_VOXEL_SIZE, branched_fit_neuron, exact_values

from tavrel.neuron_utilities import fitting
from tavrel.neuron_utilities.processing import Fit, MeanShift, RadiusProfile, process
from tavrel.neuron_utilities.runs.pool_fit import PoolEngine, nearby_chunks
from tavrel.neuron_utilities.runs.work import Work, steps_in_runs

VOXEL_SIZE, ORIGIN = FIT_VOXEL_SIZE, FIT_ORIGIN
WORKERS = 3


@pytest.fixture(scope="module")
def neuron():
    return branched_fit_neuron()


@pytest.fixture(scope="module")
def engine(neuron):
    with PoolEngine(neuron[1], WORKERS) as engine:
        yield engine


def _requests(shape, count=300, seed=1):
    """Centres in and around an image of ``shape`` (NaN among them), any direction, radii unknown to thick."""
    rng = np.random.default_rng(seed)
    extent = np.array(shape[::-1]) * VOXEL_SIZE
    centres = rng.uniform(-2.0, 1.0, (count, 3)) + rng.uniform(0.0, 1.0, (count, 3)) * (extent + 1.0)
    centres[::37, 1] = np.nan
    directions = rng.normal(size=(count, 3))
    radii = rng.choice([-1.2, 0.3, 1.0, 2.5], count)
    amplitudes = np.where(rng.uniform(size=count) < 0.3, 150.0, 0.0)
    return centres, directions, radii, amplitudes


@pytest.mark.parametrize(
    ("free_psf", "fixed_amplitudes"), [(False, False), (True, False), (False, True)], ids=["fit", "free psf", "amps"]
)
def test_the_workers_fits_are_the_fits_in_this_process(engine, neuron, free_psf, fixed_amplitudes):
    _, image = neuron
    centres, directions, radii, amplitudes = _requests(image.shape)
    known = amplitudes if fixed_amplitudes else None
    arguments = (centres, directions, radii, VOXEL_SIZE, (0.2, 0.2, 0.6), free_psf, known)
    expected = fitting.fit_sections(image, *arguments)
    assert len(engine.sections.chunks(centres, VOXEL_SIZE)) > WORKERS  # every worker fits some of them
    got = engine.sections(*arguments)
    assert [exact_values(part) for part in got] == [exact_values(part) for part in expected]


@pytest.mark.parametrize("workers", [1, 4])
def test_chunks_hold_every_node_once_and_nearby_nodes_together(workers):
    shape = (64, 256, 256)
    rng = np.random.default_rng(2)
    centres = rng.uniform(0.0, 1.0, (4000, 3)) * np.array(shape[::-1]) * VOXEL_SIZE  # in no spatial order
    chunks = nearby_chunks(centres, VOXEL_SIZE, shape, workers)
    assert len(chunks) == 4 * workers
    assert np.array_equal(np.sort(np.concatenate(chunks)), np.arange(len(centres)))
    assert max(map(len, chunks)) - min(map(len, chunks)) <= 1
    boxes = [np.prod(np.ptp(centres[chunk] / VOXEL_SIZE, axis=0) + 1) for chunk in chunks]
    assert max(boxes) <= np.prod(shape) / workers


@pytest.mark.parametrize(
    "arguments",
    [
        (np.zeros((4, 2)), np.ones((4, 3)), np.ones(4), VOXEL_SIZE, (0.2, 0.2, 0.6)),
        (np.zeros((4, 3)), np.ones((4, 3)), np.ones(5), VOXEL_SIZE, (0.2, 0.2, 0.6)),
        (np.zeros((40, 3)), np.ones((40, 3)), np.ones(40), VOXEL_SIZE, (0.2, 0.2, np.nan)),
        (np.zeros((40, 3)), np.ones((40, 3)), np.ones(40), VOXEL_SIZE, (0.2, 0.2, 0.6), False, np.ones(3)),
    ],
    ids=["centres of two values", "a radius too many", "a PSF not finite", "amplitudes too few"],
)
def test_faulty_arguments_are_refused_as_in_this_process(engine, neuron, arguments):
    _, image = neuron
    with pytest.raises(Exception) as expected:
        fitting.fit_sections(image, *arguments)
    with pytest.raises(type(expected.value), match=f"^{re.escape(str(expected.value))}$"):
        engine.sections(*arguments)


CASES = {
    "psf-estimated": [Fit(details=True)],
    "psf-given": [Fit(psf=(0.3, 0.3, 1.0))],
    "meanshift-then-fit-then-radius": [MeanShift(window_radius=4), Fit(), RadiusProfile(threshold=60.0)],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_a_file_fitted_by_the_workers_is_the_file_fitted_in_this_process(neuron, steps):
    nodes, image = neuron
    expected = exact_values(process(nodes, image, steps, VOXEL_SIZE, origin=ORIGIN))
    assert exact_values(process(nodes, image, steps, VOXEL_SIZE, origin=ORIGIN, jobs=WORKERS)) == expected


def test_a_file_beyond_its_share_is_spread_and_the_others_go_whole_to_a_worker(engine, neuron, monkeypatch):
    nodes, image = neuron
    steps = (Fit(psf=(0.3, 0.3, 1.0), voxel_size=VOXEL_SIZE),)
    works = [Work(nodes, steps, VOXEL_SIZE, ORIGIN), Work(nodes[:6], steps, VOXEL_SIZE, ORIGIN)]
    calls, sections = [], engine.sections

    def counted(centres, *arguments, **options):
        calls.append(len(centres))
        return sections(centres, *arguments, **options)

    monkeypatch.setattr(engine, "sections", counted)
    results = dict(engine.run(works))
    # The large file's two passes (the first of all but the lone node, the second of those whose
    # fit may change); none for the small one.
    assert len(calls) == 2 and calls[0] == len(nodes) - 1 and 0 < calls[1] <= calls[0]
    for index, work in enumerate(works):
        assert exact_values(results[index]) == exact_values(
            process(work.nodes, image, steps, VOXEL_SIZE, origin=ORIGIN)
        )


@pytest.mark.parametrize(
    ("names", "runs"),
    [
        ("F", ["F"]),
        ("MRF", ["MR", "F"]),
        ("FMFF", ["F", "M", "F", "F"]),
        ("MFR", ["M", "F", "R"]),
    ],
)
def test_steps_go_in_runs_each_whole_list_step_alone(names, runs):
    step = {"F": Fit(), "M": MeanShift(), "R": RadiusProfile(threshold=1.0)}
    letter = {type(value): key for key, value in step.items()}
    grouped = steps_in_runs([step[name] for name in names])
    assert ["".join(letter[type(s)] for s in run) for run in grouped] == runs
