"""The demo: refine a perturbed synthetic neuron and measure the errors against the truth.

Examples
--------
>>> from tavrel.neuron_utilities.command.demo import run_demo
>>> report = run_demo("demo-out", shape=(32, 64, 64), seed=0)  # doctest: +SKIP
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass

import numpy as np

from ..core.auto_window import AutoWindowMeanShift
from ..core.steps import MeanShift, RadiusProfile
from ..core.synthetic import make_neuron, perturb_nodes
from ..io import swc
from ..io.files import atomic_writer
from ..io.provenance import install_hint
from ..runs.engine import process
from .figures import draw_figure, pyplot, save_figure

__all__ = ["DemoReport", "ErrorRow", "run_demo", "centreline_distance"]

PERTURBATION_SIGMA = 1.5
UNKNOWN_RADIUS = 1.0
MODULE_WINDOW = 32  # neuron_meanshift's own default
# Bytes a voxel of the image at the peak: make_neuron's float64 signal, image and noise, and the float32 image.
MEMORY_PER_VOXEL = 3 * 8 + 4


@dataclass(frozen=True)
class ErrorRow:
    """Errors of one node list against the ground truth, in voxels."""

    label: str
    distance: np.ndarray  # distance of every node to the true centreline
    radius_error: np.ndarray  # estimated minus true radius

    def cells(self) -> list[str]:
        d, e = self.distance, np.abs(self.radius_error)
        values = [d.mean(), np.median(d), np.percentile(d, 95), d.max()]
        values += [e.mean(), np.median(e), self.radius_error.mean()]
        return [f"{value:.3f}" for value in values]


@dataclass(frozen=True)
class DemoReport:
    """What the demo measured and where it wrote its files."""

    rows: list[ErrorRow]
    header: str
    files: list[str]
    window: int  # the window of --window-radius auto

    def table(self) -> str:
        """The error table as fixed-width text."""
        titles = ["nodes at", "dist mean", "median", "p95", "max", "|dr| mean", "median", "bias"]
        lines = [self.header, _format_row(titles)]
        lines.append(_format_row(["-" * len(title) for title in titles]))
        lines.extend(_format_row([row.label, *row.cells()]) for row in self.rows)
        return "\n".join(lines)


def _format_row(cells: list[str]) -> str:
    return f"{cells[0]:<18}" + "".join(f"{cell:>10}" for cell in cells[1:])


def run_demo(
    out_dir: str | os.PathLike,
    shape: tuple[int, int, int] = (128, 256, 256),
    seed: int = 0,
    progress: bool = False,
    echo: bool = True,
) -> DemoReport:
    """Generate a neuron, perturb it, refine it, print the error table, write the files.

    The perturbed nodes are moved by ``neuron_meanshift`` twice, order 2.0:
    with the module's default window radius 32, and with the window the
    command chooses by default (``--window-radius auto``, from the radii at
    the perturbed nodes); ``profile_radius`` then estimates radii at the moved
    positions with the threshold midway between background and foreground.
    Radii are also estimated at the perturbed and the true positions for
    comparison.

    Parameters
    ----------
    out_dir : str or path-like
        Created if missing; receives ``image.npy``, ``truth.swc``,
        ``perturbed.swc``, ``refined.swc`` (the auto window) and, where
        matplotlib is installed, ``figure.png``.
    shape : tuple of int
        Image shape ``(nz, ny, nx)``.
    seed : int
        Seed of the neuron; the perturbation uses ``seed + 1``.
    progress : bool
        Progress bars on stderr.
    echo : bool
        Print the table to stdout.

    Returns
    -------
    DemoReport
    """
    plt = pyplot()
    neuron = make_neuron(shape, seed)
    truth = neuron.nodes
    moved = perturb_nodes(truth, PERTURBATION_SIGMA, seed + 1, neuron.image.shape)
    perturbed = [(*node[:5], UNKNOWN_RADIUS, *node[6:]) for node in moved]
    radius = RadiusProfile(threshold=neuron.threshold)
    rows = [
        _errors("true", truth, process(truth, neuron.image, [radius]), truth),
        _errors("perturbed", perturbed, process(perturbed, neuron.image, [radius]), truth),
    ]
    auto = AutoWindowMeanShift(radius).resolve(perturbed, neuron.image)
    for label, window in [(f"w={MODULE_WINDOW}", MODULE_WINDOW), (f"auto={auto.window_radius}", auto.window_radius)]:
        steps = [MeanShift(window_radius=window), radius]
        refined = process(perturbed, neuron.image, steps, progress=progress)
        rows.append(_errors(f"meanshift {label}", refined, refined, truth))
    header = (
        f"synthetic neuron: {len(truth)} nodes, image {'x'.join(map(str, shape))} (z, y, x), "
        f"seed {seed}, perturbation sigma {PERTURBATION_SIGMA} voxels, threshold "
        f"{neuron.threshold:g}\nw: meanshift window radius (auto: the command's default, from the radii "
        f"at the perturbed nodes); dist: distance to the true centreline; dr: estimated minus true "
        f"radius; all in voxels"
    )
    os.makedirs(out_dir, exist_ok=True)
    files = _write_files(out_dir, neuron, perturbed, refined, steps, rows, plt)
    report = DemoReport(rows, header, files, auto.window_radius)
    if echo:
        print(report.table())
        print("wrote " + ", ".join(files))
        if plt is None:
            print(f"figure.png skipped: matplotlib is not installed ({install_hint('plot')} adds it)", file=sys.stderr)
    return report


def _errors(label, positioned, radii, truth) -> ErrorRow:
    xyz = np.array([node[2:5] for node in positioned], dtype=np.float64)
    estimated = np.array([node[5] for node in radii], dtype=np.float64)
    true_radius = np.array([node[5] for node in truth], dtype=np.float64)
    return ErrorRow(label, centreline_distance(xyz, truth), estimated - true_radius)


def centreline_distance(points: np.ndarray, tree: list, chunk: int = 256) -> np.ndarray:
    """Distance of every point (x, y, z rows) to the nearest segment of ``tree``."""
    by_id = {node[0]: node for node in tree}
    starts = np.array([node[2:5] for node in tree], dtype=np.float64)
    ends = np.array([by_id.get(node[6], node)[2:5] for node in tree], dtype=np.float64)
    along = ends - starts
    length2 = np.maximum(np.einsum("ij,ij->i", along, along), 1e-12)
    distances = []
    for begin in range(0, len(points), chunk):
        rel = points[begin : begin + chunk, None, :] - starts[None]
        t = np.clip(np.einsum("pij,ij->pi", rel, along) / length2, 0.0, 1.0)
        gap = rel - t[..., None] * along[None]
        distances.append(np.sqrt(np.einsum("pij,pij->pi", gap, gap).min(axis=1)))
    return np.concatenate(distances) if distances else np.zeros(0)


def _write_files(out_dir, neuron, perturbed, refined, steps, rows, plt) -> list[str]:
    described = ", then ".join(step.describe() for step in steps)
    written = {
        "truth.swc": (neuron.nodes, "synthetic ground truth, voxel units"),
        "perturbed.swc": (perturbed, f"truth moved by N(0, {PERTURBATION_SIGMA}) per axis"),
        "refined.swc": (refined, f"tavrel-neuron demo: {described}"),
    }
    paths = []
    for name, (nodes, note) in written.items():
        paths.append(os.path.join(out_dir, name))
        swc.write(paths[-1], swc.Morphology(nodes), note=note)
    paths.append(os.path.join(out_dir, "image.npy"))
    with atomic_writer(paths[-1], "wb") as stream:
        np.save(stream, neuron.image)
    if plt is None:
        return paths
    paths.append(os.path.join(out_dir, "figure.png"))
    save_figure(plt, draw_figure(plt, neuron, perturbed, refined, rows), paths[-1])
    return paths
