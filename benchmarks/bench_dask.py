"""Dask engine on a synthetic whole-brain-like case: nodes per second and memory per worker.

Generates a uint16 Zarr image (1024 x 1024 x 256 voxels by default; --quick
512 x 512 x 128) with a few hundred random-walk neurons (about a million
nodes; --quick a tenth), refines all nodes (mean-shift, then radius) on local
clusters of 1, 2, 4 and 8 worker processes and in one process on the image in
memory, checks that every result is identical, and prints nodes per second,
the speed-up against one worker and the peak memory of each worker; then the
cost per node for 10^4 to 10^6 nodes on the largest cluster.

With --command, the command instead: ``refine --scheduler local:N`` end to end (its start,
the cluster's start, reading and checking the SWC, the run, the summary and the output) on
a 2 GB uint16 Zarr image (2048 x 2048 x 256 voxels; --quick 1024 x 1024 x 128) with a million
nodes in one SWC file, on 1 and on 8 workers side by side, --repeats times each, alternating;
every output must be byte-identical to the others and to the serial command's. Beside each
command, the engine alone on the same inputs (a script calling ``process_tables``, as the
command does, with the summary's background, on a cluster already started, the SWC already
read): the share of the gap that is the command's own work.

    python benchmarks/bench_dask.py [--quick] [--workers 1 2 4 8]
    python benchmarks/bench_dask.py --command [--quick] [--repeats 3]
"""

from __future__ import annotations

import argparse
import filecmp
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import zarr

from tavrel.neuron_utilities.distributed import connect, process_many
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process

BACKGROUND = (5, 30)
NEURITE = (150, 250)
THRESHOLD = 80.0


def synthetic_brain(shape, neurons, nodes_per_neuron, seed=0):
    """A uint16 image [z][y][x] and one node list per neuron (random walks of unit steps, painted 3^3)."""
    rng = np.random.default_rng(seed)
    image = rng.integers(*BACKGROUND, size=shape, dtype=np.uint16)
    top = np.array(shape[::-1], dtype=np.float64) - 1  # x, y, z
    lists = []
    for neuron in range(neurons):
        steps = rng.normal(size=(nodes_per_neuron, 3))
        steps = np.cumsum(steps / np.linalg.norm(steps, axis=1, keepdims=True), axis=0)
        walk = np.abs((rng.uniform(0, top) + steps) % (2 * top))  # reflected into the image
        walk = np.where(walk > top, 2 * top - walk, walk)
        voxel = np.rint(walk).astype(np.int64)
        for d in np.ndindex(3, 3, 3):
            x, y, z = (np.clip(voxel[:, a] + d[a] - 1, 0, top[a]).astype(np.int64) for a in range(3))
            image[z, y, x] = rng.integers(*NEURITE, size=len(x), dtype=np.uint16)
        moved = walk + rng.normal(scale=1.0, size=walk.shape)  # traced positions, off the centre
        base = neuron * nodes_per_neuron
        lists.append([(base + i + 1, 3, *map(float, p), 1.0, base + i if i else -1) for i, p in enumerate(moved)])
    return image, lists


def peak_mb() -> float:
    """Peak resident memory of this process (VmHWM; ru_maxrss would count the parent a worker was forked from)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_cluster(workers, lists, store, steps):
    with connect(f"local:{workers}") as client:
        array = zarr.open_array(store, mode="r")
        start = time.perf_counter()
        results = process_many(lists, array, steps, client)
        seconds = time.perf_counter() - start
        memory = max(client.run(peak_mb).values())
    return results, seconds, memory


def write_inputs(directory, shape, neurons, per_neuron):
    """The image as a Zarr store in chunks of 64^3 and every neuron's nodes in one SWC file; their paths."""
    image, lists = synthetic_brain(shape, neurons, per_neuron)
    store, swc = f"{directory}/brain.zarr", f"{directory}/brain.swc"
    zarr.create_array(store, shape=shape, chunks=(64, 64, 64), dtype="uint16")[...] = image
    with open(swc, "w") as out:
        for nodes in lists:
            out.writelines(f"{i} {t} {x:.3f} {y:.3f} {z:.3f} {r:g} {p}\n" for i, t, x, y, z, r, p in nodes)
    return store, swc, sum(map(len, lists))


def run_command(swc, store, output, window_radius, scheduler=None) -> float:
    """Wall seconds of ``refine`` on the SWC file and the store, on ``scheduler`` or in one process."""
    cluster = ["--scheduler", scheduler] if scheduler else []
    started = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "tavrel.neuron_utilities", "refine", swc, store, "-o", output, *cluster]
        + ["--threshold", str(THRESHOLD), "--window-radius", str(window_radius), "-q"],
        check=True,
        stderr=subprocess.DEVNULL,  # the warning that some nodes lie outside the image
    )
    return time.perf_counter() - started


ENGINE = """
import sys, time
import zarr
from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.distributed import connect, process_tables
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile

if __name__ == "__main__":
    swc_path, store, workers, window_radius, threshold = sys.argv[1:]
    table = swc.read(swc_path, text_in_memory=False).table
    steps = [MeanShift(window_radius=int(window_radius)), RadiusProfile(threshold=float(threshold))]
    with connect(f"local:{workers}", quiet=True) as client:
        started = time.perf_counter()
        process_tables([table], zarr.open_array(store, mode="r"), steps, client, background=float(threshold))
        print(time.perf_counter() - started)
"""


