"""Where the command's outputs go, and how it ends when they cannot be written: full disks, closed
pipes, read-only directories, stores and links that are not its to write through."""

import contextlib
import errno
import math
import os
import resource
import subprocess
import sys

import numpy as np
import pytest
from objects import partials

from tavrel.neuron_utilities import profiling
from tavrel.neuron_utilities.command.inputs import available_memory
from tavrel.neuron_utilities.core.synthetic import make_neuron, perturb_nodes
from tavrel.neuron_utilities.io import swc
from tavrel.neuron_utilities.io.files import describe_size

COMMAND = [sys.executable, "-m", "tavrel.neuron_utilities"]
SHAPE = (32, 128, 128)  # uint8: 512 KiB; its float32 copy, 2 MiB, does not fit in a 1 MiB tmpfs
THRESHOLD = 40.0
ROOM = 2**20  # bytes in a small tmpfs, or the file size limit
NOBODY = 65534


def run(*arguments, scratch=None, file_size_limit=None, open_files_limit=None, unbuffered=True, **options):
    """The tool in a child process; TMPDIR ``scratch``; with ``file_size_limit``, ``ulimit -f``, and with
    ``open_files_limit``, ``ulimit -n``."""
    environment = {**os.environ, "PYTHONUNBUFFERED": "1" if unbuffered else ""}
    if scratch is not None:
        environment["TMPDIR"] = str(scratch)
    limits = [(resource.RLIMIT_FSIZE, file_size_limit), (resource.RLIMIT_NOFILE, open_files_limit)]
    limits = [(kind, value) for kind, value in limits if value is not None]

    def limit():
        for kind, value in limits:
            resource.setrlimit(kind, (value, value))

    command = [*COMMAND, *map(str, arguments)]
    options.setdefault("capture_output", True)
    return subprocess.run(command, env=environment, preexec_fn=limit if limits else None, timeout=120, **options)


def error_lines(result) -> list[str]:
    errors = result.stderr if isinstance(result.stderr, str) else result.stderr.decode()
    return errors.splitlines()


@pytest.fixture(scope="module")
def neuron():
    return make_neuron(SHAPE, seed=3, primary_branches=3, branch_depth=1)


@pytest.fixture
def inputs(tmp_path, neuron):
    """An SWC file, its image as uint8 .npy, a file of 60,000 nodes (1.5 MB of output), a TMPDIR."""
    nodes = perturb_nodes(neuron.nodes, sigma=1.0, seed=4, shape=SHAPE)
    swc.write(tmp_path / "cells.swc", swc.Morphology(nodes))
    np.save(tmp_path / "image8.npy", np.clip(neuron.image, 0, 255).astype(np.uint8))
    many = [(n + 1, 3, 5.0 + n % 100, 20.0, 10.0, 1.0, n or -1) for n in range(60_000)]
    swc.write(tmp_path / "many.swc", swc.Morphology(many))
    (tmp_path / "scratch").mkdir()
    return tmp_path


