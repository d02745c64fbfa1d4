"""The tavrel-neuron command, run for real in a subprocess, and the batching beneath it."""

import csv
import json
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from conftest import NEURON_SHAPE
from objects import run_tool as run

from tavrel.neuron_utilities import profiling, swc
from tavrel.neuron_utilities.command.cli import build_parser
from tavrel.neuron_utilities.core.summary import summarize
from tavrel.neuron_utilities.io.provenance import tool_version
from tavrel.neuron_utilities.io.report import format_summary
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, auto_window_radius, process

SHAPE = NEURON_SHAPE
THRESHOLD = 55.0


@pytest.fixture
def files(tmp_path, neuron, nodes):
    """An SWC file of perturbed nodes and the image as .npy and as TIFF."""
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes, ["# made by the test"]))
    np.save(tmp_path / "image.npy", neuron.image)
    tifffile.imwrite(tmp_path / "image.tif", neuron.image, photometric="minisblack")
    return tmp_path


def read_nodes(path):
    return swc.read(path).nodes


STEPS = {
    "radius": (
        ["--threshold", THRESHOLD],
        lambda t, i: profiling.profile_radius(t, i, False, THRESHOLD),
        "radius threshold=55.0 3d",
    ),
    "radius --2d": (
        ["--threshold", THRESHOLD, "--2d"],
        lambda t, i: profiling.profile_radius(t, i, True, THRESHOLD),
        "radius threshold=55.0 2d",
    ),
    "meanshift": (
        ["--window-radius", 6, "--order", 1.5],
        lambda t, i: profiling.neuron_meanshift(t, i, 6, 1.5),
        "meanshift window_radius=6 order=1.5",
    ),
    "refine": (
        ["--threshold", THRESHOLD, "--window-radius", 32],
        lambda t, i: profiling.profile_radius(profiling.neuron_meanshift(t, i), i, False, THRESHOLD),
        "meanshift window_radius=32 order=2.0, then radius threshold=55.0 3d",
    ),
}


# What each command computes, as its summary gives it: the input's own figures are left out.
MEASURED = {
    "radius": {"computed": ["radii"]},
    "meanshift": {"computed": ["positions"], "window_radius": 6},
    "refine": {"computed": ["positions", "radii"], "window_radius": 32, "background": THRESHOLD},
}


@pytest.mark.parametrize("image_name", ["image.npy", "image.tif"])
@pytest.mark.parametrize("step", list(STEPS))
def test_command_matches_direct_call(files, neuron, nodes, image_name, step):
    options, direct, note = STEPS[step]
    command = step.split()[0]
    result = run(command, files / "cells.swc", files / image_name, "-o", files / "out.swc", *options)
    expected = direct(nodes, neuron.image)
    summary = summarize(nodes, expected, SHAPE, is2d="--2d" in step, image=neuron.image, **MEASURED[command])
    assert (result.returncode, result.stderr) == (0, format_summary(str(files / "cells.swc"), summary, "voxels") + "\n")
    written = swc.read(files / "out.swc")
    assert written.nodes == expected
    assert written.comments == [
        "# made by the test",
        f"# tavrel-neuron {tool_version()} {note}",
        "# tavrel-neuron unit=voxels voxel_size=none origin=0.0,0.0,0.0 channel=none",
    ]


def test_auto_threshold_is_otsu_and_printed(files, neuron, nodes):
    from skimage.filters import threshold_otsu

    expected = float(threshold_otsu(neuron.image))
    result = run("radius", files / "cells.swc", files / "image.npy", "-o", files / "out.swc")
    assert result.returncode == 0
    assert result.stdout == f"background threshold (Otsu): {expected!r}\n"
    assert read_nodes(files / "out.swc") == profiling.profile_radius(nodes, neuron.image, 0, expected)


@pytest.mark.parametrize(
    ("radii", "window"),
    [([1.0, 1.0, 2.0, 5.0], 9), ([1.0, 1.0, 1.0, 5.0], 8), ([1.0, 2.0], 9), ([4.0], 14), ([0.0, 0.0, 3.0], 6), ([], 6)],
)
def test_auto_window_is_the_diameter_at_the_median_plus_six(radii, window):
    assert auto_window_radius(radii) == window


