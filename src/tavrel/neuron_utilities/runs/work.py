"""What an engine is given to run: one node list and its steps, in the list's units."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

from ..core.batches import needs_whole_list
from ..core.progress import progress_bar
from ..core.units import from_voxel_units, to_voxel_units

__all__ = ["Work", "fits_last", "fitted_in_runs", "steps_in_runs"]


@dataclass(frozen=True)
class Work:
    """One node list and how to process it: the arguments of ``process`` besides the image.

    ``background``: the threshold of the summary's count of moves onto another structure; an
    engine that reads the image in parts may figure each node's move where it reads the voxels.
    """

    nodes: list
    steps: tuple
    voxel_size: tuple | None = None
    origin: tuple | None = None
    background: float | None = None


def steps_in_runs(steps) -> list[tuple]:
    """The steps in runs that go together: consecutive steps on single nodes, and each step on whole lists alone.

    An engine that keeps a whole-list step's work in the caller (the fit's tree) runs the others between.
    """
    runs: list[list] = []
    for step in steps:
        if needs_whole_list([step]) or not runs or needs_whole_list(runs[-1]):
            runs.append([step])
        else:
            runs[-1].append(step)
    return [tuple(run) for run in runs]


def fits_last(
    works: Sequence[Work], fits_here: Callable[[Work], bool], run_rest, fit: Callable[[Work], list], progress: bool
) -> Iterator[tuple[int, list]]:
    """Yield ``(index, result)`` per work: the works ``fits_here`` rejects through ``run_rest``, together,
    then each other work through ``fit``, one after another, counted by files."""
    here = [index for index, work in enumerate(works) if fits_here(work)]
    rest = [index for index, work in enumerate(works) if not fits_here(work)]
    if rest:
        for index, result in run_rest([works[index] for index in rest], progress):
            yield rest[index], result
    with progress_bar(len(here), "file", progress and bool(here)) as bar:
        for index in here:
            yield index, fit(works[index])
            bar.update()


def fitted_in_runs(work: Work, sections, run_steps: Callable[[list, tuple], list]) -> list:
    """``work``'s result with its fits' tree kept in the caller: its steps in runs, in voxel units,
    each fit on ``sections`` and the steps between through ``run_steps(nodes, steps)``."""
    nodes = to_voxel_units(work.nodes, work.voxel_size, work.origin)
    for steps in steps_in_runs(work.steps):
        if needs_whole_list(steps):
            [fit] = steps
            nodes = fit(nodes, None, sections)
        else:
            nodes = run_steps(nodes, steps)
    return from_voxel_units(work.nodes, nodes, work.steps, work.voxel_size, work.origin)
