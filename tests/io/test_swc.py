"""Reading and writing SWC files."""

import math
import os
import threading

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.errors import InputError
from tavrel.neuron_utilities.io import swc as swc_io

TEXT = """\
# ORIGINAL_SOURCE hand-written
# SCALE 1.0 1.0 1.0

1 1 0.1 20 -3.5 4.25 -1
# a comment between records
2 3 1e-30 123456.789 0.10000000149011612 0.3333333333333333 1 extra 7
3\t2  -0.0  +5  1.5e10  2  -1.0 tab-separated
"""


def write_text(tmp_path, text, name="cells.swc"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def test_read_types_values_and_comments(tmp_path):
    morphology = swc.read(write_text(tmp_path, TEXT))
    assert morphology.comments == [
        "# ORIGINAL_SOURCE hand-written",
        "# SCALE 1.0 1.0 1.0",
        "# a comment between records",
    ]
    assert morphology.nodes == [
        (1, 1, 0.1, 20.0, -3.5, 4.25, -1),
        (2, 3, 1e-30, 123456.789, 0.10000000149011612, 1 / 3, 1, "extra", "7"),
        (3, 2, -0.0, 5.0, 1.5e10, 2.0, -1, "tab-separated"),
    ]
    kinds = [[type(value) for value in node[:7]] for node in morphology.nodes]
    assert kinds == [[int, int, float, float, float, float, int]] * 3


def test_round_trip_keeps_every_value_and_comment(tmp_path):
    first = swc.read(write_text(tmp_path, TEXT))
    first.nodes.append((4, 3, *np.float32([0.1, 2 / 3, 1e-7]).tolist(), 1.0, 2))
    swc.write(tmp_path / "again.swc", first, note="tool radius threshold=55.0")
    second = swc.read(tmp_path / "again.swc")
    assert second.comments == [*first.comments, "# tool radius threshold=55.0"]
    for old, new in zip(first.nodes, second.nodes, strict=True):
        assert [(type(v), v) for v in new] == [(type(v), v) for v in old]
    assert np.signbit(second.nodes[2][2])


@pytest.mark.parametrize(
    "line, message",
    [
        ("12 3 1 2 3", "expected at least 7 columns, got 5"),
        ("12 3 1 2 3 4", "expected at least 7 columns, got 6"),
        ("12 3 1 y 3 4 11", "column 4 (y) must be a finite number, got 'y'"),
        ("12 3 1 2 nan 4 11", "column 5 (z) must be a finite number, got 'nan'"),
        ("12 3 -inf 2 3 4 11", "column 3 (x) must be a finite number, got '-inf'"),
        ("12.5 3 1 2 3 4 11", "column 1 (id) must be an integer, got '12.5'"),
        ("12 3 1 2 3 4 parent", "column 7 (parent) must be an integer, got 'parent'"),
        ("12 3 1 2 3 four 11", "column 6 (radius) must be a finite number, got 'four'"),
    ],
)
def test_malformed_line_names_file_and_line(tmp_path, monkeypatch, line, message):
    records = "".join(f"{i} 3 0 0 0 1 {i - 1}\n" for i in range(1, 11))
    write_text(tmp_path, f"# header\n{records}{line}\n13 3 0 0 0 1 12\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(swc.SwcError) as raised:
        swc.read("cells.swc")
    assert str(raised.value) == f"cells.swc:12: {message}"


def test_integer_columns_accept_integral_floats(tmp_path):
    morphology = swc.read(write_text(tmp_path, "1.0 3 0 0 0 1 -1.0\n"))
    assert morphology.nodes == [(1, 3, 0.0, 0.0, 0.0, 1.0, -1)]
    assert type(morphology.nodes[0][6]) is int


class Unprintable:
    def __str__(self):
        raise RuntimeError("cannot format")


def test_failed_write_leaves_old_file_and_no_temporary(tmp_path):
    path = write_text(tmp_path, TEXT)
    broken = swc.Morphology([(1, 1, 0.0, 0.0, 0.0, 1.0, -1), (2, 1, 0.0, 0.0, 0.0, Unprintable(), 1)])
    with pytest.raises(RuntimeError):
        swc.write(path, broken)
    assert path.read_text(encoding="utf-8") == TEXT
    assert [p.name for p in tmp_path.iterdir()] == ["cells.swc"]


EXACT = b"""\
1.0 1 8 13. 0.500000000 2 -1.0 extra
+2 3 1e-30 -0 0.1 1.500 1 tail text
"""


def test_untouched_fields_keep_their_text_computed_fields_the_shortest(tmp_path):
    (tmp_path / "in.swc").write_bytes(EXACT)
    morphology = swc.read(tmp_path / "in.swc")
    assert morphology.nodes[0] == (1, 1, 8.0, 13.0, 0.5, 2.0, -1, "extra")
    first, second = morphology.nodes
    morphology.nodes = [
        (*first[:5], 2.0, *first[6:]),  # computed, equal to the value read
        (*second[:3], 0.0, second[4], np.float32(1 / 3), *second[6:]),  # y changed by the caller
    ]
    swc.write(tmp_path / "out.swc", morphology, computed_fields={5})
    assert (tmp_path / "out.swc").read_bytes() == (
        b"1.0 1 8 13. 0.500000000 2.0 -1.0 extra\n+2 3 1e-30 0.0 0.1 0.3333333432674408 1 tail text\n"
    )


def test_fields_without_texts_are_formatted_from_their_values():
    nodes = [(np.int64(3), 1, np.float64(0.5), np.float32(0.1), -0.0, 1e-300, -1, "x")]
    assert swc.format_lines(swc.Morphology(nodes)) == ["3 1 0.5 0.10000000149011612 -0.0 1e-300 -1 x"]


def test_bom_skipped_and_comments_that_are_not_utf8_kept_byte_for_byte(tmp_path):
    latin1 = "# cellule trac\xe9e par Ren\xe9".encode("latin-1")
    (tmp_path / "in.swc").write_bytes(b"\xef\xbb\xbf# first\r\n" + latin1 + b"\n1 1 0 0 0 1 -1\n")
    morphology = swc.read(tmp_path / "in.swc")
    assert morphology.comments[0] == "# first" and len(morphology.nodes) == 1
    swc.write(tmp_path / "out.swc", morphology, note="tool")
    # Every line keeps its ending; the note ends as the file's first line does.
    assert (tmp_path / "out.swc").read_bytes() == b"# first\r\n" + latin1 + b"\n# tool\r\n1 1 0 0 0 1 -1\n"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "cells.swc:1: not an SWC node line: binary data"),
        (b"# ok\n1 1 0 0 0 1 -1\n2 1 0 0 0 1\x00 1\n", "cells.swc:3: not an SWC node line: binary data"),
        (b"1 1 0 0 0 1 -1 caf\xe9\n", "cells.swc:1: not an SWC node line: binary data"),
        (b"1 1 " + b"9" * 100 + b"x 0 0 1 -1\n", "cells.swc:1: column 3 (x) must be a finite number, got '999"),
    ],
)
def test_binary_and_unreadable_node_lines_are_one_line_errors(tmp_path, monkeypatch, data, message):
    (tmp_path / "cells.swc").write_bytes(data)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(swc.SwcError) as raised:
        swc.read("cells.swc")
    assert str(raised.value).startswith(message) and len(str(raised.value)) < 120


