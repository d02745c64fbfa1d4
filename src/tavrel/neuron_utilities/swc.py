"""Reading and writing SWC reconstructions.

An SWC file holds one node per line, seven or more whitespace-separated
columns: ``id type x y z radius parent`` followed by optional extra columns.
Lines starting with ``#`` are comments (the header); blank lines are ignored.

Examples
--------
>>> from tavrel.neuron_utilities import swc
>>> morphology = swc.read("cells.swc")  # doctest: +SKIP
>>> morphology.nodes[0]  # doctest: +SKIP
(1, 1, 10.5, 20.0, 3.0, 4.25, -1)
>>> swc.write("out.swc", morphology, note="meanshift window_radius=32")  # doctest: +SKIP
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field

from .files import InputError, atomic_writer

__all__ = ["SwcError", "Morphology", "read", "parse", "write", "format_lines"]

COLUMN_NAMES = ("id", "type", "x", "y", "z", "radius", "parent")
INTEGER_COLUMNS = frozenset((0, 1, 6))


class SwcError(InputError):
    """A malformed SWC line; the message names the file and the line number."""


@dataclass
class Morphology:
    """The contents of an SWC file.

    Attributes
    ----------
    nodes : list of tuple
        One record per node: ``(id, type, x, y, z, radius, parent, *extra)``
        with ``int`` id, type and parent, ``float`` coordinates and radius,
        and any extra columns kept as the strings read.
    comments : list of str
        Every comment line, ``#`` included, in file order.
    """

    nodes: list[tuple] = field(default_factory=list)
    comments: list[str] = field(default_factory=list)


def read(path: str | os.PathLike) -> Morphology:
    """Read an SWC file.

    Parameters
    ----------
    path : str or path-like
        The file to read (UTF-8 text).

    Returns
    -------
    Morphology

    Raises
    ------
    SwcError
        For a malformed line, e.g. "cells.swc:12: expected at least 7 columns, got 5".
    OSError
        If the file cannot be read.
    """
    with open(path, encoding="utf-8") as stream:
        return parse(stream, name=os.fspath(path))


def parse(lines, name: str = "<swc>") -> Morphology:
    """Parse SWC text given as an iterable of lines; ``name`` is used in error messages."""
    morphology = Morphology()
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text:
            continue
        if text.startswith("#"):
            morphology.comments.append(line.rstrip("\r\n"))
            continue
        morphology.nodes.append(_parse_record(text.split(), f"{name}:{number}"))
    return morphology


def _parse_record(columns: list[str], where: str) -> tuple:
    if len(columns) < len(COLUMN_NAMES):
        raise SwcError(f"{where}: expected at least {len(COLUMN_NAMES)} columns, got {len(columns)}")
    fields = [_parse_number(columns[i], i, where) for i in range(len(COLUMN_NAMES))]
    return (*fields, *columns[len(COLUMN_NAMES) :])


def _parse_number(token: str, column: int, where: str) -> int | float:
    try:
        value = float(token)
    except ValueError:
        value = math.nan
    integral = column in INTEGER_COLUMNS
    if not math.isfinite(value) or (integral and not value.is_integer()):
        raise _column_error(column, "an integer" if integral else "a finite number", token, where)
    if not integral:
        return value
    return int(token) if token.lstrip("+-").isdigit() else int(value)


def _column_error(column: int, expected: str, token: str, where: str) -> SwcError:
    label = COLUMN_NAMES[column]
    return SwcError(f"{where}: column {column + 1} ({label}) must be {expected}, got {token!r}")


def format_lines(morphology: Morphology, note: str | None = None) -> list[str]:
    """SWC text lines (without newlines): comments, then ``note`` as a comment, then nodes."""
    lines = list(morphology.comments)
    if note:
        lines.append(f"# {note}")
    lines.extend(" ".join(map(_format_field, node)) for node in morphology.nodes)
    return lines


def _format_field(value) -> str:
    # repr gives the shortest text that reads back to the identical double, so
    # single-precision results survive exactly as well.
    if isinstance(value, float):
        return repr(value)
    return str(value)


def write(path: str | os.PathLike, morphology: Morphology, note: str | None = None) -> None:
    """Write an SWC file atomically (a failed write leaves no partial file).

    Parameters
    ----------
    path : str or path-like
        Destination; replaced only once the whole file is written.
    morphology : Morphology
        Nodes and comment lines to write; comments come first.
    note : str, optional
        Written as one more comment line after the existing ones, e.g. the
        tool and parameters that produced the nodes.
    """
    with atomic_writer(path) as stream:
        for line in format_lines(morphology, note):
            stream.write(line + "\n")
