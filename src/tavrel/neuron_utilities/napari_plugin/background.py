"""The dock widget's run in a worker thread: the Run and Cancel buttons, the progress bar, the status line.

The worker (``napari.qt.threading.thread_worker``) runs ``run.refine``, which yields between
batches of nodes, so the viewer stays responsive, the progress bar moves, and Cancel stops
the run at the next batch without adding anything.
"""

from __future__ import annotations

from collections.abc import Callable

from magicgui.widgets import Label, ProgressBar, PushButton
from napari.qt.threading import thread_worker

from .form import Choice
from .run import Outcome, Progress, Threshold, Window, refine

__all__ = ["BackgroundRun"]


class RunFailed(Exception):
    """A failure inside the run; the worker reports RuntimeError as a deleted-thread warning only."""


def _run_job(*args):
    try:
        return (yield from refine(*args))
    except RuntimeError as error:
        raise RunFailed(str(error)) from error


class BackgroundRun:
    """One run at a time in a worker thread, with the controls that start, follow and stop it."""

    def __init__(self, show_threshold: Callable[[float], None], show_window: Callable[[int], None]):
        self._show_threshold = show_threshold
        self._show_window = show_window
        self._worker = None
        self.run_button = PushButton(text="Run")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(name="progress", value=0, min=0, max=1)
        self.status = Label(name="status", value="")
        self.status.label = ""  # a name gives a label unless one is set: the status line has none
        self.widgets = (self.run_button, self.cancel_button, self.progress, self.status)
        self.cancel_button.changed.connect(self.cancel)

    @property
    def running(self) -> bool:
        return self._worker is not None

    def start(self, choice: Choice, batch_size: int, on_outcome: Callable[[Outcome], None]) -> None:
        """Run ``choice``; ``on_outcome`` gets the result of a run that was neither cancelled nor failed."""
        arguments = (choice.records, choice.image_data, choice.settings, choice.voxel_size, batch_size)
        worker = thread_worker(_run_job, start_thread=False)(*arguments)
        worker.yielded.connect(self._on_yielded)
        worker.returned.connect(on_outcome)
        worker.errored.connect(lambda error: setattr(self.status, "value", f"failed: {error}"))
        worker.aborted.connect(lambda: setattr(self.status, "value", "cancelled; nothing added"))
        worker.finished.connect(self._on_finished)
        self._worker = worker
        self.run_button.enabled, self.cancel_button.enabled = False, True
        self.status.value = f"running {choice.settings.step} on {len(choice.records)} nodes"
        worker.start()

    def cancel(self) -> None:
        """Stop the run at the next batch; nothing is added."""
        if self._worker is not None:
            self._worker.quit()

    def _on_yielded(self, message) -> None:
        if isinstance(message, Progress):
            self.progress.max = max(message.total, 1)
            self.progress.value = message.done
        elif isinstance(message, Threshold):
            self._show_threshold(message.value)
        elif isinstance(message, Window):
            self._show_window(message.radius)

    def _on_finished(self) -> None:
        self._worker = None
        self.run_button.enabled, self.cancel_button.enabled = True, False
