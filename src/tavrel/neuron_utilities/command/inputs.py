"""Fitting SWC files to an image before a run: units, origin, resampling, coverage and tree checks.

Used by the command-line tool; warnings go to stderr, what was taken from the
image file to stdout, and a run that cannot give meaningful numbers stops
with an ``InputError``.
"""

from __future__ import annotations

import contextlib
import math
import os
import sys
from dataclasses import dataclass

import numpy as np

from ..core import checks
from ..core.auto_window import AutoWindowMeanShift
from ..core.float32 import as_float32
from ..core.isotropic import is_isotropic, resample_isotropic, resampled_shape
from ..core.steps import MeanShift, RadiusProfile
from ..core.units import positions_in_voxels
from ..errors import InputError
from ..io.files import describe_size
from ..io.images import Image
from ..io.metadata import POWER_OF_TEN, normalise_unit
from ..io.provenance import TOOL

__all__ = [
    "Frame",
    "frame_for",
    "voxel_size_in_swc_unit",
    "check_nodes",
    "prepared_image",
    "float32_image",
    "require_memory",
    "warn",
]

VOXEL_SIZE_HINT = "--voxel-size X Y Z if that is wrong"


def warn(message: str) -> None:
    print(f"{TOOL}: warning: {message}", file=sys.stderr)


@dataclass(frozen=True)
class Frame:
    """How SWC coordinates map to the voxels the steps read.

    ``voxel_size`` is the image's (given or from its metadata), ``None`` when the
    SWC files are in voxels; with ``isotropic`` the steps read an image resampled
    to cubic voxels of the x size, of shape ``shape``.
    """

    voxel_size: tuple | None
    unit: str | None
    source: str
    origin: tuple | None
    isotropic: bool
    shape: tuple
    channel: int | None = None
    warnings: tuple[str, ...] = ()

    @property
    def working_voxel_size(self) -> tuple | None:
        if self.voxel_size is None or not self.isotropic:
            return self.voxel_size
        return (self.voxel_size[0],) * 3


def frame_for(arguments, image: Image, steps: list) -> Frame:
    """The frame of a run from the options and the image file; prints what the file supplied."""
    voxel_size, unit, source = _voxel_size(arguments, image)
    if source.endswith("metadata") and not arguments.quiet:
        assumed = f" ({', '.join(image.voxel_size.assumed)} assumed)" if image.voxel_size.assumed else ""
        print(
            f"voxel size from the {source} of {arguments.image}: x {voxel_size[0]:g}, y {voxel_size[1]:g}, "
            f"z {voxel_size[2]:g} {unit or '(unit not given)'}{assumed}; --voxel-size overrides"
        )
    shape = image.data.shape
    in_3d = _uses_3d(steps)
    warnings = [] if arguments.voxel_size is not None else [f"{note}: {VOXEL_SIZE_HINT}" for note in image.notes]
    if image.series > 1:
        first = f"only the first (axes {image.axes}) is used"
        warnings.append(f"{arguments.image} holds {image.series} image series; {first}")
    isotropic = arguments.isotropic and voxel_size is not None and not is_isotropic(voxel_size)
    if arguments.isotropic and not isotropic and not arguments.quiet:
        known = "no voxel size is known, so the voxels are taken" if voxel_size is None else "the voxels are"
        print(f"--isotropic: {known} cubic; the image is used as it is")
    if isotropic:
        shape = resampled_shape(shape, voxel_size)
    elif voxel_size is not None and not is_isotropic(voxel_size, "xyz" if in_3d else "xy"):
        warnings.append(_anisotropy_text(voxel_size, unit, in_3d))
    if shape[0] < 2 and in_3d:
        warnings.append(_one_slice_text(arguments.image, steps))
    return Frame(voxel_size, unit, source, arguments.origin, isotropic, tuple(shape), image.channel, tuple(warnings))


def _voxel_size(arguments, image: Image):
    if arguments.voxel_size is not None:
        found = tuple(arguments.voxel_size), arguments.unit, "--voxel-size"
    elif image.voxel_size is not None:
        found = image.voxel_size.as_tuple(), image.voxel_size.unit, image.voxel_size.source
    else:
        found = None, None, "voxels"
    return voxel_size_in_swc_unit(arguments, *found)


def voxel_size_in_swc_unit(arguments, voxel_size, unit, source):
    """The voxel size, its unit and source, converted to the unit --swc-unit names (as given without it).

    --swc-unit voxel takes the SWC in voxels, whatever the image's calibration.
    """
    swc_unit = getattr(arguments, "swc_unit", None)
    if swc_unit is None:
        return voxel_size, unit, source
    if swc_unit == "voxel":
        if source == "--voxel-size":
            raise InputError("--swc-unit voxel takes the SWC in voxels; it excludes --voxel-size")
        return None, None, "voxels"
    if voxel_size is None:
        raise InputError(
            f"--swc-unit {swc_unit}: {arguments.image} holds no voxel size; give --voxel-size X Y Z "
            f"(in {swc_unit}, or in the unit --unit names)"
        )
    if source == "--voxel-size" and unit is None:
        unit = swc_unit
    if normalise_unit(unit) not in POWER_OF_TEN:
        named = "names no unit" if unit is None else f"is in {unit}, which cannot be converted"
        raise InputError(
            f"--swc-unit {swc_unit}: the voxel size from the {source} {named}; give --voxel-size X Y Z and --unit"
        )
    factor = 10.0 ** (POWER_OF_TEN[normalise_unit(unit)] - POWER_OF_TEN[swc_unit])
    return tuple(size * factor for size in voxel_size), swc_unit, source


