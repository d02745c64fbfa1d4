"""The command end to end: its start-up, its worker processes and its memory, measured on real runs.

Every figure comes from runs of ``python -m tavrel.neuron_utilities`` in child processes,
side by side in this one run (``--python`` adds other installations, e.g. an older build,
whose runs alternate with this one's):

- CPU seconds (user + system, the process and its workers) of ``--version`` and of
  ``refine`` on 10 nodes of a small stack (64 x 256 x 256 float32), with the default
  ``--threshold auto`` (Otsu's, through scikit-image) and with a threshold given;
- ``refine`` serially and with ``--jobs N`` on a float32 and on a uint16 ``.npy`` stack of
  about ``--megabytes`` each (a synthetic neuron tiled over the stack, at least one tile
  deep), ``--nodes`` nodes moved off the centrelines; wall and CPU seconds, the speed-up,
  and the outputs, which must be byte-identical;
- the same nodes and steps through ``process(..., jobs=N)`` on the memory-mapped stack, the
  engine without the command's reading, checking and writing of the SWC;
- the peak resident memory (``ru_maxrss``; with ``--jobs``, the largest of the caller's and
  any worker's) of ``refine`` on 1,000 of the nodes, over the stack's file size, as measured
  and less the peak of the 10-node run (the interpreter and its modules);
- ``radius`` and ``refine`` serially on ``--per-node`` nodes (default 10^6) of a 64 MB float32
  stack (64 x 512 x 512): wall seconds per node of the whole command, and of the bare calls
  of the module it makes on the same nodes in the same order of the file, in another child
  process (``refine``: the radii for its auto window, ``neuron_meanshift``, ``profile_radius``;
  both with Otsu's threshold, as the command's default), and their ratio;
- the memory the command holds per node: the peak resident memory of ``radius`` and
  ``refine`` on ``--memory-nodes`` nodes (default 10^7) less that of the same run on 1,000
  of them, per node.

    python benchmarks/bench_command.py                         # 512 MB stacks, 200,000 nodes, --jobs 8
    python benchmarks/bench_command.py --megabytes 4096 --nodes 1000000 --repeats 3
    python benchmarks/bench_command.py --python /path/to/other/venv/bin/python
    python benchmarks/bench_command.py --rows per-node memory    # only the rows of the command's own cost
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

TILE = (64, 256, 256)  # the synthetic neuron, tiled 4 x 4 in the plane and as often as needed along z
PLANE_TILES = 4
UINT16_SCALE = 256.0  # the synthetic intensities (0 to about 120) spread over uint16
LAUNCHER = """
import os, subprocess, sys, time
started = time.perf_counter()
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(process.pid, 0)
seconds = time.perf_counter() - started
print(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024)
sys.exit(os.waitstatus_to_exitcode(status))
"""
VERSION_RUNS = 20
SMALL_RUNS = 5
MEMORY_NODES = 1000
ENGINE = """
import sys, time
import numpy as np
from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
nodes = swc.read(sys.argv[1]).nodes
image = np.load(sys.argv[2], mmap_mode="r")
steps = [MeanShift(window_radius=int(sys.argv[3])), RadiusProfile(threshold=float(sys.argv[4]))]
started = time.perf_counter()
process(nodes, image, steps, jobs=int(sys.argv[5]))
print(time.perf_counter() - started)
"""
ENGINE_WINDOW = 10
PER_NODE_TILES = 2  # 64 x 512 x 512 float32: 64 MB
BARE = """
import sys, time
import numpy as np
from tavrel.neuron_utilities import profiling, swc
from tavrel.neuron_utilities.core.auto_window import auto_window_radius
from tavrel.neuron_utilities.core.threshold import otsu_threshold
nodes = swc.read(sys.argv[1]).nodes
image = np.load(sys.argv[2])
threshold = otsu_threshold(image)
started = time.perf_counter()
radii = profiling.profile_radius(nodes, image, False, threshold)
radius = time.perf_counter() - started
window = auto_window_radius([node[5] for node in radii])
moved = profiling.neuron_meanshift(nodes, image, window, 2.0)
profiling.profile_radius(moved, image, False, threshold)
print(radius, time.perf_counter() - started)
"""


ROWS = ("startup", "jobs", "per-node", "memory")


def command(python: str, *arguments) -> list[str]:
    return [python, "-m", "tavrel.neuron_utilities", *map(str, arguments)]


def measured(arguments: list[str], environment: dict) -> tuple[float, float, int]:
    """Wall seconds, CPU seconds (with the workers it waited for) and peak resident bytes of one run.

    A process's peak counts the memory of the one that started it until it executes the
    command, so the run is started by a small launcher, not by this large process.
    """
    launch = [sys.executable, "-I", "-S", "-c", LAUNCHER, *arguments]
    result = subprocess.run(launch, env=environment, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(arguments)} failed:\n{result.stderr}")
    seconds, cpu, peak = result.stdout.split()
    return float(seconds), float(cpu), int(peak)


def write_stack(path: str, dtype, megabytes: float, neuron, plane_tiles: int = PLANE_TILES) -> tuple[int, ...]:
    """The neuron's image tiled into a .npy stack of about ``megabytes`` (at least one tile deep); its shape."""
    tile = neuron.image if dtype == np.float32 else np.round(neuron.image * UINT16_SCALE).astype(dtype)
    plane_voxels = TILE[1] * TILE[2] * plane_tiles**2
    depth_tiles = max(1, round(megabytes * 2**20 / np.dtype(dtype).itemsize / plane_voxels / TILE[0]))
    shape = (TILE[0] * depth_tiles, TILE[1] * plane_tiles, TILE[2] * plane_tiles)
    stack = np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=shape)
    for z in range(depth_tiles):
        for y in range(plane_tiles):
            for x in range(plane_tiles):
                stack[
                    z * TILE[0] : (z + 1) * TILE[0], y * TILE[1] : (y + 1) * TILE[1], x * TILE[2] : (x + 1) * TILE[2]
                ] = tile
    stack.flush()
    return shape


