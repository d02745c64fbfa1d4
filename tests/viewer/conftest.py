"""Viewer tests need napari, a Qt binding napari supports, pytest-qt and an X display.

Without a DISPLAY, an Xvfb server is started for the session (Mesa renders OpenGL in
software). Where any of these, or the X libraries Qt loads, is missing, the tests skip
with a reason that names what to install; they never fail to be collected.
"""

import atexit
import os
import shutil
import subprocess
import sys

import pytest

SYSTEM_PACKAGES = "the Debian packages that .ci/napari lists (bash .ci/napari)"

pytest.importorskip("napari", reason="napari is not installed (pip install '.[napari]')")
pytest.importorskip("pytestqt", reason="pytest-qt is not installed (pip install '.[test]')")
try:
    # napari refuses a Qt binding older than it supports when its Qt layer is imported.
    import napari.qt  # noqa: F401
except ImportError as error:
    reason = f"napari cannot use the installed Qt binding ({error}): pip install '.[napari]'"
    pytest.skip(reason, allow_module_level=True)


def _qt_starts(display: str) -> str | None:
    """Why a QApplication cannot start on ``display``, or None when it starts.

    Qt aborts the process when its platform plugin lacks a system library, so the
    first start is tried in a child process.
    """
    probe = "from qtpy.QtWidgets import QApplication; QApplication([])"
    environment = {**os.environ, "DISPLAY": display, "QT_QPA_PLATFORM": "xcb"}
    result = subprocess.run([sys.executable, "-c", probe], env=environment, capture_output=True, text=True)
    if result.returncode == 0:
        return None
    lines = [line for line in result.stderr.splitlines() if "xcb" in line or "library" in line]
    return (lines or result.stderr.splitlines() or [f"exit status {result.returncode}"])[0]


def _start_xvfb(*options: str):
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", *options],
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
    name = os.environ.get("DISPLAY")
    if name:
        _skip_on_failure(_qt_starts(name))
    yield name or _private_display()


def _private_display() -> str:
    if shutil.which("Xvfb") is None:
        pytest.skip(f"no DISPLAY and no Xvfb to make one: install {SYSTEM_PACKAGES}")
    _skip_unless_qt_starts()
    # Qt exits the process when its X server goes away, so the server outlives the session:
    # it ends with its last client (-terminate) or, at the latest, with this process.
    server, name = _start_xvfb("-terminate")
    if server is None:
        pytest.skip("Xvfb did not start")
    atexit.register(server.terminate)
    os.environ["DISPLAY"] = name
    os.environ.setdefault("LIBGL_ALWAYS_SOFTWARE", "1")
    return name


def _skip_unless_qt_starts() -> None:
    """Skips the session where Qt cannot start, tried on a server of its own.

    The probe's server is not the session's: one started with -terminate would end
    with the probe, its first and last client.
    """
    server, name = _start_xvfb()
    if server is None:
        pytest.skip("Xvfb did not start")
    try:
        failure = _qt_starts(name)
    finally:
        server.terminate()
        server.wait()
    _skip_on_failure(failure)


def _skip_on_failure(failure: str | None) -> None:
    if failure:
        pytest.skip(f"Qt cannot start on an X display ({failure}): install {SYSTEM_PACKAGES}")
