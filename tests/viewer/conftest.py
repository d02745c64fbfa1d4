"""Viewer tests need napari, a Qt binding, pytest-qt and an X display.

Without a DISPLAY, an Xvfb server is started for the session (Mesa renders OpenGL in
software); where neither exists the tests skip with the reason.
"""

import atexit
import os
import shutil
import subprocess

import pytest

pytest.importorskip("napari", reason="napari is not installed (pip install '.[napari]')")
pytest.importorskip("pytestqt", reason="pytest-qt is not installed")


def _start_xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-terminate"],
        pass_fds=(write,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write)
    with os.fdopen(read) as stream:
        number = stream.readline().strip()
    if not number:
        server.kill()
        server.wait()
        return None, None
    return server, f":{number}"


@pytest.fixture(scope="session", autouse=True)
def display():
    """An X display for Qt: the environment's, or a private Xvfb server for the session."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    if shutil.which("Xvfb") is None:
        pytest.skip("no DISPLAY and no Xvfb to make one (apt-get install xvfb libgl1-mesa-dri)")
    server, name = _start_xvfb()
    if server is None:
        pytest.skip("Xvfb did not start")
    # Qt exits the process when its X server goes away, so the server outlives the session:
    # it ends with its last client (-terminate) or, at the latest, with this process.
    atexit.register(server.terminate)
    os.environ["DISPLAY"] = name
    os.environ.setdefault("LIBGL_ALWAYS_SOFTWARE", "1")
    yield name