def run_engine(swc, store, workers, window_radius) -> float:
    """Seconds of the engine alone on the SWC file's nodes and the store, in a fresh interpreter."""
    arguments = [swc, store, str(workers), str(window_radius), str(THRESHOLD)]
    done = subprocess.run([sys.executable, "-c", ENGINE, *arguments], check=True, capture_output=True, text=True)
    return float(done.stdout)


def command_rows(arguments):
    """The command on 1 and on 8 workers, side by side, and its output against the serial command's."""
    shape = (128, 1024, 1024) if arguments.quick else (256, 2048, 2048)
    neurons, per_neuron = (100, 1000) if arguments.quick else (300, 3334)
    with tempfile.TemporaryDirectory(prefix="bench-dask-") as scratch:
        store, swc, total = write_inputs(scratch, shape, neurons, per_neuron)
        print(f"refine, {total} nodes in one SWC file, image {shape[2]}x{shape[1]}x{shape[0]} (x y z) uint16")
        print(f"({2 * np.prod(shape) / 2**30:.1f} GB) in Zarr chunks of 64^3, window radius {arguments.window_radius}")
        serial = f"{scratch}/serial.swc"
        seconds = run_command(swc, store, serial, arguments.window_radius)
        print(f"\nserial command (the image read whole): {seconds:.2f} s\n")
        print(f"{'':>3} {'command':^31} {'engine alone':^31}")
        columns = f"{'local:1 s':>10} {'local:8 s':>10} {'ratio':>9}"
        print(f"{'run':>3} {columns} {columns} {'load':>5}")  # the machine's 1-minute load as the run ends
        for run in range(arguments.repeats):
            command, engine = {}, {}
            for workers in (1, 8):
                output = f"{scratch}/local{workers}.swc"
                command[workers] = run_command(swc, store, output, arguments.window_radius, f"local:{workers}")
                if not filecmp.cmp(output, serial, shallow=False):
                    raise SystemExit(f"local:{workers}: the output differs from the serial command's")
                engine[workers] = run_engine(swc, store, workers, arguments.window_radius)
            print(
                f"{run + 1:>3} {command[1]:>10.2f} {command[8]:>10.2f} {command[1] / command[8]:>8.2f}x "
                f"{engine[1]:>10.2f} {engine[8]:>10.2f} {engine[1] / engine[8]:>8.2f}x {os.getloadavg()[0]:>5.1f}"
            )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="512 x 512 x 128 voxels, a tenth of the nodes")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--window-radius", type=int, default=8)
    parser.add_argument("--command", action="store_true", help="the command end to end on 1 and 8 workers")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each command (with --command)")
    arguments = parser.parse_args()
    if arguments.command:
        command_rows(arguments)
        return
    shape, neurons, per_neuron = ((128, 512, 512), 100, 1000) if arguments.quick else ((256, 1024, 1024), 300, 3334)
    steps = [MeanShift(window_radius=arguments.window_radius), RadiusProfile(threshold=THRESHOLD)]

    with tempfile.TemporaryDirectory(prefix="bench-dask-") as scratch:
        image, lists = synthetic_brain(shape, neurons, per_neuron)
        store = f"{scratch}/brain.zarr"
        zarr.create_array(store, shape=shape, chunks=(64, 64, 64), dtype="uint16")[...] = image
        total = sum(map(len, lists))
        print(f"image {shape[2]}x{shape[1]}x{shape[0]} (x y z) uint16 in Zarr chunks of 64^3, {len(lists)} neurons,")
        print(f"{total} nodes; steps: {', then '.join(step.describe() for step in steps)}")

        flat = [record for nodes in lists for record in nodes]
        floats = image.astype(np.float32)
        del image
        start = time.perf_counter()
        expected = process(flat, floats, steps)
        in_memory = time.perf_counter() - start
        del floats
        print(f"\nin memory, one process: {total / in_memory:10.0f} nodes/s  (process peak {peak_mb():.0f} MB)")

        print(f"\n{'workers':>7} {'nodes/s':>10} {'vs 1 worker':>12} {'vs in memory':>13} {'peak MB/worker':>15}")
        rates = {}
        for workers in arguments.workers:
            results, seconds, memory = run_cluster(workers, lists, store, steps)
            if [r for nodes in results for r in nodes] != expected:
                raise SystemExit(f"{workers} workers: results differ from the in-memory run")
            rates[workers] = total / seconds
            first = rates[arguments.workers[0]]
            print(
                f"{workers:>7} {rates[workers]:>10.0f} {rates[workers] / first:>11.2f}x "
                f"{rates[workers] * in_memory / total:>12.2f}x {memory:>15.0f}"
            )

        largest = max(arguments.workers)
        print(f"\ncost with nodes, {largest} workers (every k-th node of every neuron)")
        print(f"{'nodes':>9} {'seconds':>9} {'us/node':>9}")
        for count in (10**4, 10**5, 10**6):
            if count > total:
                break
            every = total // count
            subset = [nodes[::every] for nodes in lists]
            nodes = sum(map(len, subset))
            _, seconds, _ = run_cluster(largest, subset, store, steps)
            print(f"{nodes:>9} {seconds:>9.2f} {seconds / nodes * 1e6:>9.1f}")


if __name__ == "__main__":
    main()
