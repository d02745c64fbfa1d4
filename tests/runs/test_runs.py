"""Runs of the tool as batch users meet them: odd outputs, stop signals, killed runs, worker processes."""

import operator
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from objects import partials

from tavrel.neuron_utilities import swc
from tavrel.neuron_utilities.core.auto_window import estimate_radii
from tavrel.neuron_utilities.core.float32 import float32_slabs
from tavrel.neuron_utilities.core.summary import node_figures
from tavrel.neuron_utilities.io import files
from tavrel.neuron_utilities.io import swc as swc_io
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, as_float32, otsu_threshold, process
from tavrel.neuron_utilities.runs.blas_threads import BLAS_THREAD_VARIABLES
from tavrel.neuron_utilities.runs.pool import IN_ORDER_AHEAD, NodePool, _mapping_of
from tavrel.neuron_utilities.runs.serial import SerialEngine
from tavrel.neuron_utilities.runs.work import Work
from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes

# Stop signals, killed runs and worker processes: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("signals")

SHAPE = (16, 40, 40)
THRESHOLD = 55.0
COMMAND = [sys.executable, "-m", "tavrel.neuron_utilities"]


def environment(scratch):
    return {**os.environ, "TMPDIR": str(scratch), "PYTHONUNBUFFERED": "1"}


def run(*arguments, scratch, **options):
    command = [*COMMAND, *map(str, arguments)]
    return subprocess.run(command, capture_output=True, env=environment(scratch), timeout=120, **options)


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"still not true after {timeout} s: {condition.__doc__ or condition}")
        time.sleep(0.05)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def workers_of(pid):
    """The worker processes (spawned interpreters) that ``pid`` started."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as status:
                parent = int(status.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                spawned = b"spawn_main" in cmdline.read()
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            continue
        if parent == pid and spawned:
            found.append(int(entry))
    return found


def started_with_variables(pid):
    """The environment process ``pid`` was started with."""
    with open(f"/proc/{pid}/environ", "rb") as listing:
        return dict(entry.split(b"=", 1) for entry in listing.read().split(b"\0") if entry)


@pytest.fixture(scope="module")
def neuron():
    return make_neuron(SHAPE, seed=3, primary_branches=3, branch_depth=1)


@pytest.fixture
def inputs(tmp_path, neuron):
    """A small neuron's SWC file, its image as float32 .npy and as uint8 .npy, and an empty TMPDIR."""
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=4, shape=SHAPE)
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes, ["# made by the test"]))
    np.save(tmp_path / "image.npy", neuron.image)
    np.save(tmp_path / "image8.npy", np.clip(neuron.image, 0, 255).astype(np.uint8))
    (tmp_path / "scratch").mkdir()
    return tmp_path


def radius_text(inputs):
    """What the tool writes into a regular file for ``radius cells.swc image.npy``."""
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", inputs / "plain.swc",
                 scratch=inputs / "scratch")  # fmt: skip
    assert result.returncode == 0, result.stderr
    return (inputs / "plain.swc").read_bytes()


# Outputs that are not regular files are written in place, never replaced.


@pytest.mark.parametrize("output", ["-", "/dev/stdout", "/dev/fd/1"])
def test_standard_output_receives_the_swc_and_messages_go_to_stderr(inputs, output):
    expected = radius_text(inputs)
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", output, scratch=inputs / "scratch")
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
    assert result.stderr.startswith(b"background threshold (Otsu): ")


def test_fifo_and_device_outputs_are_written_in_place(inputs):
    expected = radius_text(inputs)
    fifo = inputs / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", fifo,
                 scratch=inputs / "scratch")  # fmt: skip
    reader.join(timeout=30)
    assert result.returncode == 0, result.stderr
    assert received == [expected] and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    device = inputs / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges")
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", device,
                 scratch=inputs / "scratch")  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert stat.S_ISCHR(os.lstat(device).st_mode) and partials(inputs) == []


@pytest.mark.parametrize("existing", [True, False], ids=["target exists", "dangling link"])
def test_symlink_output_replaces_its_target_and_stays_a_link(inputs, existing):
    expected = radius_text(inputs)
    (inputs / "results").mkdir()
    target = inputs / "results" / "cells.out.swc"
    if existing:
        target.write_text("old\n")
        target.chmod(0o640)
    link = inputs / "link.swc"
    link.symlink_to(os.path.relpath(target, inputs))
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", link,
                 scratch=inputs / "scratch")  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert link.is_symlink() and os.readlink(link) == os.path.relpath(target, inputs)
    assert target.read_bytes() == expected
    assert stat.S_IMODE(target.stat().st_mode) == (
        0o640 if existing else stat.S_IMODE((inputs / "plain.swc").stat().st_mode)
    )
    assert partials(inputs / "results") == []