def write_nodes(path: str, count: int, shape: tuple, neuron, plane_tiles: int = PLANE_TILES) -> None:
    """``count`` nodes of the tiled neuron, moved by noise (sigma 1.5 voxels), as one chain."""
    tiles = [(z, y, x) for z in range(shape[0] // TILE[0]) for y in range(plane_tiles) for x in range(plane_tiles)]
    records = []
    for round_number in range(-(-count // len(neuron.nodes))):
        moved = perturb_nodes(neuron.nodes, sigma=1.5, seed=round_number + 1, shape=TILE)
        for k, node in enumerate(moved):
            index = len(records)
            if index == count:
                break
            z, y, x = tiles[(round_number * len(moved) + k) % len(tiles)]
            position = (node[2] + x * TILE[2], node[3] + y * TILE[1], node[4] + z * TILE[0])
            records.append((index + 1, 3, *position, 1.0, index or -1))
    swc.write(path, swc.Morphology(records))


def cpu_rows(pythons: list[str], directory: str, environment: dict, neuron) -> dict:
    """Prints the CPU rows; returns each interpreter's peak resident bytes of the 10-node run."""
    image = os.path.join(directory, "small.npy")
    np.save(image, neuron.image)
    nodes = os.path.join(directory, "ten.swc")
    write_nodes(nodes, 10, TILE, neuron)
    output = os.path.join(directory, "ten.out.swc")
    print(f"CPU seconds per run (user + system), mean of {VERSION_RUNS} / {SMALL_RUNS} runs")
    print(f"{'python':<48} {'--version':>10} {'refine 10 nodes':>16} {'with --threshold':>17}")
    totals = {python: [0.0, 0.0, 0.0] for python in pythons}
    baseline = {}
    for _ in range(VERSION_RUNS):
        for python in pythons:
            totals[python][0] += measured(command(python, "--version"), environment)[1] / VERSION_RUNS
    for _ in range(SMALL_RUNS):
        for python in pythons:
            for column, options in ((1, []), (2, ["--threshold", neuron.threshold])):
                run = command(python, "refine", nodes, image, "-o", output, "-q", *options)
                _, cpu, peak = measured(run, environment)
                totals[python][column] += cpu / SMALL_RUNS
                if not options:  # the memory rows' runs, which use Otsu's threshold too
                    baseline[python] = peak
    for python, (version, refine, given) in totals.items():
        print(f"{python:<48} {version:>10.3f} {refine:>16.3f} {given:>17.3f}")
    return baseline


def stack_rows(pythons: list[str], arguments, directory: str, environment: dict, neuron, baseline: dict) -> None:
    jobs = arguments.jobs
    heading = (
        f"{'stack':<28} {'python':<48} {'serial s':>9} {'jobs s':>8} {'speed-up':>8} {'serial CPU':>10} {'jobs CPU':>9}"
    )
    runs, engines, memories = [], [], []
    for dtype in (np.float32, np.uint16):
        image = os.path.join(directory, f"stack-{np.dtype(dtype).name}.npy")
        shape = write_stack(image, dtype, arguments.megabytes, neuron)
        nodes = os.path.join(directory, f"nodes-{np.dtype(dtype).name}.swc")
        write_nodes(nodes, arguments.nodes, shape, neuron)
        few = os.path.join(directory, f"few-{np.dtype(dtype).name}.swc")
        write_nodes(few, MEMORY_NODES, shape, neuron)
        size = os.path.getsize(image)
        name = f"{np.dtype(dtype).name} {'x'.join(map(str, shape))} {size / 2**20:.0f} MB"
        threshold = neuron.threshold * (1.0 if dtype == np.float32 else UINT16_SCALE)
        best = {}
        for _ in range(arguments.repeats):
            for python in pythons:
                for count in (1, jobs):
                    output = os.path.join(directory, f"out-{count}.swc")
                    run = command(python, "refine", nodes, image, "-o", output, "-q", "--jobs", count)
                    keep_best(best, ("command", python, count), measured(run, environment))
                    engine = [python, "-c", ENGINE, *map(str, (nodes, image, ENGINE_WINDOW, threshold, count))]
                    seconds = float(subprocess.run(engine, env=environment, capture_output=True, check=True).stdout)
                    keep_best(best, ("engine", python, count), (seconds, 0.0, 0))
                    run = command(python, "refine", few, image, "-o", output, "-q", "--jobs", count)
                    keep_best(best, ("memory", python, count), measured(run, environment))
                if not same_bytes(os.path.join(directory, "out-1.swc"), os.path.join(directory, f"out-{jobs}.swc")):
                    raise SystemExit(f"{python}: --jobs {jobs} wrote another result than serially")
        for python in pythons:
            (serial, serial_cpu, _), (parallel, jobs_cpu, _) = best["command", python, 1], best["command", python, jobs]
            runs.append(
                f"{name:<28} {python:<48} {serial:>9.2f} {parallel:>8.2f} {serial / parallel:>7.2f}x "
                f"{serial_cpu:>10.2f} {jobs_cpu:>9.2f}"
            )
            serial, parallel = best["engine", python, 1][0], best["engine", python, jobs][0]
            engines.append(f"{name:<28} {python:<48} {serial:>9.2f} {parallel:>8.2f} {serial / parallel:>7.2f}x")
            ratios = [best["memory", python, count][2] / size for count in (1, jobs)]
            less = [(best["memory", python, count][2] - baseline[python]) / size for count in (1, jobs)]
            memories.append(
                f"{name:<28} {python:<48} {ratios[0]:>9.2f}x {ratios[1]:>8.2f}x {less[0]:>9.2f}x {less[1]:>8.2f}x"
            )
        os.remove(image)
    print(f"\nrefine, {arguments.nodes} nodes, serial against --jobs {jobs}: best wall seconds of {arguments.repeats}")
    print(heading, *runs, sep="\n")
    print(f"\nthe engine alone, process(nodes, image, [MeanShift({ENGINE_WINDOW}), RadiusProfile], jobs=1 or {jobs})")
    print(heading[: heading.index(" serial CPU")], *engines, sep="\n")
    print(f"\npeak resident memory over the file size, refine on {MEMORY_NODES} nodes; then less the 10-node run's")
    print(f"{'stack':<28} {'python':<48} {'serial':>10} {'jobs':>9} {'serial':>10} {'jobs':>9}", *memories, sep="\n")


def per_node_rows(pythons: list[str], arguments, directory: str, environment: dict, neuron) -> None:
    """The whole command against the bare calls it makes, per node, on the same nodes of a 64 MB stack."""
    image = os.path.join(directory, "per-node.npy")
    shape = write_stack(image, np.float32, 0, neuron, PER_NODE_TILES)
    nodes = os.path.join(directory, "per-node.swc")
    write_nodes(nodes, arguments.per_node, shape, neuron, PER_NODE_TILES)
    output = os.path.join(directory, "per-node.out.swc")
    count = arguments.per_node
    print(f"\nthe command serially on {count} nodes of a {'x'.join(map(str, shape))} float32 stack, per node:")
    print(f"{'python':<48} {'run':>4} {'command':>8} {'us/node':>8} {'bare us':>8} {'ratio':>7}")
    for run in range(arguments.repeats):
        for python in pythons:
            bare = subprocess.run([python, "-c", BARE, nodes, image], env=environment, capture_output=True, check=True)
            bare_seconds = dict(zip(("radius", "refine"), map(float, bare.stdout.split()), strict=True))
            for name in ("radius", "refine"):
                seconds = measured(command(python, name, nodes, image, "-o", output, "-q"), environment)[0]
                command_us, bare_us = seconds / count * 1e6, bare_seconds[name] / count * 1e6
                ratio = command_us / bare_us
                print(f"{python:<48} {run + 1:>4} {name:>8} {command_us:>8.2f} {bare_us:>8.2f} {ratio:>6.2f}x")
    os.remove(image)


def memory_rows(pythons: list[str], arguments, directory: str, environment: dict, neuron) -> None:
    """Peak resident memory per node of a large SWC, less that of a small one on the same stack."""
    image = os.path.join(directory, "memory.npy")
    shape = write_stack(image, np.float32, 0, neuron, PER_NODE_TILES)
    many, few = os.path.join(directory, "many.swc"), os.path.join(directory, "few.swc")
    write_nodes(few, MEMORY_NODES, shape, neuron, PER_NODE_TILES)
    repeat_nodes(few, many, arguments.memory_nodes, shape, neuron)
    output = os.path.join(directory, "memory.out.swc")
    count = arguments.memory_nodes
    print(f"\npeak resident memory per node of {count} nodes, less that of {MEMORY_NODES} (same stack)")
    print(f"{'python':<48} {'run':>4} {'radius B':>9} {'refine B':>9}")
    for run in range(arguments.repeats):
        for python in pythons:
            held = []
            for name in ("radius", "refine"):
                peaks = [
                    measured(command(python, name, path, image, "-o", output, "-q"), environment)[2]
                    for path in (many, few)
                ]
                held.append((peaks[0] - peaks[1]) / (count - MEMORY_NODES))
            print(f"{python:<48} {run + 1:>4} {held[0]:>9.0f} {held[1]:>9.0f}")
    os.remove(many)


def repeat_nodes(source: str, path: str, count: int, shape: tuple, neuron) -> None:
    """``count`` nodes written in blocks of the nodes of ``write_nodes``, each block a chain of its own."""
    block = min(count, 10**6)
    write_nodes(path, block, shape, neuron, PER_NODE_TILES)
    lines = [line.split(" ", 1) for line in open(path).read().splitlines() if not line.startswith("#")]
    with open(path, "w") as stream:
        for first in range(0, count, block):
            for number, (node, rest) in enumerate(lines[: count - first]):
                fields = rest.rsplit(" ", 1)
                parent = int(fields[1]) + first if number else -1
                stream.write(f"{int(node) + first} {fields[0]} {parent}\n")


def keep_best(best: dict, key: tuple, figures: tuple) -> None:
    if key not in best or figures[0] < best[key][0]:
        best[key] = figures


def same_bytes(first: str, second: str) -> bool:
    with open(first, "rb") as one, open(second, "rb") as other:
        return one.read() == other.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=512.0, help="size of each stack's file (default 512)")
    parser.add_argument("--nodes", type=int, default=200_000, help="nodes of the --jobs rows (default 200000)")
    parser.add_argument("--jobs", type=int, default=8, help="worker processes of the --jobs rows (default 8)")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each --jobs row, best taken (default 1)")
    parser.add_argument("--python", action="append", default=[], help="another installation's interpreter")
    parser.add_argument("--per-node", type=int, default=10**6, help="nodes of the per-node rows (default 10^6)")
    parser.add_argument("--memory-nodes", type=int, default=10**7, help="nodes of the memory rows (default 10^7)")
    parser.add_argument("--rows", nargs="+", choices=ROWS, default=list(ROWS), help="the rows to measure (default all)")
    arguments = parser.parse_args()
    pythons = [sys.executable, *arguments.python]
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    neuron = make_neuron(TILE, seed=0, primary_branches=8, branch_depth=5)
    with tempfile.TemporaryDirectory() as directory:
        environment = {**os.environ, "TMPDIR": directory}  # the scratch copies of --jobs go here too
        for name in [key for key in environment if key.endswith("_NUM_THREADS")]:
            del environment[name]  # the command's own choice is measured
        if {"startup", "jobs"} & set(arguments.rows):  # the --jobs rows take the 10-node run's peak as baseline
            baseline = cpu_rows(pythons, directory, environment, neuron)
        if "jobs" in arguments.rows:
            stack_rows(pythons, arguments, directory, environment, neuron, baseline)
        if "per-node" in arguments.rows:
            per_node_rows(pythons, arguments, directory, environment, neuron)
        if "memory" in arguments.rows:
            memory_rows(pythons, arguments, directory, environment, neuron)


if __name__ == "__main__":
    main()
