"""Reading and writing SWC files."""

import numpy as np
import pytest

from tavrel.neuron_utilities import swc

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
    assert (tmp_path / "out.swc").read_bytes() == b"# first\n" + latin1 + b"\n# tool\n1 1 0 0 0 1 -1\n"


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
