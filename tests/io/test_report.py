"""Per-file summaries and the report file."""

import csv
import json

import numpy as np
import pytest

from tavrel.neuron_utilities import profiling
from tavrel.neuron_utilities.checks import outside_image
from tavrel.neuron_utilities.core.summary import summarize
from tavrel.neuron_utilities.io.report import format_summary, shown_ids, write_report

SHAPE = (8, 10, 12)  # z, y, x: the largest radius the image allows is 4 in 3-D, 5 in the XY plane
# (x, y, z) before, (x, y, z) after, radius after
NODES = [
    ((5, 5, 4), (5, 5, 4), 2.0),  # moved 0, well inside
    ((5, 5, 1), (5, 5, 4), 0.0),  # moved 3, radius 0
    ((3.5, 5, 4), (-0.5, 5, 4), 1.0),  # moved 4; x -0.5 is voxel 0, the shell reaches x = -1.5
    ((6, 2, 1), (6, 5, 5), 4.0),  # moved 5; radius 4 is the largest in 3-D (and z 5 + 4 reaches 8)
    ((12, 5, 4), (12, 5, 4), 3.0),  # moved 0; x 12 is outside
]


def records(scale):
    before = [(i, 3, *(c * scale for c in b), 1.0, -1) for i, (b, _, _) in enumerate(NODES)]
    after = [(i, 3, *(c * scale for c in a), r * scale, -1) for i, (_, a, r) in enumerate(NODES)]
    return before, after


@pytest.mark.parametrize("scale", [1.0, 0.1])
@pytest.mark.parametrize("is2d, edge", [(False, 2), (True, 1)])
def test_summary_of_a_small_fixture(scale, is2d, edge):
    before, after = records(scale)
    voxel_size = None if scale == 1.0 else (scale,) * 3
    summary = summarize(before, after, SHAPE, voxel_size, is2d=is2d)
    # moved 0, 3, 4, 5, 0: the 95th percentile lies 0.8 of the way from 4 to 5
    expected = {
        **dict(nodes=5, moved_median=3.0, moved_p95=4.8, moved_max=5.0),
        **dict(radius_min=0.0, radius_q1=1.0, radius_median=2.0, radius_q3=3.0, radius_max=4.0),
    }
    assert {key: summary[key] for key in expected} == pytest.approx(
        {key: value * (1 if key == "nodes" else scale) for key, value in expected.items()}
    )
    assert (summary["outside"], summary["radius_zero"], summary["radius_edge"]) == (1, 1, edge)


def test_origin_moves_the_image_and_no_nodes_give_no_figures():
    before, after = records(1.0)
    shifted = summarize(before, after, SHAPE, origin=(-1.0, 0.0, 0.0))
    # x -0.5 becomes voxel 0.5, whose radius-1 shell fits in the image; x 12 becomes 13, still outside
    assert (shifted["outside"], shifted["radius_edge"]) == (1, 1)
    empty = summarize([], [], SHAPE)
    assert empty["nodes"] == 0 and empty["moved_max"] is None and empty["radius_edge"] == 0


def test_report_csv_and_json_hold_the_same_rows(tmp_path):
    before, after = records(1.0)
    rows = [{"input": "a.swc", "unit": "voxels", **summarize(before, after, SHAPE)}, {"input": "b.swc"}]
    rows[1] = {**rows[0], "input": "b.swc", "moved_max": None}
    write_report(tmp_path / "r.csv", rows)
    write_report(tmp_path / "r.json", rows, about={"version": "1.0"})
    with open(tmp_path / "r.csv", newline="") as stream:
        table = list(csv.DictReader(stream))
    assert [row["input"] for row in table] == ["a.swc", "b.swc"]
    assert (table[0]["moved_p95"], table[0]["radius_edge"], table[1]["moved_max"]) == ("4.8", "2", "")
    assert json.loads((tmp_path / "r.json").read_text()) == {"version": "1.0", "files": rows}
    with pytest.raises(ValueError, match="a report is a .csv or .json file"):
        write_report(tmp_path / "r.txt", rows)


def test_summary_line():
    before, after = records(1.0)
    line = format_summary("cells.swc", summarize(before, after, SHAPE), "um")
    assert line == (
        "cells.swc: 5 nodes; moved (um) median 3, 95th percentile 4.8, max 5; radius (um) min 0, quartiles 1/2/3,"
        " max 4; 1 outside the image, 1 of radius 0.0, 2 with the radius at the image's edge"
    )


@pytest.mark.parametrize("is2d", [False, True])
def test_edge_count_agrees_with_the_module(is2d):
    grid = np.linspace(-0.9, 11.9, 13)
    positions = np.stack([grid, grid[::-1] * 0.8, grid * 0.6], axis=1)  # x, y, z, all read inside the image
    nodes = [(i, 3, *map(float, p), 1.0, -1) for i, p in enumerate(positions)]
    no_background = np.full(SHAPE, 10.0, np.float32)
    summary = summarize(nodes, profiling.profile_radius(nodes, no_background, is2d, 5.0), SHAPE, is2d=is2d)
    assert summary["radius_edge"] == len(nodes)  # only the boundary stops the search
    assert summary["outside"] == np.count_nonzero(outside_image(positions, SHAPE)) > 0  # beyond the voxel faces
    central = [node for node, p in zip(nodes, positions, strict=True) if np.all((p >= 1) & (p < np.array([10, 8, 6])))]
    all_background = np.zeros(SHAPE, np.float32)
    radii = profiling.profile_radius(central, all_background, is2d, 5.0)
    assert len(central) > 3 and summarize(central, radii, SHAPE, is2d=is2d)["radius_edge"] == 0


@pytest.mark.parametrize(
    ("computed", "window", "line"),
    [
        (["positions"], 4, "moved (um) median 3, 95th percentile 4.8, max 5; 1 outside the image, "
         "1 moved farther than the window's radius"),
        (["radii"], None, "radius (um) min 0, quartiles 1/2/3, max 4; 1 outside the image, 1 of radius 0.0, "
         "2 with the radius at the image's edge"),
    ],
)  # fmt: skip
def test_summary_gives_only_what_was_computed(computed, window, line):
    before, after = records(1.0)
    summary = summarize(before, after, SHAPE, computed=computed, window_radius=window)
    assert format_summary("cells.swc", summary, "um") == f"cells.swc: 5 nodes; {line}"


@pytest.mark.parametrize(
    ("ids", "text"),
    [
        ([7], "7"),
        ([1, 2, 3, 4, 5], "1, 2, 3, 4, 5"),
        (list(range(1, 13)), "1, 2, 3, 4, 5 and 7 more"),
        ([2**64], "18446744073709551616"),
    ],
)
def test_shown_ids_name_the_first_five_and_count_the_rest(ids, text):
    assert shown_ids(ids) == text