@pytest.mark.parametrize(
    "column, text, value, written",
    [
        (0, "1.0", 1, "1.0"),
        (0, "9007199254740993", 9007199254740992, "9007199254740992"),  # beyond 2**53: no float comparison
        (2, "8", 8.0, "8"),
        (2, "-0", 0.0, "0.0"),
        (2, "0.500000000", 0.5000000001, "0.5000000001"),
        (7, "soma", "axon", "axon"),
    ],
)
def test_a_text_is_written_only_while_it_reads_as_the_value(column, text, value, written):
    texts = ("1", "3", "0", "0", "0", "1", "-1", "x")
    node = [1, 3, 0.0, 0.0, 0.0, 1.0, -1, "x"]
    node[column] = value
    fields = swc.format_record(node, (*texts[:column], text, *texts[column + 1 :])).split()
    assert fields[column] == written and fields[:column] == list(texts[:column])


def line_reader(data: bytes) -> swc.Morphology:
    """The morphology as the line-by-line reader makes it, with no node table."""
    return swc.parse(data.splitlines(), name="cells.swc")


NUMBERS = st.sampled_from(
    [
        "0",
        "1",
        "-1",
        "+2",
        "-0",
        "007",
        "1.0",
        "-1.0",
        "1e3",
        "2.5",
        ".5",
        "5.",
        "-.5e-2",
        "1E+2",
        "1e-400",
        "-1e-400",
        "0.100000001",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775809",
        "1e19",
        "9.2e18",
    ]
)
ODD_TOKENS = st.sampled_from(
    [
        "1e400",
        "1_0",
        "\u0661\u0660",
        "\uff11",
        "inf",
        "nan",
        "0x1",
        "1e",
        "e1",
        ".",
        "+",
        "1.5.",
        "a\u2028b",
        "caf\u00e9",
        "x\u0085y",
        "#",
        "\u00a0",
    ]
)
TOKENS = st.one_of(NUMBERS, NUMBERS, NUMBERS, NUMBERS, NUMBERS, NUMBERS, ODD_TOKENS)
BLANKS = st.sampled_from([" ", "  ", "\t", " \t ", "\v", "\f"])
SEPARATORS = st.one_of(BLANKS, BLANKS, BLANKS, BLANKS, BLANKS, BLANKS, st.sampled_from(["\u00a0", "\u2028", "\u3000"]))
ENDINGS = st.sampled_from(["\n", "\r\n", "\r"])
LINES = st.one_of(
    st.lists(TOKENS, min_size=6, max_size=9).flatmap(
        lambda tokens: st.lists(SEPARATORS, min_size=len(tokens) - 1, max_size=len(tokens) - 1).map(
            lambda separators: "".join(t + s for t, s in zip(tokens, [*separators, ""], strict=True))
        )
    ),
    st.sampled_from(["", "  ", "# a comment", "  # indented \u2028 comment", "#\r", "\u00a0# not one"]),
)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.tuples(LINES, ENDINGS), max_size=4), st.booleans())
def test_bulk_reader_reads_as_the_line_reader(lines, ended):
    text = "".join(line + ending for line, ending in lines)
    data = text.encode("utf-8") if ended or not lines else text.rstrip("\r\n").encode("utf-8")
    try:
        expected = line_reader(data)
    except swc.SwcError as error:
        with pytest.raises(swc.SwcError) as raised:
            swc.from_bytes(data, name="cells.swc")
        assert str(raised.value) == str(error)
        event("refused")
        return
    morphology = swc.from_bytes(data, name="cells.swc")
    event("bulk" if morphology.table is not None else "line reader")
    assert morphology.comments == expected.comments
    assert [[(type(v), v) for v in node] for node in morphology.nodes] == [
        [(type(v), v) for v in node] for node in expected.nodes
    ]
    assert list(morphology.texts) == list(expected.texts)
    if morphology.table is not None:
        assert morphology.table.records() == expected.nodes
    else:  # only integers beyond int64 take the line reader
        assert any(not -(2**63) <= node[i] < 2**63 for node in expected.nodes for i in (0, 1, 6))


