"""--nodes-report and --report flag the nodes that mean-shift pulled onto another structure."""

import csv

import numpy as np
import pytest
from objects import run_tool as run

from tavrel.neuron_utilities import swc

THRESHOLD = 40.0


def two_tubes() -> np.ndarray:
    """Two parallel tubes along x, a dim thin one at y = 10 and a bright thick one at y = 18, background 10."""
    z, y, _ = np.mgrid[0:16, 0:32, 0:32]

    def tube(centre_y: float, radius: float, value: float) -> np.ndarray:
        return np.where((y - centre_y) ** 2 + (z - 8) ** 2 <= radius**2, value, 0.0)

    return (10.0 + tube(10, 1.5, 60.0) + tube(18, 2.5, 240.0)).astype(np.float32)


NODES = [
    (1, 3, 16.0, 11.0, 8.0, 1.0, -1),  # on the dim tube: a large window pulls it onto the bright one
    (2, 3, 16.0, 18.0, 8.0, 1.0, 1),  # on the bright tube's axis: stays
    (3, 3, 16.0, 20.0, 8.0, 1.0, 2),  # off the bright tube's axis: moves, along its own tube
]


@pytest.mark.parametrize(
    "options, flagged",
    [
        (["refine", "--window-radius", 10, "--threshold", THRESHOLD], [1]),
        (["refine", "--window-radius", 2, "--threshold", THRESHOLD], []),
        (["meanshift", "--window-radius", "auto", "--threshold", THRESHOLD], [1]),  # a window of 8 from the radii
        (["meanshift", "--window-radius", 10], None),  # no threshold tells structures apart
    ],
)
@pytest.mark.parametrize("jobs", [1, 2])  # with workers, they check the moves on their own map of the image
def test_nodes_moved_onto_another_structure(tmp_path, options, flagged, jobs):
    np.save(tmp_path / "image.npy", two_tubes())
    swc.write(tmp_path / "in.swc", swc.Morphology(NODES))
    nodes_csv, report_csv = tmp_path / "nodes.csv", tmp_path / "report.csv"
    command, *rest = options
    result = run(
        command, tmp_path / "in.swc", tmp_path / "image.npy", "-o", tmp_path / "out.swc", *rest,
        "--nodes-report", nodes_csv, "--report", report_csv, "--jobs", jobs,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    with open(nodes_csv, newline="") as stream:
        rows = list(csv.DictReader(stream))
    with open(report_csv, newline="") as stream:
        (summary,) = csv.DictReader(stream)
    if flagged is None:
        assert "moved_to_other_structure" not in rows[0] and "moved_to_other_structure" not in summary
        assert "moved onto another structure" not in result.stderr
        return
    assert [int(row["id"]) for row in rows if row["moved_to_other_structure"] == "1"] == flagged
    if flagged:  # the large window moves node 3 too, along its own tube, which is no crossing
        assert float(rows[2]["moved"]) > 1.0
    assert int(summary["moved_to_other_structure"]) == len(flagged)
    assert f"{len(flagged)} moved onto another structure" in result.stderr
