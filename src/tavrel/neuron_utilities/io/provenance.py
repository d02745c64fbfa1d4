"""What an output file says about how it was made: tool, version, parameters, units.

Examples
--------
>>> from tavrel.neuron_utilities.processing import RadiusProfile
>>> for line in header_lines([RadiusProfile(threshold=55.0)], "um", voxel_size=(0.5, 0.5, 2.0), version="1.0"):
...     print(line)
tavrel-neuron 1.0 radius threshold=55.0 3d
tavrel-neuron unit=um voxel_size=0.5,0.5,2.0 origin=0.0,0.0,0.0 channel=none
"""

from __future__ import annotations

from collections.abc import Sequence

__all__ = ["TOOL", "tool_version", "install_hint", "output_unit", "header_lines"]

TOOL = "tavrel-neuron"
DISTRIBUTION = "tavrel-neuron-utilities"
VOXELS = "voxels"
UNKNOWN_UNIT = "unknown"


def tool_version() -> str:
    """The installed package's version, or "unknown" when it runs from a source tree."""
    try:
        from ._version import VERSION  # written by the build
    except ImportError:
        return "unknown"
    return VERSION


def install_hint(extra: str) -> str:
    """The pip command that adds ``extra`` to this installation.

    The package is installed from a clone, not from an index: pip records the
    clone's directory (PEP 610), and the command names it, so that it works from
    any directory; without that record it names the clone as the README does.
    """
    return f"python -m pip install '{_source_directory() or '.'}[{extra}]'"


def _source_directory() -> str | None:
    import json
    from importlib.metadata import PackageNotFoundError, distribution
    from urllib.parse import unquote, urlparse

    try:
        record = distribution(DISTRIBUTION).read_text("direct_url.json")
        url = urlparse(json.loads(record)["url"]) if record else None
    except (PackageNotFoundError, ValueError, KeyError, TypeError):
        return None
    if url is None or url.scheme != "file":
        return None
    return unquote(url.path)


def output_unit(unit: str | None, voxel_size: Sequence[float] | None, metadata_unit: str | None = None) -> str:
    """The unit of the output coordinates and radii.

    Without a voxel size they are voxels.  With one, the unit named by the
    user (``--unit``) wins over the one in the image's metadata; with
    neither, it is "unknown".
    """
    if voxel_size is None:
        return VOXELS
    return unit or metadata_unit or UNKNOWN_UNIT


def header_lines(
    steps: Sequence,
    unit: str,
    voxel_size: Sequence[float] | None = None,
    voxel_size_from: str | None = None,
    origin: Sequence[float] | None = None,
    channel: int | None = None,
    isotropic: bool = False,
    version: str | None = None,
) -> list[str]:
    """Comment lines (without ``#``) naming the tool, its version, the steps' parameters and the coordinates.

    Parameters
    ----------
    steps : sequence of MeanShift or RadiusProfile
        In the order run; each ``describe()`` gives its parameters.
    unit : str
        Unit of the coordinates and radii written (see :func:`output_unit`).
    voxel_size : sequence of 3 floats, optional
        Voxel size along x, y, z used; None when the coordinates are voxels.
    voxel_size_from : str, optional
        Where the voxel size came from, e.g. "--voxel-size" or "image metadata".
    origin : sequence of 3 floats, optional
        Physical position of voxel (0, 0, 0); None: the origin.
    channel : int, optional
        The image channel used, if the image has several.
    isotropic : bool
        Whether the image was resampled to cubic voxels of the x size first.
    version : str, optional
        The tool's version; by default :func:`tool_version`.
    """
    described = ", then ".join(step.describe() for step in steps)
    size = _triple(voxel_size) if voxel_size is not None else "none"
    source = f" (from {voxel_size_from})" if voxel_size is not None and voxel_size_from else ""
    coordinates = (
        f"unit={unit} voxel_size={size}{source} origin={_triple(origin or (0.0, 0.0, 0.0))}"
        f" channel={'none' if channel is None else channel}"
    )
    if isotropic:
        coordinates += f" isotropic={float(voxel_size[0])!r}"
    return [f"{TOOL} {version or tool_version()} {described}", f"{TOOL} {coordinates}"]


def _triple(values: Sequence[float]) -> str:
    return ",".join(repr(float(value)) for value in values)
