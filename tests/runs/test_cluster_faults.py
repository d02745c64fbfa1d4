"""Faults on a Dask cluster end the run in one line: stores the workers cannot read, lost schedulers, stops."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from objects import two_worker_client

# Each test starts Dask workers of its own: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("cluster")

distributed = pytest.importorskip("distributed", reason="needs the 'dask' extra (dask.distributed)")
zarr = pytest.importorskip("zarr", reason="needs the 'dask' extra (zarr)")
da = pytest.importorskip("dask.array", reason="needs the 'dask' extra (dask.array)")

from tavrel.neuron_utilities import distributed as engine  # noqa: E402
from tavrel.neuron_utilities import swc  # noqa: E402
from tavrel.neuron_utilities.errors import InputError  # noqa: E402
from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile  # noqa: E402

COMMAND = [sys.executable, "-m", "tavrel.neuron_utilities"]
SHAPE = (12, 24, 28)  # z, y, x
STEPS = [MeanShift(window_radius=4), RadiusProfile(threshold=40.0)]


def _image(shape=SHAPE) -> np.ndarray:
    image = np.random.default_rng(3).integers(60, 160, size=shape).astype(np.uint16)
    image[..., ::6] = 5  # background every 6 voxels along x: radii of a few voxels
    return image


def _write_store(path, image, chunks=(4, 8, 8)):
    zarr.create_array(str(path), shape=image.shape, chunks=chunks, dtype=image.dtype)[...] = image
    return path


def _nodes(count=20, shape=SHAPE, seed=5) -> list[tuple]:
    rng = np.random.default_rng(seed)
    positions = np.column_stack([rng.uniform(1, n - 2, count) for n in shape[::-1]]).tolist()
    return [(i + 1, 3, x, y, z, 1.0, i or -1) for i, (x, y, z) in enumerate(positions)]


@pytest.fixture(scope="module")
def client():
    with two_worker_client() as client:
        yield client


@pytest.fixture
def inputs(tmp_path):
    swc.write(str(tmp_path / "a.swc"), swc.Morphology(_nodes(), ["# cells"]))
    _write_store(tmp_path / "image.zarr", _image())
    return tmp_path


def _cli(*arguments, **options):
    command = [*COMMAND, *map(str, arguments)]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **options)


def _one_line(done, status: int, text: str) -> None:
    assert done.returncode == status, done.stderr
    assert done.stderr.count("\n") == 1 and text in done.stderr, done.stderr


# Stores the workers cannot read.


def test_a_relative_store_path_is_read_by_workers_in_another_directory(client, inputs):
    assert os.getcwd() != str(inputs)  # the workers' working directory, where image.zarr does not exist
    options = ["--threshold", "40", "--window-radius", "4", "-q"]
    address = client.scheduler.address
    cluster = _cli("refine", "a.swc", "image.zarr", "-o", "cluster.swc", "--scheduler", address, *options, cwd=inputs)
    assert cluster.returncode == 0, cluster.stderr
    local = _cli("refine", "a.swc", "image.zarr", "-o", "local.swc", *options, cwd=inputs)
    assert local.returncode == 0, local.stderr
    assert (inputs / "cluster.swc").read_bytes() == (inputs / "local.swc").read_bytes()


def test_a_store_the_workers_cannot_find_fails_rather_than_reading_fill_values(client, inputs):
    array = zarr.open_array(str(inputs / "image.zarr"), mode="r")
    os.rename(inputs / "image.zarr", inputs / "elsewhere.zarr")  # as a mount the workers lack
    missing = r"image\.zarr: no such Zarr store on the Dask worker at tcp://\S+; workers need it at this path$"
    with pytest.raises(InputError, match=missing):
        engine.process(_nodes(), array, STEPS, client)


def test_a_corrupt_chunk_on_the_cluster_is_one_line(client, inputs):
    chunk = inputs / "image.zarr" / "c" / "1" / "1" / "1"
    chunk.write_bytes(b"not a chunk")
    done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler",
                client.scheduler.address, cwd=inputs)  # fmt: skip
    _one_line(done, 2, f"{inputs / 'image.zarr'}: not a readable Zarr store (a chunk: ")
    assert not (inputs / "out.swc").exists()


def _die_beyond_the_corner(chunk, block_info=None):
    """Kills the worker process reading any chunk but the first (which a check of the image may read here)."""
    if any(block_info[0]["chunk-location"]):
        os._exit(1)
    return chunk


def test_workers_that_die_on_a_block_again_and_again_end_the_run(client, inputs):
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # workers cannot import this test module
    lazy = da.from_array(_image(), chunks=8).map_blocks(_die_beyond_the_corner, meta=np.empty((0, 0, 0), np.uint16))
    with pytest.raises(engine.ClusterError, match="Dask workers died running a block, again and again"):
        engine.process(_nodes(), lazy, STEPS, client)


# Addresses that name no scheduler.


@pytest.mark.parametrize("address", ["foo", "inproc://x", "tcp://host", "http://host:80", "tcp://host:99999"])
def test_a_malformed_address_is_refused_before_the_run(inputs, address):
    done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler", address,
                cwd=inputs)  # fmt: skip
    _one_line(done, 2, "expected local:N or a scheduler's address PROTOCOL://HOST:PORT (tcp, tls, ws, wss, ucx), got")


class _Server:
    """A TCP server on a free port of this machine that answers every connection with ``reply``, and waits."""

    def __init__(self, reply: bytes):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.address = f"tcp://127.0.0.1:{self.socket.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self._serve, args=(reply,), daemon=True).start()

    def _serve(self, reply):
        while True:
            connection, _ = self.socket.accept()
            connection.sendall(reply)
            self.held.append(connection)  # open: the peer waits for the rest


def _closed_port_address() -> str:
    with socket.create_server(("127.0.0.1", 0)) as server:
        return f"tcp://127.0.0.1:{server.getsockname()[1]}"


HTTP_REPLY = b"HTTP/1.0 400 Bad Request\r\n\r\n"  # its first 8 bytes, read as a Dask frame size: about 3 EiB


@pytest.mark.parametrize(
    ("server", "message"),
    [
        ("nothing", "no Dask scheduler answered within 0.5 s"),  # nothing listens: Dask retries for 30 s
        (b"", "no Dask scheduler answered within 0.5 s"),  # connected, then silence: Dask would wait forever
        (HTTP_REPLY, "not a Dask scheduler (its answer is not Dask's)"),
    ],
    ids=["nothing listening", "a silent server", "a web server"],
)
def test_an_address_without_a_scheduler_is_one_line_within_the_connect_timeout(inputs, server, message):
    address = _closed_port_address() if server == "nothing" else _Server(server).address
    done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler", address,
                "--connect-timeout", "0.5", cwd=inputs)  # fmt: skip
    _one_line(done, 1, f"{address}: {message}")


@pytest.mark.parametrize("scheduler", ["silent", "local:1"])
def test_a_faulty_input_is_told_before_the_cluster_started_meanwhile(inputs, scheduler):
    """The cluster is reached, or started, while the inputs are read: their fault is told, not the cluster's."""
    (inputs / "a.swc").write_text("1 3 0 0 0 1 -1\n2 3 zero 0 0 1 1\n")
    address = _Server(b"").address if scheduler == "silent" else scheduler
    done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler", address,
                "--connect-timeout", "0.5", cwd=inputs)  # fmt: skip
    _one_line(done, 2, "a.swc:2: column 3 (x) must be a finite number")
    assert not (inputs / "out.swc").exists()