# Decimals of every shape, those read in one pass and those beyond it: up to and past 19 digits and 2**53,
# exponents up to and past 22 and float's range, signs, leading zeros, a point at either end.
DIGITS = st.text("0123456789", max_size=22)
EXPONENTS = st.one_of(
    st.just(""), st.tuples(st.sampled_from("eE"), st.sampled_from(["", "+", "-"]), st.integers(0, 400).map(str))
)
DECIMALS = (
    st.tuples(st.sampled_from(["", "-", "+"]), DIGITS, st.sampled_from(["", "."]), DIGITS, EXPONENTS)
    .filter(lambda parts: any(part.isdigit() for part in parts[1::2][:2]))
    .map(lambda parts: "".join(parts[:4]) + "".join(parts[4]))
)


@settings(max_examples=500, deadline=None)
@given(st.lists(DECIMALS, min_size=4, max_size=4))
def test_reals_are_read_as_float_reads_them(texts):
    data = f"1 1 {' '.join(texts)} -1\n".encode()
    values = [float(text) for text in texts]
    if not all(map(math.isfinite, values)):
        with pytest.raises(swc.SwcError, match="must be a finite number"):
            swc.from_bytes(data)
        return
    read = swc.from_bytes(data).table.reals[0].tolist()
    assert [(value, math.copysign(1.0, value)) for value in read] == [
        (value, math.copysign(1.0, value)) for value in values
    ]


