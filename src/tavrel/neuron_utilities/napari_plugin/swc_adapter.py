"""The plugin's only contact with the SWC module: nodes with their column texts in, and back out.

The rest of the plugin works on records of the seven SWC fields ``(id, type, x, y, z,
radius, parent)``, the comment lines, and each node's column texts as one string, joined
by single spaces: a napari feature holds one scalar per point (a tuple breaks adding
points).  The string splits back into exactly the texts read, extra columns included,
and ``swc.write`` alone decides which of them still stand for the values.
"""

from __future__ import annotations

import os
from collections.abc import Collection, Sequence

import numpy as np

from ..io import swc

__all__ = ["comments_with_note", "integer_field", "read_swc", "write_swc"]

FIELDS = len(swc.COLUMN_NAMES)


def read_swc(path: str | os.PathLike) -> tuple[list[tuple], list[str], list[str]]:
    """Records, comment lines and each node's column texts (joined by single spaces), as read from ``path``."""
    morphology = swc.read(path)
    records = [node[:FIELDS] for node in morphology.nodes]
    return records, morphology.comments, [" ".join(texts) for texts in morphology.texts]


def integer_field(records: Sequence[tuple], field: int) -> np.ndarray:
    """One integer field of every record: int64, or Python ints (object) when one lies beyond int64."""
    return swc.columns(records, (field,), integral=True)[:, 0]


def write_swc(
    path: str | os.PathLike,
    records: Sequence[tuple],
    texts: Sequence[str | None],
    comments: Sequence[str],
    note: str | Sequence[str] | None,
    computed_fields: Collection[int] = (),
) -> None:
    """Write records atomically: a field keeps its text unless it is computed or no longer reads as the value.

    The extra columns of a node are those of its texts.  ``computed_fields`` are the
    fields a run produced, always written from the value (``repr`` for floats).
    """
    rows = [tuple(text.split()) if isinstance(text, str) else () for text in texts]
    nodes = [(*record, *row[FIELDS:]) for record, row in zip(records, rows, strict=True)]
    morphology = swc.Morphology(nodes, list(comments), [row or None for row in rows])
    swc.write(path, morphology, note=note, computed_fields=computed_fields)


def comments_with_note(comments: Sequence[str], note: str | Sequence[str] | None) -> list[str]:
    """The comment lines a file written with ``note`` begins with: a result of a result keeps both headers."""
    return swc.format_lines(swc.Morphology([], list(comments)), note)
