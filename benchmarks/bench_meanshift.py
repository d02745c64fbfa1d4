"""Time neuron_meanshift against the literal kernel, side by side in one run.

The literal transcription (literal_meanshift.cpp) is compiled here with the
extension's own optimisation flags, both run on the synthetic neuron image,
and every refined position must be identical. Printed per node:

  (a) single nodes, window 32 and order 2.0;
  (b) the same nodes with order 2.5;
  (c) every node of the neuron (moved off the centre line) in one call,
      the image conversion included.

For (a) and (b) the extension's time per node is the time of a call with the
nodes less the time of a call without nodes (which converts the image only);
the nodes lie so far apart that no two windows share a voxel.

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
FLAGS = ["-O3", "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-std=c++17"]


def build_literal(directory):
    library = pathlib.Path(directory) / "literal_meanshift.so"
    compiler = os.environ.get("CXX", "c++")
    source = HERE / "literal_meanshift.cpp"
    subprocess.run([compiler, *FLAGS, "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    function = ctypes.CDLL(str(library)).literal_meanshift
    function.restype = None
    function.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p]
    function.argtypes += [ctypes.c_long] * 6 + [ctypes.c_int, ctypes.c_double, ctypes.c_double]
    return function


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


def single_nodes(function, image, nodes, order, repeats):
    literal_seconds, same = 0.0, True
    for node in nodes:
        seconds, want = best_of(repeats, lambda n=node: literal_positions(function, image, [n], 32, order))
        literal_seconds += seconds
        same &= np.array_equal(want, extension_positions([node], image, 32, order))
    with_nodes, _ = best_of(repeats, lambda: neuron_meanshift(nodes, image, 32, order))
    without, _ = best_of(repeats, lambda: neuron_meanshift([], image, 32, order))
    return literal_seconds, with_nodes - without, same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=None, help="nodes for (c); default all")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    neuron = make_neuron()
    image = neuron.image
    tree = perturb_nodes(neuron.nodes, sigma=1.5, seed=1, shape=image.shape)
    print(f"image {image.shape} {image.dtype}, {len(tree)} nodes")
    with tempfile.TemporaryDirectory() as directory:
        function = build_literal(directory)
        apart = far_apart(tree, 2 * 32 + 8)
        same = True
        for label, order in (
            ("(a) single nodes, window 32, order 2.0", 2.0),
            ("(b) single nodes, order 2.5", 2.5),
        ):
            literal_seconds, extension_seconds, ok = single_nodes(function, image, apart, order, args.repeats)
            same &= compare(f"{label} [{len(apart)}]", literal_seconds, extension_seconds, len(apart), ok)

        chosen = tree[: args.nodes] if args.nodes else tree
        start = time.perf_counter()
        want = literal_positions(function, image, chosen, 32, 2.0)
        literal_seconds = time.perf_counter() - start
        extension_seconds, got = best_of(3, lambda: extension_positions(chosen, image, 32, 2.0))
        label = f"(c) {len(chosen)} nodes in one call, with astype"
        same &= compare(label, literal_seconds, extension_seconds, len(chosen), np.array_equal(want, got))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
