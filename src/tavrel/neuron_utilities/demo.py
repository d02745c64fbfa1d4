"""The demo: refine a perturbed synthetic neuron and measure the errors against the truth.

Examples
--------
>>> from tavrel.neuron_utilities.demo import run_demo
>>> report = run_demo("demo-out", shape=(32, 64, 64), seed=0)  # doctest: +SKIP
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from . import swc
from .files import InputError, atomic_writer
from .processing import MeanShift, RadiusProfile, process
from .synthetic import make_neuron, perturb_nodes

__all__ = ["DemoReport", "ErrorRow", "run_demo", "centreline_distance"]

PERTURBATION_SIGMA = 1.5
UNKNOWN_RADIUS = 1.0
WINDOW_RADII = (32, 8)  # the default, then one suited to tubes of radius up to 3.5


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

    def table(self) -> str:
        """The error table as fixed-width text."""
        titles = ["nodes at", "dist mean", "median", "p95", "max", "|dr| mean", "median", "bias"]
        lines = [self.header, _format_row(titles)]
        lines.append(_format_row(["-" * len(title) for title in titles]))
        lines.extend(_format_row([row.label, *row.cells()]) for row in self.rows)
        return "\n".join(lines)


def _format_row(cells: list[str]) -> str:
    return f"{cells[0]:<16}" + "".join(f"{cell:>10}" for cell in cells[1:])


def run_demo(
    out_dir: str | os.PathLike,
    shape: tuple[int, int, int] = (128, 256, 256),
    seed: int = 0,
    progress: bool = False,
    echo: bool = True,
) -> DemoReport:
    """Generate a neuron, perturb it, refine it, print the error table, write the files.

    The perturbed nodes are moved by ``neuron_meanshift`` twice, with the
    default window radius 32 and with a window of 8 voxels (about twice the
    thickest tube radius), order 2.0; ``profile_radius`` then estimates radii
    at the moved positions with the threshold midway between background and
    foreground.  Radii are also estimated at the perturbed and the true
    positions for comparison.

    Parameters
    ----------
    out_dir : str or path-like
        Created if missing; receives ``image.npy``, ``truth.swc``,
        ``perturbed.swc``, ``refined.swc`` (the window of 8) and ``figure.png``.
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
    plt = _pyplot()
    neuron = make_neuron(shape, seed)
    truth = neuron.nodes
    moved = perturb_nodes(truth, PERTURBATION_SIGMA, seed + 1, neuron.image.shape)
    perturbed = [(*node[:5], UNKNOWN_RADIUS, *node[6:]) for node in moved]
    radius = RadiusProfile(threshold=neuron.threshold)
    rows = [
        _errors("true", truth, process(truth, neuron.image, [radius]), truth),
        _errors("perturbed", perturbed, process(perturbed, neuron.image, [radius]), truth),
    ]
    for window in WINDOW_RADII:
        steps = [MeanShift(window_radius=window), radius]
        refined = process(perturbed, neuron.image, steps, progress=progress)
        rows.append(_errors(f"meanshift w={window}", refined, refined, truth))
    header = (
        f"synthetic neuron: {len(truth)} nodes, image {'x'.join(map(str, shape))} (z, y, x), "
        f"seed {seed}, perturbation sigma {PERTURBATION_SIGMA} voxels, threshold "
        f"{neuron.threshold:g}\nw: meanshift window radius; dist: distance to the true "
        f"centreline; dr: estimated minus true radius; all in voxels"
    )
    os.makedirs(out_dir, exist_ok=True)
    files = _write_files(out_dir, neuron, perturbed, refined, steps, plt)
    report = DemoReport(rows, header, files)
    if echo:
        print(report.table())
        print("wrote " + ", ".join(files))
    return report


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise InputError(
            "the demo draws its figure with matplotlib: python -m pip install 'tavrel-neuron-utilities[plot]'"
        ) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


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


def _write_files(out_dir, neuron, perturbed, refined, steps, plt) -> list[str]:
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
    paths.append(os.path.join(out_dir, "figure.png"))
    figure = _draw_figure(plt, neuron, perturbed, refined, steps[0].window_radius)
    with atomic_writer(paths[-1], "wb") as stream:
        figure.savefig(stream, format="png", metadata={"Software": None})
    plt.close(figure)
    return paths


def _draw_figure(plt, neuron, perturbed, refined, window):
    from matplotlib.collections import EllipseCollection, LineCollection

    figure, axes = plt.subplots(1, 2, figsize=(12, 6.6), sharey=True, layout="constrained")
    by_id = {node[0]: node for node in neuron.nodes}
    segments = [[n[2:4], by_id[n[6]][2:4]] for n in neuron.nodes if n[6] in by_id]
    panels = [
        (axes[0], perturbed, "perturbed nodes"),
        (axes[1], refined, f"after meanshift, w={window}"),
    ]
    for ax, nodes, title in panels:
        ax.imshow(neuron.image.max(axis=0), cmap="gray", interpolation="nearest")
        ax.add_collection(LineCollection(segments, colors="lime", linewidths=0.5, alpha=0.8))
        xy = np.array([node[2:4] for node in nodes], dtype=np.float64)
        ax.scatter(xy[:, 0], xy[:, 1], s=1.5, c="orangered", linewidths=0)
        ax.set(title=title, xlabel="x (voxels)")
    diameters = 2.0 * np.array([node[5] for node in refined], dtype=np.float64)
    circles = EllipseCollection(
        diameters,
        diameters,
        np.zeros_like(diameters),
        units="xy",
        offsets=np.array([node[2:4] for node in refined], dtype=np.float64),
        offset_transform=axes[1].transData,
        facecolors="none",
        edgecolors="deepskyblue",
        linewidths=0.3,
        alpha=0.6,
    )
    axes[1].add_collection(circles)
    axes[0].set_ylabel("y (voxels)")
    figure.suptitle("maximum-intensity projection along z; green: true centreline; red: nodes; blue: estimated radii")
    return figure
