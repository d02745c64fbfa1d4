"""Large inputs: a tree of a million nodes, and a 512 x 512 x 512 image for neuron_meanshift.

Every workload runs in a fresh interpreter, which builds its inputs, then times one call and
measures the peak of its resident memory above what it held just before the call (the kernel's
own buffers included, which tracemalloc would not see). The table sets the workloads side by
side: time against the baseline of the same inputs (for the tree, a plain Python pass that copies
each record into a list and back into a tuple, the least any call must do per node; for the
images, the conversion to float32 alone), and peak memory against the size of the image.

    python benchmarks/bench_large.py            # all workloads
    python benchmarks/bench_large.py NAME ...   # some of them
"""

import gc
import json
import subprocess
import sys
import time
import tracemalloc

import numpy as np

MILLION = 1_000_000
LARGE_SIDE = 512
LARGE_NODES = 2_000
MB = 2**20


def synthetic_neuron():
    from tavrel.neuron_utilities.synthetic import make_neuron

    return make_neuron(shape=(128, 256, 256), seed=3)


def many_nodes(neuron, count):
    """`count` nodes scattered around the neuron's own nodes, all inside its image."""
    rng = np.random.default_rng(4)
    base = np.array([node[2:5] for node in neuron.nodes])
    picked = base[rng.integers(0, len(base), count)] + rng.normal(0, 1.5, (count, 3))
    upper = np.array(neuron.image.shape[::-1]) - 1
    positions = np.clip(picked, 0, upper).tolist()
    return [(n + 1, 3, x, y, z, 1.0, n) for n, (x, y, z) in enumerate(positions)]


def large_image(dtype):
    """The synthetic neuron tiled to 512^3, with nodes spread over every tile."""
    neuron = synthetic_neuron()
    tiles = (LARGE_SIDE // 128, LARGE_SIDE // 256, LARGE_SIDE // 256)
    image = np.tile(neuron.image.astype(dtype), tiles)
    nodes = many_nodes(neuron, LARGE_NODES)
    rng = np.random.default_rng(5)
    shifts = rng.integers(0, tiles, (LARGE_NODES, 3))[:, ::-1] * (256, 256, 128)
    tree = [
        (*node[:2], node[2] + dx, node[3] + dy, node[4] + dz, *node[5:])
        for node, (dx, dy, dz) in zip(nodes, shifts.tolist(), strict=True)
    ]
    return tree, image, neuron.threshold


def million_tree():
    neuron = synthetic_neuron()
    return many_nodes(neuron, MILLION), neuron.image, neuron.threshold


def copy_pass(tree, img, thr):
    return [tuple(list(record)) for record in tree]


def radius_3d(tree, img, thr):
    from tavrel.neuron_utilities.profiling import profile_radius

    return profile_radius(tree, img, False, thr)


def radius_xy(tree, img, thr):
    from tavrel.neuron_utilities.profiling import profile_radius

    return profile_radius(tree, img, True, thr)


def meanshift(window, order):
    def call(tree, img, thr):
        from tavrel.neuron_utilities.profiling import neuron_meanshift

        return neuron_meanshift(tree, img, window, order)

    return call


def astype_alone(tree, img, thr):
    return img.astype(np.float32)


# Workloads by input; the first of each group is the baseline the others are compared with.
GROUPS = {
    "1M nodes": (
        million_tree,
        {
            "copy pass": copy_pass,
            "profile_radius 3-D": radius_3d,
            "profile_radius XY": radius_xy,
            "neuron_meanshift window 4": meanshift(4, 2.0),
        },
    ),
    "512^3": (
        lambda: large_image(np.float32),
        {
            "astype alone": astype_alone,
            "profile_radius 3-D": radius_3d,
            "neuron_meanshift defaults": meanshift(32, 2.0),
            "neuron_meanshift order 2.5": meanshift(32, 2.5),
        },
    ),
    "512^3 float64": (
        lambda: large_image(np.float64),
        {"astype alone": astype_alone, "neuron_meanshift defaults": meanshift(32, 2.0)},
    ),
}
WORKLOADS = [f"{group}: {name}" for group, (_, calls) in GROUPS.items() for name in calls]


def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def run_one(name):
    """Builds the inputs of `name` and calls it twice: once timed, with the peak of resident
    memory, once under tracemalloc, with the peak of traced memory (Python objects and NumPy
    arrays). Resident memory also holds native buffers, but a call may reuse memory freed
    while the inputs were built, so it can fall short of the traced figure."""
    group, call_name = name.split(": ")
    make_inputs, calls = GROUPS[group]
    tree, img, thr = make_inputs()
    call = calls[call_name]
    gc.collect()
    resident = status_bytes("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the high-water mark restarts from the resident size
    start = time.perf_counter()
    result = call(tree, img, thr)
    seconds = time.perf_counter() - start
    resident_peak = status_bytes("VmHWM") - resident
    assert len(result) == len(tree if call is not astype_alone else img)
    del result
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    call(tree, img, thr)
    traced_peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    return {
        "seconds": seconds,
        "resident": resident_peak,
        "traced": traced_peak,
        "nodes": len(tree),
        "image": img.nbytes,
    }


def measure(name):
    done = subprocess.run([sys.executable, __file__, "--one", name], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main(names):
    results = {name: measure(name) for name in names}
    print(
        f"{'workload':42} {'nodes':>9} {'time s':>8} {'µs/node':>9} {'× base':>7}"
        f" {'traced MB':>10} {'× image':>8} {'resident MB':>12} {'× image':>8}"
    )
    for name, m in results.items():
        per_node = m["seconds"] / m["nodes"] * 1e6
        group = name.split(": ")[0]
        baseline = results.get(f"{group}: {next(iter(GROUPS[group][1]))}")
        ratio = f"{m['seconds'] / baseline['seconds']:7.1f}" if baseline else f"{'-':>7}"
        print(
            f"{name:42} {m['nodes']:9d} {m['seconds']:8.2f} {per_node:9.2f} {ratio}"
            f" {m['traced'] / MB:10.1f} {m['traced'] / m['image']:8.2f}"
            f" {m['resident'] / MB:12.1f} {m['resident'] / m['image']:8.2f}"
        )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        print(json.dumps(run_one(sys.argv[2])))
    else:
        main(sys.argv[1:] or WORKLOADS)
