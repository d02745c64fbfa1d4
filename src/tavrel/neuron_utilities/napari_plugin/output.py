"""The dock widget's output: a run's result as new layers, and its figures in the summary table.

The result is a new nodes layer (saved as SWC, it is the file the command line writes: its
header, computed fields from their values), a Vectors layer from every old position to its
new one, and the summary table of ``core.summary.summarize``, the figures the command line prints.
"""

from __future__ import annotations

import napari
from magicgui.widgets import Table

from ..core.summary import computed_by, summarize
from ..io.provenance import output_unit
from .form import Choice
from .layers import TEXT_COLUMN, moves_layer, nodes_layer, positions_zyx, swc_metadata
from .run import Outcome
from .summary import summary_rows
from .swc_adapter import comments_with_note

__all__ = ["RunOutput", "source_of"]


class RunOutput:
    """Adds a run's result to the viewer and shows its summary."""

    def __init__(self, viewer: napari.viewer.Viewer):
        self._viewer = viewer
        self.summary = Table(name="summary", value={"data": [], "columns": ["value"]})
        self.summary.label = ""  # a name gives a label unless one is set: the table has none
        self.summary.min_height = 440

    def add(self, source: dict, choice: Choice, outcome: Outcome) -> str:
        """Add the result layers of a run on ``choice``, whose nodes layer gave ``source``.

        Returns the nodes layer's name as napari gave it (napari appends " [1]" to a name in use).
        """
        name = f"{source['name']} {choice.settings.step}"
        placement = {"scale": source["scale"], "translate": source["translate"]}
        computed = set(source["computed_fields"]) | set(outcome.computed_fields)
        layer = nodes_layer(outcome.records, source["texts"], source["comments"], name, outcome.header, computed)
        data, attributes, _ = layer
        added = self._viewer.add_points(data, **attributes, **placement)
        if choice.settings.step != "radius":
            data, attributes, _ = moves_layer(positions_zyx(choice.records), data, f"{added.name} moves")
            self._viewer.add_vectors(data, **attributes, **placement)
        self._show_summary(choice, outcome)
        return added.name

    def _show_summary(self, choice: Choice, outcome: Outcome) -> None:
        before, shape, voxel_size = choice.records, choice.image_data.shape, choice.voxel_size
        computed = computed_by(outcome.steps)  # as the command, only the figures of what the run computed
        summary = summarize(before, outcome.records, shape, voxel_size, is2d=outcome.is2d, computed=computed)
        labels, values = zip(*summary_rows(summary, output_unit(None, voxel_size)), strict=True)
        self.summary.value = {"data": [[value] for value in values], "index": labels, "columns": ["value"]}
        self.summary.native.resizeColumnsToContents()


def source_of(layer) -> dict:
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