def _uses_3d(steps: list) -> bool:
    return any(_is_meanshift(step) or (isinstance(step, RadiusProfile) and not step.is2d) for step in steps)


def _is_meanshift(step) -> bool:
    return isinstance(step, MeanShift | AutoWindowMeanShift)


def _anisotropy_text(voxel_size, unit: str | None, in_3d: bool) -> str:
    x, y, z = voxel_size
    unit = unit or "SWC units"
    kind = "3-D shells and mean-shift windows are spheres" if in_3d else "2-D rings are circles"
    return (
        f"the voxels are anisotropic ({x:g} x {y:g} x {z:g} {unit}): {kind} in voxels, so radii and "
        f"positions are biased along the longer axes; radii are written in {unit} as whole voxels "
        f"times the x size {x:g}; --isotropic resamples the image to cubic voxels of {x:g} {unit} first"
    )


def _one_slice_text(name: str, steps: list) -> str:
    effects = []
    if any(isinstance(step, RadiusProfile) and not step.is2d for step in steps):
        effects.append("every 3-D radius is 0.0 (use --2d for rings in the XY plane)")
    if any(_is_meanshift(step) for step in steps):
        effects.append("mean-shift leaves every node where it is")
    return f"{name} has a single z slice: " + "; ".join(effects)


def check_nodes(paths: list[str], morphologies: list, frame: Frame) -> None:
    """Stop if a file has no node inside the image; else print the frame's warnings and each file's.

    Nothing is printed on stderr before a refusal, so that a refused run says one thing.
    """
    found = [_coverage(morphology, frame) for morphology in morphologies]
    for path, coverage in zip(paths, found, strict=True):
        if coverage is not None and coverage.outside == coverage.nodes:
            raise InputError(
                f"{path}: none of the {coverage.nodes} nodes lies inside the image: {coverage.describe()}; "
                f"check the SWC's units, the voxel size ({_voxel_size_hint(frame)}) and --origin"
            )
    for message in frame.warnings:
        warn(message)
    for path, morphology, coverage in zip(paths, morphologies, found, strict=True):
        if coverage is not None and coverage.outside:
            warn(f"{path}: {coverage.outside} of {coverage.nodes} nodes lie outside the image; {coverage.describe()}")
        misplaced = None if coverage is None else coverage.misplacement()
        if misplaced:
            warn(
                f"{path}: {misplaced} ({coverage.describe()}); check the SWC's unit (--swc-unit), "
                f"the voxel size ({_voxel_size_hint(frame)}) and --origin"
            )
        for problem in checks.topology_problems(morphology.links()):
            warn(f"{path}: {problem}")


def _coverage(morphology, frame: Frame) -> checks.Coverage | None:
    positions = morphology.positions()
    if not len(positions):
        return None
    unit = "voxels" if frame.voxel_size is None else (frame.unit or "")
    voxels = positions_in_voxels(positions, frame.working_voxel_size, frame.origin)
    return checks.coverage(positions, voxels, frame.shape, frame.working_voxel_size, frame.origin, unit)


def _voxel_size_hint(frame: Frame) -> str:
    if frame.voxel_size is None:
        return "none given, so the SWC is taken in voxels: --voxel-size X Y Z if it is not"
    if frame.source == "--voxel-size":
        return "--voxel-size"
    return f"from the {frame.source}; --voxel-size 1 1 1 if the SWC is in voxels"


def prepared_image(data: np.ndarray, frame: Frame, name: str) -> np.ndarray:
    """The image the steps read, before its conversion to float32: as stored, or resampled straight into float32.

    A resampled copy that does not fit in memory is refused, naming the image ``name`` and the size it needs.
    """
    if not frame.isotropic:
        return data
    with _float32_copy(name, frame.shape):
        return resample_isotropic(data if data.dtype.isnative else as_float32(data), frame.voxel_size)


def float32_image(data: np.ndarray, name: str) -> np.ndarray:
    """``data`` as the float32 image a serial run reads: float32 data as it is, anything else converted once.

    A copy that does not fit in memory is refused, naming the image ``name`` and the size it needs.
    """
    if data.dtype == np.float32:
        return as_float32(data)  # not copied
    with _float32_copy(name, data.shape):
        return as_float32(data)


@contextlib.contextmanager
def _float32_copy(name: str, shape: tuple):
    size = math.prod(shape) * np.dtype(np.float32).itemsize
    require_memory(f"{name}: its float32 copy", size)
    try:
        yield
    except MemoryError:  # a limit the available memory does not show, such as ulimit -v
        raise InputError(f"{name}: out of memory for its float32 copy of {describe_size(size)}") from None


def require_memory(what: str, size: int) -> None:
    """Refuse, in one line, to allocate ``size`` bytes for ``what`` when the memory available now is smaller."""
    available = available_memory()
    if available is not None and size > available:
        raise InputError(f"{what} needs {describe_size(size)} of memory, and {describe_size(available)} is available")


def available_memory() -> int | None:
    """Bytes of memory available now without swapping (Linux's MemAvailable), else the physical memory."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None
