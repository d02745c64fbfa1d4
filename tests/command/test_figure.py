"""``--figure``: the QC figure of each file, the same bytes on every engine, and what it refuses."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from objects import WITHOUT_MATPLOTLIB, png_size
from objects import run_tool as run

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.io.provenance import install_hint

THRESHOLD = 55.0
OPTIONS = {
    "radius": ["--threshold", THRESHOLD],
    "meanshift": ["--window-radius", 6],
    "refine": ["--threshold", THRESHOLD],
}


@pytest.fixture
def files(tmp_path, neuron, nodes):
    """Two SWC files (perturbed nodes, and the true ones) and their image."""
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes))
    swc.write(tmp_path / "truth.swc", swc.Morphology(neuron.nodes))
    np.save(tmp_path / "image.npy", neuron.image)
    return tmp_path


@pytest.mark.parametrize("command", list(OPTIONS))
def test_figure_is_the_same_png_serially_and_with_jobs(files, command):
    figures = {}
    for name, engine in [("serial", []), ("jobs", ["--jobs", 2])]:
        figure = files / f"{name}.png"
        result = run(command, files / "cells.swc", files / "image.npy", "-o", files / f"{name}.swc",
                     "--figure", figure, "-q", *OPTIONS[command], *engine)  # fmt: skip
        assert result.returncode == 0, result.stderr
        figures[name] = figure.read_bytes()
    assert figures["serial"] == figures["jobs"]
    width, height = png_size(files / "serial.png")
    assert width == 2160 and 2000 <= height <= 2700  # 7.2 inches at 300 dpi; a square image, title and legend
    assert b"matplotlib" not in figures["serial"]  # no version in the metadata: the bytes repeat


def test_figures_differ_by_what_the_run_computed(files):
    """Moves drawn only when nodes move, radii only when estimated: each command's figure is its own."""
    figures = set()
    for command in OPTIONS:
        figure = files / f"{command}.png"
        result = run(command, files / "cells.swc", files / "image.npy", "-o", files / "out.swc",
                     "--figure", figure, "-q", *OPTIONS[command])  # fmt: skip
        assert result.returncode == 0, result.stderr
        figures.add(figure.read_bytes())
    assert len(figures) == len(OPTIONS)


@pytest.mark.parametrize("directory", ["figures/", "existing"])
def test_figure_directory_receives_one_png_per_file(files, directory):
    (files / "existing").mkdir()
    swc_files = [files / "cells.swc", files / "truth.swc"]
    result = run("refine", *swc_files, files / "image.npy", "-o", f"{files}/out/", "--figure", f"{files}/{directory}",
                 "-q", "--threshold", THRESHOLD)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(files / directory)) == ["cells.png", "truth.png"]
    single = files / "single.png"
    alone = run("refine", swc_files[0], files / "image.npy", "-o", files / "one.swc", "--figure", single,
                "-q", "--threshold", THRESHOLD)  # fmt: skip
    assert alone.returncode == 0, alone.stderr
    assert (files / directory / "cells.png").read_bytes() == single.read_bytes()


def refusals(root):
    """(arguments, text of the one error line) for every --figure that is refused before any work."""
    swc_file, image, out = root / "cells.swc", root / "image.npy", root / "out.swc"
    both = [swc_file, root / "truth.swc"]
    return {
        "one file for several": (["refine", *both, image, "-o", f"{root}/d/", "--figure", root / "f.png"],
                                 "f.png: 2 SWC files need a directory for --figure"),
        "not a png": (["radius", swc_file, image, "-o", out, "--figure", root / "f.jpg"],
                      "f.jpg: --figure writes a PNG file: give a name ending in .png, or a directory"),
        "directory missing": (["radius", swc_file, image, "-o", out, "--figure", root / "no" / "f.png"],
                              "does not exist"),
        "figure is the output": (["radius", swc_file, image, "-o", root / "f.png", "--figure", root / "f.png"],
                                 "f.png: output would overwrite the input"),
        "figure is the swc": (["radius", swc_file, image, "-o", out, "--figure", root / "link.png"],
                              "link.png: output would overwrite the input"),
        "stems shared": (["radius", swc_file, root / "cells.txt", image, "-o", f"{root}/d/",
                          "--figure", f"{root}/figures/"], "share a name without suffix"),
        "scheduler": (["radius", swc_file, image, "-o", out, "--figure", root / "f.png", "--scheduler", "local:1"],
                      "--figure draws the maximum projection of the whole image; it does not work with --scheduler"),
    }  # fmt: skip


@pytest.mark.parametrize("case", list(refusals(Path("."))))
def test_figure_refused_in_one_line_nothing_written(files, case):
    (files / "link.png").symlink_to(files / "cells.swc")
    (files / "cells.txt").write_bytes((files / "cells.swc").read_bytes())
    arguments, expected = refusals(files)[case]
    before = sorted(files.rglob("*"))
    result = run(*arguments)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and expected in result.stderr, result.stderr
    assert sorted(files.rglob("*")) == before


def test_figure_without_matplotlib_fails_before_any_work(files):
    arguments = ["radius", files / "cells.swc", files / "image.npy", "-o", files / "out.swc"]
    command = [sys.executable, "-c", WITHOUT_MATPLOTLIB, *map(str, arguments), "--figure", files / "f.png"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 2
    assert result.stderr == f"tavrel-neuron: error: --figure needs matplotlib: {install_hint('plot')}\n"
    assert not (files / "out.swc").exists() and not (files / "f.png").exists()
