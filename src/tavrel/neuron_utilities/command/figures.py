"""The figures: the demo's, and the QC figure of a file command (``--figure``).

The QC figure is the maximum-intensity projection along z with the nodes
before and after the run, their moves and the radii it estimated. The demo's
panels: (a) the maximum-intensity projection along z with the true centreline
and the nodes before and after refinement; (b) a part of it at full resolution
(one block per voxel) with the moves and the estimated radii; (c) the
distribution of the distances to the true centreline; (d) the radius errors.
Coordinates are voxel centres, as in the SWC files: voxel (x, y) spans
x - 0.5 to x + 0.5.
"""

from __future__ import annotations

import math

import numpy as np

from ..io.files import atomic_writer

__all__ = ["FIGURE_DPI", "pyplot", "save_figure", "draw_figure", "draw_qc_figure"]

FIGURE_DPI = 300
INSET_SIZE = 28  # voxels across the inset
CIRCLE_EVERY = 3  # radius circles for every third node only, so they stay apart
PERTURBED, MODULE_DEFAULT, REFINED, TRUTH = "#ff8c1a", "#c77dff", "#22d3ee", "#7CFC00"
QC_WIDTH = 7.2  # inches, as the demo's figure
QC_NODE_SIZE = 3  # points squared


def pyplot():
    """matplotlib's pyplot on a file backend, or None where matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save_figure(plt, figure, path) -> None:
    """Write ``figure`` to ``path`` as PNG, atomically; no version in the metadata, so the bytes repeat."""
    with atomic_writer(path, "wb") as stream:
        figure.savefig(stream, format="png", dpi=FIGURE_DPI, metadata={"Software": None})
    plt.close(figure)


def draw_figure(plt, neuron, perturbed, refined, rows):
    """The figure for the node lists and the demo's error rows (true, perturbed, w=32, auto)."""
    from matplotlib.patches import Rectangle

    figure = plt.figure(figsize=(7.2, 7.6), layout="constrained")
    grid = figure.add_gridspec(2, 2, height_ratios=[1.15, 1.0])
    overview, inset = figure.add_subplot(grid[0, 0]), figure.add_subplot(grid[0, 1])
    distances, radii = figure.add_subplot(grid[1, 0]), figure.add_subplot(grid[1, 1])
    projection = neuron.image.max(axis=0)
    segments = _segments(neuron.nodes)
    before, after = _xy(perturbed), _xy(refined)
    left, bottom = _inset_origin(neuron.nodes, projection.shape)

    for ax in (overview, inset):
        _show_projection(ax, projection, (0, neuron.foreground * 1.1))
        ax.add_collection(_lines(segments, TRUTH, 0.5 if ax is overview else 1.2))
    overview.scatter(*before.T, s=0.8, c=PERTURBED, linewidths=0, zorder=3)
    overview.scatter(*after.T, s=0.8, c=REFINED, linewidths=0, zorder=3)
    overview.add_patch(Rectangle((left - 0.5, bottom - 0.5), INSET_SIZE, INSET_SIZE, fill=False, ec="white", lw=0.8))
    overview.set_title("(a) maximum-intensity projection along z", fontsize=8, loc="left")
    _scale_bar(overview, 50)

    _draw_inset(inset, before, after, refined, (left, bottom))
    _draw_distances(distances, rows)
    _draw_radii(radii, rows, neuron.nodes)
    handles = [
        _line_handle(TRUTH, "-", "true centreline"),
        _line_handle(PERTURBED, "o", "perturbed nodes (radius 1 assumed)"),
        _line_handle(REFINED, "o", f"after {rows[3].label}, radius estimated"),
        _line_handle(REFINED, "circle", "estimated radius (every third node)"),
    ]
    figure.legend(handles=handles, loc="outside upper center", ncols=2, fontsize=7, frameon=False)
    return figure


