"""Time neuron_meanshift against the literal kernel, side by side in one run.

The literal transcription (literal_meanshift.cpp) is compiled here with the
extension's own optimisation flags, both run on the synthetic neuron image,
and every refined position must be identical. Printed per node:

  (a) single nodes, window 32 and order 2.0;
  (b) the same nodes with order 2.5;
  (c) every node of the neuron (moved off the centre line) in one call,
      the image conversion included; the best of `--whole-rounds`
      alternations of both kernels.

For (a) and (b) the extension's time per node is the time of a call with the
nodes less the time of a call without nodes (which converts the image only);
the nodes lie so far apart that no two windows share a voxel. The literal
kernel reads, like the extension, an image that was just converted. Under (b)
the pow calls alone for the voxels of each node's first window are timed too:
they bound the ratio of any kernel that calls pow for every voxel, which the
extension's window sums avoid.

All rows run twice: on the kernels the extension selects for this CPU, then
on its portable ones (TAVREL_PORTABLE_KERNELS=1).

    python benchmarks/bench_meanshift.py [--nodes N]
"""

import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavrel.neuron_utilities.profiling import neuron_meanshift
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

HERE = pathlib.Path(__file__).resolve().parent
PORTABLE = "TAVREL_PORTABLE_KERNELS"  # read by the extension at every call
FLAGS = ["-O3", "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-std=c++17"]
# The literal kernels read images through the extension's own image_volume.hpp.
FLAGS += ["-I", str(HERE.parent / "src" / "tavrel" / "neuron_utilities" / "profiling")]


def build_literal(directory):
    """The literal kernel and the pow-only loop, compiled with the extension's flags."""
    library = pathlib.Path(directory) / "literal_meanshift.so"
    compiler = os.environ.get("CXX", "c++")
    source = HERE / "literal_meanshift.cpp"
    subprocess.run([compiler, *FLAGS, "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    loaded = ctypes.CDLL(str(library))
    function = loaded.literal_meanshift
    function.restype = None
    function.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p]
    function.argtypes += [ctypes.c_long] * 6 + [ctypes.c_int, ctypes.c_double, ctypes.c_double]
    powers = loaded.literal_powers
    powers.restype = ctypes.c_double
    powers.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_double]
    return function, powers


def first_window_values(image, record, window_radius=32):
    """Values of the voxels within the node's first window, by the window rule."""
    indices, offsets = [], []
    for c, n in zip((float(np.float32(v)) for v in record[2:5]), image.shape[::-1], strict=True):
        up, down = c + 0.5 + window_radius, c + 0.5 - window_radius
        axis = np.arange(0 if down < 0 else int(down), int(up) if up < n - 1 else n - 1)
        indices.append(axis)
        offsets.append(np.trunc(axis - c))
    dx, dy, dz = offsets
    d2 = dz[:, None, None] ** 2 + dy[None, :, None] ** 2 + dx[None, None, :] ** 2
    return image[np.ix_(indices[2], indices[1], indices[0])][d2 <= window_radius**2]


def literal_positions(function, image, tree, window_radius, order):
    positions = np.array([record[2:5] for record in tree], dtype=np.float32)
    function(
        positions.ctypes.data, len(positions), image.ctypes.data, *image.strides,
        *image.shape, window_radius, order, np.pi,
    )  # fmt: skip
    return positions


def extension_positions(tree, image, window_radius, order):
    result = neuron_meanshift(tree, image, window_radius, order)
    return np.array([record[2:5] for record in result], dtype=np.float32)


