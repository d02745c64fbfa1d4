"""Mean-shift window radius against neurite size: the measurements behind the tool's default.

Synthetic neurons of four tube sizes (``tavrel.neuron_utilities.synthetic``)
have every node moved by Gaussian noise (sigma 0.75, 1.5 and 3 voxels per
axis), then refined by ``neuron_meanshift`` (order 2.0) with fixed windows and
with the window ``auto_window_radius`` derives from the radii at the moved
positions (Otsu threshold, as the command's default).  Printed per size, sigma
and window: the distance of the refined nodes to the true centreline (mean and
95th percentile, in voxels), and the mean absolute error of the radii then
estimated at the nodes refined with the auto window (threshold midway between
background and tubes).

    python benchmarks/window_choice.py [--seed 0] [--sigmas 0.75 1.5 3] [--shape 128 256 256]
"""

import argparse

import numpy as np

from tavrel.neuron_utilities.command.demo import centreline_distance
from tavrel.neuron_utilities.processing import (
    MeanShift,
    RadiusProfile,
    auto_window_radius,
    estimate_radii,
    otsu_threshold,
    process,
)
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

SIZES = {  # name: soma radius, tube radius at the soma, smallest tube radius
    "thin (1-1.5)": dict(soma_radius=4.0, max_radius=1.5, min_radius=1.0),
    "demo (1-3.5)": dict(soma_radius=6.0, max_radius=3.5, min_radius=1.0),
    "thick (2.5-6)": dict(soma_radius=9.0, max_radius=6.0, min_radius=2.5),
    "thicker (4-9)": dict(soma_radius=12.0, max_radius=9.0, min_radius=4.0),
}
FIXED_WINDOWS = (4, 6, 8, 10, 12, 16, 32)


def measure(shape, seed, size, sigma):
    """(auto window, {window label: [dist mean, median, p95, |dr| mean]}) for one neuron."""
    neuron = make_neuron(shape, seed, **size)
    moved = perturb_nodes(neuron.nodes, sigma, seed + 1, neuron.image.shape)
    otsu = RadiusProfile(threshold=otsu_threshold(neuron.image))
    auto = auto_window_radius(estimate_radii(moved, neuron.image, otsu))
    radius = RadiusProfile(threshold=neuron.threshold)
    true_radii = np.array([node[5] for node in neuron.nodes])
    rows = {"none": _errors(moved, process(moved, neuron.image, [radius]), neuron.nodes, true_radii)}
    for label, window in [*((str(w), w) for w in FIXED_WINDOWS), ("auto", auto)]:
        refined = process(moved, neuron.image, [MeanShift(window_radius=window), radius])
        rows[label] = _errors(refined, refined, neuron.nodes, true_radii)
    return auto, rows


def _errors(positioned, with_radii, truth, true_radii):
    distance = centreline_distance(np.array([node[2:5] for node in positioned]), truth)
    radius_error = np.abs(np.array([node[5] for node in with_radii]) - true_radii)
    return [distance.mean(), np.median(distance), np.percentile(distance, 95), radius_error.mean()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sigmas", nargs="+", type=float, default=[0.75, 1.5, 3.0])
    parser.add_argument("--shape", nargs=3, type=int, default=[128, 256, 256])
    arguments = parser.parse_args()
    labels = ["none", *map(str, FIXED_WINDOWS), "auto"]
    print(f"image {'x'.join(map(str, arguments.shape))}, seed {arguments.seed}, order 2.0; cells: distance to")
    print("the true centreline, mean / 95th percentile (voxels); |dr|: mean radius error at the auto window")
    widths = [11] * (len(labels) - 1) + [14]
    titles = "".join(f"{label:>{width}}" for label, width in zip(labels, widths, strict=True))
    print(f"{'tubes':<15}{'sigma':>6}{titles}{'|dr|':>6}")
    for name, size in SIZES.items():
        for sigma in arguments.sigmas:
            auto, rows = measure(tuple(arguments.shape), arguments.seed, size, sigma)
            cells = [f"{rows[label][0]:.2f}/{rows[label][2]:.2f}" for label in labels]
            cells[-1] = f"{auto}: {cells[-1]}"
            line = f"{name:<15}{sigma:>6}" + "".join(
                f"{cell:>{width}}" for cell, width in zip(cells, widths, strict=True)
            )
            print(line + f"{rows['auto'][3]:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
