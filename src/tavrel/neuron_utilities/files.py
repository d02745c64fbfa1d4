"""File helpers shared by the readers, writers and the command-line tool."""

from __future__ import annotations

import contextlib
import os
import tempfile

__all__ = ["InputError", "atomic_writer", "same_file"]


class InputError(ValueError):
    """Bad input given by the user: reported as one line, never as a traceback."""


@contextlib.contextmanager
def atomic_writer(path: str | os.PathLike, mode: str = "w"):
    """Open a temporary file next to ``path``; rename it over ``path`` only on success.

    The temporary file lives in the destination directory so that the final
    ``os.replace`` is atomic; any exception removes it and leaves ``path`` as it was.
    """
    path = os.fspath(path)
    directory, name = os.path.split(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
    try:
        encoding = None if "b" in mode else "utf-8"
        with os.fdopen(handle, mode, encoding=encoding) as stream:
            yield stream
        _copy_permissions(path, temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def _copy_permissions(path: str, temporary: str) -> None:
    # mkstemp creates 0600; give the new file the mode a plain open() would.
    try:
        mode = os.stat(path).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)


def same_file(a: str | os.PathLike, b: str | os.PathLike) -> bool:
    """True when both paths name one file (also through links), or would once created."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)
