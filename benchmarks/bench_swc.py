"""SWC reading and writing: the line-by-line reader and per-record writer against the bulk ones.

One synthetic file of N nodes (seven columns, coordinates with three decimals, as tracing tools
write them) is parsed and written both ways in one run, alternating, best of R rounds. The line
reader is ``swc.parse`` over the file's lines (a tuple and a tuple of texts per node); the bulk
reader ``swc.from_bytes`` (arrays, the file's bytes kept for the texts). Writing is that of a
``refine`` result: every node's x, y, z and radius computed, a tenth of the nodes left in place;
per record through ``format_record``, in bulk through the native writer. Both must give the same
bytes. Memory is what tracemalloc sees the morphology hold once read (for the bulk reader without
and with ``nodes`` made from the arrays) and the peak while reading, per node.

    python benchmarks/bench_swc.py [--nodes N] [--rounds R]
"""

import argparse
import gc
import time
import tracemalloc

import numpy as np

from tavrel.neuron_utilities import swc


def synthetic_file(count: int) -> bytes:
    rng = np.random.default_rng(7)
    positions = rng.uniform(0, 2000, (count, 3))
    radii = rng.uniform(0.2, 5, count)
    lines = [
        f"{n + 1} 3 {x:.3f} {y:.3f} {z:.3f} {r:.3f} {n if n else -1}\n"
        for n, (x, y, z, r) in enumerate(zip(*positions.T.tolist(), radii.tolist(), strict=True))
    ]
    return ("# synthetic\n" + "".join(lines)).encode()


def line_reader(data: bytes) -> swc.Morphology:
    return swc.parse(data.splitlines())


def bulk_reader(data: bytes) -> swc.Morphology:
    return swc.from_bytes(data)


def refined(nodes: list) -> list:
    """The records as refine returns them: single-precision positions, one node in ten left in place."""
    shift = np.float32(0.25)
    result = []
    for index, node in enumerate(nodes):
        x, y, z = (np.float32(value) + (shift if index % 10 else 0) for value in node[2:5])
        result.append((*node[:2], float(x), float(y), float(z), 1.5, *node[6:]))
    return result


def per_record_bytes(morphology: swc.Morphology, nodes: list) -> bytes:
    return swc.to_bytes(swc.Morphology(nodes, morphology.comments, list(morphology.texts)), None, {2, 3, 4, 5})


def bulk_bytes(morphology: swc.Morphology, nodes: list) -> bytes:
    return swc.to_bytes(swc.Morphology(nodes, morphology.comments, table=morphology.table), None, {2, 3, 4, 5})


def best_time(function, *arguments, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        gc.collect()
        started = time.perf_counter()
        function(*arguments)
        best = min(best, time.perf_counter() - started)
    return best


def held_and_peak(read, data: bytes, make_nodes: bool) -> tuple[int, int]:
    """Bytes the morphology holds once read (the file's bytes counted when it keeps them), and the peak."""
    gc.collect()
    tracemalloc.start()
    morphology = read(data)
    if make_nodes:
        morphology.nodes  # noqa: B018  (made on first use)
    kept = len(data) if morphology.table is not None else 0  # the bytes object was made before tracing
    held, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del morphology
    return held + kept, peak + kept


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    count = arguments.nodes
    data = synthetic_file(count)
    line_read, bulk_read = line_reader(data), bulk_reader(data)
    assert line_read.nodes == bulk_read.nodes and list(line_read.texts) == list(bulk_read.texts)
    nodes = refined(bulk_read.nodes)
    assert per_record_bytes(line_read, nodes) == bulk_bytes(bulk_read, nodes)

    parse_old = best_time(line_reader, data, rounds=arguments.rounds)
    parse_new = best_time(bulk_reader, data, rounds=arguments.rounds)
    write_old = best_time(per_record_bytes, line_read, nodes, rounds=arguments.rounds)
    write_new = best_time(bulk_bytes, bulk_read, nodes, rounds=arguments.rounds)
    del line_read, bulk_read
    memory = {
        "line reader": held_and_peak(line_reader, data, False),
        "bulk reader": held_and_peak(bulk_reader, data, False),
        "bulk reader, nodes made": held_and_peak(bulk_reader, data, True),
    }

    micro = 1e6 / count
    print(f"{count} nodes, {len(data) / count:.1f} bytes of file per node, best of {arguments.rounds}")
    print(f"{'':34}{'line/record':>14}{'bulk':>10}{'ratio':>8}")
    print(f"{'parse (us/node)':34}{parse_old * micro:14.3f}{parse_new * micro:10.3f}{parse_old / parse_new:7.1f}x")
    print(f"{'write (us/node)':34}{write_old * micro:14.3f}{write_new * micro:10.3f}{write_old / write_new:7.1f}x")
    for name, (held, peak) in memory.items():
        print(f"{name + ' (B/node)':34}held {held / count:8.0f}   peak while reading {peak / count:6.0f}")


if __name__ == "__main__":
    main()
