"""The dock widget's calibration line: the image layer's voxel size, its unit, and a warning on anisotropy."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from ..core.isotropic import is_isotropic

__all__ = ["CALIBRATION_KEY", "calibration_text"]

CALIBRATION_KEY = "calibration"  # in an image layer's metadata, set by the stack reader


def calibration_text(scale_zyx: Sequence[float], metadata: Mapping, in_3d: bool) -> str:
    """The voxel size (x, y, z) an image layer's scale gives, in the unit its file named; warns when anisotropic.

    ``in_3d``: whether the run uses 3-D shells or windows (only x and y matter to 2-D rings).
    """
    calibration = metadata.get(CALIBRATION_KEY, {})
    voxel_size = tuple(float(size) for size in scale_zyx)[::-1]
    unit = calibration.get("unit") or "(no unit: the layer's scale)"
    source = f" from the {calibration['source']}" if calibration.get("source") else ""
    text = "voxel size {:g} x {:g} x {:g} {}{}".format(*voxel_size, unit, source)
    for note in calibration.get("notes", ()):
        text += f"\n{note}"
    if not is_isotropic(voxel_size, "xyz" if in_3d else "xy"):
        kind = "3-D shells and mean-shift windows are spheres" if in_3d else "2-D rings are circles"
        text += (
            f"\nwarning: the voxels are anisotropic: {kind} in voxels, so radii and positions "
            "are biased along the longer axes"
        )
    return text
