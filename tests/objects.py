"""Test objects the suite shares: numbers, truth values and records run by Python code, images
whose conversion or element type misbehaves, and the memory layouts in which a view must read an
image in place."""

import contextlib
import copy
import os
import struct
import subprocess
import sys

import numpy as np

from tavrel.neuron_utilities.io import files
from tavrel.neuron_utilities.synthetic import TubePath, make_tube_image, trace_like


class Failure(Exception):
    """Raised by the misbehaving objects of a test."""


def given_or_raised(value):
    """`value`, or raised when it is an exception: a new instance of a class, a fresh copy of an
    instance (so that no traceback builds up over many calls)."""
    if isinstance(value, type) and issubclass(value, BaseException):
        raise value
    if isinstance(value, BaseException):
        raise copy.copy(value)
    return value


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


class StandsFor:
    """An object whose one conversion method gives `value` (or raises it)."""

    def __init__(self, value):
        self.value = value

    def give(self):
        return given_or_raised(self.value)


WithFloat = type("WithFloat", (StandsFor,), {"__float__": StandsFor.give})
WithIndex = type("WithIndex", (StandsFor,), {"__index__": StandsFor.give})
WithInt = type("WithInt", (StandsFor,), {"__int__": StandsFor.give})
WithTruth = type("WithTruth", (StandsFor,), {"__bool__": StandsFor.give})


class ComparesAs:
    """An object whose == gives `value`, whatever it is compared with."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return self.value

    __hash__ = None


class ActsFirst:
    """A number or truth value that runs `action` whenever it is converted or multiplied, then
    acts as `value`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def acted(self):
        self.action()
        return self.value

    def __float__(self):
        return float(self.acted())

    def __int__(self):
        return int(self.acted())

    def __bool__(self):
        return bool(self.acted())

    def __rmul__(self, other):
        return other * self.acted()


class Fields:
    """A record that is neither a tuple nor a list, iterated lazily; with `fail_after`, its
    iteration raises Failure at that field or, if it has no such field, at its end."""

    def __init__(self, fields, fail_after=None):
        self.fields = fields
        self.fail_after = fail_after

    def __iter__(self):
        for index, field in enumerate(self.fields):
            if index == self.fail_after:
                raise Failure
            yield field
        if self.fail_after is not None:
            raise Failure


def records_at(points):
    """A node list of one record a point (x, y, z), each the child of the one before."""
    return [(n, 3, x, y, z, 1.0, n - 1) for n, (x, y, z) in enumerate(points)]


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


class ReportsDtype(np.ndarray):
    """An image whose dtype attribute gives `reported` (or raises it), whatever its elements."""

    @property
    def dtype(self):
        return given_or_raised(self.reported)


def reporting_dtype(image, reported):
    """`image` as a ReportsDtype that reports `reported`."""
    image = image.view(ReportsDtype)
    image.reported = reported
    return image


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


# The command run as a new interpreter where importing matplotlib fails, as it does when it is not installed.
WITHOUT_MATPLOTLIB = """
import sys
sys.modules["matplotlib"] = None
from tavrel.neuron_utilities.cli import main
sys.exit(main(sys.argv[1:]))
"""


def png_size(path):
    """(width, height) of the PNG file at ``path``, checking that it is one, complete."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert data[-8:-4] == b"IEND"
    return struct.unpack(">II", data[16:24])


def partials(directory):
    """The names of the hidden partial files that an unfinished output leaves in ``directory``."""
    return sorted(name for name in os.listdir(directory) if name.startswith(files.PARTIAL_TAG))


FIT_VOXEL_SIZE = (0.3, 0.3, 0.9)
FIT_ORIGIN = (-1.5, 2.0, 0.75)


def branched_fit_neuron():
    """A branched tube on anisotropic voxels, traced as a tracer would, in physical units with an origin.

    Besides the tube: a node outside the image, one alone at its corner, and a chain over a flat region.
    """
    paths = [
        TubePath(np.linspace((2.0, 6.0, 6.0), (14.0, 6.0, 6.0), 13)),
        TubePath(np.linspace((8.0, 6.0, 6.0), (8.0, 13.0, 9.0), 8)[1:], attach=(0, 6)),
    ]
    truth = make_tube_image(paths, (16.0, 16.0, 12.0), FIT_VOXEL_SIZE, 1.0, seed=5)
    traced = trace_like(truth.nodes, sigma=(0.3, 0.3, 0.6), seed=3)
    count = len(traced)
    extra = [
        (count + 1, 3, 30.0, 6.0, 6.0, 1.0, count),  # outside the image, off the tube's tip
        (count + 2, 3, 0.0, 0.0, 0.0, 0.5, -1),  # the corner, alone: no direction
        *((count + 3 + i, 3, 3.0 + i, 14.0, 2.0, 0.8, count + 2 + i if i else -1) for i in range(4)),  # flat
    ]
    nodes = [(*n[:2], n[2] + FIT_ORIGIN[0], n[3] + FIT_ORIGIN[1], n[4] + FIT_ORIGIN[2], *n[5:]) for n in traced + extra]
    return nodes, truth.image


def exact_values(values) -> list:
    """Records or arrays by the repr of every value: == then means bit for bit (NaN included)."""
    return [tuple(map(repr, np.asarray(row, dtype=object).ravel().tolist())) for row in values]


@contextlib.contextmanager
def two_worker_client():
    """A client of a real Dask LocalCluster of two single-threaded worker processes."""
    import distributed  # the 'dask' extra: the tests that use it skip without it

    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client