def draw_qc_figure(plt, projection, before, after, radii, title):
    """The QC figure of one file: the maximum projection along z with its nodes, moves and radii.

    ``before`` and ``after``: the x, y voxel positions (one row per node) read
    and written, ``before`` None for a run that moves no node; ``radii``: the
    radii written, in x voxels, or None for a run that estimates none.
    """
    height, width = projection.shape
    aspect = min(max(height / width, 0.25), 2.0)
    figure = plt.figure(figsize=(QC_WIDTH, QC_WIDTH * aspect + 0.9), layout="constrained")
    ax = figure.add_subplot()
    _show_projection(ax, projection, _display_range(projection))
    ax.set(xlim=(-0.5, width - 0.5), ylim=(height - 0.5, -0.5))
    _draw_nodes(ax, before, after, radii, QC_NODE_SIZE)
    ax.set_title(title, fontsize=7, loc="left")
    _scale_bar(ax, _round_length(width / 5))
    handles = [_line_handle(REFINED, "o", "nodes written" if before is not None else "nodes")]
    if before is not None:
        handles[:0] = [_line_handle(PERTURBED, "o", "nodes read"), _line_handle("0.75", "-", "moves")]
    if radii is not None:
        handles.append(_line_handle(REFINED, "circle", "estimated radius (every third node)"))
    figure.legend(handles=handles, loc="outside upper center", ncols=len(handles), fontsize=7, frameon=False)
    return figure


def _show_projection(ax, projection, limits):
    ax.imshow(projection, cmap="gray", interpolation="nearest", vmin=limits[0], vmax=limits[1])


def _display_range(projection):
    """Grey levels from the 0.5th to the 99.9th percentile of the finite values: a few bright voxels do not dim it."""
    finite = projection[np.isfinite(projection)]
    if finite.size == 0:
        return 0.0, 1.0
    low, high = np.percentile(finite, [0.5, 99.9])
    return float(low), float(high) if high > low else float(low) + 1.0


def _round_length(length: float) -> int:
    """1, 2 or 5 times a power of ten, at most ``length`` (at least 1): a scale bar's length."""
    power = 10 ** math.floor(math.log10(max(length, 1.0)))
    return max(step * power for step in (1, 2, 5) if step * power <= max(length, 1.0))


def _draw_inset(ax, before, after, refined, origin):
    left, bottom = origin
    ax.set(xlim=(left - 0.5, left + INSET_SIZE - 0.5), ylim=(bottom + INSET_SIZE - 0.5, bottom - 0.5))
    inside = np.all((after >= (left - 1, bottom - 1)) & (after <= (left + INSET_SIZE, bottom + INSET_SIZE)), axis=1)
    radii = np.array([node[5] for node in refined], dtype=np.float64)
    _draw_nodes(ax, before[inside], after[inside], radii[inside], 6)
    ax.set_title("(b) box in (a), one block per voxel; grey: moves", fontsize=8, loc="left")
    _scale_bar(ax, 5)


def _draw_nodes(ax, before, after, radii, size):
    """Moves from ``before`` (grey) and the nodes at both; circles of ``radii`` round every third node ``after``.

    ``before`` None: only the nodes ``after``; ``radii`` None: no circles.
    """
    from matplotlib.collections import EllipseCollection

    if before is not None:
        ax.add_collection(_lines(np.stack([before, after], axis=1), "0.75", 0.5, alpha=0.9))
        ax.scatter(*before.T, s=size, c=PERTURBED, linewidths=0, zorder=3)
    ax.scatter(*after.T, s=size, c=REFINED, linewidths=0, zorder=3)
    if radii is None:
        return
    diameters = 2.0 * radii[::CIRCLE_EVERY]
    circles = EllipseCollection(
        diameters,
        diameters,
        np.zeros_like(diameters),
        units="xy",
        offsets=after[::CIRCLE_EVERY],
        offset_transform=ax.transData,
        facecolors="none",
        edgecolors=REFINED,
        linewidths=0.5,
        alpha=0.8,
    )
    ax.add_collection(circles)


def _draw_distances(ax, rows):
    colours = {1: PERTURBED, 2: MODULE_DEFAULT, 3: REFINED}
    for index, colour in colours.items():
        distance = np.sort(rows[index].distance)
        fraction = np.arange(1, len(distance) + 1) / len(distance)
        label = f"{rows[index].label} (median {np.median(distance):.2f})"
        ax.step(distance, fraction, where="post", color=colour, lw=1.2, label=label)
    ax.set(xlabel="distance to the true centreline (voxels)", ylabel="fraction of nodes", ylim=(0, 1.01))
    ax.set_xlim(0, max(np.percentile(rows[i].distance, 99.5) for i in colours))
    ax.set_title("(c) position error", fontsize=8, loc="left")
    _small(ax, "lower right")