def test_file_is_synced_before_the_rename_and_the_directory_after(tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append("fsync directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "fsync file")
        real_fsync(fd)

    def replace(source, destination):
        events.append("rename")
        real_replace(source, destination)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    swc.write(tmp_path / "out.swc", swc.Morphology([(1, 1, 0.5, 0.5, 0.5, 1.0, -1)]))
    assert events == ["fsync file", "rename", "fsync directory"]
    assert (tmp_path / "out.swc").read_text() == "1 1 0.5 0.5 0.5 1.0 -1\n"


def stale_partial(directory):
    """A temporary file made by a real writer process that then died without removing it."""
    code = "import sys, tempfile; from tavrel.neuron_utilities.io.files import partial_prefix; "
    code += "print(tempfile.mkstemp(prefix=partial_prefix(), dir=sys.argv[1])[1])"
    made = subprocess.run([sys.executable, "-c", code, str(directory)], capture_output=True, text=True, check=True)
    return os.path.basename(made.stdout.strip())


def test_next_run_removes_only_temporary_files_of_dead_writers(inputs):
    out = inputs / "out"
    out.mkdir()
    dead = stale_partial(out)
    own_live = f"{files.partial_prefix()}abcdefgh"  # this test process is alive
    other_host = f"{files.PARTIAL_TAG}another-host.{os.getpid() + 1}.abcdefgh"
    not_ours = [own_live, other_host, dead + ".kept", ".cells.swc.abc123.tmp", "notes.txt"]
    for name in not_ours:
        (out / name).write_text("keep me\n")
    (out / (dead[:-8] + "linkxxxx")).symlink_to("notes.txt")
    result = run("radius", inputs / "cells.swc", inputs / "image.npy", "-o", out / "cells.swc",
                 scratch=inputs / "scratch")  # fmt: skip
    assert result.returncode == 0, result.stderr
    left = set(os.listdir(out))
    assert dead not in left and {*not_ours, dead[:-8] + "linkxxxx", "cells.swc"} == left


# Stop signals, killed runs and worker processes.


@pytest.fixture(scope="module")
def slow_inputs(tmp_path_factory):
    """Inputs whose mean-shift takes tens of seconds in one process (order 2.5, window 32)."""
    root = tmp_path_factory.mktemp("slow")
    rng = np.random.default_rng(7)
    np.save(root / "image.npy", rng.uniform(0, 100, (48, 72, 72)).astype(np.uint16))
    np.save(root / "image32.npy", np.load(root / "image.npy").astype(np.float32))
    positions = rng.uniform(5, 40, (60_000, 3)).tolist()
    swc.write(root / "many.swc", swc.Morphology([(n + 1, 3, *p, 1.0, n or -1) for n, p in enumerate(positions)]))
    return root


def start_slow_run(slow_inputs, tmp_path, jobs, image="image.npy", variables=None):
    """The command started on the slow inputs; ``variables`` set in its environment (removed where None)."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    started_with = environment(scratch)
    for name, value in (variables or {}).items():
        if value is None:
            started_with.pop(name, None)
        else:
            started_with[name] = value
    command = [*COMMAND, "refine", slow_inputs / "many.swc", slow_inputs / image, "-o", tmp_path / "out.swc",
               "--order", 2.5, "--window-radius", 32, "--jobs", jobs]  # fmt: skip
    process = subprocess.Popen(
        [str(part) for part in command],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=started_with,
    )
    assert process.stdout.readline().startswith(b"background threshold")  # inputs read, handlers in place
    if jobs > 1:
        wait_for(lambda: len(workers_of(process.pid)) == jobs)
    return process, scratch


@pytest.mark.parametrize("jobs", [1, 3], ids=["serial", "3 jobs"])
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_signal_ends_the_run_and_leaves_nothing(slow_inputs, tmp_path, stop, jobs):
    process, scratch = start_slow_run(slow_inputs, tmp_path, jobs)
    workers = workers_of(process.pid)
    if jobs > 1:
        assert len(partials(scratch)) == 1  # the float32 copy the workers share
    time.sleep(0.3)
    process.send_signal(stop)
    _, errors = process.communicate(timeout=15)  # the whole run would take far longer
    assert process.returncode == 128 + stop
    assert errors.decode().splitlines()[-1] == f"tavrel-neuron: stopped by {signal.Signals(stop).name}", errors
    assert b"Traceback" not in errors
    assert not any(map(alive, workers))
    assert os.listdir(tmp_path) == ["scratch"] and partials(scratch) == []


def test_workers_die_with_a_killed_parent_and_the_next_run_cleans_up(slow_inputs, inputs):
    killed = inputs / "killed"
    killed.mkdir()
    process, scratch = start_slow_run(slow_inputs, killed, jobs=3)
    workers = workers_of(process.pid)
    process.kill()
    process.communicate(timeout=15)
    wait_for(lambda: not any(map(alive, workers)), timeout=10)
    time.sleep(0.5)
    assert os.listdir(killed) == ["scratch"]  # no output, then or later
    assert len(partials(scratch)) == 1  # what kill -9 leaves: the scratch copy, under a recognisable name
    result = run("meanshift", inputs / "cells.swc", inputs / "image8.npy", "-o", killed / "next.swc", "-j", 2,
                 scratch=scratch)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert partials(scratch) == []


# Nodes split over worker processes give the serial result.


@pytest.mark.parametrize("image", ["image.npy", "image8.npy"], ids=["mapped float32", "scratch copy"])
@pytest.mark.parametrize("count", [1, 3], ids=["one file", "three files"])
@pytest.mark.parametrize("window", ["6", "auto"])
def test_jobs_give_byte_identical_outputs(inputs, image, count, window):
    nodes = swc.read(inputs / "cells.swc").nodes
    pieces = []
    for k in range(count):
        pieces.append(inputs / f"piece{k}.swc")
        swc.write(pieces[-1], swc.Morphology(nodes[k::count], ["# piece"]))
    outputs = {}
    for jobs in (1, 3):
        out = inputs / f"jobs{jobs}"
        target = out if count > 1 else out / "piece0.swc"
        out.mkdir()
        result = run("refine", *pieces, inputs / image, "-o", target, "--window-radius", window, "-j", jobs,
                     scratch=inputs / "scratch")  # fmt: skip
        assert result.returncode == 0, result.stderr
        outputs[jobs] = {path.name: path.read_bytes() for path in out.iterdir()}
    assert len(outputs[3]) == count and outputs[3] == outputs[1]
    assert partials(inputs / "scratch") == []


def test_process_with_jobs_equals_serial_process(neuron):
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=5, shape=SHAPE)
    steps = [MeanShift(window_radius=6), RadiusProfile(threshold=THRESHOLD)]
    size = (0.5, 0.25, 2.0)
    physical = [(*n[:2], n[2] * size[0], n[3] * size[1], n[4] * size[2], *n[5:]) for n in nodes]
    image = neuron.image.astype(np.float64)
    assert process(physical, image, steps, size, jobs=3) == process(physical, image, steps, size)
    with pytest.raises(ValueError, match="jobs must be a positive integer"):
        process(nodes, image, steps, jobs=0)


@pytest.mark.parametrize(
    "steps",
    [[MeanShift(window_radius=6)], [RadiusProfile(threshold=THRESHOLD)], [MeanShift(6), RadiusProfile(THRESHOLD)]],
    ids=["meanshift", "radius", "refine"],
)
@pytest.mark.parametrize("frame", [(None, None), ((0.5, 0.25, 2.0), (-3.0, 0.0, 1.5))], ids=["voxels", "units"])
def test_workers_run_a_files_table_as_the_serial_engine_does(tmp_path, neuron, steps, frame):
    # Nodes in file order, far from the order of their voxels, with extra columns the steps never read.
    nodes = shuffled(perturb_nodes(neuron.nodes, sigma=1.0, seed=8, shape=SHAPE))
    size, origin = frame
    if size is not None:
        nodes = [(*n[:2], *(np.multiply(n[2:5], size) + origin).tolist(), n[5] * size[0], n[6]) for n in nodes]
    swc.write(tmp_path / "cells.swc", swc.Morphology([(*node, "extra") for node in nodes], []))
    swc.write(tmp_path / "none.swc", swc.Morphology([], ["# no nodes"]))
    table, empty = (swc.TableNodes(swc.read(tmp_path / name).table) for name in ("cells.swc", "none.swc"))
    works = [Work(table, tuple(steps), size, origin), Work(empty, tuple(steps), size, origin)]
    works.append(Work(table, tuple(steps), size, origin, background=THRESHOLD))  # the summary's crossings too
    with NodePool(neuron.image, workers=3) as pool:
        pooled = dict(pool.run(works))
        radii = pool.estimate_radii(table, neuron.image, RadiusProfile(THRESHOLD), size, origin=origin)
    serial = dict(SerialEngine(neuron.image).run(works))
    for index in range(len(works)):
        assert pooled[index].positions.tobytes() == serial[index].positions.tobytes()
        assert pooled[index].radii.tobytes() == serial[index].radii.tobytes()
    assert len(pooled[0]) == len(nodes) and len(pooled[1]) == 0
    figures = node_figures(table.table, serial[2], SHAPE, size, origin, image=neuron.image, background=THRESHOLD)
    if any(isinstance(step, MeanShift) for step in steps):
        assert pooled[2].crossed.tolist() == figures["moved_to_other_structure"].tolist()
    else:  # nodes that keep their place cross nothing: not checked
        assert not hasattr(pooled[2], "crossed")
    serial_radii = estimate_radii(table, neuron.image, RadiusProfile(THRESHOLD), size, origin=origin)
    assert radii.tobytes() == serial_radii.tobytes()


def test_workers_format_a_files_blocks_of_lines_as_this_process_does(tmp_path, neuron, monkeypatch):
    monkeypatch.setattr(swc_io, "WRITTEN_ROWS", 2)  # many blocks, more than the workers take at once
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=9, shape=SHAPE)
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes, ["# cells"]))
    morphology = swc.read(tmp_path / "cells.swc", text_in_memory=False)
    values = swc.NodeValues(morphology.arrays.positions + 0.25, morphology.arrays.radii * 2.0)
    swc.write_values(tmp_path / "here.swc", morphology, values, computed_fields=[2, 3, 4, 5])
    with NodePool(neuron.image, workers=2) as pool:
        swc.write_values(tmp_path / "pool.swc", morphology, values, computed_fields=[2, 3, 4, 5], map=pool.in_order)
    assert (tmp_path / "pool.swc").read_bytes() == (tmp_path / "here.swc").read_bytes()
    assert len(nodes) // swc_io.WRITTEN_ROWS > 4 * (2 + IN_ORDER_AHEAD)


def test_workers_take_items_in_order_a_few_ahead_of_the_caller(neuron):
    taken = []

    def items():
        for item in range(40):
            taken.append(item)
            yield item

    with NodePool(neuron.image, workers=2) as pool:
        results = pool.in_order(operator.neg, items())
        first = next(results)
        assert len(taken) == 2 + IN_ORDER_AHEAD
        assert [first, *results] == [-item for item in range(40)]


def shuffled(nodes):
    return [nodes[i] for i in np.random.default_rng(6).permutation(len(nodes))]


def with_odd_fields(nodes):
    """Records the workers cannot take as plain numbers: int radii, NumPy floats, lists, an extra field."""
    return [
        [*node[:2], np.float32(node[2]), *node[3:5], 2, node[6], "extra"] if k % 3 else (*node[:5], True, node[6])
        for k, node in enumerate(nodes)
    ]


def with_int_fields(nodes):
    """Plain numbers still, sent as arrays: int positions along x and int radii, which mean-shift keeps."""
    return [(*node[:2], int(node[2]), *node[3:5], 2, node[6]) for node in nodes]


@pytest.mark.parametrize(
    "arrange", [shuffled, with_int_fields, with_odd_fields], ids=["shuffled", "int fields", "odd fields"]
)
@pytest.mark.parametrize(
    "steps",
    [[MeanShift(window_radius=6)], [MeanShift(window_radius=6), RadiusProfile(threshold=THRESHOLD)]],
    ids=["meanshift", "refine"],
)
def test_workers_take_nodes_in_any_order_and_of_any_field_types_as_serially(neuron, arrange, steps):
    nodes = arrange(perturb_nodes(neuron.nodes, sigma=1.0, seed=7, shape=SHAPE))
    for size in (None, (0.5, 0.25, 2.0)):
        pooled, serial = (process(nodes, neuron.image, steps, size, jobs=jobs) for jobs in (3, 1))
        assert list(map(repr, pooled)) == list(map(repr, serial))  # every value of the same type too


@pytest.mark.parametrize("layout", ["uint16 C", "uint16 big-endian", "float64 F", "float32 big-endian"])
def test_workers_convert_the_scratch_copy_from_any_stored_layout_as_this_process_does(tmp_path, neuron, layout):
    kind, arrangement = layout.split()
    stored = (neuron.image * (100.0 if kind == "uint16" else 1.0)).astype(kind)
    arranged = {"big-endian": stored.astype(stored.dtype.newbyteorder(">")), "F": np.asfortranarray(stored)}
    np.save(tmp_path / "image.npy", arranged.get(arrangement, stored))
    image = np.load(tmp_path / "image.npy", mmap_mode="r")
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=9, shape=SHAPE)
    steps = [MeanShift(window_radius=6), RadiusProfile(threshold=THRESHOLD)]
    with NodePool(image, 3) as pool:
        assert np.array_equal(pool.image, stored.astype(np.float32))
        [(_, pooled)] = pool.run([Work(nodes, tuple(steps))])
    assert pooled == process(nodes, image, steps)


def test_workers_map_a_float32_npy_itself_and_copy_anything_else(tmp_path, neuron):
    np.save(tmp_path / "image.npy", neuron.image)
    mapped = np.load(tmp_path / "image.npy", mmap_mode="r")
    mapping = _mapping_of(mapped)
    assert mapping is not None and mapping.filename == str(tmp_path / "image.npy")
    assert np.array_equal(mapping.open(), neuron.image)
    fortran = np.lib.format.open_memmap(tmp_path / "f.npy", "w+", np.float32, SHAPE, fortran_order=True)
    fortran[...] = neuron.image
    assert np.array_equal(_mapping_of(fortran).open(), neuron.image)
    # Views of the map are seen through: the command's float32 view, slices along z, a transpose.
    for view, expected in [
        (as_float32(mapped), neuron.image),
        (as_float32(mapped)[3:], neuron.image[3:]),
        (mapped[2:5].T, neuron.image[2:5].T),
    ]:
        assert np.array_equal(_mapping_of(view).open(), expected)
    changed = np.load(tmp_path / "image.npy", mmap_mode="c")
    changed[0, 0, 0] += 1.0  # in this process only, not in the file
    for other in [mapped[:, ::2], mapped[:, 1:], neuron.image, mapped.astype(np.float64), changed, changed[1:]]:
        assert _mapping_of(other) is None


@pytest.mark.parametrize("layout", ["float32 C", "uint16 big-endian", "int16 F", "uint16 in-memory", "float64 columns"])
def test_workers_compute_otsus_threshold_of_the_image_as_stored_as_this_process_does(tmp_path, layout):
    kind, arrangement = layout.split()
    rng = np.random.default_rng(8)
    values = rng.normal(300.0, 120.0, (40, 64, 64)) + 200.0 * (rng.random((40, 64, 64)) < 0.1)
    stored = values.astype(np.float32 if kind == "float32" else np.float64 if kind == "float64" else kind)
    arranged = {"big-endian": stored.astype(">u2"), "F": np.asfortranarray(stored)}.get(arrangement, stored)
    np.save(tmp_path / "image.npy", arranged)
    image = np.load(tmp_path / "image.npy", mmap_mode="r")
    image = {"in-memory": stored, "columns": image[:, :, ::2]}.get(arrangement, image)  # the last: not contiguous
    with NodePool(np.zeros((2, 2, 2), np.float32), 2) as pool:
        assert otsu_threshold(image, pool.map) == otsu_threshold(image)
        assert pool.map(np.max, [image[3:5], image[5:]]) == [image[3:5].max(), image[5:].max()]


def test_float32_images_are_shared_by_every_call_not_copied(neuron):
    image = neuron.image.copy()
    shared = as_float32(image)
    assert np.shares_memory(shared.astype(np.float32), image) and not shared.flags.writeable
    assert not np.shares_memory(as_float32(image.astype(np.float64)), image)
    assert shared.astype(np.float64).dtype == np.float64


@pytest.mark.parametrize("image, copies", [("image.npy", 1), ("image32.npy", 0)], ids=["uint16", "float32"])
@pytest.mark.parametrize("given", [None, "2"], ids=["threads unset", "threads set by the user"])
def test_workers_start_with_one_blas_thread_and_copy_only_what_is_not_float32(slow_inputs, tmp_path, image, copies,
                                                                              given):  # fmt: skip
    variables = dict.fromkeys(BLAS_THREAD_VARIABLES) | {"OPENBLAS_NUM_THREADS": given}
    process, scratch = start_slow_run(slow_inputs, tmp_path, 3, image, variables)
    try:
        assert len(partials(scratch)) == copies
        for worker in workers_of(process.pid):
            started_with = started_with_variables(worker)
            assert started_with[b"OPENBLAS_NUM_THREADS"] == (given or "1").encode()
            assert started_with[b"MKL_NUM_THREADS"] == started_with[b"OMP_NUM_THREADS"] == b"1"
    finally:
        process.terminate()
        process.communicate(timeout=15)


def test_a_pool_started_from_a_script_gives_its_workers_one_blas_thread_and_leaves_the_environment(neuron, monkeypatch):
    for name in BLAS_THREAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=5, shape=SHAPE)
    with NodePool(neuron.image, 2) as pool:
        list(pool.run([Work(nodes, (RadiusProfile(threshold=THRESHOLD),))]))
        workers = workers_of(os.getpid())
        assert workers
        for worker in workers:
            assert started_with_variables(worker)[b"OPENBLAS_NUM_THREADS"] == b"1"
    assert not set(BLAS_THREAD_VARIABLES) & set(os.environ)


def resident_bytes(path):
    """Bytes of this process's memory maps of ``path`` that are resident (from /proc/self/smaps)."""
    total, inside = 0, False
    with open("/proc/self/smaps") as maps:
        for line in maps:
            fields = line.split()
            if "-" in fields[0]:  # a mapping's first line: range, modes, offset, device, inode, path
                inside = len(fields) == 6 and fields[5] == str(path)
            elif inside and fields[0] == "Rss:":
                total += int(fields[1]) * 1024
    return total


@pytest.mark.parametrize("layout", ["C", "big-endian", "F", "in memory"])
def test_float32_slabs_convert_exactly_and_hold_one_slab_of_a_mapped_file_at_a_time(tmp_path, layout):
    shape = (32, 512, 512)  # 16 MB as uint16
    plane = shape[1] * shape[2]
    stored = np.random.default_rng(2).integers(0, 65536, shape, dtype=np.uint16)
    path = tmp_path / "image.npy"
    np.save(path, {"C": stored, "big-endian": stored.astype(">u2"), "F": np.asfortranarray(stored)}.get(layout, stored))
    source = stored if layout == "in memory" else np.load(path, mmap_mode="r")
    slab_planes = 4
    # The kernel maps the system's cache in folios of up to 2 MB: slack at either end of a slab.
    slack = 2 * 2**21
    starts, slabs = [], []
    for start, slab in float32_slabs(source, slab_bytes=slab_planes * plane * 4):
        assert slab.dtype == np.float32 and slab.flags.c_contiguous
        if layout in ("C", "big-endian"):
            assert resident_bytes(path) <= slab_planes * plane * 2 + slack
        starts.append(start)
        slabs.append(slab)
    assert starts == list(range(0, shape[0], slab_planes))
    assert np.array_equal(np.concatenate(slabs), stored.astype(np.float32))
    assert np.array_equal(as_float32(source), stored.astype(np.float32))
    assert otsu_threshold(source) == otsu_threshold(stored)
    if layout != "in memory":  # converted and thresholded, and none of it held
        assert resident_bytes(path) <= slack


def test_a_killed_worker_ends_the_run_with_one_line_and_leaves_nothing(slow_inputs, tmp_path):
    process, scratch = start_slow_run(slow_inputs, tmp_path, jobs=3)
    workers = workers_of(process.pid)
    os.kill(workers[0], signal.SIGKILL)  # as the out-of-memory killer would
    _, errors = process.communicate(timeout=15)
    assert process.returncode == 1
    assert errors.decode().splitlines() == ["tavrel-neuron: error: a worker process died (killed, or out of memory?)"]
    wait_for(lambda: not any(map(alive, workers)), timeout=10)
    assert os.listdir(tmp_path) == ["scratch"] and partials(scratch) == []
