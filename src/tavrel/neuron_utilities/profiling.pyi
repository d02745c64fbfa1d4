"""Radius profiling and mean-shift refinement of SWC node lists against a 3-D image."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np

def profile_radius(
    tree: list[tuple[Any, ...]],
    img: np.ndarray,
    is2d: object,
    bkg_thr: SupportsFloat | SupportsIndex,
) -> list[tuple[Any, ...]]:
    """Return ``tree`` with every node's radius (field 5) estimated from ``img``.

    Parameters
    ----------
    tree : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)`` in voxel units.
    img : numpy.ndarray
        3-D image indexed ``[z][y][x]``; converted to float32 if it is not.
    is2d : object
        Truth value selects rings in the node's XY plane instead of spheres.
    bkg_thr : float
        Voxels at or below this value count as background.

    Returns
    -------
    list of tuple
        New records in the same order; the inputs are not modified.
    """

def neuron_meanshift(
    tree: list[tuple[Any, ...]],
    img: np.ndarray,
    window_radius: SupportsInt = 32,
    order: SupportsFloat | SupportsIndex = 2.0,
) -> list[tuple[Any, ...]]:
    """Return ``tree`` with every node moved towards the intensity centre around it.

    Parameters
    ----------
    tree : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)`` in voxel units;
        five fields suffice.
    img : numpy.ndarray
        3-D image indexed ``[z][y][x]``; always converted to float32.
    window_radius : int
        Largest radius of the mean-shift window, in voxels.
    order : float
        Intensities are raised to this power as weights.

    Returns
    -------
    list of tuple
        New records in the same order with fields 2 to 4 (x, y, z) replaced;
        the inputs are not modified.
    """

__test__: dict[str, Any]
