"""The dock widget: pick an image and a nodes layer, a step and its parameters, run it in the background.

The run happens in a worker thread (``napari.qt.threading.thread_worker``) that yields
between batches of nodes, so the viewer stays responsive, the progress bar moves, and
Cancel stops the run at the next batch without adding anything.  The result is a new
nodes layer (saved as SWC, it is the file the command line writes: its header, computed
fields from their values), a Vectors layer from every old position to its new one, and the
summary table of ``report.summarize``, the figures the command line prints.
"""

from __future__ import annotations

from functools import partial

import napari
import numpy as np
from magicgui.widgets import (
    CheckBox,
    ComboBox,
    Container,
    FloatSpinBox,
    Label,
    LineEdit,
    ProgressBar,
    PushButton,
    SpinBox,
    Table,
)
from napari.qt.threading import thread_worker

from .. import report
from ..processing import otsu_threshold
from ..provenance import output_unit
from .layers import TEXT_COLUMN, moves_layer, nodes_layer, positions_zyx, records_from_layer, swc_metadata
from .run import BATCH_SIZE, STEPS, Outcome, Progress, Settings, Threshold, refine
from .summary import summary_rows
from .swc_adapter import comments_with_note

__all__ = ["RefineWidget"]

AUTO_PENDING = "auto (computed when run)"


class RunFailed(Exception):
    """A failure inside the run; the worker reports RuntimeError as a deleted-thread warning only."""


def _run_job(*args):
    try:
        return (yield from refine(*args))
    except RuntimeError as error:
        raise RunFailed(str(error)) from error


class RefineWidget(Container):
    """Radius profiling and mean-shift refinement of a nodes layer against an image layer."""

    def __init__(self, viewer: napari.viewer.Viewer):
        self._viewer = viewer
        self._worker = None
        self.batch_size = BATCH_SIZE
        self.image = ComboBox(label="image", choices=partial(self._layers_of, napari.layers.Image))
        self.nodes = ComboBox(label="nodes", choices=partial(self._layers_of, napari.layers.Points))
        self.step = ComboBox(label="step", choices=STEPS, value="refine")
        self.auto_threshold = CheckBox(label="threshold auto (Otsu)", value=True)
        self.threshold = LineEdit(label="threshold", value=AUTO_PENDING)
        self.is2d = CheckBox(label="2-D (rings in the XY plane)", value=False)
        self.window_radius = SpinBox(label="window radius", value=32, min=1, max=2**31 - 1)
        self.order = FloatSpinBox(label="order", value=2.0, min=0.0, max=100.0, step=0.1)
        self.run_button = PushButton(text="Run")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(label="progress", value=0, min=0, max=1)
        self.status = Label(value="")
        self.summary = Table(value={"data": [], "columns": ["value"]})
        self.summary.min_height = 440
        super().__init__(
            widgets=[
                self.image,
                self.nodes,
                self.step,
                self.auto_threshold,
                self.threshold,
                self.is2d,
                self.window_radius,
                self.order,
                self.run_button,
                self.cancel_button,
                self.progress,
                self.status,
                self.summary,
            ]
        )
        self.threshold.enabled = False
        self.run_button.changed.connect(self.run)
        self.cancel_button.changed.connect(self.cancel)
        self.step.changed.connect(self._show_parameters)
        self.auto_threshold.changed.connect(self._show_auto_threshold)
        self.image.changed.connect(self._show_auto_threshold)
        for event in (viewer.layers.events.inserted, viewer.layers.events.removed):
            event.connect(lambda _: self.reset_choices())
        self._show_parameters()
        self._show_auto_threshold()

    def _layers_of(self, kind, _widget=None) -> list:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, kind)]

    @property
    def running(self) -> bool:
        return self._worker is not None

    def settings(self) -> Settings:
        """The chosen step and parameters; raises ValueError for a threshold that is not a number."""
        threshold = "auto" if self.auto_threshold.value else _finite(self.threshold.value)
        return Settings(
            step=self.step.value,
            threshold=threshold,
            is2d=self.is2d.value,
            window_radius=self.window_radius.value,
            order=float(self.order.value),
        )

    def run(self) -> None:
        """Start a run on the chosen layers; problems with the choice are shown in the status line."""
        if self.running:
            return
        image, nodes = self.image.value, self.nodes.value
        try:
            if image is None or nodes is None:
                raise ValueError("choose an image layer and a nodes layer")
            settings = self.settings()
            voxel_size = _voxel_size(image, nodes)
            records = records_from_layer(nodes.data, nodes.features)
            data = image.data[0] if image.multiscale else image.data
        except ValueError as error:
            self.status.value = str(error)
            return
        worker = thread_worker(_run_job, start_thread=False)(records, data, settings, voxel_size, self.batch_size)
        worker.yielded.connect(self._on_yielded)
        worker.returned.connect(partial(self._add_result, _source(nodes), records, data.shape, voxel_size, settings))
        worker.errored.connect(lambda error: setattr(self.status, "value", f"failed: {error}"))
        worker.aborted.connect(lambda: setattr(self.status, "value", "cancelled; nothing added"))
        worker.finished.connect(self._on_finished)
        self._worker = worker
        self.run_button.enabled, self.cancel_button.enabled = False, True
        self.status.value = f"running {settings.step} on {len(records)} nodes"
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
            self.threshold.value = repr(message.value)

    def _on_finished(self) -> None:
        self._worker = None
        self.run_button.enabled, self.cancel_button.enabled = True, False

    def _add_result(self, source, before, shape, voxel_size, settings, outcome: Outcome) -> None:
        name = f"{source['name']} {settings.step}"
        placement = {"scale": source["scale"], "translate": source["translate"]}
        computed = set(source["computed_fields"]) | set(outcome.computed_fields)
        layer = nodes_layer(outcome.records, source["texts"], source["comments"], name, outcome.header, computed)
        data, attributes, _ = layer
        self._viewer.add_points(data, **attributes, **placement)
        if settings.step != "radius":
            data, attributes, _ = moves_layer(positions_zyx(before), data, f"{name} moves")
            self._viewer.add_vectors(data, **attributes, **placement)
        summary = report.summarize(before, outcome.records, shape, voxel_size, is2d=outcome.is2d)
        labels, values = zip(*summary_rows(summary, output_unit(None, voxel_size)), strict=True)
        self.summary.value = {"data": [[value] for value in values], "index": labels, "columns": ["value"]}
        self.summary.native.resizeColumnsToContents()
        self.status.value = f"added {name!r}"

    def _show_parameters(self, *_) -> None:
        settings = Settings(step=self.step.value)
        for widget in (self.auto_threshold, self.threshold, self.is2d):
            widget.visible = settings.uses_threshold
        for widget in (self.window_radius, self.order):
            widget.visible = settings.step != "radius"

    def _show_auto_threshold(self, *_) -> None:
        """Show the Otsu threshold of an in-memory image; a lazy image's is computed by the run."""
        self.threshold.enabled = not self.auto_threshold.value
        image = self.image.value
        if not self.auto_threshold.value:
            return
        self.threshold.value = AUTO_PENDING
        if image is None or image.multiscale or not isinstance(image.data, np.ndarray):
            return
        worker = thread_worker(otsu_threshold, start_thread=False)(image.data)
        worker.returned.connect(partial(self._auto_threshold_ready, image))
        worker.start()

    def _auto_threshold_ready(self, image, value: float) -> None:
        if self.auto_threshold.value and self.image.value is image:
            self.threshold.value = repr(value)


