"""Voxel size and unit from the ImageJ or OME metadata of a TIFF file, and unit names and conversions."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

__all__ = ["VoxelSize", "tiff_calibration", "normalise_unit", "convert_size"]

MICROMETRE = "µm"
UNIT_NAMES = {
    "micron": MICROMETRE,
    "microns": MICROMETRE,
    "um": MICROMETRE,
    "µm": MICROMETRE,
    "μm": MICROMETRE,  # Greek mu
    "micrometer": MICROMETRE,
    "micrometre": MICROMETRE,
    "picometer": "pm",
    "picometre": "pm",
    "angstrom": "Å",
    "nanometer": "nm",
    "nanometre": "nm",
    "millimeter": "mm",
    "millimetre": "mm",
    "centimeter": "cm",
    "centimetre": "cm",
    "meter": "m",
    "metre": "m",
}
POWER_OF_TEN = {"pm": -12, "Å": -10, "nm": -9, MICROMETRE: -6, "mm": -3, "cm": -2, "m": 0}
UNCALIBRATED = frozenset(("", "pixel", "pixels", "px", "voxel", "voxels"))


@dataclass(frozen=True)
class VoxelSize(Sequence):
    """Spacing of voxel centres along x, y and z, in ``unit`` (``None`` when the file names none).

    A sequence of the three sizes (x, y, z), so it can be given wherever a
    voxel size is, e.g. ``process(nodes, image, steps, voxel_size=opened.voxel_size)``.
    ``assumed`` names the axes whose size the file does not give, taken as 1 µm.
    """

    x: float
    y: float
    z: float
    unit: str | None
    source: str
    assumed: str = ""

    def as_tuple(self) -> tuple[float, float, float]:
        return (self.x, self.y, self.z)

    def __getitem__(self, index):
        return self.as_tuple()[index]

    def __len__(self) -> int:
        return 3


def normalise_unit(unit: str | None) -> str | None:
    """``'micron'``, ``'um'``, ``'\\u00B5m'`` and the like as ``'µm'``; uncalibrated names as ``None``."""
    if unit is None:
        return None
    text = unit.strip()
    if "\\u" in text:  # ImageJ writes non-ASCII units as escapes
        text = text.encode("ascii", "backslashreplace").decode("unicode_escape")
    if text.lower() in UNCALIBRATED:
        return None
    return UNIT_NAMES.get(text.lower(), UNIT_NAMES.get(text, text))


def tiff_calibration(tiff) -> tuple[VoxelSize | None, str]:
    """The calibration in an open ``tifffile.TiffFile`` (OME first, then ImageJ) and a note on it.

    The voxel size is ``None`` when the file holds none, or one that cannot be
    used (a size of 0, negative or NaN, units that do not convert); the note
    then says what was found and that it is ignored.  A note also names the
    OME sizes that are missing and what they are taken as.  Empty otherwise.
    """
    if tiff.is_ome and tiff.ome_metadata:
        found, note = _ome_voxel_size(tiff.ome_metadata)
        if found is not None or note:
            return found, note
    if tiff.imagej_metadata is not None:
        return _imagej_voxel_size(tiff.imagej_metadata, tiff.pages[0])
    return None, ""


def convert_size(size: float, unit: str, into: str) -> float:
    """``size`` in ``unit`` expressed in ``into``; both units from ``POWER_OF_TEN``."""
    exponent = POWER_OF_TEN[unit] - POWER_OF_TEN[into]
    return size * 10**exponent if exponent >= 0 else size / 10**-exponent


def _imagej_voxel_size(metadata: dict, page) -> tuple[VoxelSize | None, str]:
    # ImageJ keeps x and y as pixels per unit in the resolution tags, z as 'spacing'; y and z
    # have units of their own only where they differ from x's.
    x_resolution, y_resolution = page.resolution
    unit = metadata.get("unit")
    spacing = metadata.get("spacing", 1.0)
    if normalise_unit(unit) is None and (x_resolution, y_resolution, spacing) == (1.0, 1.0, 1.0):
        return None, ""
    found = {"x resolution": x_resolution, "y resolution": y_resolution, "spacing": spacing}
    sizes = [_reciprocal(x_resolution), _reciprocal(y_resolution), _number(spacing)]
    unit_names = [unit, metadata.get("yunit", unit), metadata.get("zunit", unit)]
    sizes, unit, note = _in_one_unit("ImageJ", found, sizes, unit_names)
    return (None, note) if sizes is None else (VoxelSize(*sizes, unit, "ImageJ metadata"), "")


def _ome_voxel_size(xml: str) -> tuple[VoxelSize | None, str]:
    import tifffile

    try:
        image = tifffile.xml2dict(xml)["OME"]["Image"]
        pixels = (image[0] if isinstance(image, list) else image)["Pixels"]
    except (KeyError, IndexError, TypeError, ValueError):
        return None, ""
    if not any(f"PhysicalSize{axis}" in pixels for axis in "XYZ"):
        return None, ""
    found = {f"PhysicalSize{axis}": pixels.get(f"PhysicalSize{axis}", 1.0) for axis in "XYZ"}
    unit_names = [pixels.get(f"PhysicalSize{axis}Unit", MICROMETRE) for axis in "XYZ"]
    sizes, unit, note = _in_one_unit("OME", found, [_number(value) for value in found.values()], unit_names)
    if sizes is None:
        return None, note
    planes = pixels.get("SizeZ")
    # A single plane's z size is never used: no need to say it is missing.
    missing = [axis for axis in "XYZ" if f"PhysicalSize{axis}" not in pixels and (axis, planes) != ("Z", 1)]
    voxel_size = VoxelSize(*sizes, unit, "OME metadata", "".join(missing).lower())
    if not missing:
        return voxel_size, ""
    fields = ", ".join(f"PhysicalSize{axis}" for axis in missing)
    taken = ", ".join(f"{axis.lower()} {sizes['XYZ'.index(axis)]:g} {unit}" for axis in missing)
    return voxel_size, f"the OME metadata gives no {fields}; taken as {taken}"


def _in_one_unit(source: str, found: dict, sizes: list[float], unit_names: list):
    """Sizes (x, y, z) converted into x's unit, that unit and ``""``; or ``None``, ``None`` and what is unusable.

    ``found`` holds the file's fields behind the sizes, as the file gives them.
    """
    unusable = [
        f"{field} {value!r}" for (field, value), size in zip(found.items(), sizes, strict=True) if not _usable(size)
    ]
    units = [normalise_unit(name) for name in unit_names]
    mixed = len(set(units)) > 1
    if mixed and not set(units) <= POWER_OF_TEN.keys():
        unusable.append("units " + ", ".join(f"{axis} {name!r}" for axis, name in zip("xyz", unit_names, strict=True)))
    if unusable:
        text = f"the {source} metadata holds {', '.join(unusable)}, not a usable voxel size"
        return None, None, f"{text}; ignored, so the SWC is taken in voxels"
    if mixed:
        sizes = [convert_size(size, unit, units[0]) for size, unit in zip(sizes, units, strict=True)]
    return sizes, units[0], ""


def _usable(size: float) -> bool:
    return math.isfinite(size) and size > 0.0


def _reciprocal(resolution) -> float:
    value = _number(resolution)
    return 1.0 / value if value > 0.0 else math.nan


def _number(value) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan
