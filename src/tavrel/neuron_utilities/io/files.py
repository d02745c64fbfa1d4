"""File helpers shared by the readers, writers and the command-line tool."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import re
import stat
import sys

from ..errors import InputError  # here too, where the readers and writers always found it

__all__ = [
    "InputError",
    "NO_ROOM",
    "STANDARD_OUTPUT",
    "atomic_writer",
    "describe_size",
    "is_standard_output",
    "lies_within",
    "partial_prefix",
    "refuse_foreign_links",
    "remove_stale_partials",
    "same_file",
    "write_all",
    "writes_in_place",
]

STANDARD_OUTPUT = "-"
STANDARD_OUTPUT_NAME = "standard output"
# A write that failed for want of room: a full disk, a quota, the file size limit (ulimit -f).
NO_ROOM = frozenset({errno.ENOSPC, errno.EDQUOT, errno.EFBIG})
LINKS_FOLLOWED = 40  # the kernel's own limit on links followed in one path
PARTIAL_TAG = ".tavrel-partial."
# /proc/<pid>/fd and /proc/<pid>/task/<tid>/fd: what /dev/stdout and /dev/fd/N lead to.
_DESCRIPTOR_DIRECTORY = re.compile(r"/proc/[^/]+(/task/\d+)?/fd")
_RANDOM_PART = re.compile(r"(\d+)\.[a-z0-9_]{8}")  # the writer's pid, then mkstemp's letters


@contextlib.contextmanager
def atomic_writer(path: str | os.PathLike, mode: str = "w"):
    """Open the output ``path`` for writing; a file appears there only once complete.

    A regular file (or a path not yet there) is written to a temporary file in
    the directory of the final target, synced to disk, and renamed over it only
    on success: any exception removes the temporary file and leaves the target
    as it was.  A symbolic link keeps pointing where it did; its target is
    replaced.  ``"-"`` writes to standard output, and a device, FIFO, socket or
    descriptor link (``/dev/stdout``, ``/dev/fd/N``) is written in place,
    appending, in one piece once the text is complete.  Temporary files are named by ``partial_prefix`` so that
    ``remove_stale_partials`` can recognise those of a writer that was killed.

    Every write is checked: a short write is continued, and an error (a full
    disk, a closed pipe) is raised as an ``OSError`` that names ``path`` (or
    "standard output"), never the temporary file.  A symbolic link that
    ``refuse_foreign_links`` refuses is not followed.
    """
    path = os.fspath(path)
    if path != STANDARD_OUTPUT:
        refuse_foreign_links(path)
    with _named_after(STANDARD_OUTPUT_NAME if path == STANDARD_OUTPUT else path):
        if path == STANDARD_OUTPUT or writes_in_place(path):
            with _in_place(path, mode) as stream:
                yield stream
        else:
            with _replacing(os.path.realpath(path), mode) as stream:
                yield stream


@contextlib.contextmanager
def _named_after(name: str):
    """Errors of writing an output name it: not a bare errno (a write, a flush), nor the hidden temporary file."""
    try:
        yield
    except OSError as error:
        unnamed = error.filename is None or PARTIAL_TAG in os.path.basename(os.fspath(error.filename))
        if not unnamed or error.errno is None:
            raise
        raise OSError(error.errno, error.strerror, name) from error


def writes_in_place(path: str | os.PathLike) -> bool:
    """True for an output that is written in place: not a regular file or a path to create."""
    path = os.fspath(path)
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return False
    return not stat.S_ISREG(status.st_mode) or _is_descriptor_link(path)


def is_standard_output(path: str | os.PathLike) -> bool:
    """True for ``"-"`` and for any path that names this process's standard output."""
    path = os.fspath(path)
    if path == STANDARD_OUTPUT:
        return True
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError, AttributeError):  # no such path, or no standard output
        return False


def _is_descriptor_link(path: str) -> bool:
    """Whether resolving ``path``'s links passes through an open descriptor's link in /proc."""
    current = os.path.abspath(path)
    for _ in range(40):  # the kernel's own limit on links followed
        if _DESCRIPTOR_DIRECTORY.fullmatch(os.path.realpath(os.path.dirname(current))):
            return True
        if not os.path.islink(current):
            return False
        current = os.path.join(os.path.dirname(current), os.readlink(current))
    return False


@contextlib.contextmanager
def _in_place(path: str, mode: str):
    """Collect the text in memory and write it in one go on success: a failed run writes nothing."""
    binary = "b" in mode
    buffer = io.BytesIO() if binary else io.StringIO()
    yield buffer
    data = buffer.getvalue() if binary else buffer.getvalue().encode("utf-8")
    if path == STANDARD_OUTPUT:
        sys.stdout.flush()
        write_all(sys.stdout.fileno(), data)
        return
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOCTTY)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def write_all(fd: int, data: bytes) -> None:
    """Write all of ``data`` to the descriptor ``fd``, or raise.

    ``os.write`` may write less than it is given (a pipe whose reader left, a
    disk that filled up; unbuffered Python streams pass this on): the rest is
    written by the next call, whose error then tells why.
    """
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view) :]


def _open_fd(fd: int, mode: str):
    binary = "b" in mode
    return os.fdopen(fd, "wb" if binary else "w", encoding=None if binary else "utf-8")


@contextlib.contextmanager
def _replacing(target: str, mode: str):
    directory = os.path.dirname(target)
    import tempfile  # here, with shutil and socket below: off the path of --version and --help

    fd, temporary = tempfile.mkstemp(prefix=partial_prefix(), dir=directory)
    try:
        with _open_fd(fd, mode) as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        _copy_permissions(target, temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_directory(directory)


def _sync_directory(directory: str) -> None:
    """Make a rename in ``directory`` durable; file systems that cannot sync a directory are let be."""
    fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def _copy_permissions(path: str, temporary: str) -> None:
    # mkstemp creates 0600; give the new file the mode a plain open() would.
    try:
        mode = os.stat(path).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)


def partial_prefix() -> str:
    """Name prefix of this process's temporary files and directories: tag, host, pid."""
    return f"{PARTIAL_TAG}{_host()}.{os.getpid()}."


def _host() -> str:
    import socket

    return socket.gethostname().replace("/", "_") or "localhost"


def remove_stale_partials(directory: str | os.PathLike) -> list[str]:
    """Remove the temporary files and directories that killed writers left in ``directory``.

    Only entries named by ``partial_prefix`` on this host, owned by this user,
    whose writer process is no longer alive are removed; anything else,
    including a writer's entry while it runs, is left alone.  Returns the
    removed paths.
    """
    mine = f"{PARTIAL_TAG}{_host()}."
    removed = []
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            match = _RANDOM_PART.fullmatch(entry.name[len(mine) :]) if entry.name.startswith(mine) else None
            if match and not _is_alive(int(match.group(1))) and _remove_if_own(entry):
                removed.append(entry.path)
    return removed


def _is_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True  # another user's process, or a pid this system cannot have: keep
    return True


def _remove_if_own(entry: os.DirEntry) -> bool:
    try:
        status = entry.stat(follow_symlinks=False)
        if status.st_uid != os.getuid():
            return False
        if stat.S_ISREG(status.st_mode):
            os.unlink(entry.path)
        elif stat.S_ISDIR(status.st_mode):
            import shutil

            shutil.rmtree(entry.path)
        else:
            return False
    except OSError:
        return False
    return True


def refuse_foreign_links(path: str | os.PathLike) -> None:
    """Refuse a path that leads through another user's symbolic link in a shared directory.

    The kernel's ``protected_symlinks`` rule, applied to every link on the
    way: in a sticky, world-writable directory (``/tmp``) a symbolic link is
    followed only if it belongs to the user running, or to the directory's
    owner.  Anyone may plant a link there under the name of a future output,
    pointing at a file of the victim's choosing.
    """
    path = os.fspath(path)
    pending = [part for part in os.path.abspath(path).split(os.sep) if part]
    directory, followed = os.sep, 0
    while pending and followed < LINKS_FOLLOWED:
        name = pending.pop(0)
        current = os.path.join(directory, name)
        if name == ".":
            continue
        if name == "..":
            directory = os.path.dirname(directory)
        elif not os.path.islink(current):
            directory = current
        else:
            _refuse_foreign_link(path, current, directory)
            target = os.readlink(current)
            pending[:0] = [part for part in target.split(os.sep) if part]
            directory, followed = (os.sep if os.path.isabs(target) else directory), followed + 1


def _refuse_foreign_link(path: str, link: str, directory: str) -> None:
    shared = os.stat(directory)
    if not shared.st_mode & stat.S_ISVTX or not shared.st_mode & stat.S_IWOTH:
        return
    owner = os.lstat(link).st_uid
    if owner not in (os.geteuid(), shared.st_uid):
        named = "" if link == os.path.abspath(path) else f"{path}: "
        raise InputError(
            f"{named}{link}: a symbolic link of another user (uid {owner}) in the sticky, world-writable "
            f"directory {directory}; not followed"
        )


def lies_within(path: str | os.PathLike, directory: str | os.PathLike) -> bool:
    """True when ``path`` is ``directory`` or lies inside it (also through links), existing or not."""
    inner, outer = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([inner, outer]) == outer


def describe_size(size: int) -> str:
    """A byte count for people: ``"3.6 PiB"``, ``"512 bytes"``."""
    units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    power = min(len(units) - 1, max(0, (size.bit_length() - 1) // 10))
    return f"{size} bytes" if power == 0 else f"{size / 1024**power:.1f} {units[power]}"


def same_file(a: str | os.PathLike, b: str | os.PathLike) -> bool:
    """True when both paths name one file (also through links), or would once created."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)
