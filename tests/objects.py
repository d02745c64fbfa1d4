"""Test objects the suite shares: images whose conversion misbehaves, numbers that stand for
ints, and the memory layouts in which a view must read an image in place."""

import subprocess
import sys

import numpy as np


def given_or_raised(value):
    """`value`, or a new instance of it raised when it is an exception class."""
    if isinstance(value, type) and issubclass(value, BaseException):
        raise value
    return value


class IntSubclass(int):
    pass


class ReturnsIntSubclass:
    def __int__(self):
        return IntSubclass(3)


class ConvertsToItself(np.ndarray):
    """An image that astype hands over as it is, so the kernel reads the caller's own memory."""

    def astype(self, dtype):
        return self


class Converts(np.ndarray):
    """An image whose astype hands back `converted` (None unless set), however odd, or raises it
    when it is an exception class."""

    converted = None

    def astype(self, dtype):
        return given_or_raised(self.converted)


def converting_to(image, converted):
    """`image` as a Converts whose astype gives `converted`."""
    image = image.view(Converts)
    image.converted = converted
    return image


class RefusesAstype(np.ndarray):
    def astype(self, *args, **kwargs):
        raise RuntimeError("astype called")


def layouts(image):
    """The same logical image (values and dtype) in every memory layout a view must read in
    place."""
    transposed = np.ascontiguousarray(image.transpose(2, 1, 0)).transpose(2, 1, 0)
    padded = np.zeros((image.shape[0] * 2, image.shape[1] * 3, image.shape[2] * 2), image.dtype)
    padded[::2, ::3, ::2] = image
    reversed_ = np.ascontiguousarray(image[::-1, ::-1, ::-1])[::-1, ::-1, ::-1]
    read_only = image.copy()
    read_only.flags.writeable = False
    return {
        "contiguous": image,
        "transposed": transposed,
        "strided": padded[::2, ::3, ::2],
        "reversed": reversed_,
        "read-only": read_only,
    }


def run_tool(*arguments, cwd=None):
    """The command-line tool run in a child interpreter, its output captured as text."""
    command = [sys.executable, "-m", "tavrel.neuron_utilities", *map(str, arguments)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=120)


def on_both_kernel_paths(request, monkeypatch):
    """Runs a test on the kernels selected for this CPU and on the portable ones (``params``)."""
    if request.param == "portable":
        monkeypatch.setenv("TAVREL_PORTABLE_KERNELS", "1")
    else:
        monkeypatch.delenv("TAVREL_PORTABLE_KERNELS", raising=False)
    return request.param
