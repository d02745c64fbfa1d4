"""The plugin's SWC reader and writer (npe2 commands)."""

from __future__ import annotations

import os

from .layers import edges_layer, nodes_layer, swc_metadata, writable_records
from .swc_adapter import read_swc, write_swc

__all__ = ["LayerNotWritable", "get_reader", "read_layers", "write_nodes"]


class LayerNotWritable(Exception):
    """A nodes layer that cannot be written faithfully as SWC, with the reason.

    Not a ValueError: napari takes a writer's ValueError for "no writer found" and shows only
    its own "No data written!", so the reason would be lost.
    """


def get_reader(path):
    """The reader for one ``.swc`` path; None for anything else (napari then asks other readers)."""
    if isinstance(path, str | os.PathLike) and os.fspath(path).lower().endswith(".swc"):
        return read_layers
    return None


def read_layers(path) -> list[tuple]:
    """An SWC file as two layers: its edges (Vectors) under its nodes (Points), in voxel units."""
    records, comments, texts = read_swc(path)
    name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return [edges_layer(records, f"{name} edges"), nodes_layer(records, texts, comments, name)]


def write_nodes(path: str, data, attributes: dict) -> list[str]:
    """Write a nodes layer as SWC: its comments, its note if any, then one line per node."""
    metadata = swc_metadata(attributes.get("metadata", {}))
    try:
        records, texts = writable_records(data, attributes["features"])
    except ValueError as error:
        raise LayerNotWritable(f"{attributes.get('name', 'the layer')!r} is not saved: {error}") from None
    write_swc(path, records, texts, metadata["comments"], metadata["note"], metadata["computed_fields"])
    return [path]
