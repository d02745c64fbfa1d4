"""Times profile_radius against a literal transcription of its estimators.

The transcription (literal_radius.cpp) is compiled here with the module's
optimisation and floating-point flags and called through ctypes; both run
side by side in this one process, and their radii must agree exactly. The
rows that scan long rows run again on the portable row scans.

    python benchmarks/bench_radius.py      # every row
    python benchmarks/bench_radius.py c    # only (c), the rounds against the copy pass
"""

import ctypes
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

from tavrel.neuron_utilities.profiling import profile_radius
from tavrel.neuron_utilities.synthetic import make_neuron

HERE = pathlib.Path(__file__).resolve().parent
PORTABLE = "TAVREL_PORTABLE_KERNELS"  # read by the extension at every call
NOISE_SIGMA = 3.3  # about 0.1 % of the background clipped to 0
# (d)'s calls of the extension last a few ms: more alternations, so that a slow stretch of a
# busy host a few tenths of a second long does not hold every one of them.
NOISY_REPEATS = 15
FLAGS = ["-O3", "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-std=c++17"]
# The literal kernels read images through the extension's own image_volume.hpp.
FLAGS += ["-I", str(HERE.parent / "src" / "tavrel" / "neuron_utilities" / "profiling")]


def compile_library(directory, name, *options):
    """benchmarks/<name>.cpp compiled with the module's flags; the shared library's path."""
    library = pathlib.Path(directory) / f"{name}.so"
    source = HERE / f"{name}.cpp"
    subprocess.run(["g++", *FLAGS, *options, "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    return str(library)


def compile_literal(directory):
    lib = ctypes.CDLL(compile_library(directory, "literal_radius"))
    lib.literal_profile_radius.restype = None
    return lib


def literal_radii(lib, img, tree, is2d, thr):
    positions = np.array([record[2:5] for record in tree], dtype=np.float32).reshape(-1, 3)
    radii = np.empty(len(positions))
    sizes = (ctypes.c_int64 * 3)(*img.shape)
    strides = (ctypes.c_int64 * 3)(*img.strides)
    lib.literal_profile_radius(
        ctypes.c_void_p(img.ctypes.data),
        sizes,
        strides,
        positions.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
        ctypes.c_int64(len(positions)),
        ctypes.c_int(int(is2d)),
        ctypes.c_double(thr),
        radii.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
    )
    return radii


def best_times(runs, repeats):
    """Best time of each run; the runs alternate, so load changes hit all alike."""
    best = [float("inf")] * len(runs)
    for _ in range(repeats):
        for n, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[n] = min(best[n], time.perf_counter() - start)
    return best


def compare(lib, name, img, tree, is2d, thr, repeats, boundary=False):
    """Prints both per-node times and their ratio. With `boundary`, also times
    the call on an all-background image, where every node stops at its first
    voxel: the cost of the Python objects, which bounds the possible ratio."""
    fast = np.array([record[5] for record in profile_radius(tree, img, is2d, thr)])
    literal = literal_radii(lib, img, tree, is2d, thr)
    if not np.array_equal(fast, literal):
        sys.exit(f"{name}: radii differ from the literal transcription")
    runs = [lambda: profile_radius(tree, img, is2d, thr), lambda: literal_radii(lib, img, tree, is2d, thr)]
    if boundary:
        background = np.zeros(img.shape, dtype=np.float32)
        assert {record[5] for record in profile_radius(tree, background, is2d, thr)} == {1.0}
        runs.append(lambda: profile_radius(tree, background, is2d, thr))
    per_node = [best * 1e6 / len(tree) for best in best_times(runs, repeats)]
    print(f"{name:<34} {per_node[0]:10.3f} us {per_node[1]:10.3f} us {per_node[1] / per_node[0]:8.1f}x")
    if boundary:
        print(
            f"{'      of which the Python boundary':<34} {per_node[2]:10.3f} us"
            f" {'':13}  at most {per_node[1] / per_node[2]:.1f}x possible"
        )


def noisy_neuron(thick):
    """The synthetic neuron with more noise, read with a threshold at the
    background's lower end (the noise is clipped at 0): background voxels are
    rare and scattered, so searches run through noise to moderate radii."""
    shape = {"max_radius": 8.0, "min_radius": 3.0, "soma_radius": 16.0} if thick else {}
    neuron = make_neuron(seed=4, noise_sigma=NOISE_SIGMA, **shape)
    return neuron.image, neuron.nodes, 0.0


def compile_copy_floor(directory):
    lib = ctypes.PyDLL(compile_library(directory, "copy_floor", "-isystem", sysconfig.get_paths()["include"]))
    lib.copy_floor.restype = ctypes.py_object
    lib.copy_floor.argtypes = [ctypes.py_object]
    return lib.copy_floor


def copy_pass_rows(directory, rounds=3, nodes=100_000):
    """(c): nodes that all stop at radius 1, against a plain Python pass that copies every record
    into a list and back into a tuple, and against the least a native pass does per node
    (copy_floor.cpp); each round prints its own ratios."""
    copy_floor = compile_copy_floor(directory)
    empty = np.zeros((40, 40, 40), dtype=np.float32)
    rng = np.random.default_rng(1)
    tree = [(n, 3, *rng.uniform(2, 38, size=3).tolist(), 1.0, n - 1, "extra") for n in range(nodes)]
    result = profile_radius(tree, empty, False, 5.0)
    assert result == [tuple(list(record)) for record in tree] == copy_floor(tree), "radii other than 1.0"
    per_node = 1e6 / len(tree)
    for round_ in range(1, rounds + 1):
        call_time, copy_time, floor_time = best_times(
            [
                lambda: profile_radius(tree, empty, False, 5.0),
                lambda: [tuple(list(record)) for record in tree],
                lambda: copy_floor(tree),
            ],
            7,
        )
        print(
            f"{f'(c) {nodes} nodes stop at radius 1, {round_}':<34} {call_time * per_node:10.3f} us"
            f" {copy_time * per_node:10.3f} us {call_time / copy_time:8.2f}x the Python copy pass"
            f" (native floor {floor_time * per_node:.3f} us, {floor_time / copy_time:.2f}x)"
        )


def main():
    with tempfile.TemporaryDirectory() as directory:
        if sys.argv[1:] == ["c"]:
            return copy_pass_rows(directory)
        lib = compile_literal(directory)
        print(f"{'per node':<34} {'profile_radius':>13} {'literal':>13}  literal / profile_radius")

        full = np.full((40, 40, 40), 10.0, dtype=np.float32)
        centred = [(n, 1, 19.5, 19.5, 19.5, 1.0, -1) for n in range(200)]
        compare(lib, "(a) 40^3, no background, radius 20", full, centred, False, 5.0, 15)

        for name, neuron in [
            ("(b) synthetic neuron", make_neuron(seed=4)),
            ("(b) thick synthetic neuron", make_neuron(seed=4, max_radius=8.0, min_radius=3.0, soma_radius=16.0)),
        ]:
            img, tree, thr = neuron.image, neuron.nodes, neuron.threshold
            print(f"    {name[4:]}: image {img.shape}, {len(tree)} nodes, threshold {thr}")
            for is2d in (False, True):
                compare(lib, f"{name}, {'XY' if is2d else '3-D'}", img, tree, is2d, thr, 7, boundary=True)

        noisy = []
        for name, thick, low, high in [
            ("(d) noisy neuron, radii 5-15", False, 5, 15),
            ("(d) noisy thick neuron, radii 10-20", True, 10, 20),
        ]:
            img, tree, thr = noisy_neuron(thick)
            found = np.array([record[5] for record in profile_radius(tree, img, False, thr)])
            tree = [record for record, radius in zip(tree, found, strict=True) if low <= radius <= high]
            print(f"    {name[4:]}: image {img.shape}, {len(tree)} nodes, threshold {thr}")
            compare(lib, f"{name}, 3-D", img, tree, False, thr, NOISY_REPEATS)
            noisy.append((name, img, tree, thr))

        # The row scans again, on their portable build.
        os.environ[PORTABLE] = "1"
        print(f"portable row scans ({PORTABLE}=1)")
        compare(lib, "(a) 40^3, no background, radius 20", full, centred, False, 5.0, 15)
        for name, img, tree, thr in noisy:
            compare(lib, f"{name}, 3-D", img, tree, False, thr, NOISY_REPEATS)
        del os.environ[PORTABLE]
        copy_pass_rows(directory)


if __name__ == "__main__":
    main()