AUTO_WINDOW_RUNS = {  # command options -> (threshold, is2d) of the radii that size the window
    "meanshift --threshold 55": (THRESHOLD, False),
    "meanshift --window-radius auto --threshold 30": (30.0, False),
    "refine --threshold 55 --2d": (THRESHOLD, True),
    "refine --voxel-size 0.5 0.5 2": ("otsu", False),
}


@pytest.mark.parametrize("options", list(AUTO_WINDOW_RUNS))
def test_default_window_comes_from_the_radii_at_the_input_nodes(files, neuron, nodes, options):
    """The window is sized by the radius step's threshold and rings at the unmoved nodes."""
    from skimage.filters import threshold_otsu

    command, *rest = options.split()
    size = (0.5, 0.5, 2.0) if "--voxel-size" in rest else (1.0, 1.0, 1.0)
    physical = [(*n[:2], n[2] * size[0], n[3] * size[1], n[4] * size[2], *n[5:]) for n in nodes]
    swc.write(files / "given.swc", swc.Morphology(physical))
    result = run(command, files / "given.swc", files / "image.npy", "-o", files / "out.swc", *rest)
    assert result.returncode == 0, result.stderr

    threshold, is2d = AUTO_WINDOW_RUNS[options]
    threshold = float(threshold_otsu(neuron.image)) if threshold == "otsu" else threshold
    in_voxels = [(*n[:2], n[2] / size[0], n[3] / size[1], n[4] / size[2], *n[5:]) for n in physical]
    radii = [n[5] for n in profiling.profile_radius(in_voxels, neuron.image, is2d, threshold)]
    window = auto_window_radius(radii)
    expected = profiling.neuron_meanshift(in_voxels, neuron.image, window)
    if command == "refine":
        expected = profiling.profile_radius(expected, neuron.image, is2d, threshold)
    written = read_nodes(files / "out.swc")
    assert [n[2:5] for n in written] == [(n[2] * size[0], n[3] * size[1], n[4] * size[2]) for n in expected]
    assert f"mean-shift window radius (auto) for {files / 'given.swc'}: {window}\n" in result.stdout
    assert f"meanshift window_radius={window} order=2.0" in swc.read(files / "out.swc").comments[-2]


