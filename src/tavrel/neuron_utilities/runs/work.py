"""What an engine is given to run: one node list and its steps, in the list's units."""

from __future__ import annotations

from dataclasses import dataclass

from ..core.batches import needs_whole_list

__all__ = ["Work", "steps_in_runs"]


@dataclass(frozen=True)
class Work:
    """One node list and how to process it: the arguments of ``process`` besides the image."""

    nodes: list
    steps: tuple
    voxel_size: tuple | None = None
    origin: tuple | None = None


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
