"""Worker processes on one large neuron: speed-up of ``process(..., jobs=N)`` against one worker.

A synthetic neuron of 20,000 nodes (128 x 512 x 512 float32 image, saved as .npy and
memory-mapped, as the command-line tool reads it), its nodes moved by Gaussian noise of sigma
1.5 voxels, refined by mean-shift with the default window (32, order 2.0). Every worker count
runs in this one process, side by side, each timed from the call to the result (starting the
workers included; the start-up column is the time of the same call on one node per worker);
every result must equal the one-worker result.

    python benchmarks/bench_jobs.py                    # 1, 2, 4, 8 workers, 20,000 nodes
    python benchmarks/bench_jobs.py --workers 1 4 --nodes 5000 --repeats 3
"""

import argparse
import os
import tempfile
import time

import numpy as np

from tavrel.neuron_utilities.processing import MeanShift, process
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

SHAPE = (128, 512, 512)


def large_neuron(count: int, directory: str):
    """``count`` perturbed nodes of one large synthetic neuron and its memory-mapped image."""
    neuron = make_neuron(SHAPE, seed=0, primary_branches=8, branch_depth=5)
    if len(neuron.nodes) < count:
        raise SystemExit(f"the synthetic neuron has only {len(neuron.nodes)} nodes")
    path = os.path.join(directory, "image.npy")
    np.save(path, neuron.image)
    nodes = perturb_nodes(neuron.nodes, sigma=1.5, seed=1, shape=SHAPE)[:count]
    return nodes, np.load(path, mmap_mode="r")


def best_time(nodes, image, steps, workers, repeats):
    times, result = [], None
    for _ in range(repeats):
        started = time.perf_counter()
        result = process(nodes, image, steps, jobs=workers)
        times.append(time.perf_counter() - started)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--nodes", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=1, help="best of R runs per worker count")
    arguments = parser.parse_args()
    steps = [MeanShift()]
    with tempfile.TemporaryDirectory() as directory:
        nodes, image = large_neuron(arguments.nodes, directory)
        print(f"{len(nodes)} nodes, image {'x'.join(map(str, SHAPE))} (z, y, x) float32 .npy, meanshift window 32")
        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
        baseline, expected = best_time(nodes, image, steps, 1, arguments.repeats)
        print("workers  seconds  us/node speed-up  ideal efficiency start-up")
        for workers in arguments.workers:
            if workers == 1:
                seconds, startup = baseline, 0.0
            else:
                seconds, result = best_time(nodes, image, steps, workers, arguments.repeats)
                if result != expected:
                    raise SystemExit(f"{workers} workers gave a result different from one worker")
                startup, _ = best_time(nodes[:workers], image, steps, workers, arguments.repeats)
            speed_up = baseline / seconds
            print(
                f"{workers:>7} {seconds:>8.2f} {1e6 * seconds / len(nodes):>8.1f} {speed_up:>7.2f}x"
                f" {workers:>5}x {speed_up / workers:>9.0%} {startup:>7.2f}s"
            )


if __name__ == "__main__":
    main()