def best_of(repeats, call):
    """Shortest wall time of `repeats` calls, and the last result."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def far_apart(tree, spacing):
    """Records whose positions differ by more than `spacing` along some axis."""
    chosen = []
    for record in tree:
        if all(max(abs(a - b) for a, b in zip(record[2:5], other[2:5], strict=True)) > spacing for other in chosen):
            chosen.append(record)
    return chosen


def compare(label, literal_seconds, extension_seconds, count, same):
    ratio = literal_seconds / extension_seconds
    print(
        f"{label:<44} literal {literal_seconds / count * 1e3:9.3f} ms/node   "
        f"extension {extension_seconds / count * 1e3:8.3f} ms/node   "
        f"{ratio:6.1f}x   {'identical' if same else 'DIFFERENT'}"
    )
    return same


def literal_after_conversion(function, image, node, order, repeats):
    """Best time of the literal kernel on a node, each run on a fresh conversion."""
    best = float("inf")
    for _ in range(repeats):
        converted = image.astype(np.float32)
        start = time.perf_counter()
        want = literal_positions(function, converted, [node], 32, order)
        best = min(best, time.perf_counter() - start)
    return best, want


def single_nodes(function, image, nodes, order, repeats):
    literal_seconds, same = 0.0, True
    for node in nodes:
        seconds, want = literal_after_conversion(function, image, node, order, repeats)
        literal_seconds += seconds
        same &= np.array_equal(want, extension_positions([node], image, 32, order))
    # The difference of two calls that both convert the image: their best
    # times need more runs to settle than the literal kernel's, and taking
    # them in turn lets a change in the machine's load touch both alike.
    with_nodes = without = float("inf")
    for _ in range(6 * repeats):
        with_nodes = min(with_nodes, best_of(1, lambda: neuron_meanshift(nodes, image, 32, order))[0])
        without = min(without, best_of(1, lambda: neuron_meanshift([], image, 32, order))[0])
    return literal_seconds, with_nodes - without, same


def all_rows(function, powers, image, tree, args):
    """Rows (a) to (c); whether every position was identical."""
    apart = far_apart(tree, 2 * 32 + 8)
    same = True
    for label, order in (
        ("(a) single nodes, window 32, order 2.0", 2.0),
        ("(b) single nodes, order 2.5", 2.5),
    ):
        literal_seconds, extension_seconds, ok = single_nodes(function, image, apart, order, args.repeats)
        same &= compare(f"{label} [{len(apart)}]", literal_seconds, extension_seconds, len(apart), ok)
    values = np.concatenate([first_window_values(image, node) for node in apart])
    pow_seconds, _ = best_of(args.repeats, lambda: powers(values.ctypes.data, len(values), 2.5))
    print(
        f"{'    of which pow alone, first windows':<44} {'':23}"
        f"{pow_seconds / len(apart) * 1e3:8.3f} ms/node   "
        f"(at most {literal_seconds / pow_seconds:.1f}x calling pow per voxel)"
    )

    chosen = tree[: args.nodes] if args.nodes else tree
    # Best of alternated runs of both: a slow stretch of a busy host then
    # touches them alike instead of deciding the one literal run.
    literal_seconds = extension_seconds = float("inf")
    for _ in range(args.whole_rounds):
        seconds, want = best_of(1, lambda: literal_positions(function, image, chosen, 32, 2.0))
        literal_seconds = min(literal_seconds, seconds)
        seconds, got = best_of(3, lambda: extension_positions(chosen, image, 32, 2.0))
        extension_seconds = min(extension_seconds, seconds)
    label = f"(c) {len(chosen)} nodes in one call, with astype"
    return compare(label, literal_seconds, extension_seconds, len(chosen), np.array_equal(want, got)) and same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=None, help="nodes for (c); default all")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--whole-rounds", type=int, default=3, help="alternations of both kernels in (c)")
    args = parser.parse_args()

    neuron = make_neuron()
    image = neuron.image
    tree = perturb_nodes(neuron.nodes, sigma=1.5, seed=1, shape=image.shape)
    print(f"image {image.shape} {image.dtype}, {len(tree)} nodes")
    same = True
    with tempfile.TemporaryDirectory() as directory:
        function, powers = build_literal(directory)
        os.environ.pop(PORTABLE, None)
        print("kernels selected for this CPU")
        same &= all_rows(function, powers, image, tree, args)
        os.environ[PORTABLE] = "1"
        print(f"portable kernels ({PORTABLE}=1)")
        same &= all_rows(function, powers, image, tree, args)
        del os.environ[PORTABLE]
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