def test_voxel_size_converts_to_voxels_and_back(files, neuron, nodes):
    size = (0.5, 0.25, 2.0)
    physical = [(*n[:2], n[2] * size[0], n[3] * size[1], n[4] * size[2], 7.5, n[6]) for n in nodes]
    swc.write(files / "physical.swc", swc.Morphology(physical))
    result = run(
        "refine", files / "physical.swc", files / "image.npy", "-o", files / "out.swc",
        "--voxel-size", *size, "--threshold", THRESHOLD, "--window-radius", 8,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    in_voxels = [(*n[:2], n[2] / size[0], n[3] / size[1], n[4] / size[2], 15.0, n[6]) for n in physical]
    moved = profiling.neuron_meanshift(in_voxels, neuron.image, 8)
    expected = profiling.profile_radius(moved, neuron.image, False, THRESHOLD)
    scaled = [(*n[:2], n[2] * size[0], n[3] * size[1], n[4] * size[2], n[5] * size[0], n[6]) for n in expected]
    assert read_nodes(files / "out.swc") == scaled


TEXTS = b"\xef\xbb\xbf# traced by Ren\xe9\n1.0 1 8 13. 4.500000000 2 -1 soma\n+2 3 9.50 14 4 0.5 1.0\n"
SIZE = (0.5, 0.5, 2.0)
HEADER_UM = b"# tavrel-neuron unit=um voxel_size=0.5,0.5,2.0 (from --voxel-size) origin=0.0,0.0,0.0 channel=none"


@pytest.mark.parametrize("command", ["radius", "meanshift"])
def test_fields_not_computed_keep_their_text_and_comments_their_bytes(files, neuron, command):
    (files / "texts.swc").write_bytes(TEXTS)
    option = ["--threshold", THRESHOLD] if command == "radius" else ["--window-radius", 6]
    result = run(
        command, files / "texts.swc", files / "image.npy", "-o", files / "out.swc", "-q",
        "--voxel-size", *SIZE, "--unit", "um", *option,
    )  # fmt: skip
    assert result.returncode == 0 and [line for line in result.stderr.splitlines() if "anisotropic" not in line] == []
    in_voxels = [
        (*n[:2], *(c / s for c, s in zip(n[2:5], SIZE, strict=True)), *n[5:])
        for n in swc.read(files / "texts.swc").nodes
    ]
    if command == "radius":
        radii = [n[5] * SIZE[0] for n in profiling.profile_radius(in_voxels, neuron.image, False, THRESHOLD)]
        nodes = [f"1.0 1 8 13. 4.500000000 {radii[0]!r} -1 soma", f"+2 3 9.50 14 4 {radii[1]!r} 1.0"]
    else:
        moved = [
            " ".join(repr(c * s) for c, s in zip(n[2:5], SIZE, strict=True))
            for n in profiling.neuron_meanshift(in_voxels, neuron.image, 6)
        ]
        nodes = [f"1.0 1 {moved[0]} 2 -1 soma", f"+2 3 {moved[1]} 0.5 1.0"]
    lines = (files / "out.swc").read_bytes().split(b"\n")
    assert lines[0] == b"# traced by Ren\xe9" and lines[2] == HEADER_UM
    assert [line.decode() for line in lines[3:]] == [*nodes, ""]


def test_version():
    result = run("--version")
    assert (result.returncode, result.stdout) == (0, f"tavrel-neuron {tool_version()}\n")


# What the command imports, and the BLAS threads it asks for, seen from inside its process.
PROBE = """
import json, os, sys
from tavrel.neuron_utilities.cli import main
try:
    main(sys.argv[1:])
except SystemExit:
    pass
threads = {name: os.environ.get(name) for name in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS")}
print(json.dumps({"numpy": "numpy" in sys.modules, **threads}), file=sys.stderr)
"""


@pytest.mark.parametrize(
    "arguments, imports_numpy",
    [(["--version"], False), (["--help"], False), (["refine", "--help"], False), (["refine"], True)],
    ids=["--version", "--help", "refine --help", "a run"],
)
@pytest.mark.parametrize("given", [None, "3"], ids=["threads unset", "threads set by the user"])
def test_only_runs_import_numpy_and_after_setting_one_blas_thread(files, arguments, imports_numpy, given):
    if arguments == ["refine"]:
        arguments = ["refine", files / "cells.swc", files / "image.npy", "-o", files / "out.swc", "-q"]
    environment = {key: value for key, value in os.environ.items() if not key.endswith("_NUM_THREADS")}
    if given is not None:
        environment["OPENBLAS_NUM_THREADS"] = given
    command = [sys.executable, "-c", PROBE, *map(str, arguments)]
    result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=120)
    probe = json.loads(result.stderr.splitlines()[-1])
    assert probe["numpy"] == imports_numpy, result.stderr
    assert (probe["OPENBLAS_NUM_THREADS"], probe["MKL_NUM_THREADS"], probe["OMP_NUM_THREADS"]) == (
        given or "1",
        "1",
        "1",
    )


@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_report_holds_every_file_and_quiet_silences_the_summary(files, nodes, suffix):
    inputs = [files / "a.swc", files / "b.swc"]
    for k, path in enumerate(inputs):
        swc.write(path, swc.Morphology(nodes[k::2]))
    report = files / f"report{suffix}"
    result = run("radius", *inputs, files / "image.npy", "-o", f"{files / 'out'}/", "-q", "--report", report)
    assert result.returncode == 0  # with -q only the warnings on the split trees remain
    assert all(line.startswith("tavrel-neuron: warning: ") for line in result.stderr.splitlines())
    outputs = [swc.read(files / "out" / path.name) for path in inputs]
    expected = [
        {"input": str(path), "output": str(files / "out" / path.name), "unit": "voxels",
         **summarize(swc.read(path).nodes, output.nodes, SHAPE, **MEASURED["radius"]),
         "header": " | ".join(line.removeprefix("# ") for line in output.comments[-2:])}
        for path, output in zip(inputs, outputs, strict=True)
    ]  # fmt: skip
    if suffix == ".json":
        written = json.loads(report.read_text())
        assert written["files"] == expected and written["version"] == tool_version()
    else:
        with open(report, newline="") as stream:
            rows = list(csv.DictReader(stream))
        assert rows == [{key: "" if value is None else str(value) for key, value in row.items()} for row in expected]


