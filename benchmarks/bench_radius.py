"""Times profile_radius against a literal transcription of its estimators.

The transcription (literal_radius.cpp) is compiled here with the module's
optimisation and floating-point flags and called through ctypes; both run
side by side in this one process, and their radii must agree exactly.

    python benchmarks/bench_radius.py
"""

import ctypes
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavrel.neuron_utilities.profiling import profile_radius

HERE = pathlib.Path(__file__).resolve().parent
FLAGS = ["-O3", "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-std=c++17"]


def compile_literal(directory):
    library = pathlib.Path(directory) / "literal_radius.so"
    source = HERE / "literal_radius.cpp"
    subprocess.run(["g++", *FLAGS, "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    lib = ctypes.CDLL(str(library))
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


def best_time(run, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def synthetic_neuron(shape=(128, 256, 256), seed=3):
    """A soma and branching tubes of shrinking radius over noisy background.

    Returns the float32 image and SWC records sampled along the tubes.
    """
    rng = np.random.default_rng(seed)
    img = rng.normal(10.0, 3.0, size=shape).clip(0).astype(np.float32)
    centre = np.array(shape, dtype=float) / 2
    records = [(1, 1, centre[2], centre[1], centre[0], 8.0, -1)]
    branches = [(centre, rng.normal(size=3), 4.0, 1) for _ in range(6)]
    while branches and len(records) < 3000:
        position, heading, radius, parent = branches.pop(0)
        heading = heading / np.linalg.norm(heading)
        for step in range(int(rng.integers(40, 90))):
            heading = heading + rng.normal(scale=0.15, size=3)
            heading /= np.linalg.norm(heading)
            position = position + heading
            if np.any(position < radius + 1) or np.any(position > np.array(shape) - radius - 2):
                break
            records.append(
                (len(records) + 1, 3, position[2], position[1], position[0], 1.0, parent)
            )
            parent = len(records)
            paint_ball(img, position, radius, rng)
            if step % 30 == 29 and radius > 1.5:
                branches.append((position, heading + rng.normal(size=3), radius * 0.8, parent))
                radius *= 0.9
    paint_ball(img, centre, 8.0, rng)
    return img, records


def paint_ball(img, centre, radius, rng):
    low = np.maximum(np.floor(centre - radius).astype(int), 0)
    high = np.minimum(np.ceil(centre + radius).astype(int) + 1, img.shape)
    box = tuple(slice(a, b) for a, b in zip(low, high, strict=True))
    grid = np.stack(
        np.meshgrid(*(np.arange(a, b) for a, b in zip(low, high, strict=True)), indexing="ij")
    )
    inside = ((grid - centre[:, None, None, None]) ** 2).sum(axis=0) <= radius**2
    values = rng.normal(120.0, 15.0, size=inside.shape).astype(np.float32)
    img[box] = np.where(inside, np.maximum(img[box], values), img[box])


def compare(lib, name, img, tree, is2d, thr, repeats):
    fast = np.array([record[5] for record in profile_radius(tree, img, is2d, thr)])
    literal = literal_radii(lib, img, tree, is2d, thr)
    if not np.array_equal(fast, literal):
        sys.exit(f"{name}: radii differ from the literal transcription")
    fast_time = best_time(lambda: profile_radius(tree, img, is2d, thr), repeats)
    literal_time = best_time(lambda: literal_radii(lib, img, tree, is2d, thr), repeats)
    per_node = 1e6 / len(tree)
    print(
        f"{name:<34} {fast_time * per_node:10.3f} us {literal_time * per_node:10.3f} us"
        f" {literal_time / fast_time:8.1f}x faster"
    )


def main():
    with tempfile.TemporaryDirectory() as directory:
        lib = compile_literal(directory)
        print(f"{'workload':<34} {'profile_radius':>13} {'literal':>13}   ratio")

        full = np.full((40, 40, 40), 10.0, dtype=np.float32)
        tree = [(n, 1, 19.5, 19.5, 19.5, 1.0, -1) for n in range(200)]
        compare(lib, "(a) 40^3, no background, radius 20", full, tree, False, 5.0, 5)

        img, tree = synthetic_neuron()
        print(f"    synthetic neuron {img.shape}, {len(tree)} nodes")
        compare(lib, "(b) synthetic neuron, 3-D", img, tree, False, 40.0, 3)
        compare(lib, "(b) synthetic neuron, XY", img, tree, True, 40.0, 3)

        empty = np.zeros((40, 40, 40), dtype=np.float32)
        rng = np.random.default_rng(1)
        tree = [
            (n, 3, *rng.uniform(2, 38, size=3).tolist(), 1.0, n - 1, "extra") for n in range(20000)
        ]
        radii = {record[5] for record in profile_radius(tree, empty, False, 5.0)}
        assert radii == {1.0}, radii
        call_time = best_time(lambda: profile_radius(tree, empty, False, 5.0), 7)
        copy_time = best_time(lambda: [tuple(list(record)) for record in tree], 7)
        per_node = 1e6 / len(tree)
        print(
            f"{'(c) every node stops at radius 1':<34} {call_time * per_node:10.3f} us"
            f" {copy_time * per_node:10.3f} us {call_time / copy_time:8.2f}x the Python copy pass"
        )


if __name__ == "__main__":
    main()