def test_a_worker_address_and_a_tls_address_without_tls_are_named_as_such(client, inputs):
    [worker] = list(client.scheduler_info()["workers"])[:1]
    tls = client.scheduler.address.replace("tcp://", "tls://")
    for address, message in [(worker, "not a Dask scheduler but a Worker"),
                             (tls, "a TLS address needs Dask's TLS configuration")]:  # fmt: skip
        done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler", address,
                    cwd=inputs)  # fmt: skip
        _one_line(done, 1, f"{address}: {message}")


# A scheduler lost, a run stopped.


@pytest.fixture(scope="module")
def slow_inputs(tmp_path_factory):
    """Inputs whose mean-shift takes several seconds on two workers (window 12, 60,000 nodes)."""
    root = tmp_path_factory.mktemp("slow")
    shape = (32, 128, 128)
    _write_store(root / "image.zarr", _image(shape), chunks=(16, 64, 64))
    swc.write(str(root / "many.swc"), swc.Morphology(_nodes(60_000, shape, seed=9)))
    return root


def _session_alive(session: int) -> list[int]:
    """The live processes (not zombies) of ``session``."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as status:
                fields = status.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


KILLED_SCHEDULER = """
import os, signal, time
from distributed import LocalCluster
with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
    print(cluster.scheduler_address, flush=True)
    while not cluster.scheduler.tasks:  # until the run's first blocks are submitted
        time.sleep(0.01)
    time.sleep(0.3)
    os.killpg(0, signal.SIGKILL)  # the scheduler and its workers, at once
