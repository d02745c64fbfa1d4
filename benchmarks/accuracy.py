"""Accuracy of ``fit`` against ``refine`` and distance-transform radii, on ground truth in micrometres.

Every case is a stack of tubes of one radius (``accuracy_paths``: along x, y
and z, oblique, curved, a branch point, a parallel pair, beside a thick
reference neurite that is not scored), blurred by a Gaussian PSF
(sigmas 0.12, 0.12, 0.4 µm) with photon and read noise
(``make_tube_image``), on isotropic voxels of 0.3 µm and on 0.3 x 0.3 x 0.9 µm.
The traced nodes are the true ones (one per µm) moved by Gaussian noise of
0.45 µm in x and y and 0.9 µm in z, radius 1.0.

Rows per case:

- ``traced``: the traced nodes as they are;
- ``fit``: ``fit_tree`` with its defaults (PSF estimated);
- ``refine``: mean shift with the auto window, then the radius, Otsu's
  threshold, as the command's ``refine`` does by default;
- ``refine --isotropic``: the same on the image resampled to 0.3 µm voxels;
- ``DT at fit``, ``DT at truth``: the Euclidean distance transform of the
  image above Otsu's threshold (in µm), read at the voxel of every fitted node
  and of every true node.

Columns: median and 95th-percentile distance to the node's true centreline
(µm and x voxels), mean |dr|/r and the mean of dr (µm), cable length against
the truth, radii <= 0, and the seconds of ``fit`` and ``refine`` on the same
nodes and image (their ratio in the speed line at the end), after one untimed
call of each on a small case (imports, the fit's table of blurred disks).  The last column checks the targets of ``fit``
for true radii of at least one x voxel: median error <= 0.25 x voxel, mean
|dr|/r <= 0.06, cable within 4 %, no radius <= 0.

    python benchmarks/accuracy.py [--seed 0] [--radii 0.2 0.3 0.6 1.0 1.9]
"""

import argparse
import time

import numpy as np
from scipy import ndimage
from scipy.spatial import cKDTree

from tavrel.neuron_utilities.core.fit import fit_tree
from tavrel.neuron_utilities.core.isotropic import resample_isotropic
from tavrel.neuron_utilities.processing import AutoWindowMeanShift, RadiusProfile, otsu_threshold, process
from tavrel.neuron_utilities.synthetic import accuracy_paths, make_tube_image, trace_like

VOXELS = {"0.3 iso": (0.3, 0.3, 0.3), "0.3x0.3x0.9": (0.3, 0.3, 0.9)}
NOISE = {  # background photons, photons added inside a tube, read noise sigma
    "low": dict(background=20.0, amplitude=200.0, read_noise=3.0),
    "high": dict(background=10.0, amplitude=50.0, read_noise=5.0),
}
TRACE_SIGMA = (0.45, 0.45, 0.9)


def refine(nodes, image, voxel_size):
    """The command's ``refine`` with its defaults: Otsu, the auto window, mean shift, then the radius."""
    radius = RadiusProfile(threshold=otsu_threshold(image))
    shift = AutoWindowMeanShift(radius).resolve(nodes, image, voxel_size)
    return process(nodes, image, [shift, radius], voxel_size=voxel_size)


def refine_isotropic(nodes, image, voxel_size):
    """``refine --isotropic``: Otsu of the image as read, the rest on cubic voxels of the x size."""
    threshold = otsu_threshold(image)
    cubic = (voxel_size[0],) * 3
    resampled = resample_isotropic(image, voxel_size)
    radius = RadiusProfile(threshold=threshold)
    shift = AutoWindowMeanShift(radius).resolve(nodes, resampled, cubic)
    return process(nodes, resampled, [shift, radius], voxel_size=cubic)


def distance_transform_radii(image, voxel_size, positions):
    """The distance (µm) from the voxel nearest each position to the background below Otsu's threshold."""
    inside = image > otsu_threshold(image)
    distances = ndimage.distance_transform_edt(inside, sampling=voxel_size[::-1])
    index = np.rint(positions / np.array(voxel_size)).astype(np.int64)
    index = np.clip(index, 0, np.array(image.shape[::-1]) - 1)
    return distances[index[:, 2], index[:, 1], index[:, 0]]


class Scorer:
    """Errors of positions and radii against the truth, for the scored (non-reference) nodes."""

    def __init__(self, truth, voxel_x):
        self.truth = truth
        self.voxel_x = voxel_x
        self.scored = truth.node_paths < len(truth.centrelines) - 1
        self.true_radii = np.array([node[5] for node in truth.nodes])
        self.trees = [cKDTree(points) for points in truth.centrelines]
        self.parent = _parent_indices(truth.nodes)
        self.true_cable = self.cable(np.array([node[2:5] for node in truth.nodes]))

    def cable(self, positions):
        edges = [(i, p) for i, p in enumerate(self.parent) if p >= 0 and self.scored[i] and self.scored[p]]
        return sum(float(np.linalg.norm(positions[i] - positions[p])) for i, p in edges)

    def positions(self, positions):
        distance = np.array(
            [
                self.trees[path].query(position)[0]
                for path, position, scored in zip(self.truth.node_paths, positions, self.scored, strict=True)
                if scored
            ]
        )
        median, p95 = np.median(distance), np.percentile(distance, 95)
        cable = 100.0 * (self.cable(positions) / self.true_cable - 1.0)
        return {
            "median": f"{median:.3f} / {median / self.voxel_x:.2f}",
            "p95": f"{p95:.3f} / {p95 / self.voxel_x:.2f}",
            "cable": f"{cable:+.1f} %",
            "_median_voxels": median / self.voxel_x,
            "_cable": cable,
        }

    def radii(self, radii):
        radii, true = np.asarray(radii)[self.scored], self.true_radii[self.scored]
        relative = float(np.mean(np.abs(radii - true) / true))
        return {
            "dr/r": f"{relative:.3f}",
            "bias": f"{np.mean(radii - true):+.3f}",
            "r<=0": str(int(np.sum(radii <= 0))),
            "_relative": relative,
            "_nonpositive": int(np.sum(radii <= 0)),
        }


