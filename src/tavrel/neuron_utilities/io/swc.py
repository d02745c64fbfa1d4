"""Reading and writing SWC reconstructions.

An SWC file holds one node per line, seven or more whitespace-separated
columns: ``id type x y z radius parent`` followed by optional extra columns.
Lines starting with ``#`` are comments (the header); blank lines are ignored.

Nodes are plain tuples; the original text of every field is kept beside them
(``Morphology.texts``), so that a field nobody changed is written back as the
very text read (``8`` stays ``8``, ``0.500000000`` stays ``0.500000000``).

Examples
--------
>>> from tavrel.neuron_utilities import swc
>>> morphology = swc.read("cells.swc")  # doctest: +SKIP
>>> morphology.nodes[0]  # doctest: +SKIP
(1, 1, 10.5, 20.0, 3.0, 4.25, -1)
>>> morphology.nodes = [(*node[:5], 2.0, *node[6:]) for node in morphology.nodes]  # doctest: +SKIP
>>> swc.write("out.swc", morphology, note="radius 2", computed_fields={5})  # doctest: +SKIP
"""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Collection, Iterable, Sequence
from dataclasses import dataclass, field

from ..errors import InputError
from .files import atomic_writer

__all__ = [
    "SwcError",
    "Morphology",
    "read",
    "parse",
    "write",
    "to_bytes",
    "format_lines",
    "format_record",
    "format_value",
]

