"""Worker processes end to end: ``refine`` with ``--jobs N`` against the serial command, on large stacks.

A float32 and a uint16 ``.npy`` stack of about ``--megabytes`` each (the synthetic neuron of
``bench_command.py`` tiled over the stack), ``--nodes`` nodes moved off its centrelines and
listed in an order that jumps between tiles, as a file of several traced cells would.  Each
repeat runs ``python -m tavrel.neuron_utilities refine`` serially and with ``--jobs N`` side by
side, with the command's defaults (Otsu's threshold, the auto window); every output must be
byte-identical to the serial one.  Per run: wall and CPU seconds (the workers included), the
peak resident memory of the largest process over the file size, and the memory the run took
from the machine (the largest drop of MemAvailable while it ran, over the file size: the
float32 copy of a serial uint16 run, the workers' scratch copy and their private memory).
Then the same nodes and steps through ``process(..., jobs=1 or N)`` on the memory-mapped
stack: the engine without the command's reading, checking and writing.  With ``--before``, a
directory holding an earlier build's package (put first on ``PYTHONPATH``), each run measures
that build too, just before this one, on the same files, and every output of both must be the
same bytes; the load average is shown for each.

    python benchmarks/bench_jobs.py                                   # 1 GB stacks, 10^6 nodes, --jobs 8
    python benchmarks/bench_jobs.py --megabytes 4096 --types uint16
    python benchmarks/bench_jobs.py --before /tmp/old                 # against an earlier build, run by run
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from bench_command import ENGINE, TILE, UINT16_SCALE, command, same_bytes, write_nodes, write_stack

from tavrel.neuron_utilities.synthetic import make_neuron

# Runs the command and sums the proportional resident memory (Pss) of it and its workers every
# 0.05 s; prints wall s, CPU s, the peak RSS of the largest process, and the peak of that sum.
LAUNCHER = """
import os, subprocess, sys, threading, time
def children(pid):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as status:
                if int(status.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found
def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            return next(int(line.split()[1]) * 1024 for line in rollup if line.startswith("Pss:"))
    except (OSError, StopIteration):
        return 0
highest, running = [0], True
def sample(pid):
    while running:
        highest[0] = max(highest[0], pss(pid) + sum(map(pss, children(pid))))
        time.sleep(0.05)
started = time.perf_counter()
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
watcher = threading.Thread(target=sample, args=(process.pid,), daemon=True)
watcher.start()
_, status, usage = os.wait4(process.pid, 0)
seconds = time.perf_counter() - started
running = False
watcher.join()
print(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, highest[0])
sys.exit(os.waitstatus_to_exitcode(status))
"""
ENGINE_WINDOW = 10


def measured(arguments: list[str], environment: dict) -> tuple[float, float, int, int]:
    launch = [sys.executable, "-I", "-S", "-c", LAUNCHER, *arguments]
    result = subprocess.run(launch, env=environment, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(arguments)} failed:\n{result.stderr}")
    seconds, cpu, peak, taken = result.stdout.split()
    return float(seconds), float(cpu), int(peak), int(taken)


def engine_seconds(nodes: str, image: str, threshold: float, jobs: int, environment: dict) -> float:
    engine = [sys.executable, "-c", ENGINE, *map(str, (nodes, image, ENGINE_WINDOW, threshold, jobs))]
    return float(subprocess.run(engine, env=environment, capture_output=True, check=True).stdout)


def stack_rows(arguments, directory: str, builds: dict, neuron) -> None:
    jobs = arguments.jobs
    print(f"refine, {arguments.nodes} nodes: serial against --jobs {jobs}, {arguments.repeats} runs side by side")
    print(
        f"{'stack':<30} {'run':>3} {'build':>6} {'load':>5} {'serial s':>9} {'jobs s':>8} {'speed-up':>8}"
        f" {'serial CPU':>10} {'jobs CPU':>9} {'peak: serial':>12} {'jobs':>6} {'total: serial':>13} {'jobs':>6}"
        f" {'engine':>7}"
    )
    for dtype in map(np.dtype, arguments.types):
        kind = np.dtype(dtype).name
        image = os.path.join(directory, f"stack-{kind}.npy")
        shape = write_stack(image, dtype, arguments.megabytes, neuron)
        nodes = os.path.join(directory, f"nodes-{kind}.swc")
        write_nodes(nodes, arguments.nodes, shape, neuron)
        size = os.path.getsize(image)
        name = f"{kind} {'x'.join(map(str, shape))} {size / 2**20:.0f} MB"
        threshold = neuron.threshold * (1.0 if dtype == np.float32 else UINT16_SCALE)
        for repeat in range(arguments.repeats):
            for build, environment in builds.items():
                load = os.getloadavg()[0]
                runs = {}
                for count in (1, jobs):
                    output = os.path.join(directory, f"out-{kind}-{build}-{count}.swc")
                    runs[count] = measured(command(sys.executable, "refine", nodes, image, "-o", output, "-q",
                                                   "--jobs", count), environment)  # fmt: skip
                written = [f"out-{kind}-{name}-{count}.swc" for name in builds for count in (1, jobs)]
                outputs = [path for path in (os.path.join(directory, name) for name in written) if os.path.exists(path)]
                if not all(same_bytes(outputs[0], path) for path in outputs[1:]):
                    raise SystemExit(f"{build}: another result than serially or than the other build's")
                engine = [engine_seconds(nodes, image, threshold, count, environment) for count in (1, jobs)]
                (serial, serial_cpu, serial_peak, serial_taken), (parallel, jobs_cpu, jobs_peak, jobs_taken) = (
                    runs.values()
                )
                print(
                    f"{name:<30} {repeat + 1:>3} {build:>6} {load:>5.1f} {serial:>9.2f} {parallel:>8.2f}"
                    f" {serial / parallel:>7.2f}x {serial_cpu:>10.2f} {jobs_cpu:>9.2f} {serial_peak / size:>11.2f}x"
                    f" {jobs_peak / size:>5.2f}x {serial_taken / size:>12.2f}x {jobs_taken / size:>5.2f}x"
                    f" {engine[0] / engine[1]:>6.2f}x",
                    flush=True,
                )
        os.remove(image)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=1024.0, help="size of each stack's file (default 1024)")
    parser.add_argument("--nodes", type=int, default=1_000_000, help="nodes (default 1000000)")
    parser.add_argument("--jobs", type=int, default=8, help="worker processes (default 8)")
    parser.add_argument("--repeats", type=int, default=3, help="runs side by side (default 3)")
    parser.add_argument("--types", nargs="+", default=["float32", "uint16"], choices=["float32", "uint16"])
    parser.add_argument(
        "--before", metavar="DIR", help="a directory holding an earlier build's package, measured in the same runs"
    )
    arguments = parser.parse_args()
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    neuron = make_neuron(TILE, seed=0, primary_branches=8, branch_depth=5)
    with tempfile.TemporaryDirectory() as directory:
        environment = {**os.environ, "TMPDIR": directory}  # the scratch copies of --jobs go here too
        for name in [key for key in environment if key.endswith("_NUM_THREADS")]:
            del environment[name]  # the command's own choice is measured
        builds = {"this": environment}
        if arguments.before:  # first on the path of the command and its workers
            path = os.pathsep.join(filter(None, [arguments.before, environment.get("PYTHONPATH")]))
            builds = {"before": {**environment, "PYTHONPATH": path}, **builds}
        stack_rows(arguments, directory, builds, neuron)


if __name__ == "__main__":
    main()