def _parent_indices(nodes):
    index_of = {node[0]: i for i, node in enumerate(nodes)}
    return [index_of.get(node[6], -1) for node in nodes]


def _xyz(nodes):
    return np.array([node[2:5] for node in nodes], dtype=np.float64)


def _timed(function, *arguments):
    started = time.perf_counter()
    result = function(*arguments)
    return result, time.perf_counter() - started


def measure(voxel_size, radius, noise, seed):
    """The rows of one case: (method, columns) pairs, and the seconds of fit and refine."""
    extent, paths = accuracy_paths(radius)
    truth = make_tube_image(paths, extent, voxel_size, radius, seed=seed, **noise)
    traced = trace_like(truth.nodes, TRACE_SIGMA, seed=seed + 1000)
    score = Scorer(truth, voxel_size[0])
    fitted, fit_seconds = _timed(fit_tree, traced, truth.image, voxel_size)
    refined, refine_seconds = _timed(refine, traced, truth.image, voxel_size)
    cubic = refine_isotropic(traced, truth.image, voxel_size)
    rows = [
        ("traced", score.positions(_xyz(traced))),
        ("fit", {**score.positions(fitted.positions), **score.radii(fitted.radii)}),
        ("refine", {**score.positions(_xyz(refined)), **score.radii([n[5] for n in refined])}),
        ("refine --isotropic", {**score.positions(_xyz(cubic)), **score.radii([n[5] for n in cubic])}),
        ("DT at fit", score.radii(distance_transform_radii(truth.image, voxel_size, fitted.positions))),
        ("DT at truth", score.radii(distance_transform_radii(truth.image, voxel_size, _xyz(truth.nodes)))),
    ]
    flags = int(np.sum(fitted.flags[score.scored] != 0))
    return rows, fit_seconds, refine_seconds, fitted.psf, flags


def warm_up():
    extent, paths = accuracy_paths(1.0)
    truth = make_tube_image(paths[:1], extent, VOXELS["0.3 iso"], 1.0)
    traced = trace_like(truth.nodes, TRACE_SIGMA)
    fit_tree(traced, truth.image, VOXELS["0.3 iso"])
    refine(traced, truth.image, VOXELS["0.3 iso"])


def meets_targets(columns):
    return (
        columns["_median_voxels"] <= 0.25
        and columns["_relative"] <= 0.06
        and abs(columns["_cable"]) <= 4.0
        and columns["_nonpositive"] == 0
    )


COLUMNS = ("median", "p95", "dr/r", "bias", "cable", "r<=0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--radii", type=float, nargs="+", default=[0.2, 0.3, 0.6, 1.0, 1.9])
    arguments = parser.parse_args()
    print(
        "| voxels (µm) | r (µm) | noise | method | median error µm / x vox | p95 µm / x vox | mean |dr|/r "
        "| bias µm | cable vs truth | r <= 0 | targets |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    warm_up()
    fit_total = refine_total = 0.0
    for voxels, voxel_size in VOXELS.items():
        for radius in arguments.radii:
            for noise_name, noise in NOISE.items():
                rows, fit_seconds, refine_seconds, psf, flags = measure(voxel_size, radius, noise, arguments.seed)
                fit_total += fit_seconds
                refine_total += refine_seconds
                for method, columns in rows:
                    cells = [columns.get(name, "—") for name in COLUMNS]
                    target = ""
                    if method == "fit":
                        scored = radius >= voxel_size[0] - 1e-9
                        target = ("met" if meets_targets(columns) else "MISSED") if scored else "(below 1 voxel)"
                        target += f"; PSF {psf[0]:.2f} {psf[2]:.2f}; flagged {flags}"
                    print(f"| {voxels} | {radius} | {noise_name} | {method} | " + " | ".join(cells) + f" | {target} |")
                print(
                    f"|  |  |  | seconds | fit {fit_seconds:.2f} | refine {refine_seconds:.2f} "
                    f"| ratio {fit_seconds / refine_seconds:.2f} |  |  |  |  |",
                    flush=True,
                )
    print(
        f"\nspeed: fit {fit_total:.1f} s, refine (defaults) {refine_total:.1f} s on the same nodes and images;"
        f" fit / refine = {fit_total / refine_total:.2f}"
    )


if __name__ == "__main__":
    main()