@pytest.mark.parametrize(
    "line, message",
    [
        ("1_0 1 0 0 0 1 -1", "column 1 (id) must be an integer, got '1_0'"),
        ("1 1 1_0.5 0 0 1 -1", "column 3 (x) must be a finite number, got '1_0.5'"),
        ("\u0661 1 0 0 0 1 -1", "column 1 (id) must be an integer, got '\u0661'"),
        ("1 1 0 \u0663.\u0665 0 1 -1", "column 4 (y) must be a finite number, got '\u0663.\u0665'"),
        ("1 1 0 0 \uff10 1 -1", "column 5 (z) must be a finite number, got '\uff10'"),
        ("1 1 0 0 0 0x1 -1", "column 6 (radius) must be a finite number, got '0x1'"),
        ("1 1 0 0 0 1 -1\u20282 1 0 0 0 1 1", "column 7 (parent) must be an integer, got '-1\\u20282'"),
        ("1\u00a01 0 0 0 1 -1", "expected at least 7 columns, got 6"),
    ],
)
def test_only_ascii_decimals_and_ascii_blanks(tmp_path, monkeypatch, line, message):
    (tmp_path / "cells.swc").write_bytes(f"# header\n{line}\n".encode())
    monkeypatch.chdir(tmp_path)
    with pytest.raises(swc.SwcError) as raised:
        swc.read("cells.swc")
    assert str(raised.value) == f"cells.swc:2: {message}"


@pytest.mark.parametrize(
    "data, nodes, comments",
    [
        (b"1 1 0 0 0 1 -1\r2 1 0 0 0 1 1\r", [1, 2], []),  # a lone carriage return ends a line
        (b"1 1 0 0 0 1 -1\r\n\r\n2 1 0 0 0 1 1", [1, 2], []),
        ("# one\u2028still one\n# two\x85still two\x0c\n1 1 0 0 0 1 -1".encode(), [1], 2),
        ("1 1 0 0 0 1 -1 a\u2028b c\x85d\u00a0e".encode(), [1], []),
    ],
)
def test_lines_end_only_at_line_feeds_and_carriage_returns(tmp_path, data, nodes, comments):
    (tmp_path / "in.swc").write_bytes(data)
    morphology = swc.read(tmp_path / "in.swc")
    assert [node[0] for node in morphology.nodes] == nodes
    assert len(morphology.comments) == (comments if isinstance(comments, int) else len(comments))
    if b"a\xe2\x80\xa8b" in data:  # extra columns split only at ASCII blanks
        assert morphology.nodes[0][7:] == ("a\u2028b", "c\x85d\u00a0e")


@pytest.mark.parametrize(
    "data, note, written",
    [
        (b"# a\r\n1 1 0 0 0 1 -1\r\n2 1 0 0 0 1 1\r\n", None, None),
        (b"# a\r1 1 0 0 0 1 -1\r", None, None),
        (b"# a\n# b\r\n1 1 0 0 0 1 -1\r2 1 0 0 0 1 1\n", None, None),
        (b"# a\r\n1 1 0 0 0 1 -1", None, b"# a\r\n1 1 0 0 0 1 -1\r\n"),
        (b"1 1 0 0 0 1 -1", "tool", b"# tool\n1 1 0 0 0 1 -1\n"),
        (b"# a\r\n# b\n1 1 0 0 0 1 -1\n", "tool", b"# a\r\n# b\n# tool\r\n1 1 0 0 0 1 -1\n"),
    ],
)
def test_lines_keep_their_endings(tmp_path, data, note, written):
    (tmp_path / "in.swc").write_bytes(data)
    morphology = swc.read(tmp_path / "in.swc")
    morphology.nodes.append((3, 1, 0.0, 0.0, 0.0, 1.0, 1))
    swc.write(tmp_path / "out.swc", morphology, note=note)
    newline = b"\r\n" if data.startswith(b"# a\r\n") else b"\r" if data.startswith(b"# a\r") else b"\n"
    assert (tmp_path / "out.swc").read_bytes() == (written or data) + b"3 1 0.0 0.0 0.0 1.0 1" + newline