@contextlib.contextmanager
def mounted(directory, options):
    directory.mkdir(exist_ok=True)
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)], capture_output=True)
    if mount.returncode != 0:
        pytest.skip(f"mounting a tmpfs needs privileges: {mount.stderr.decode().strip()}")
    try:
        yield directory
    finally:
        subprocess.run(["umount", str(directory)], check=True)


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a tmpfs of ``ROOM`` bytes."""
    with mounted(tmp_path / "small", f"size={ROOM}") as directory:
        yield directory


@pytest.fixture
def full_disk(small_disk):
    """A directory on a tmpfs with no room left."""
    with contextlib.suppress(OSError), open(small_disk / "filler", "wb") as filler:
        while True:
            filler.write(b"\0" * 4096)
            filler.flush()
    return small_disk


@pytest.fixture
def read_only_directory(tmp_path):
    """A directory this process cannot write: a read-only tmpfs for root, else one without write permission."""
    if os.geteuid() != 0:
        directory = tmp_path / "read-only"
        directory.mkdir()
        directory.chmod(0o555)
        yield directory
        directory.chmod(0o755)
        return
    with mounted(tmp_path / "read-only", "ro,size=64k") as directory:
        yield directory


# No room: the scratch copy of --jobs, and the outputs.


@pytest.mark.parametrize("room", ["small tmpfs", "file size limit"])
def test_scratch_copy_without_room_is_one_line_and_leaves_nothing(request, inputs, room):
    if room == "small tmpfs":
        scratch, limit = request.getfixturevalue("small_disk"), None
    else:
        scratch, limit = inputs / "scratch", ROOM
    out = inputs / "out.swc"
    result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", out, "--threshold", THRESHOLD, "-j", 2,
                 scratch=scratch, file_size_limit=limit)  # fmt: skip
    assert result.returncode == 2, result.stderr  # not -SIGBUS: the copy is not written through a memory map
    [line] = error_lines(result)
    size = describe_size(math.prod(SHAPE) * 4)
    assert line.startswith(f"tavrel-neuron: error: no room in {scratch} ($TMPDIR) for the float32 copy of the image")
    assert f"it needs {size} (" in line and line.endswith("set TMPDIR to a directory with more space")
    assert os.listdir(scratch) == [] and not out.exists()


OUTPUTS = {  # -o, and whether standard output is an unbuffered stream
    "file": ("out.swc", True),
    "- unbuffered": ("-", True),
    "- buffered": ("-", False),
}


@pytest.mark.parametrize("output", list(OUTPUTS))
@pytest.mark.parametrize("room", ["full disk", "file size limit"])
def test_output_without_room_fails_with_status_3_naming_it(request, inputs, output, room):
    if room == "full disk":
        directory, limit = request.getfixturevalue("full_disk"), None
        before = set(os.listdir(directory))
    else:
        directory, limit = inputs / "limited", 64 * 1024  # the 60,000 nodes take 1.5 MB
        directory.mkdir()
        before = set()
    name, unbuffered = OUTPUTS[output]
    target = directory / "cells.swc"
    with open(directory / "stdout", "wb") if name == "-" else contextlib.nullcontext() as stdout:
        result = run("radius", inputs / "many.swc", inputs / "image8.npy", "-o", target if name != "-" else name,
                     "--threshold", THRESHOLD, "-q", file_size_limit=limit, unbuffered=unbuffered,
                     stdout=stdout, stderr=subprocess.PIPE, capture_output=False)  # fmt: skip
    strerror = os.strerror(errno.ENOSPC if room == "full disk" else errno.EFBIG)
    shown = "standard output" if name == "-" else target
    assert (result.returncode, error_lines(result)) == (3, [f"tavrel-neuron: error: {shown}: {strerror}"])
    assert partials(directory) == []
    assert set(os.listdir(directory)) - before == ({"stdout"} if name == "-" else set())


def test_a_device_without_room_is_named(inputs):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", "/dev/full", "--threshold", THRESHOLD,
                 "-q", text=True)  # fmt: skip
    expected = f"tavrel-neuron: error: /dev/full: {os.strerror(errno.ENOSPC)}"
    assert (result.returncode, error_lines(result)) == (3, [expected])


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
def test_a_pipe_closed_early_fails_with_status_141(inputs, unbuffered):
    """``-o - | head -c 100``: the reader leaves long before the 1.5 MB are written."""
    command = [*COMMAND, "radius", inputs / "many.swc", inputs / "image8.npy", "-o", "-", "--threshold", THRESHOLD]
    environment = {**os.environ, "PYTHONUNBUFFERED": "1" if unbuffered else ""}
    process = subprocess.Popen(list(map(str, command)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    assert len(process.stdout.read(100)) == 100
    process.stdout.close()
    errors = process.stderr.read().decode()
    assert process.wait(timeout=60) == 141
    assert errors.splitlines()[-1:] == ["tavrel-neuron: error: standard output: Broken pipe"]
    assert "Traceback" not in errors and "Exception ignored" not in errors


@contextlib.contextmanager
def unwritable_standard_output(kind):
    """A pipe nobody reads (what `| true` leaves), or /dev/full."""
    if kind == "closed pipe":
        read, write = os.pipe()
        os.close(read)
        try:
            yield write
        finally:
            os.close(write)
        return
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    with open("/dev/full", "wb") as full:
        yield full


@pytest.mark.parametrize(
    ("kind", "status", "strerror"),
    [("closed pipe", 141, os.strerror(errno.EPIPE)), ("/dev/full", 3, os.strerror(errno.ENOSPC))],
)
def test_messages_that_cannot_be_printed_stop_the_run_before_it_writes(inputs, kind, status, strerror):
    with unwritable_standard_output(kind) as stdout:  # receives the Otsu threshold's line
        result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", inputs / "out.swc", stdout=stdout,
                     stderr=subprocess.PIPE, capture_output=False)  # fmt: skip
    assert (result.returncode, error_lines(result)) == (status, [f"tavrel-neuron: error: standard output: {strerror}"])
    assert not (inputs / "out.swc").exists()


def test_an_unwritable_directory_is_named_by_the_output(inputs, read_only_directory):
    out = read_only_directory / "cells.swc"
    result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", out, "--threshold", THRESHOLD, "-q")
    [line] = error_lines(result)
    assert result.returncode == 2
    assert line in {f"tavrel-neuron: error: {out}: {os.strerror(code)}" for code in (errno.EACCES, errno.EROFS)}


# Outputs that must not be written where they point.


@pytest.fixture
def store(inputs):
    """The image as a Zarr group holding the array "0", the image named as that array."""
    zarr = pytest.importorskip("zarr")
    group = zarr.open_group(str(inputs / "image.zarr"), mode="w")
    group.create_array("0", data=np.load(inputs / "image8.npy"), chunks=(16, 64, 64))
    return inputs / "image.zarr"


INSIDE_STORE = {  # image, options
    "metadata": ("image.zarr", ["-o", "image.zarr/zarr.json"]),
    "the store as -o": ("image.zarr", ["-o", "image.zarr"]),
    "a directory in it": ("image.zarr", ["-o", "image.zarr/0/"]),
    "report": ("image.zarr", ["-o", "out.swc", "--report", "image.zarr/zarr.json"]),
    "the group of the array": ("image.zarr/0", ["-o", "image.zarr/zarr.json"]),
    "beside the array": ("image.zarr/0", ["-o", "image.zarr/notes.swc"]),
}


@pytest.mark.parametrize("case", list(INSIDE_STORE))
def test_outputs_inside_an_input_store_are_refused(inputs, store, case):
    image, options = INSIDE_STORE[case]
    before = {path: path.read_bytes() for path in store.rglob("*") if path.is_file()}
    result = run("radius", "cells.swc", image, *options, "--threshold", THRESHOLD, cwd=inputs, text=True)
    [line] = error_lines(result)
    assert result.returncode == 2
    assert line.startswith("tavrel-neuron: error: image.zarr/")
    assert line.endswith(f"output would lie inside the input store {os.path.realpath(store)}")
    assert {path: path.read_bytes() for path in store.rglob("*") if path.is_file()} == before
    assert not (inputs / "out.swc").exists()


LINKS = {  # owner of the sticky, world-writable directory, owner of the link in it -> followed?
    "the runner's own link": ("runner", "runner", True),
    "the directory owner's link": ("other", "other", True),
    "another user's link": ("runner", "other", False),
}


@pytest.mark.parametrize("where", ["the output's name", "a directory on the way"])
@pytest.mark.parametrize("case", list(LINKS))
def test_links_in_shared_directories_are_followed_as_the_kernel_would(inputs, case, where):
    if os.geteuid() != 0:
        pytest.skip("links and directories of another user need root to set up")
    directory_owner, link_owner, followed = LINKS[case]
    uid = {"runner": os.geteuid(), "other": NOBODY}
    shared = inputs / "shared"
    shared.mkdir()
    os.chown(shared, uid[directory_owner], -1)
    shared.chmod(0o1777)
    chosen = inputs / "chosen"
    chosen.mkdir()
    (chosen / "cells.swc").write_text("the victim's file\n")
    if where == "the output's name":
        link, out = shared / "cells.swc", shared / "cells.swc"
        link.symlink_to(chosen / "cells.swc")
    else:
        link, out = shared / "results", shared / "results" / "cells.swc"
        link.symlink_to(chosen)
    os.lchown(link, uid[link_owner], -1)
    result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", out, "--threshold", THRESHOLD, "-q",
                 text=True)  # fmt: skip
    if followed:
        assert result.returncode == 0, result.stderr
        assert (chosen / "cells.swc").read_text().startswith("# tavrel-neuron")
        return
    [line] = error_lines(result)
    assert result.returncode == 2
    named = "" if link == out else f"{out}: "
    assert line == (
        f"tavrel-neuron: error: {named}{link}: a symbolic link of another user (uid {NOBODY}) in the sticky, "
        f"world-writable directory {shared}; not followed"
    )
    assert (chosen / "cells.swc").read_text() == "the victim's file\n" and partials(chosen) == []


# Where -o leads.


def test_a_trailing_slash_makes_a_directory_for_one_file(inputs):
    plain = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", inputs / "plain.swc", "-q")
    assert plain.returncode == 0, plain.stderr
    result = run("radius", inputs / "cells.swc", inputs / "image8.npy", "-o", f"{inputs / 'new' / 'dir'}/", "-q")
    assert result.returncode == 0, result.stderr
    assert os.listdir(inputs / "new" / "dir") == ["cells.swc"]
    assert (inputs / "new" / "dir" / "cells.swc").read_bytes() == (inputs / "plain.swc").read_bytes()


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        ("one.swc", "one.swc: 2 SWC files need a directory for -o: an existing one, or a name ending in '/' to make"),
        ("/dev/null", "/dev/null: 2 SWC files need a directory for -o"),
        ("cells.swc/", "cells.swc/: names a directory, but a file of that name exists"),
    ],
)
def test_outputs_that_are_not_directories_are_refused_for_several_files(inputs, output, expected):
    swc.write(inputs / "other.swc", swc.read(inputs / "cells.swc"))
    before = sorted(os.listdir(inputs))
    result = run("radius", "cells.swc", "other.swc", "image8.npy", "-o", output, "-q", cwd=inputs, text=True)
    [line] = error_lines(result)
    assert result.returncode == 2 and line.startswith(f"tavrel-neuron: error: {expected}")
    assert sorted(os.listdir(inputs)) == before


def test_several_files_go_into_a_directory_made_for_them_with_the_report(inputs):
    swc.write(inputs / "other.swc", swc.read(inputs / "cells.swc"))
    result = run("radius", "cells.swc", "other.swc", "image8.npy", "-o", "out/", "--report", "out/report.csv", "-q",
                 cwd=inputs, text=True)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(inputs / "out")) == ["cells.swc", "other.swc", "report.csv"]
    assert (inputs / "out" / "report.csv").read_text().count("\n") == 3  # a header, a line per file


@pytest.mark.parametrize("jobs", [1, 2])
def test_more_files_than_may_be_open_at_once_all_run(inputs, jobs):
    names = [f"cell{index}.swc" for index in range(80)]
    text = (inputs / "cells.swc").read_bytes()
    for name in names:
        (inputs / name).write_bytes(text)
    result = run("radius", *names, "image8.npy", "-o", "out/", "-q", "--jobs", jobs, "--threshold", THRESHOLD,
                 open_files_limit=48, cwd=inputs, text=True)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(inputs / "out")) == sorted(names)
    assert len({(inputs / "out" / name).read_bytes() for name in names}) == 1


# Numbers and sizes given on the command line.


def test_negative_numbers_in_scientific_notation_are_values(inputs, neuron):
    nodes = swc.read(inputs / "cells.swc").nodes
    shifted = [(*node[:2], node[2] - 150.0, *node[3:]) for node in nodes]
    swc.write(inputs / "shifted.swc", swc.Morphology(shifted))
    out = inputs / "out.swc"
    result = run("radius", inputs / "shifted.swc", inputs / "image8.npy", "-o", out, "--threshold", "-1e-3",
                 "--origin", "-1.5e2", "0", "0", "-q", text=True)  # fmt: skip
    assert result.returncode == 0, result.stderr
    written = swc.read(out)
    image = np.load(inputs / "image8.npy").astype(np.float32)
    expected = profiling.profile_radius(nodes, image, False, -1e-3)
    assert [node[5] for node in written.nodes] == [node[5] for node in expected]
    assert "threshold=-0.001" in written.comments[-2] and "origin=-150.0,0.0,0.0" in written.comments[-1]


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        (["radius", "cells.swc", "image8.npy", "-o", "o.swc", "--threshold", "-inf"], "expected a finite number"),
        (["demo", "--seed", "-5", "--out", "demo"], "argument --seed: expected an integer from 0 up, got '-5'"),
        (["demo", "--shape", 100000, 100000, 100000, "--out", "demo"], "demo --shape 100000 100000 100000 needs "),
    ],
    ids=["-inf", "negative seed", "huge demo"],
)
def test_values_out_of_range_are_one_line(inputs, arguments, expected):
    result = run(*arguments, cwd=inputs, text=True)
    [line] = error_lines(result)
    assert result.returncode == 2 and expected in line
    assert not (inputs / "demo").exists() and not (inputs / "o.swc").exists()


def test_an_image_whose_float32_copy_cannot_fit_in_memory_is_refused(inputs):
    """A sparse uint8 file, its float32 copy twice this machine's memory: no page of it is ever read."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    shape = (-(-memory // 2**21), 1024, 1024)
    np.lib.format.open_memmap(inputs / "huge.npy", "w+", np.uint8, shape)
    nodes = [(1, 1, 10.0, 10.0, 10.0, 1.0, -1)]
    swc.write(inputs / "one.swc", swc.Morphology(nodes))
    result = run("radius", "one.swc", "huge.npy", "-o", "o.swc", "--threshold", THRESHOLD, cwd=inputs, text=True)
    [line] = error_lines(result)
    assert result.returncode == 2
    assert line.startswith(
        f"tavrel-neuron: error: huge.npy: its float32 copy needs {describe_size(math.prod(shape) * 4)}"
    )
    assert line.endswith("is available") and available_memory() < math.prod(shape) * 4


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        (
            ["radius", "one.swc", "big.npy", "-o", "o.swc", "--threshold", THRESHOLD],
            f"big.npy: out of memory for its float32 copy of {describe_size(2**30)}",
        ),
        (["demo", "--shape", 64, 1024, 1024, "--out", "demo", "-q"], "out of memory: Unable to allocate "),
    ],
    ids=["image", "demo"],
)
def test_memory_that_runs_out_under_a_limit_is_one_line(inputs, arguments, expected):
    """Under ``ulimit -v`` (1300 MiB, some 700 of them the interpreter's) the memory available is no guide."""
    if available_memory() < 2**31:
        pytest.skip("the machine's available memory is short of what this run would need without the limit")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's shadow memory alone exceeds an address-space limit")
    np.lib.format.open_memmap(inputs / "big.npy", "w+", np.uint8, (256, 1024, 1024))  # sparse; 1 GiB as float32
    swc.write(inputs / "one.swc", swc.Morphology([(1, 1, 10.0, 10.0, 10.0, 1.0, -1)]))
    limit = 1300 * 2**20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    command = [*COMMAND, *map(str, arguments)]
    result = subprocess.run(command, env=environment, preexec_fn=limited, cwd=inputs, capture_output=True, text=True)
    [line] = error_lines(result)
    assert result.returncode == 2 and line.startswith(f"tavrel-neuron: error: {expected}")
    assert not (inputs / "o.swc").exists() and not (inputs / "demo").exists()
