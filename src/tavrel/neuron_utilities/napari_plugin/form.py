"""The dock widget's choices: the image and nodes layers, the step and the parameters it uses.

Only the parameters of the chosen step are shown, and with "auto" the threshold in use is
shown as soon as it is known, the window radius once a run has derived it.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import partial

import napari
import numpy as np
from magicgui.widgets import CheckBox, ComboBox, FloatSpinBox, Label, LineEdit
from napari.qt.threading import thread_worker

from ..core.threshold import otsu_threshold
from .calibration import calibration_text
from .layers import records_from_layer
from .run import STEPS, Settings

__all__ = ["AUTO_PENDING", "Choice", "RefineForm"]

AUTO_PENDING = "auto (computed when run)"
AUTO = "auto"
INT32_MAX = 2**31 - 1


@dataclass(frozen=True)
class Choice:
    """A run as chosen, read when it starts: what the layers hold then is what the run uses."""

    nodes: napari.layers.Points
    records: list[tuple]
    image_data: object  # the image layer's data, its full resolution when multiscale
    settings: Settings
    voxel_size: tuple[float, float, float] | None


class RefineForm:
    """The controls that choose a run, each named as its attribute (a container finds it by that name)."""

    def __init__(self, viewer: napari.viewer.Viewer):
        self._viewer = viewer
        self.image = ComboBox(name="image", choices=partial(self._layers_of, napari.layers.Image))
        self.calibration = Label(name="calibration", value="")
        self.calibration.label = ""  # a name gives a label unless one is set: the line has none
        self.nodes = ComboBox(name="nodes", choices=partial(self._layers_of, napari.layers.Points))
        self.step = ComboBox(name="step", choices=STEPS, value="refine")
        self.auto_threshold = CheckBox(name="auto_threshold", label="threshold auto (Otsu)", value=True)
        self.threshold = LineEdit(name="threshold", value=AUTO_PENDING)
        self.is2d = CheckBox(name="is2d", label="2-D (rings in the XY plane)", value=False)
        self.window_radius = LineEdit(name="window_radius", value=AUTO)
        self.order = FloatSpinBox(name="order", value=2.0, min=0.0, max=100.0, step=0.1)
        self.widgets = (
            self.image,
            self.calibration,
            self.nodes,
            self.step,
            self.auto_threshold,
            self.threshold,
            self.is2d,
            self.window_radius,
            self.order,
        )

    def follow_changes(self) -> None:
        """Show what the current choice uses, and keep it so; once the widgets are laid out (hiding needs a parent)."""
        self.step.changed.connect(self._show_parameters)
        self.window_radius.changed.connect(self._show_parameters)
        self.image.changed.connect(self._forget_window)
        self.nodes.changed.connect(self._forget_window)
        self.auto_threshold.changed.connect(self._show_auto_threshold)
        self.image.changed.connect(self._show_auto_threshold)
        for widget in (self.image, self.step, self.is2d):
            widget.changed.connect(self._show_calibration)
        self._show_parameters()
        self._show_calibration()
        self._show_auto_threshold()

    def settings(self) -> Settings:
        """The chosen step and parameters; raises ValueError for a threshold or window radius that is not a number."""
        threshold = "auto" if self.auto_threshold.value else _finite(self.threshold.value)
        return Settings(
            step=self.step.value,
            threshold=threshold,
            is2d=self.is2d.value,
            window_radius=self._window_radius(),
            order=float(self.order.value),
        )

    def choice(self) -> Choice:
        """The run chosen now; raises ValueError, with a message for the user, for one that cannot run."""
        image, nodes = self.image.value, self.nodes.value
        if image is None or nodes is None:
            raise ValueError("choose an image layer and a nodes layer")
        settings = self.settings()
        voxel_size = _voxel_size(image, nodes)
        records = records_from_layer(nodes.data, nodes.features)
        data = image.data[0] if image.multiscale else image.data
        return Choice(nodes, records, data, settings, voxel_size)

    def show_threshold(self, value: float) -> None:
        self.threshold.value = repr(value)

    def show_window(self, radius: int | None = None) -> None:
        """Show "auto", with the window radius the last run derived from the nodes once known."""
        self.window_radius.value = AUTO if radius is None else f"{AUTO} ({radius})"

    def _forget_window(self, *_) -> None:
        """Another layer: the window radius derived from the last run's nodes no longer applies."""
        if self.window_radius.value.startswith(f"{AUTO} ("):
            self.show_window()

    def _window_radius(self) -> int | str:
        """The window radius asked for, "auto" (also as shown after a run); raises ValueError for others."""
        text = self.window_radius.value.strip()
        if text == AUTO or text.startswith(f"{AUTO} ("):
            return AUTO
        try:
            value = int(text)
        except ValueError:
            value = 0
        if not 1 <= value <= INT32_MAX:
            raise ValueError(f"window radius must be auto or a whole number from 1 to {INT32_MAX}, got {text!r}")
        return value

    def _layers_of(self, kind, _widget=None) -> list:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, kind)]

    def _show_parameters(self, *_) -> None:
        try:
            window_radius = self._window_radius()
        except ValueError:  # being typed: shown as for a number
            window_radius = 1
        settings = Settings(step=self.step.value, window_radius=window_radius)
        for widget in (self.auto_threshold, self.threshold, self.is2d):
            widget.visible = settings.uses_threshold
        for widget in (self.window_radius, self.order):
            widget.visible = settings.uses_window

    def _show_calibration(self, *_) -> None:
        image = self.image.value
        in_3d = self.step.value != "radius" or not self.is2d.value
        shown = image is not None and image.ndim == 3
        self.calibration.value = calibration_text(image.scale, image.metadata, in_3d) if shown else ""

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
            self.show_threshold(value)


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
