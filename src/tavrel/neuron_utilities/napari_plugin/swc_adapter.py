"""The plugin's only contact with the SWC module: reading records with their text, writing them back.

Everything else in the plugin works on plain records ``(id, type, x, y, z, radius,
parent, *extra)``, the comment lines, and each record's original line text.  When the
SWC model keeps every field's original text and knows which fields were computed,
these two functions are the place to switch to it.
"""

from __future__ import annotations

import os

from .. import swc

__all__ = ["read_swc", "write_swc"]


def read_swc(path: str | os.PathLike) -> tuple[list[tuple], list[str], list[str]]:
    """Records, comment lines and each record's line text (stripped), as read from ``path``.

    The text lines are picked with the parser's own rule (not blank, not a comment), so
    the ``i``-th text belongs to the ``i``-th record.
    """
    name = os.fspath(path)
    with open(name, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    morphology = swc.parse(lines, name=name)
    texts = [text for text in (line.strip() for line in lines) if text and not text.startswith("#")]
    return morphology.nodes, morphology.comments, texts


def write_swc(path: str | os.PathLike, fields: list[list], comments: list[str], note: str | None) -> None:
    """Write records whose fields are values or already formatted text, atomically.

    A ``str`` field is written as it is (an original token); a float is written as the
    tool writes it (``repr``), an int with ``str``.
    """
    swc.write(path, swc.Morphology([tuple(record) for record in fields], list(comments)), note=note)
