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