"""


def test_a_scheduler_killed_mid_run_is_one_line_and_a_failure(slow_inputs, tmp_path):
    cluster = subprocess.Popen([sys.executable, "-c", KILLED_SCHEDULER], stdout=subprocess.PIPE, text=True,
                               start_new_session=True)  # fmt: skip
    try:
        address = cluster.stdout.readline().strip()
        done = _cli("meanshift", slow_inputs / "many.swc", slow_inputs / "image.zarr", "-o", tmp_path / "out.swc",
                    "--window-radius", "12", "--scheduler", address)  # fmt: skip
    finally:
        cluster.kill()
        cluster.wait()
    _one_line(done, 1, f"lost the Dask scheduler at {address} (stopped, or killed?)")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("stop", "to_group"),
    [(signal.SIGINT, True), (signal.SIGTERM, False)],
    ids=["Ctrl-C in a terminal (SIGINT to the group)", "SIGTERM"],
)
def test_a_stop_on_a_local_cluster_is_one_line_and_leaves_no_worker(slow_inputs, tmp_path, stop, to_group):
    command = [*COMMAND, "meanshift", slow_inputs / "many.swc", slow_inputs / "image.zarr", "-o", tmp_path / "out.swc",
               "--threshold", "40", "--scheduler", "local:2"]  # fmt: skip
    run = subprocess.Popen(
        [str(part) for part in command],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,  # a process group of its own, as a terminal's foreground job
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert run.stdout.readline().startswith(b"mean-shift window radius (auto)")  # the cluster has run blocks
    time.sleep(0.3)  # into the mean-shift's blocks
    os.killpg(run.pid, stop) if to_group else run.send_signal(stop)
    _, errors = run.communicate(timeout=20)
    assert run.returncode == 128 + stop
    assert errors.decode() == f"tavrel-neuron: stopped by {signal.Signals(stop).name}\n"
    deadline = time.monotonic() + 10
    while _session_alive(run.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _session_alive(run.pid) == []
    assert os.listdir(tmp_path) == []


def test_the_local_cluster_does_not_warn_of_a_dashboard_port_in_use(inputs):
    with socket.socket() as taken:
        try:
            taken.bind(("127.0.0.1", 8787))
            taken.listen()
        except OSError:  # in use already: as good
            pass
        done = _cli("radius", "a.swc", "image.zarr", "-o", "out.swc", "--threshold", "40", "--scheduler", "local:2",
                    cwd=inputs)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("a.swc: 20 nodes;") and done.stderr.count("\n") == 1, done.stderr