def test_parallel_jobs_equal_serial_run(files, nodes):
    inputs = []
    for k in range(3):
        inputs.append(files / f"piece{k}.swc")
        swc.write(inputs[-1], swc.Morphology(nodes[k::3]))
    common = ["meanshift", *inputs, files / "image.tif", "--window-radius", 6]
    serial, parallel = (
        run(*common, "-o", f"{files / 'serial'}/"),
        run(*common, "-o", f"{files / 'parallel'}/", "-j", 2),
    )
    assert (serial.returncode, parallel.returncode) == (0, 0), parallel.stderr
    for path in inputs:
        produced = (files / "parallel" / path.name).read_bytes()
        assert produced == (files / "serial" / path.name).read_bytes()
        assert len(swc.read(files / "parallel" / path.name).nodes) == len(swc.read(path).nodes)


@pytest.mark.parametrize("batch_size", [1, 7, None])
def test_batches_and_progress_give_the_result_of_one_call(neuron, nodes, batch_size):
    steps = [MeanShift(window_radius=6), RadiusProfile(threshold=THRESHOLD)]
    batched = process(nodes, neuron.image.astype(np.float64), steps, progress=True, batch_size=batch_size)
    one_call = profiling.profile_radius(
        profiling.neuron_meanshift(nodes, neuron.image, 6), neuron.image, False, THRESHOLD
    )
    assert batched == one_call


def test_console_script_is_installed():
    script = shutil.which("tavrel-neuron", path=os.path.dirname(sys.executable))
    assert script is not None
    result = subprocess.run([script, "demo", "--help"], capture_output=True, text=True)
    assert result.returncode == 0 and "--out DIR" in result.stdout


def bad_inputs(root: Path):
    """(arguments, text the error line must contain) for every kind of bad input."""
    swc_file, npy, tif = root / "cells.swc", root / "image.npy", root / "image.tif"
    out = root / "out.swc"
    return {
        "missing swc": (["radius", root / "nope.swc", npy, "-o", out], "nope.swc: No such file"),
        "missing image": (
            ["radius", swc_file, root / "nope.npy", "-o", out],
            "nope.npy: No such file",
        ),
        "malformed swc": (
            ["radius", root / "bad.swc", npy, "-o", out],
            "bad.swc:2: expected at least 7",
        ),
        "image rank": (["meanshift", swc_file, root / "rank4.npy", "-o", out], "got 4 dimensions"),
        "image rank tif": (["radius", swc_file, root / "rank4.tif", "-o", out], "got 4 dimensions"),
        "not a tiff": (["radius", swc_file, root / "fake.tif", "-o", out], "not a readable TIFF"),
        "unknown format": (
            ["radius", swc_file, root / "image.png", "-o", out],
            "unsupported image",
        ),
        "swc is a directory": (["radius", root, npy, "-o", out], "Is a directory"),
        "unreadable swc": (["radius", root / "locked.swc", npy, "-o", out], "Permission denied"),
        "output is input": (["refine", swc_file, npy, "-o", swc_file], "would overwrite the input"),
        "output is image": (["meanshift", swc_file, npy, "-o", npy], "would overwrite the input"),
        "output dir missing": (
            ["radius", swc_file, tif, "-o", root / "no" / "o.swc"],
            "does not exist",
        ),
        "unknown option": (
            ["radius", swc_file, npy, "-o", out, "--colour"],
            "unrecognized arguments",
        ),
        "unknown command": (["smooth", swc_file, npy], "invalid choice: 'smooth'"),
        "missing output": (["radius", swc_file, npy], "the following arguments are required: -o"),
        "bad threshold": (
            ["radius", swc_file, npy, "-o", out, "--threshold", "high"],
            "expected a number",
        ),
        "zero jobs": (
            ["radius", swc_file, npy, "-o", out, "-j", "0"],
            "expected a positive integer",
        ),
        "bad voxel size": (
            ["radius", swc_file, npy, "-o", out, "--voxel-size", 1, 0, 1],
            "positive",
        ),
        "binary swc": (["radius", root / "junk.swc", npy, "-o", out], "junk.swc:1: not an SWC node line"),
        "window beyond int32": (
            ["meanshift", swc_file, npy, "-o", out, "--window-radius", 2**31],
            "expected an integer from 1 to 2147483647 (a 32-bit int), got '2147483648'",
        ),
        "window zero": (["refine", swc_file, npy, "-o", out, "--window-radius", 0], "from 1 to 2147483647"),
        "negative order": (["meanshift", swc_file, npy, "-o", out, "--order", -1], "finite number >= 0, got '-1'"),
        "infinite order": (["meanshift", swc_file, npy, "-o", out, "--order", "1e400"], "finite number"),
        "order overflows": (
            ["meanshift", swc_file, npy, "-o", out, "--order", 200],
            "out.swc: not written: 62 nodes got values that are not finite numbers",
        ),
        "order overflows, workers check the moves": (
            ["refine", swc_file, npy, "-o", out, "--order", 200, "--threshold", 1, "-j", 2],
            "out.swc: not written: 62 nodes got values that are not finite numbers",
        ),
        "report suffix": (["radius", swc_file, npy, "-o", out, "--report", root / "r.txt"], "ending in .csv or .json"),
        "report is output": (
            ["radius", swc_file, npy, "-o", root / "o.json", "--report", root / "o.json"],
            "would overwrite",
        ),
        "no Otsu threshold": (
            ["radius", swc_file, root / "nan.npy", "-o", out],
            "the image holds NaN or infinite values; Otsu's threshold needs finite ones; give --threshold",
        ),
        "unit without voxel size": (["radius", swc_file, npy, "-o", out, "--unit", "um"], "--unit names the unit"),
        "unit with a space": (
            ["radius", swc_file, npy, "-o", out, "--voxel-size", 1, 1, 1, "--unit", "u m"],
            "without spaces",
        ),
    }