def _source(layer) -> dict:
    """What a result takes from the nodes layer, taken when the run starts (the layer may change meanwhile).

    A result of a result keeps the earlier run's header among its comments and its computed fields.
    """
    features = layer.features
    metadata = swc_metadata(layer.metadata)
    return {
        "name": layer.name,
        "texts": list(features[TEXT_COLUMN]) if TEXT_COLUMN in features else [None] * len(features),
        "comments": comments_with_note(metadata["comments"], metadata["note"]),
        "computed_fields": metadata["computed_fields"],
        "scale": tuple(layer.scale),
        "translate": tuple(layer.translate),
    }


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not np.isfinite(value):
        raise ValueError(f"threshold must be a number or auto, got {text!r}")
    return value


def _voxel_size(image, nodes) -> tuple[float, float, float] | None:
    """Voxel size (x, y, z) in the nodes layer's units, from the two layers' scales; None when they agree.

    The nodes must sit over the image by scale alone: the same translation, no rotation,
    shear or affine transform.
    """
    for layer in (image, nodes):
        if layer.ndim != 3:
            raise ValueError(f"layer {layer.name!r} has {layer.ndim} dimensions; the run needs (z, y, x)")
        plain = np.allclose(layer.rotate, np.eye(3)) and np.allclose(layer.shear, 0.0)
        if not (plain and np.allclose(layer.affine.affine_matrix, np.eye(4))):
            name = layer.name
            raise ValueError(f"layer {name!r} is rotated, sheared or affine-transformed; the run needs a scale only")
    if not np.array_equal(image.translate, nodes.translate):
        raise ValueError("the image and nodes layers have different translations")
    ratio = np.asarray(image.scale, dtype=np.float64) / np.asarray(nodes.scale, dtype=np.float64)
    return None if np.all(ratio == 1.0) else tuple(float(size) for size in ratio[::-1])
