"""Regenerate docs/napari.png: a synthetic neuron, its perturbed trace, and a refine run from the dock widget.

Run under an X display (e.g. ``xvfb-run -a python docs/make_napari_screenshot.py``) with the
``napari`` extra installed.
"""

import pathlib
import tempfile
import warnings

warnings.filterwarnings("ignore")  # no deprecation notices over the canvas

import napari  # noqa: E402
import tifffile  # noqa: E402
from qtpy.QtWidgets import QApplication  # noqa: E402

from tavrel.neuron_utilities import swc  # noqa: E402
from tavrel.neuron_utilities.napari_plugin.widget import RefineWidget  # noqa: E402
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes  # noqa: E402

OUT = pathlib.Path(__file__).with_name("napari.png")


def main() -> None:
    neuron = make_neuron((48, 160, 160), seed=1, primary_branches=4, branch_depth=2)
    traced = perturb_nodes(neuron.nodes, sigma=1.5, seed=1, shape=neuron.image.shape)
    with tempfile.TemporaryDirectory() as scratch:
        stack, cells = pathlib.Path(scratch, "stack.tif"), pathlib.Path(scratch, "cells.swc")
        tifffile.imwrite(stack, neuron.image)
        swc.write(cells, swc.Morphology(traced, ["# synthetic neuron, perturbed"]))
        napari.settings.get_settings().application.gui_notification_level = "error"
        viewer = napari.Viewer()
        viewer.open([str(stack), str(cells)], plugin="tavrel-neuron-utilities")  # two readers take .tif
    viewer.window._qt_window.resize(1500, 950)
    viewer.dims.ndisplay = 3
    viewer.layers["stack"].rendering = "mip"
    widget = RefineWidget(viewer)
    viewer.window.add_dock_widget(widget, name="Refine SWC nodes")
    widget.window_radius.value = 8
    widget.run()
    while widget.running:
        QApplication.processEvents()
    viewer.layers["cells"].visible = False
    viewer.layers["cells edges"].visible = False
    viewer.layers["cells refine"].opacity = 0.3
    viewer.layers["cells refine moves"].edge_width = 0.8
    viewer.camera.center = (24, 62, 58)
    viewer.camera.zoom *= 1.5
    for _ in range(20):
        QApplication.processEvents()
    napari.utils.io.imsave(str(OUT), viewer.screenshot(canvas_only=False, flash=False))
    viewer.close()


if __name__ == "__main__":
    main()