@pytest.fixture
def bad_files(files):
    (files / "bad.swc").write_text("1 1 0 0 0 1 -1\n2 1 0 0 0\n")
    np.save(files / "rank4.npy", np.zeros((2, 2, 2, 2), np.float32))
    tifffile.imwrite(files / "rank4.tif", np.zeros((2, 2, 3, 3), np.uint8), photometric="minisblack")
    (files / "fake.tif").write_bytes(b"II*\x00 not really")
    (files / "image.png").write_bytes(b"\x89PNG\r\n")
    (files / "junk.swc").write_bytes(bytes(range(256)) * 4)
    with_nan = np.load(files / "image.npy").astype(np.float32)
    with_nan[0, 0, 0] = np.nan
    np.save(files / "nan.npy", with_nan)
    locked = files / "locked.swc"
    shutil.copy(files / "cells.swc", locked)
    locked.chmod(0)
    return files


@pytest.mark.parametrize("case", list(bad_inputs(Path("."))))
def test_bad_input_one_line_exit_2_nothing_written(bad_files, case):
    arguments, expected = bad_inputs(bad_files)[case]
    if case == "unreadable swc" and os.access(bad_files / "locked.swc", os.R_OK):
        pytest.skip("running with privileges that ignore file modes")
    before = {p: p.read_bytes() for p in bad_files.iterdir() if p.is_file() and os.access(p, os.R_OK)}
    result = run(*arguments)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith("tavrel-neuron") and expected in result.stderr
    after = {p: p.read_bytes() for p in bad_files.iterdir() if p.is_file() and os.access(p, os.R_OK)}
    assert after == before


FLAG_COLUMNS = {
    "radius": ["outside", "radius_zero", "radius_edge"],
    "meanshift": ["outside", "moved_beyond_window"],
    "refine": ["outside", "radius_zero", "radius_edge", "moved_beyond_window", "moved_to_other_structure"],
}


WINDOW = {"radius": [], "meanshift": ["--window-radius", 2], "refine": ["--window-radius", 2]}