COLUMN_NAMES = ("id", "type", "x", "y", "z", "radius", "parent")
INTEGER_COLUMNS = frozenset((0, 1, 6))
# Comments are stored as str; bytes that are not UTF-8 become lone surrogates
# and are restored on writing, so such comments survive byte for byte.
ENCODING, ERRORS = "utf-8", "surrogateescape"
SHOWN_TOKEN_LENGTH = 40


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
        Every comment line, ``#`` included, in file order.  Bytes that are
        not UTF-8 are held as lone surrogates (``surrogateescape``) and
        written back unchanged.
    texts : list of (tuple of str or None), optional
        The column texts each node was read from, matched to ``nodes`` by
        position (None, or a missing entry: no texts).  :func:`write` writes a
        field as its text only while the field's value is still what the text
        reads as, so a changed, appended or shifted node is never written with
        a stale text, only formatted anew (:func:`format_value`).  When
        removing or reordering nodes, reorder ``texts`` alike (e.g.
        ``texts = [texts[i] for i in kept]``) to keep the untouched texts.
    """

    nodes: list[tuple] = field(default_factory=list)
    comments: list[str] = field(default_factory=list)
    texts: list[tuple[str, ...] | None] | None = None


def read(path: str | os.PathLike) -> Morphology:
    """Read an SWC file.

    The file is UTF-8 text; a byte-order mark at its start is skipped, and
    comments that are not UTF-8 are kept byte for byte.

    Parameters
    ----------
    path : str or path-like
        The file to read.

    Returns
    -------
    Morphology
        With ``texts`` filled in.

    Raises
    ------
    SwcError
        For a malformed line, e.g. "cells.swc:12: expected at least 7 columns, got 5",
        or a node line that is not text.
    OSError
        If the file cannot be read.
    """
    with open(path, "rb") as stream:
        data = stream.read()
    return parse(data.splitlines(), name=os.fspath(path))


def parse(lines: Iterable[str | bytes], name: str = "<swc>") -> Morphology:
    """Parse SWC text given as an iterable of lines (str or bytes); ``name`` is used in error messages."""
    morphology = Morphology(texts=[])
    for number, line in enumerate(lines, start=1):
        where = f"{name}:{number}"
        line = line if isinstance(line, str) else line.decode(ENCODING, ERRORS)
        if number == 1:
            line = line.removeprefix("\ufeff")  # a UTF-8 byte-order mark
        text = line.strip()
        if not text:
            continue
        if text.startswith("#"):
            morphology.comments.append(line.rstrip("\r\n"))
            continue
        if _has_undecodable_bytes(text) or "\0" in text:
            raise SwcError(f"{where}: not an SWC node line: binary data or bytes that are not UTF-8 text")
        columns = tuple(text.split())
        morphology.nodes.append(_parse_record(columns, where))
        morphology.texts.append(columns)
    return morphology


def _has_undecodable_bytes(text: str) -> bool:
    return not text.isascii() and any("\udc80" <= character <= "\udcff" for character in text)


def _parse_record(columns: Sequence[str], where: str) -> tuple:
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
    shown = token if len(token) <= SHOWN_TOKEN_LENGTH else token[:SHOWN_TOKEN_LENGTH] + "..."
    return SwcError(f"{where}: column {column + 1} ({label}) must be {expected}, got {shown!r}")


def format_value(value) -> str:
    """The text of a field value: the shortest text that reads back to the identical number.

    Floats (also NumPy's) are written as ``repr`` of the double, so
    single-precision results survive exactly; integers as decimal digits;
    anything else as ``str``.
    """
    if type(value) is float:
        return float.__repr__(value)
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        return float.__repr__(float(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return str(value)


def _reads_as(text: str, column: int, value) -> bool:
    """Whether ``text`` in ``column`` reads as ``value``."""
    if column >= len(COLUMN_NAMES):
        return text == value
    try:
        # An integer column's "1.0" or "1e3" reads as the integral float's value.
        number = int(text) if column in INTEGER_COLUMNS and text.lstrip("+-").isdigit() else float(text)
    except ValueError:
        return False
    # -0.0 == 0.0, yet the text "-0" must not stand for a computed 0.0.
    return number == value and (number != 0 or math.copysign(1.0, number) == math.copysign(1.0, value))


def format_record(node: Sequence, texts: tuple[str, ...] | None = None, computed_fields: Collection[int] = ()) -> str:
    """One node line (without newline); fields outside ``computed_fields`` keep ``texts`` where still valid."""
    if texts is None:
        return " ".join(map(format_value, node))
    fields = []
    for column, value in enumerate(node):
        if column < len(texts) and column not in computed_fields and _reads_as(texts[column], column, value):
            fields.append(texts[column])
        else:
            fields.append(format_value(value))
    return " ".join(fields)


def format_lines(
    morphology: Morphology, note: str | Sequence[str] | None = None, computed_fields: Collection[int] = ()
) -> list[str]:
    """SWC text lines (without newlines): comments, then ``note`` as comment lines, then nodes.

    ``computed_fields`` are the field indices written from their values
    whatever the texts say (the fields a computation produced).
    """
    texts = list(morphology.texts or ())[: len(morphology.nodes)]
    texts += [None] * (len(morphology.nodes) - len(texts))
    notes = [note] if isinstance(note, str) else list(note or ())
    computed = frozenset(computed_fields)
    lines = list(morphology.comments)
    lines.extend(f"# {line}" for line in notes if line)
    lines.extend(format_record(node, text, computed) for node, text in zip(morphology.nodes, texts, strict=True))
    return lines


def to_bytes(
    morphology: Morphology, note: str | Sequence[str] | None = None, computed_fields: Collection[int] = ()
) -> bytes:
    """The SWC file's contents as written by :func:`write` (for a stream such as ``sys.stdout.buffer``)."""
    text = "".join(line + "\n" for line in format_lines(morphology, note, computed_fields))
    return text.encode(ENCODING, ERRORS)


def write(
    path: str | os.PathLike,
    morphology: Morphology,
    note: str | Sequence[str] | None = None,
    computed_fields: Collection[int] = (),
) -> None:
    """Write an SWC file atomically (a failed write leaves no partial file).

    Fields are separated by one space.  A field whose index is not in
    ``computed_fields`` and whose value is still what its original text reads
    as (``Morphology.texts``) is written as that text; every other field as
    :func:`format_value` of its value.

    Parameters
    ----------
    path : str or path-like
        Destination; replaced only once the whole file is written.
    morphology : Morphology
        Nodes, their original texts and comment lines to write; comments come first.
    note : str or sequence of str, optional
        Written as more comment lines after the existing ones, e.g. the
        tool and parameters that produced the nodes.
    computed_fields : collection of int, optional
        Indices of the fields that a computation produced, e.g. ``{5}`` for
        radii: always written from the value, as the shortest exact text.
    """
    contents = to_bytes(morphology, note, computed_fields)
    with atomic_writer(path, "wb") as stream:
        stream.write(contents)