TEXTS = ("1", "3", "47.82", "0.1", "-0", "2", "-1")
MOVED = float(np.float32(47.82)) + 2**-18


@pytest.mark.parametrize("bulk", [True, False], ids=["bulk", "per-record"])
@pytest.mark.parametrize(
    "column, value, computed, written",
    [
        (2, float(np.float32(47.82)), {2, 3, 4}, "47.82"),  # left in place by the module
        (3, float(np.float32(0.1)), {2, 3, 4}, "0.1"),
        (2, MOVED, {2, 3, 4}, repr(MOVED)),
        (2, 47.82, {2, 3, 4}, "47.82"),  # the exact value read is its own single-precision rounding's text
        (4, 0.0, {2, 3, 4}, "0.0"),  # -0 read, +0.0 computed: a different value
        (4, -0.0, {2, 3, 4}, "-0"),
        (5, 2.0, {5}, "2.0"),  # only coordinates: a computed radius is always formatted
        (2, float(np.float32(47.82)), set(), "47.81999969482422"),  # not computed: a changed value
    ],
)
def test_a_coordinate_left_in_place_keeps_its_text(tmp_path, bulk, column, value, computed, written):
    (tmp_path / "in.swc").write_text(" ".join(TEXTS) + "\n")
    morphology = swc.read(tmp_path / "in.swc")
    node = list(morphology.nodes[0])
    node[column] = value
    morphology.nodes = [tuple(node)]
    if not bulk:
        morphology.texts = list(morphology.texts)
    fields = swc.to_bytes(morphology, computed_fields=computed).decode().split()
    assert fields[column] == written
    assert fields[:column] + fields[column + 1 :] == list(TEXTS[:column] + TEXTS[column + 1 :])


VALUES = {
    "float": st.floats(allow_nan=True, allow_infinity=True),
    "float32": st.floats(width=32).map(float),
    "integer": st.integers(-(2**63), 2**63 - 1),
    "big": st.integers(2**63, 2**70),
    "text": st.sampled_from(["extra", "7", "caf\u00e9", "\udce9"]),
    "numpy": st.floats(width=32).map(np.float32),
    "bool": st.booleans(),
}
FIELD_VALUES = st.one_of(*VALUES.values())


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.lists(FIELD_VALUES, min_size=7, max_size=9), max_size=5),
    st.sets(st.integers(0, 8), max_size=4),
    st.booleans(),
)
def test_bulk_writer_writes_as_the_record_writer(changes, computed, same_values):
    data = b"# c\n1 1 0.5 -0 1e-30 2 -1 extra\n2.0 3 47.82 13. 0.10000000149011612 0.3 1\n+3 2 8 1.5 -0.0 1 2 x y\n"
    morphology = swc.from_bytes(data)
    nodes = list(morphology.nodes)
    for row, values in enumerate(changes):
        original = list(nodes[row % len(nodes)])
        merged = [original[i] if same_values and i < len(original) else value for i, value in enumerate(values)]
        nodes.append(tuple(merged))
    per_record = swc.Morphology(nodes, morphology.comments, list(morphology.texts))
    bulk = swc.Morphology(nodes, morphology.comments, table=morphology.table)
    assert swc.to_bytes(bulk, computed_fields=computed) == swc.to_bytes(per_record, computed_fields=computed)


def test_integers_beyond_int64_are_read_and_written_back(tmp_path):
    data = b"# big ids\r\n9223372036854775808 1 0 0 0 1 -1\n1e19 1 0 0 0 1 9223372036854775808\n"
    (tmp_path / "in.swc").write_bytes(data)
    morphology = swc.read(tmp_path / "in.swc")
    assert [node[0] for node in morphology.nodes] == [2**63, 10**19] and morphology.table is None
    swc.write(tmp_path / "out.swc", morphology)
    assert (tmp_path / "out.swc").read_bytes() == data.replace(b"\r\n", b"\n")