@pytest.mark.parametrize("command", list(FLAG_COLUMNS))
def test_nodes_report_has_a_row_per_node_and_the_flags_the_summary_counts(files, nodes, command):
    outside = (99, 3, 45.0, 3.0, 2.0, 0.0, -1)  # its radius as read: 0.0, which meanshift does not measure
    inputs = [files / "a.swc", files / "b.swc"]
    swc.write(inputs[0], swc.Morphology(nodes[::2]))
    swc.write(inputs[1], swc.Morphology([*nodes[1::2], outside]))
    result = run(
        command, *inputs, files / "image.npy", "-o", f"{files / 'out'}/", "--threshold", THRESHOLD, *WINDOW[command],
        "--nodes-report", files / "nodes.csv", "--report", files / "files.csv",
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    with open(files / "nodes.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert list(rows[0]) == ["input", "id", "moved", "radius_before", "radius_after", *FLAG_COLUMNS[command]]
    pairs = [(path, old, new) for path in inputs for old, new in zip(
        swc.read(path).nodes, swc.read(files / "out" / path.name).nodes, strict=True)]  # fmt: skip
    assert [(row["input"], int(row["id"])) for row in rows] == [(str(path), old[0]) for path, old, _ in pairs]
    for row, (_, old, new) in zip(rows, pairs, strict=True):
        assert float(row["moved"]) == pytest.approx(math.dist(old[2:5], new[2:5]), rel=1e-12, abs=1e-12)
        assert (float(row["radius_before"]), float(row["radius_after"])) == (old[5], new[5])
    assert [int(row["id"]) for row in rows if row["outside"] == "1"] == [99]
    with open(files / "files.csv", newline="") as stream:
        summaries = list(csv.DictReader(stream))
    for flag in FLAG_COLUMNS[command]:
        counted = [sum(row[flag] == "1" for row in rows if row["input"] == str(path)) for path in inputs]
        assert counted == [int(summary[flag]) for summary in summaries]
    assert ("radius_zero" in summaries[0]) == (command != "meanshift")  # the input's own radius 0.0 is not counted


def test_each_file_summary_is_told_as_the_file_finishes(files, neuron, nodes):
    image = neuron.image.copy()
    image[:3, :3, :3] = np.nan  # far from the neuron: only the second file's node reads it
    np.save(files / "nan.npy", image)
    swc.write(files / "a.swc", swc.Morphology(nodes))
    swc.write(files / "b.swc", swc.Morphology([(1, 1, 1.0, 1.0, 1.0, 1.0, -1)]))
    result = run(
        "meanshift", files / "a.swc", files / "b.swc", files / "nan.npy", "-o", f"{files / 'out'}/",
        "--window-radius", 2,
    )  # fmt: skip
    assert result.returncode == 2
    first, error = result.stderr.splitlines()
    assert first.startswith(f"{files / 'a.swc'}: {len(nodes)} nodes; moved (voxels) median ")
    assert error.startswith(f"tavrel-neuron: error: {files / 'out' / 'b.swc'}: not written: 1 nodes got values")


@pytest.mark.parametrize("command", ["radius", "meanshift", "refine", "demo"])
def test_help_names_every_format_without_markup_and_ends_with_examples_that_parse(command):
    overview, text = (run(*words, "--help").stdout for words in ([], [command]))
    for shown in (overview, text):
        assert not any(markup in shown for markup in ("``", ":func:", ":class:", ".. "))
    if command != "demo":
        assert "Zarr or OME-Zarr" in " ".join(text.split())
    head, examples = text.rstrip("\n").rsplit("\nexamples:\n", 1)
    lines = examples.splitlines()
    assert 1 <= len(lines) <= 2 and head
    for line in lines:
        words = line.split()
        assert words[:2] == ["tavrel-neuron", command]
        assert build_parser().parse_args(words[1:]).command == command


@pytest.mark.parametrize(
    "options",
    [[], ["--voxel-size", "0.3", "0.3", "1.0"], ["--voxel-size", "0.3", "0.3", "1.0", "--origin", "-12.5", "3", "0"]],
)
def test_nodes_left_in_place_keep_their_text(tmp_path, options):
    """On one z slice mean shift moves no node: refine --2d writes only the radius anew."""
    image = np.zeros((1, 40, 40), np.float32)
    image[0, 10:30, 10:30] = 100.0
    lines = ["1 3 47.82 13.1 0 1 -1", "2 3 2.2 3.33 0.0 1 1", "3 3 -4.07 9.99e0 0 1 2"]
    (tmp_path / "in.swc").write_text("".join(line + "\r\n" for line in lines))
    np.save(tmp_path / "image.npy", image)
    result = run(
        "refine",
        tmp_path / "in.swc",
        tmp_path / "image.npy",
        "-o",
        tmp_path / "out.swc",
        "--2d",
        "--threshold",
        "50",
        "--window-radius",
        "4",
        "-q",
        *options,
    )
    assert result.returncode == 0, result.stderr
    written = (tmp_path / "out.swc").read_bytes().split(b"\r\n")
    kept = [line.split(b" ")[:5] for line in written[2:-1]]
    assert kept == [line.encode().split(b" ")[:5] for line in lines]