def _draw_radii(ax, rows, truth):
    """Estimated against true radius along the neurites (the soma, one node, left out)."""
    neurite = np.array([node[6] > 0 for node in truth])
    true_radius = np.array([node[5] for node in truth], dtype=np.float64)[neurite]
    bins = np.arange(np.floor(true_radius.min() * 4) / 4, true_radius.max() + 0.25, 0.25)
    which = np.digitize(true_radius, bins)
    filled = [k for k in range(1, len(bins) + 1) if np.any(which == k)]
    centres = np.array([true_radius[which == k].mean() for k in filled])
    jitter = np.random.default_rng(0).uniform(-0.12, 0.12, len(true_radius))
    estimated = true_radius + rows[3].radius_error[neurite]
    ax.scatter(true_radius, estimated + jitter, s=1.5, c=REFINED, alpha=0.25, linewidths=0)
    for index, colour in {0: TRUTH, 1: PERTURBED, 3: REFINED}.items():
        error = rows[index].radius_error[neurite]
        means = [(true_radius + error)[which == k].mean() for k in filled]
        label = f"at {rows[index].label} nodes (mean |dr| {np.abs(error).mean():.2f})"
        ax.plot(centres, means, color=colour, lw=1.4, label=label)
    limits = (0, np.ceil(max(true_radius.max(), estimated.max())) + 0.5)
    ax.plot(limits, limits, color="0.4", lw=0.8, ls="--", label="estimate = truth")
    ax.set(xlim=limits, ylim=limits, xlabel="true radius (voxels)", ylabel="estimated radius (voxels)")
    ax.set_title("(d) radii: whole voxels (dots, jittered) and their means", fontsize=8, loc="left")
    _small(ax, "upper left")


def _small(ax, legend_at):
    ax.tick_params(labelsize=7)
    ax.xaxis.label.set_size(7)
    ax.yaxis.label.set_size(7)
    ax.legend(fontsize=6, frameon=False, loc=legend_at)


def _segments(nodes):
    by_id = {node[0]: node for node in nodes}
    return np.array([[n[2:4], by_id[n[6]][2:4]] for n in nodes if n[6] in by_id], dtype=np.float64)


def _xy(nodes):
    return np.array([node[2:4] for node in nodes], dtype=np.float64)


def _lines(segments, colour, width, alpha=0.9):
    from matplotlib.collections import LineCollection

    return LineCollection(segments, colors=colour, linewidths=width, alpha=alpha)


def _line_handle(colour, kind, label):
    from matplotlib.lines import Line2D

    if kind == "-":
        return Line2D([], [], color=colour, lw=1.2, label=label)
    marker, face = ("o", colour) if kind == "o" else ("o", "none")
    size = 4 if kind == "o" else 8
    return Line2D([], [], ls="", marker=marker, ms=size, mfc=face, mec=colour, label=label)


def _scale_bar(ax, voxels):
    from matplotlib.font_manager import FontProperties
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    label = f"{voxels} voxels"
    font = FontProperties(size=7)
    bar = AnchoredSizeBar(ax.transData, voxels, label, "lower right", color="white", frameon=False, fontproperties=font)
    ax.add_artist(bar)
    ax.tick_params(labelsize=7)
    ax.set_xlabel("x (voxels)", fontsize=7)
    ax.set_ylabel("y (voxels)", fontsize=7)


def _inset_origin(nodes, shape):
    """Lower corner of the inset: centred on the first branch point below the soma."""
    children = np.bincount([node[6] for node in nodes if node[6] > 0], minlength=len(nodes) + 2)
    branching = [node for node in nodes[1:] if children[node[0]] >= 2]
    centre = np.array((branching or nodes)[0][2:4])
    corner = np.clip(np.rint(centre - INSET_SIZE / 2), 0, np.array(shape[::-1]) - INSET_SIZE)
    return int(corner[0]), int(corner[1])
