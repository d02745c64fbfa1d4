"""``tavrel-neuron fit`` on one file: serially, with ``--jobs 4`` and with ``--jobs 8``, side by side.

The stack is the accuracy benchmark's (``accuracy_paths``, tubes of radius
1 µm on 0.3 x 0.3 x 0.9 µm voxels, low noise) repeated over a grid of
``--tiles`` x ``--tiles`` copies in x and y, written as a calibrated TIFF, with
the traced nodes of every copy in one SWC file.  Each round runs the three
commands one after the other (the whole command: reading, the PSF estimate,
both passes, writing; with ``--jobs`` the workers' start and their float32 copy
of the image too), checks that they wrote the same bytes, and prints the seconds
and the serial run's time over each worker run's.  A second row per round times
the fit alone, ``process(nodes, image, [Fit()], jobs=N)`` on the image in
memory (with workers: their start and the scratch copy they map included), and
checks that its records are the serial ones.

    python benchmarks/bench_fit_jobs.py [--tiles 8] [--rounds 3]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.processing import Fit, process
from tavrel.neuron_utilities.synthetic import accuracy_paths, make_tube_image, trace_like, write_calibrated_tiff

VOXEL_SIZE = (0.3, 0.3, 0.9)
JOBS = (1, 4, 8)


def tiled_stack(tiles: int):
    """The accuracy stack repeated ``tiles`` x ``tiles`` times in x and y, and its traced nodes, one tree per copy."""
    extent, paths = accuracy_paths(1.0)
    truth = make_tube_image(paths, extent, VOXEL_SIZE, 1.0, seed=0)
    traced = trace_like(truth.nodes, (0.45, 0.45, 0.9), seed=1000)
    _, height, width = truth.image.shape
    step = max(node[0] for node in traced)
    nodes = []
    for copy in range(tiles * tiles):
        dx, dy = (copy % tiles) * width * VOXEL_SIZE[0], (copy // tiles) * height * VOXEL_SIZE[1]
        shift = copy * step
        for id_, kind, x, y, z, radius, parent in traced:
            nodes.append((id_ + shift, kind, x + dx, y + dy, z, radius, parent + shift if parent >= 0 else -1))
    return np.tile(truth.image, (1, tiles, tiles)), nodes


def timed_fit(nodes, image, jobs: int) -> tuple[list, float]:
    started = time.perf_counter()
    fitted = process(nodes, image, [Fit()], VOXEL_SIZE, jobs=jobs)
    return fitted, time.perf_counter() - started


def run_fit(swc_path, image_path, out_path, jobs: int) -> float:
    command = [sys.executable, "-m", "tavrel.neuron_utilities", "fit", swc_path, image_path, "-o", out_path, "-q"]
    started = time.perf_counter()
    subprocess.run([*command, "--jobs", str(jobs)], check=True)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    image, nodes = tiled_stack(arguments.tiles)
    with tempfile.TemporaryDirectory() as folder:
        image_path, swc_path = os.path.join(folder, "stack.tif"), os.path.join(folder, "cells.swc")
        write_calibrated_tiff(image_path, image, VOXEL_SIZE)
        swc.write(swc_path, swc.Morphology(nodes=nodes))
        print(f"{len(nodes)} nodes, image {image.shape[2]} x {image.shape[1]} x {image.shape[0]} voxels (x y z)")
        print("| round | run | serial s | --jobs 4 s | --jobs 8 s | serial / jobs 4 | serial / jobs 8 |")
        print("|---|---|---|---|---|---|---|")
        for round_ in range(1, arguments.rounds + 1):
            outputs = {jobs: os.path.join(folder, f"out{jobs}.swc") for jobs in JOBS}
            seconds = {jobs: run_fit(swc_path, image_path, outputs[jobs], jobs) for jobs in JOBS}
            if len({pathlib.Path(path).read_bytes() for path in outputs.values()}) != 1:
                raise SystemExit("the commands wrote different files")
            print_row(round_, "command", seconds)
            fits = {jobs: timed_fit(nodes, image, jobs) for jobs in JOBS}
            if any(fitted != fits[1][0] for fitted, _ in fits.values()):
                raise SystemExit("process() gave different records")
            print_row(round_, "process()", {jobs: spent for jobs, (_, spent) in fits.items()})


def print_row(round_: int, name: str, seconds: dict) -> None:
    serial, four, eight = (seconds[jobs] for jobs in JOBS)
    cells = f"{serial:.2f} | {four:.2f} | {eight:.2f} | {serial / four:.2f} | {serial / eight:.2f}"
    print(f"| {round_} | {name} | {cells} |", flush=True)


if __name__ == "__main__":
    main()
