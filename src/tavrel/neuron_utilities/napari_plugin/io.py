"""The plugin's readers, of SWC files and of calibrated stacks, and its SWC writer (npe2 commands).

napari's own TIFF reader ignores the ImageJ and OME calibration; the stack reader gives the
image layer the file's voxel size as its scale (z, y, x), so an SWC in the same unit lies over it.
"""

from __future__ import annotations

import os

from ..io.images import TIFF_SUFFIXES, open_image
from ..io.zarr_images import is_zarr
from .calibration import CALIBRATION_KEY
from .layers import edges_layer, nodes_layer, swc_metadata, writable_records
from .swc_adapter import read_swc, write_swc

__all__ = ["LayerNotWritable", "get_reader", "get_stack_reader", "read_layers", "read_stack", "write_nodes"]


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


def get_stack_reader(path):
    """The reader for one TIFF file or Zarr store; None for anything else."""
    if not isinstance(path, str | os.PathLike):
        return None
    name = os.fspath(path)
    return read_stack if name.lower().endswith(TIFF_SUFFIXES) or is_zarr(name) else None


def read_stack(path) -> list[tuple]:
    """A stack as an image layer scaled (z, y, x) by its voxel size, in its unit (kept in the metadata).

    A file without a calibration reads at scale 1; what the calibration lacks is in the metadata's notes.
    """
    image = open_image(path)
    name = os.path.basename(os.fspath(path).rstrip("/\\"))
    attributes = {"name": name.split(".")[0] or name, "metadata": {CALIBRATION_KEY: _calibration(image)}}
    if image.voxel_size is not None:
        attributes["scale"] = tuple(image.voxel_size.as_tuple()[::-1])
    return [(image.data, attributes, "image")]


def _calibration(image) -> dict:
    size = image.voxel_size
    found = size is not None
    return {
        "unit": size.unit if found else None,
        "source": size.source if found else None,
        "assumed": size.assumed if found else "",
        "notes": list(image.notes),
    }


def write_nodes(path: str, data, attributes: dict) -> list[str]:
    """Write a nodes layer as SWC: its comments, its note if any, then one line per node."""
    metadata = swc_metadata(attributes.get("metadata", {}))
    try:
        records, texts = writable_records(data, attributes["features"])
    except ValueError as error:
        raise LayerNotWritable(f"{attributes.get('name', 'the layer')!r} is not saved: {error}") from None
    write_swc(path, records, texts, metadata["comments"], metadata["note"], metadata["computed_fields"])
    return [path]
