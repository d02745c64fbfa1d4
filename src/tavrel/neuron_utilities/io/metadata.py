"""Voxel size and unit from the ImageJ or OME metadata of a TIFF file."""

from __future__ import annotations

import math
from dataclasses import dataclass

__all__ = ["VoxelSize", "tiff_voxel_size", "normalise_unit"]

MICROMETRE = "µm"
UNIT_NAMES = {
    "micron": MICROMETRE,
    "microns": MICROMETRE,
    "um": MICROMETRE,
    "µm": MICROMETRE,
    "μm": MICROMETRE,  # Greek mu
    "micrometer": MICROMETRE,
    "micrometre": MICROMETRE,
    "nanometer": "nm",
    "nanometre": "nm",
    "millimeter": "mm",
    "millimetre": "mm",
}
POWER_OF_TEN = {"pm": -12, "Å": -10, "nm": -9, MICROMETRE: -6, "mm": -3, "cm": -2, "m": 0}
UNCALIBRATED = frozenset(("", "pixel", "pixels", "px", "voxel", "voxels"))


@dataclass(frozen=True)
class VoxelSize:
    """Spacing of voxel centres along x, y and z, in ``unit`` (``None`` when the file names none)."""

    x: float
    y: float
    z: float
    unit: str | None
    source: str

    def as_tuple(self) -> tuple[float, float, float]:
        return (self.x, self.y, self.z)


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


def tiff_voxel_size(tiff) -> VoxelSize | None:
    """The calibration in an open ``tifffile.TiffFile``: OME first, then ImageJ; ``None`` if it holds none."""
    if tiff.is_ome and tiff.ome_metadata:
        found = _ome_voxel_size(tiff.ome_metadata)
        if found is not None:
            return found
    if tiff.imagej_metadata is not None:
        return _imagej_voxel_size(tiff.imagej_metadata, tiff.pages[0])
    return None


def _imagej_voxel_size(metadata: dict, page) -> VoxelSize | None:
    # ImageJ keeps x and y as pixels per unit in the resolution tags, z as 'spacing'.
    x_resolution, y_resolution = page.resolution
    unit = normalise_unit(metadata.get("unit"))
    spacing = metadata.get("spacing", 1.0)
    if unit is None and (x_resolution, y_resolution, spacing) == (1.0, 1.0, 1.0):
        return None
    return _checked(_reciprocal(x_resolution), _reciprocal(y_resolution), _number(spacing), unit, "ImageJ metadata")


def _ome_voxel_size(xml: str) -> VoxelSize | None:
    import tifffile

    try:
        image = tifffile.xml2dict(xml)["OME"]["Image"]
        pixels = (image[0] if isinstance(image, list) else image)["Pixels"]
    except (KeyError, IndexError, TypeError, ValueError):
        return None
    if not any(f"PhysicalSize{axis}" in pixels for axis in "XYZ"):
        return None
    sizes = []
    units = []
    for axis in "XYZ":
        sizes.append(_number(pixels.get(f"PhysicalSize{axis}", 1.0)))
        units.append(normalise_unit(pixels.get(f"PhysicalSize{axis}Unit", MICROMETRE)))
    if len(set(units)) > 1:
        if not all(unit in POWER_OF_TEN for unit in units):
            return None
        sizes = [_convert(size, unit, units[0]) for size, unit in zip(sizes, units, strict=True)]
    return _checked(*sizes, units[0], "OME metadata")


def _convert(size: float, unit: str, into: str) -> float:
    exponent = POWER_OF_TEN[unit] - POWER_OF_TEN[into]
    return size * 10**exponent if exponent >= 0 else size / 10**-exponent


def _checked(x: float, y: float, z: float, unit: str | None, source: str) -> VoxelSize | None:
    if not all(math.isfinite(size) and size > 0.0 for size in (x, y, z)):
        return None
    return VoxelSize(x, y, z, unit, source)


def _reciprocal(resolution) -> float:
    value = _number(resolution)
    return 1.0 / value if value > 0.0 else math.nan


def _number(value) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan
