"""Reading and writing SWC reconstructions.

An SWC file holds one node per line, seven or more whitespace-separated
columns: ``id type x y z radius parent`` followed by optional extra columns.
Lines starting with ``#`` are comments (the header); blank lines are ignored.

Nodes are plain tuples; the original text of every field is kept beside them
(``Morphology.texts``), so that a field nobody changed is written back as the
very text read (``8`` stays ``8``, ``0.500000000`` stays ``0.500000000``).

Lines end at ``\\n``, ``\\r\\n`` or ``\\r`` and nowhere else; fields are
separated by ASCII blanks (space, tab, vertical tab, form feed); numbers are
ASCII decimals (``-1``, ``0.5``, ``1e-3``), nothing else Python would read.
A file is parsed in bulk into arrays (:class:`NodeTable`); the records of
``Morphology.nodes`` are made from them on first use, so code that only
needs the columns (``Morphology.table``) never holds a tuple per node.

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

import builtins
import math
import numbers
import os
import re
import stat
from collections.abc import Collection, Iterable, Sequence
from dataclasses import dataclass, field, replace

import numpy as np

from .. import swc_native
from ..errors import InputError
from .files import atomic_writer

__all__ = [
    "SwcError",
    "Morphology",
    "NodeTable",
    "TableNodes",
    "NodeValues",
    "read",
    "from_bytes",
    "parse",
    "write",
    "write_values",
    "to_bytes",
    "format_lines",
    "format_record",
    "format_value",
    "columns",
]

COLUMN_NAMES = ("id", "type", "x", "y", "z", "radius", "parent")
INTEGER_COLUMNS = frozenset((0, 1, 6))
POSITION_COLUMNS = frozenset((2, 3, 4))
BLANKS = " \t\v\f"
_BLANK_RUN = re.compile(f"[{BLANKS}]+")
_INTEGER = re.compile(r"[+-]?[0-9]+")
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
FLOAT32_MAX = float(np.finfo(np.float32).max)
# Comments are stored as str; bytes that are not UTF-8 become lone surrogates
# and are restored on writing, so such comments survive byte for byte.
ENCODING, ERRORS = "utf-8", "surrogateescape"
SHOWN_TOKEN_LENGTH = 40
WRITTEN_ROWS = 1 << 16  # node lines formatted at a time by write_values


class SwcError(InputError):
    """A malformed SWC line; the message names the file and the line number."""


@dataclass(frozen=True, eq=False)
class NodeTable:
    """The node lines of an SWC file as arrays, with the file's bytes for their texts.

    Attributes
    ----------
    data : bytes
        The file as read.
    integers : numpy.ndarray
        ``(n, 3)`` int64: id, type and parent of every node, in file order.
    reals : numpy.ndarray
        ``(n, 4)`` float64: x, y, z and radius.
    spans : numpy.ndarray
        ``(n, 4)`` int64: where each node line's text starts and ends in
        ``data``, the length of its line ending (0 for a last line without
        one) and its number of columns.
    comment_spans : numpy.ndarray
        ``(m, 3)`` int64: start, end and ending length of every comment line.
    """

    data: bytes
    integers: np.ndarray
    reals: np.ndarray
    spans: np.ndarray
    comment_spans: np.ndarray

    def __len__(self) -> int:
        return len(self.spans)

    @property
    def ids(self) -> np.ndarray:
        return self.integers[:, 0]

    @property
    def types(self) -> np.ndarray:
        return self.integers[:, 1]

    @property
    def parents(self) -> np.ndarray:
        return self.integers[:, 2]

    @property
    def positions(self) -> np.ndarray:
        """``(n, 3)``: x, y, z."""
        return self.reals[:, :3]

    @property
    def radii(self) -> np.ndarray:
        return self.reals[:, 3]

    @property
    def newline(self) -> bytes:
        """The file's first line ending, which lines that had none, or are new, end with."""
        firsts = [spans[np.argmax(spans[:, 2] > 0), 1:3] for spans in (self.spans, self.comment_spans) if len(spans)]
        ended = [(end, length) for end, length in (first.tolist() for first in firsts) if length > 0]
        if not ended:
            return b"\n"
        end, length = min(ended)
        return self.data[end : end + length]

    def records(self, start: int = 0, stop: int | None = None) -> list[tuple]:
        """The records ``(id, type, x, y, z, radius, parent, *extra)`` of nodes ``start`` to ``stop``."""
        ids, types, parents = self.integers[start:stop].T.tolist()
        records = list(zip(ids, types, *self.reals[start:stop].T.tolist(), parents, strict=True))
        for row in np.flatnonzero(self.spans[start:stop, 3] > len(COLUMN_NAMES)).tolist():
            extra = self.texts(start + row)[len(COLUMN_NAMES) :]
            records[row] = (*records[row], *extra)
        return records

    def records_in_voxels(self, rows: np.ndarray, offset: np.ndarray, scale: np.ndarray) -> list[tuple]:
        """The records ``(id, type, x, y, z, radius, parent)`` of ``rows`` in their order, without extra
        fields, x, y, z and radius as ``(value - offset) / scale`` (four values each)."""
        as_doubles = [np.ascontiguousarray(values, dtype=np.float64) for values in (offset, scale)]
        return swc_native.records(self.integers, self.reals, np.ascontiguousarray(rows, dtype=np.int64), *as_doubles)

    def texts(self, row: int) -> tuple[str, ...]:
        """The column texts of node ``row``."""
        begin, end = self.spans[row, :2].tolist()
        return tuple(text.decode(ENCODING) for text in self.data[begin:end].split())  # on ASCII blanks

    def comments(self) -> list[str]:
        return [self.data[begin:end].decode(ENCODING, ERRORS) for begin, end, _ in self.comment_spans.tolist()]

    def comment_endings(self) -> list[bytes]:
        return [self.data[end : end + length] for _, end, length in self.comment_spans.tolist()]


class FileText:
    """The bytes of a file read, left in the file and read back a range at a time while it is unchanged.

    What a table holds for the texts of a large file instead of its bytes (:func:`read` with
    ``text_in_memory=False``). The file is opened again for each range, so a run over many
    files holds none of them open; a range is refused once the path names another file, or
    the file was written to or cut short.
    """

    def __init__(self, path: str, status: os.stat_result):
        self.path, self.name = os.path.abspath(path), path
        self.identity = _identity(status)
        self.size = status.st_size

    def __len__(self) -> int:
        return self.size

    def __getitem__(self, index: slice) -> bytes:
        start, stop, _ = index.indices(self.size)
        wanted = max(0, stop - start)
        try:
            with open(self.path, "rb") as stream:
                same = _identity(os.fstat(stream.fileno())) == self.identity
                read = os.pread(stream.fileno(), wanted, start) if same and wanted else b""
        except FileNotFoundError:
            same = False
        if not same or len(read) != wanted:
            raise InputError(f"{self.name}: the file changed while the run used it; run again on the file as it is")
        return read


def _identity(status: os.stat_result) -> tuple[int, int, int, int]:
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


class TableNodes(Sequence):
    """The records of a file's table as a sequence, each made when asked for and none kept.

    What a run that reads the nodes in batches is given (``core.batches``): it makes the
    records of one batch at a time from the arrays, where a list would hold all of them.
    """

    def __init__(self, table: NodeTable):
        self.table = table

    def __len__(self) -> int:
        return len(self.table)

    def __getitem__(self, index):
        if isinstance(index, slice):
            rows = range(len(self))[index]
            if rows.step == 1:
                return self.table.records(rows.start, rows.stop)
            return [self.table.records(row, row + 1)[0] for row in rows]
        row = range(len(self))[index]
        return self.table.records(row, row + 1)[0]


@dataclass(frozen=True, eq=False)
class NodeValues:
    """The x, y, z (``positions``, ``(n, 3)``) and radius (``radii``) of every node, as float64 arrays."""

    positions: np.ndarray
    radii: np.ndarray

    def __len__(self) -> int:
        return len(self.radii)


class TableTexts(Sequence):
    """``Morphology.texts`` of a file read: each node's column texts, made when asked for."""

    def __init__(self, table: NodeTable):
        self.table = table

    def __len__(self) -> int:
        return len(self.table)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self.table.texts(row) for row in range(len(self))[index]]
        return self.table.texts(range(len(self))[index])

    def __eq__(self, other) -> bool:
        return isinstance(other, Sequence) and list(self) == list(other)


_UNSET = object()


class _FromTable:
    """A field that, until it is set, is made from the morphology's ``table`` on first use."""

    def __init__(self, make):
        self.make = make

    def __set_name__(self, owner, name: str) -> None:
        self.name = "_" + name

    def __get__(self, morphology, owner=None):
        if morphology is None:
            return _UNSET  # the dataclass's default
        value = morphology.__dict__.get(self.name, _UNSET)
        if value is _UNSET:
            value = morphology.__dict__[self.name] = self.make(morphology.table)
        return value

    def __set__(self, morphology, value) -> None:
        morphology.__dict__[self.name] = value


@dataclass
class Morphology:
    """The contents of an SWC file.

    Attributes
    ----------
    nodes : list of tuple
        One record per node: ``(id, type, x, y, z, radius, parent, *extra)``
        with ``int`` id, type and parent, ``float`` coordinates and radius,
        and any extra columns kept as the strings read.  Of a file read, made
        from ``table`` when first used.
    comments : list of str
        Every comment line, ``#`` included, in file order.  Bytes that are
        not UTF-8 are held as lone surrogates (``surrogateescape``) and
        written back unchanged.
    texts : sequence of (tuple of str or None), optional
        The column texts each node was read from, matched to ``nodes`` by
        position (None, or a missing entry: no texts).  :func:`write` writes a
        field as its text only while the field's value is still what the text
        reads as, so a changed, appended or shifted node is never written with
        a stale text, only formatted anew (:func:`format_value`).  When
        removing or reordering nodes, reorder ``texts`` alike (e.g.
        ``texts = [texts[i] for i in kept]``) to keep the untouched texts.
    table : NodeTable, optional
        The file's node lines as arrays (:func:`read` fills it in), also
        holding every line's ending for :func:`write`.
    """

    nodes: list[tuple] = _FromTable(lambda table: [] if table is None else table.records())
    comments: list[str] = field(default_factory=list)
    texts: Sequence[tuple[str, ...] | None] | None = _FromTable(
        lambda table: table if table is None else TableTexts(table)
    )
    table: NodeTable | None = field(default=None, repr=False, compare=False)

    @property
    def arrays(self) -> NodeTable | None:
        """The table while it still holds the nodes (``nodes`` never made nor set), else None."""
        return self.table if self.__dict__.get("_nodes", _UNSET) is _UNSET else None

    def positions(self) -> np.ndarray:
        """``(n, 3)`` float64: x, y, z of every node, from the table while it holds them."""
        return self.table.positions if self.arrays is not None else columns(self.nodes, (2, 3, 4))

    def links(self) -> np.ndarray:
        """``(n, 2)``: id and parent of every node (int64, or Python ints beyond it in an object array)."""
        return self.table.integers[:, [0, 2]] if self.arrays is not None else columns(self.nodes, (0, 6), True)


def read(path: str | os.PathLike, text_in_memory: bool = True) -> Morphology:
    """Read an SWC file.

    The file is UTF-8 text; a byte-order mark at its start is skipped, and
    comments that are not UTF-8 are kept byte for byte.

    Parameters
    ----------
    path : str or path-like
        The file to read.
    text_in_memory : bool
        Keep the file's bytes in its table; else the table reads its texts back from
        the file when asked for (:class:`FileText`): a large file's arrays held
        without its text.

    Returns
    -------
    Morphology
        With ``table`` and ``texts`` filled in.

    Raises
    ------
    SwcError
        For a malformed line, e.g. "cells.swc:12: expected at least 7 columns, got 5",
        or a node line that is not text.
    OSError
        If the file cannot be read.
    """
    with open(path, "rb") as stream:
        status = os.fstat(stream.fileno())
        data = stream.read()
    morphology = from_bytes(data, name=os.fspath(path))
    # A pipe's bytes cannot be read again, nor those of a file that changed while it was read.
    if text_in_memory or morphology.table is None or not stat.S_ISREG(status.st_mode) or len(data) != status.st_size:
        return morphology
    morphology.table = replace(morphology.table, data=FileText(os.fspath(path), status))
    return morphology


def from_bytes(data: bytes, name: str = "<swc>") -> Morphology:
    """Parse an SWC file's bytes as :func:`read` does; ``name`` is used in error messages."""
    parsed = swc_native.parse(data)
    if parsed is None:  # a malformed line, worded by the line reader, or integers beyond int64
        return parse(data.splitlines(), name=name)
    integers, reals, spans, comment_spans = parsed
    table = NodeTable(
        data,
        np.frombuffer(integers, dtype=np.int64).reshape(-1, 3),
        np.frombuffer(reals, dtype=np.float64).reshape(-1, 4),
        np.frombuffer(spans, dtype=np.int64).reshape(-1, 4),
        np.frombuffer(comment_spans, dtype=np.int64).reshape(-1, 3),
    )
    return Morphology(comments=table.comments(), table=table)


def parse(lines: Iterable[str | bytes], name: str = "<swc>") -> Morphology:
    """Parse SWC text given as an iterable of lines (str or bytes); ``name`` is used in error messages."""
    morphology = Morphology(texts=[])
    for number, line in enumerate(lines, start=1):
        where = f"{name}:{number}"
        line = line if isinstance(line, str) else line.decode(ENCODING, ERRORS)
        if number == 1:
            line = line.removeprefix("\ufeff")  # a UTF-8 byte-order mark
        line = line.rstrip("\r\n")
        text = line.strip(BLANKS)
        if not text:
            continue
        if text.startswith("#"):
            morphology.comments.append(line)
            continue
        if _has_undecodable_bytes(text) or "\0" in text:
            raise SwcError(f"{where}: not an SWC node line: binary data or bytes that are not UTF-8 text")
        columns = tuple(_BLANK_RUN.split(text))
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


def _number(token: str, integral: bool) -> int | float | None:
    """What an ASCII decimal token reads as (an int for an integral column's digits); None for other text."""
    if integral and _INTEGER.fullmatch(token):
        return int(token)
    return float(token) if _DECIMAL.fullmatch(token) else None


def _parse_number(token: str, column: int, where: str) -> int | float:
    integral = column in INTEGER_COLUMNS
    value = _number(token, integral)
    if type(value) is int:
        return value
    if value is None or not math.isfinite(value) or (integral and not value.is_integer()):
        raise _column_error(column, "an integer" if integral else "a finite number", token, where)
    return int(value) if integral else value


def _column_error(column: int, expected: str, token: str, where: str) -> SwcError:
    label = COLUMN_NAMES[column]
    shown = token if len(token) <= SHOWN_TOKEN_LENGTH else token[:SHOWN_TOKEN_LENGTH] + "..."
    return SwcError(f"{where}: column {column + 1} ({label}) must be {expected}, got {shown!r}")


def columns(records: Sequence[Sequence], fields: Sequence[int], integral: bool = False) -> np.ndarray:
    """The fields at indices ``fields`` of every record as one array, a row per record, read in bulk.

    float64 (each value as ``float()`` reads it), or for ``integral`` fields
    int64, and Python ints in an object array when one is not an int within int64.
    """
    records = records if isinstance(records, list) else list(records)
    fields = tuple(fields)
    values = swc_native.columns(records, fields, integral)
    if values is None:
        return np.array([[record[i] for i in fields] for record in records], dtype=object).reshape(-1, len(fields))
    return np.frombuffer(values, dtype=np.int64 if integral else np.float64).reshape(-1, len(fields))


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


def _same_number(number, value) -> bool:
    # -0.0 == 0.0, yet the text "-0" must not stand for a computed 0.0.
    return number == value and (number != 0 or math.copysign(1.0, number) == math.copysign(1.0, value))


def _reads_as(text: str, column: int, value) -> bool:
    """Whether ``text`` in ``column`` reads as ``value``."""
    if column >= len(COLUMN_NAMES):
        return text == value
    number = _number(text, column in INTEGER_COLUMNS)
    return number is not None and _same_number(number, value)


def _left_in_place(text: str, value, unmoved: float | None) -> bool:
    """Whether a computed coordinate is where the node was left in place (by default, in single precision)."""
    if unmoved is None:
        number = _number(text, False)
        if number is None or not abs(number) <= FLOAT32_MAX:
            return False
        unmoved = float(np.float32(number))
    return _same_number(unmoved, value)


def _keeps_text(text: str, column: int, value, computed: Collection[int], unmoved: Sequence[float] | None) -> bool:
    if column not in computed:
        return _reads_as(text, column, value)
    first = min(POSITION_COLUMNS)
    return column in POSITION_COLUMNS and _left_in_place(
        text, value, None if unmoved is None else unmoved[column - first]
    )


def format_record(
    node: Sequence,
    texts: tuple[str, ...] | None = None,
    computed_fields: Collection[int] = (),
    unmoved: Sequence[float] | None = None,
) -> str:
    """One node line (without newline); fields outside ``computed_fields`` keep ``texts`` where still valid.

    A computed coordinate keeps its text too while the node did not move: its
    value is ``unmoved`` (x, y, z), by default the text's value rounded to
    single precision, which the module returns for a node it leaves in place.
    """
    if texts is None:
        return " ".join(map(format_value, node))
    fields = []
    for column, value in enumerate(node):
        if column < len(texts) and _keeps_text(texts[column], column, value, computed_fields, unmoved):
            fields.append(texts[column])
        else:
            fields.append(format_value(value))
    return " ".join(fields)


def format_lines(
    morphology: Morphology,
    note: str | Sequence[str] | None = None,
    computed_fields: Collection[int] = (),
    unmoved: np.ndarray | None = None,
) -> list[str]:
    """SWC text lines (without newlines): comments, then ``note`` as comment lines, then nodes.

    ``computed_fields`` are the field indices written from their values
    whatever the texts say (the fields a computation produced), ``unmoved``
    as in :func:`write`.
    """
    return _comment_lines(morphology, note) + list(_record_lines(morphology, frozenset(computed_fields), unmoved))


def _record_lines(morphology: Morphology, computed: frozenset[int], unmoved: np.ndarray | None):
    rows = [] if unmoved is None else np.asarray(unmoved, dtype=np.float64).reshape(-1, 3).tolist()
    rows += [None] * (len(morphology.nodes) - len(rows))
    for node, text, row in zip(morphology.nodes, _texts(morphology), rows, strict=False):
        yield format_record(node, text, computed, row)


def _comment_lines(morphology: Morphology, note: str | Sequence[str] | None) -> list[str]:
    notes = [note] if isinstance(note, str) else list(note or ())
    return [*morphology.comments, *(f"# {line}" for line in notes if line)]


def _texts(morphology: Morphology) -> list:
    """``morphology.texts`` matched to every node, None where a node has none."""
    count = len(morphology.nodes)
    texts = list((morphology.texts or ())[:count])
    return texts + [None] * (count - len(texts))


def to_bytes(
    morphology: Morphology,
    note: str | Sequence[str] | None = None,
    computed_fields: Collection[int] = (),
    unmoved: np.ndarray | None = None,
) -> bytes:
    """The SWC file's contents as written by :func:`write` (for a stream such as ``sys.stdout.buffer``)."""
    newline = b"\n" if morphology.table is None else morphology.table.newline
    head = _head_bytes(morphology, note, newline)
    return head + _node_bytes(morphology, frozenset(computed_fields), newline, unmoved)


def _head_bytes(morphology: Morphology, note, newline: bytes) -> bytes:
    """The comment lines and ``note``, each with the ending it was read with (new ones: ``newline``)."""
    endings = [] if morphology.table is None else morphology.table.comment_endings()
    comments = _comment_lines(morphology, note)
    endings += [newline] * (len(comments) - len(endings))
    return b"".join(
        line.encode(ENCODING, ERRORS) + (ending or newline) for line, ending in zip(comments, endings, strict=False)
    )


def _node_bytes(morphology: Morphology, computed: frozenset[int], newline: bytes, unmoved) -> bytes:
    """The node lines, each with the ending it was read with (new nodes and a last line without one: ``newline``)."""
    table, nodes = morphology.table, morphology.nodes
    from_table = table is not None and isinstance(morphology.texts, TableTexts) and morphology.texts.table is table
    if from_table and isinstance(nodes, list) and all(0 <= index < 32 for index in computed):
        mask = sum(1 << index for index in computed)
        unmoved = None if unmoved is None else np.ascontiguousarray(unmoved, dtype=np.float64).reshape(-1, 3)
        written = swc_native.format_nodes(nodes, table.data[:], table.spans, mask, newline, unmoved)
        if written is not None:
            return written
    endings = [newline] * len(nodes)
    if from_table:
        for row, (end, length) in enumerate(table.spans[: len(nodes), 1:3].tolist()):
            endings[row] = table.data[end : end + length] or newline
    lines = _record_lines(morphology, computed, unmoved)
    return b"".join(line.encode(ENCODING, ERRORS) + ending for line, ending in zip(lines, endings, strict=True))


def write(
    path: str | os.PathLike,
    morphology: Morphology,
    note: str | Sequence[str] | None = None,
    computed_fields: Collection[int] = (),
    unmoved: np.ndarray | None = None,
) -> None:
    """Write an SWC file atomically (a failed write leaves no partial file).

    Fields are separated by one space.  A field whose index is not in
    ``computed_fields`` and whose value is still what its original text reads
    as (``Morphology.texts``) is written as that text; so is a computed
    coordinate of a node that did not move (see ``unmoved``); every other field as :func:`format_value` of its
    value.  Every line read ends as it did (``\\n``, ``\\r\\n`` or ``\\r``);
    ``note``, new nodes and a last line that had no ending end as the file's
    first line does (``\\n`` when there is none, or for nodes not read).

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
        radii: written from the value, as the shortest exact text.
    unmoved : array of shape (n, 3), optional
        Row by row with ``nodes``, the x, y, z a node has when the computation
        left it in place: a computed coordinate of that value keeps its text.
        By default (and for nodes beyond its rows) the text's value rounded to
        single precision, which the module returns for a node it does not move
        in voxel units.
    """
    contents = to_bytes(morphology, note, computed_fields, unmoved)
    with atomic_writer(path, "wb") as stream:
        stream.write(contents)


def write_values(
    path: str | os.PathLike,
    morphology: Morphology,
    values: NodeValues,
    note: str | Sequence[str] | None = None,
    computed_fields: Collection[int] = (),
    unmoved: np.ndarray | None = None,
    map=builtins.map,
) -> None:
    """Write ``morphology`` with the x, y, z and radius of every node taken from ``values``, as :func:`write`
    writes the records that hold them; ``computed_fields`` among 2 to 5.

    Of a file read (its ``table`` and texts in place), every other field is the file's own, and
    the lines are formatted from the arrays a block at a time, so that no record, nor the
    whole text, is held at once; otherwise the other fields are those of ``morphology.nodes``.
    ``unmoved`` as for :func:`write`, or a function giving the rows of a slice of the nodes, so
    that they are made a block at a time too.  ``map(function, blocks)`` formats the blocks and
    gives their lines in order: the built-in one, or one that has worker processes format them.
    """
    table = morphology.table
    texts = morphology.texts
    if table is None or not (isinstance(texts, TableTexts) and texts.table is table and len(values) == len(table)):
        unmoved = _unmoved_rows(unmoved, slice(None)) if unmoved is not None else None
        write(path, replace(morphology, nodes=_records_with(morphology.nodes, values)), note, computed_fields, unmoved)
        return
    mask = sum(1 << index for index in computed_fields)
    newline = table.newline
    if unmoved is None and POSITION_COLUMNS & set(computed_fields):

        def unmoved(rows: slice) -> np.ndarray:  # the default, from the values the texts were read as
            return _single_precision(table.positions[rows])

    with atomic_writer(path, "wb") as stream:
        stream.write(_head_bytes(morphology, note, newline))
        blocks = (
            (*_lines_text(table, rows), _block_reals(values, rows), mask, newline, _unmoved_block(unmoved, rows))
            for rows in (slice(start, start + WRITTEN_ROWS) for start in range(0, len(table), WRITTEN_ROWS))
        )
        for lines in map(_format_block, blocks):
            stream.write(lines)


def _format_block(block: tuple) -> bytes:
    """The lines of one block: ``swc_native.format_values`` of its text, spans, values, mask, newline, unmoved."""
    return swc_native.format_values(*block)


def _block_reals(values: NodeValues, rows: slice) -> np.ndarray:
    return np.column_stack([values.positions[rows], values.radii[rows]])


def _unmoved_block(unmoved, rows: slice) -> np.ndarray | None:
    return None if unmoved is None else _unmoved_rows(unmoved, rows)


def _single_precision(positions: np.ndarray) -> np.ndarray:
    """The positions (x, y, z) rounded to single precision, as the module returns a node it leaves in place;
    NaN beyond float32's range, where no computed value is the same."""
    within = np.abs(positions) <= FLOAT32_MAX
    return np.where(within, np.where(within, positions, 0.0).astype(np.float32), np.nan)


def _lines_text(table: NodeTable, rows: slice) -> tuple:
    """The text of the node lines ``rows`` (from the first's start to the last's ending), and their spans in it."""
    spans = table.spans[rows]
    if not len(spans):
        return b"", spans
    begin, end = int(spans[0, 0]), int(spans[-1, 1] + spans[-1, 2])
    return table.data[begin:end], spans - np.array([begin, begin, 0, 0])  # bytes, which a worker can be sent


def _unmoved_rows(unmoved, rows: slice) -> np.ndarray:
    found = unmoved(rows) if callable(unmoved) else np.asarray(unmoved, dtype=np.float64).reshape(-1, 3)[rows]
    return np.ascontiguousarray(found, dtype=np.float64)


def _records_with(records: list, values: NodeValues) -> list[tuple]:
    """``records`` with x, y, z and radius replaced by ``values``."""
    positions, radii = values.positions.tolist(), values.radii.tolist()
    return [
        (*node[:2], *position, radius, *node[6:])
        for node, position, radius in zip(records, positions, radii, strict=True)
    ]