@pytest.mark.parametrize("bulk", [True, False], ids=["bulk", "per-record"])
def test_unmoved_positions_say_where_a_node_left_in_place_lies(tmp_path, bulk):
    (tmp_path / "in.swc").write_bytes(b"1 3 47.82 0.1 -0 2 -1\n2 3 1 2 3 2 1\n3 3 5 5 5 2 2\n")
    morphology = swc.read(tmp_path / "in.swc")
    morphology.nodes = [(1, 3, 14.0, 0.75, 0.0, 2.0, -1), (2, 3, 1.0, 2.0, 3.0, 2.0, 1), (3, 3, 5.0, 5.0, 5.0, 2.0, 2)]
    if not bulk:
        morphology.texts = list(morphology.texts)
    unmoved = np.array([[14.0, 0.5, 0.0], [1.0, 2.0, 3.0]])  # none for the third node: its texts' own values
    written = swc.to_bytes(morphology, computed_fields={2, 3, 4}, unmoved=unmoved)
    assert written == b"1 3 47.82 0.75 -0 2 -1\n2 3 1 2 3 2 1\n3 3 5 5 5 2 2\n"


WRITTEN = b"# c\r\n1 1 0.5 -0 1e-30 2 -1 extra\r\n2.0 3 47.82 13. 0.10000000149011612 0.3 1\n+3 2 8 1.5 -0.0 1 2 x y"
NEW_REALS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(width=32).map(float),
    st.sampled_from([0.5, -0.0, 0.0, 1e-30, float(np.float32(1e-30)), 47.82, float(np.float32(47.82)), 13.0, 8.0]),
)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.lists(NEW_REALS, min_size=4, max_size=4), min_size=3, max_size=3),
    st.sets(st.integers(2, 5)),
    st.one_of(st.none(), st.lists(st.lists(NEW_REALS, min_size=3, max_size=3), min_size=3, max_size=3)),
    st.integers(1, 4),
)
def test_values_are_written_as_the_records_holding_them(tmp_path_factory, reals, computed, unmoved, rows_at_once):
    """Fields not computed keep the file's values (and texts); a computed one is new, or where it was."""
    morphology = swc.from_bytes(WRITTEN)
    kept = [column for column in range(4) if column + 2 not in computed]
    reals = np.array(reals)
    reals[:, kept] = morphology.table.reals[:, kept]
    values = swc.NodeValues(reals[:, :3], reals[:, 3])
    records = [(*node[:2], *xyzr, *node[6:]) for node, xyzr in zip(morphology.nodes, reals.tolist(), strict=True)]
    holding = swc.Morphology(records, morphology.comments, table=morphology.table)
    unmoved = None if unmoved is None else np.array(unmoved)
    expected = swc.to_bytes(holding, note="radius", computed_fields=computed, unmoved=unmoved)
    path = tmp_path_factory.mktemp("values") / "out.swc"
    default, swc_io.WRITTEN_ROWS = swc_io.WRITTEN_ROWS, rows_at_once
    try:
        swc.write_values(
            path, swc.from_bytes(WRITTEN), values, note="radius", computed_fields=computed, unmoved=unmoved
        )
    finally:
        swc_io.WRITTEN_ROWS = default
    assert path.read_bytes() == expected


def test_values_of_nodes_without_a_table_are_written_into_their_records(tmp_path):
    data = b"9223372036854775808 1 0 0 0 1 -1\n2 1 1.5 2 3 1 9223372036854775808 extra\n"
    morphology = swc.from_bytes(data)
    values = swc.NodeValues(np.array([[0.0, 0.0, 0.25], [1.5, 2.0, 3.0]]), np.array([2.0, 1.0]))
    swc.write_values(tmp_path / "out.swc", morphology, values, computed_fields={4, 5})
    written = b"9223372036854775808 1 0 0 0.25 2.0 -1\n2 1 1.5 2 3 1.0 9223372036854775808 extra\n"
    assert (tmp_path / "out.swc").read_bytes() == written


