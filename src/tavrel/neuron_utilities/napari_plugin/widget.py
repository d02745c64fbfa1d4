"""The dock widget: pick an image and a nodes layer, a step and its parameters, run it in the background.

Three parts, each in its module: the form of choices (``form``), the run in a worker thread
with its progress (``background``), and the result's layers and summary table (``output``).
This module lays them out in one container and connects them.
"""

from __future__ import annotations

import napari
from magicgui.widgets import Container

from .background import BackgroundRun
from .form import Choice, RefineForm
from .output import RunOutput, source_of
from .run import BATCH_SIZE, Outcome

__all__ = ["RefineWidget"]


class RefineWidget(Container):
    """Radius profiling and mean-shift refinement of a nodes layer against an image layer.

    Its controls are reached by name, as in any magicgui container: ``widget.threshold``,
    ``widget.progress``, ``widget.summary``.
    """

    def __init__(self, viewer: napari.viewer.Viewer):
        self.batch_size = BATCH_SIZE
        self.form = RefineForm(viewer)
        self.background = BackgroundRun(self.form.show_threshold, self.form.show_window)
        self.output = RunOutput(viewer)
        super().__init__(widgets=[*self.form.widgets, *self.background.widgets, self.output.summary])
        self.background.run_button.changed.connect(self.run)
        for event in (viewer.layers.events.inserted, viewer.layers.events.removed):
            event.connect(lambda _: self.reset_choices())
        self.form.follow_changes()

    @property
    def running(self) -> bool:
        return self.background.running

    def run(self) -> None:
        """Start a run on the chosen layers; problems with the choice are shown in the status line."""
        if self.running:
            return
        try:
            choice = self.form.choice()
        except ValueError as error:
            self.background.status.value = str(error)
            return
        source = source_of(choice.nodes)
        self.background.start(choice, self.batch_size, lambda outcome: self._add_result(source, choice, outcome))

    def cancel(self) -> None:
        """Stop the run at the next batch; nothing is added."""
        self.background.cancel()

    def _add_result(self, source: dict, choice: Choice, outcome: Outcome) -> None:
        name = self.output.add(source, choice, outcome)
        self.background.status.value = f"added {name!r}"