def test_table_nodes_are_the_records_of_the_table():
    table = swc.from_bytes(WRITTEN).table
    records, nodes = table.records(), swc.TableNodes(table)
    assert len(nodes) == len(records)
    assert [nodes[i] for i in range(-3, 3)] == records[-3:] + records
    assert nodes[1:] == records[1:] and nodes[::2] == records[::2] and nodes[5:] == []
    with pytest.raises(IndexError):
        nodes[3]


def test_arrays_of_a_morphology_are_its_tables_until_its_nodes_are_made():
    morphology = swc.from_bytes(WRITTEN)
    assert morphology.arrays is morphology.table
    np.testing.assert_array_equal(morphology.links(), [[1, -1], [2, 1], [3, 2]])
    morphology.nodes = [(*node[:2], 9.0, *node[3:]) for node in morphology.nodes]
    assert morphology.arrays is None
    assert morphology.positions()[:, 0].tolist() == [9.0, 9.0, 9.0]


def test_records_in_voxels_are_the_records_converted_field_by_field():
    table = swc.from_bytes(WRITTEN).table
    offset, scale = np.array([0.5, -2.0, 0.0, 0.0]), np.array([0.3, 0.3, 0.7, 0.3])
    expected = [
        (*node[:2], *((value - o) / s for value, o, s in zip(node[2:6], offset, scale, strict=True)), node[6])
        for node in (table.records()[row] for row in (2, 0, 2))
    ]
    assert table.records_in_voxels(np.array([2, 0, 2]), offset, scale) == expected
    with pytest.raises(IndexError):
        table.records_in_voxels(np.array([3]), offset, scale)


def test_a_table_reading_its_texts_from_the_file_writes_what_one_in_memory_writes(tmp_path):
    path = tmp_path / "cells.swc"
    path.write_bytes(WRITTEN)
    in_memory, in_file = swc.read(path), swc.read(path, text_in_memory=False)
    assert isinstance(in_file.table.data, swc_io.FileText) and in_file.comments == in_memory.comments
    assert in_file.table.newline == in_memory.table.newline and in_file.nodes == in_memory.nodes
    values = swc.NodeValues(in_memory.table.positions + 0.5, in_memory.table.radii * 2)
    for name, morphology in (("memory.swc", in_memory), ("file.swc", in_file)):
        swc.write_values(tmp_path / name, morphology, values, note="moved", computed_fields={2, 3, 4, 5})
    assert (tmp_path / "file.swc").read_bytes() == (tmp_path / "memory.swc").read_bytes()


@pytest.mark.parametrize("change", ["appended", "cut short", "rewritten in place", "replaced", "removed"])
def test_a_file_changed_after_reading_is_not_read_back(tmp_path, change):
    path = tmp_path / "cells.swc"
    path.write_bytes(WRITTEN)
    morphology = swc.read(path, text_in_memory=False)
    changed = {"appended": WRITTEN + b"\n4 1 0 0 0 1 3", "cut short": WRITTEN[:20], "rewritten in place": WRITTEN}
    if change in changed:
        with open(path, "r+b") as stream:
            stream.write(changed[change])
            stream.truncate()
        os.utime(path, ns=(0, 0))  # a rewrite within the clock's resolution changes the time all the same
    elif change == "replaced":  # another file of the same bytes and times now has the name
        status = path.stat()
        (tmp_path / "new.swc").write_bytes(WRITTEN)
        os.utime(tmp_path / "new.swc", ns=(status.st_atime_ns, status.st_mtime_ns))
        os.replace(tmp_path / "new.swc", path)
    else:
        path.unlink()
    values = swc.NodeValues(morphology.table.positions, morphology.table.radii)
    with pytest.raises(InputError, match="changed while the run used it"):
        swc.write_values(tmp_path / "out.swc", morphology, values, computed_fields={5})
    assert not (tmp_path / "out.swc").exists()


def test_a_pipe_keeps_its_text_in_memory(tmp_path):
    fifo = tmp_path / "cells.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(WRITTEN,))
    writer.start()
    morphology = swc.read(fifo, text_in_memory=False)
    writer.join()
    assert morphology.table.data == WRITTEN
