"""Cross-section fits of neurite nodes in 3-D images, in physical units."""

import numpy as np

NO_CONTRAST: int
NEIGHBOUR: int
EDGE: int
NOT_CONVERGED: int

def fit_sections(
    image: np.ndarray,
    centres: np.ndarray,
    directions: np.ndarray,
    radii: np.ndarray,
    voxel_size: tuple[float, float, float],
    psf: tuple[float, float, float],
    free_psf: bool = False,
    amplitudes: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Fit every node's cross-section with a blurred disk on a background.

    Each node is fitted on its own: the result of a node depends only on its
    row of the inputs, the image and the parameters, never on the other rows,
    so any split of the nodes into calls gives the same values.

    Parameters
    ----------
    image : numpy.ndarray
        3-D image indexed ``[z][y][x]``; converted to float32 if it is not.
    centres : numpy.ndarray
        (n, 3) positions x, y, z in the units of ``voxel_size``, relative to
        the centre of voxel (0, 0, 0).  Each plane passes through its centre.
    directions : numpy.ndarray
        (n, 3) the neurite's direction at each node (any length but 0): the
        normal of the plane.
    radii : numpy.ndarray
        (n,) expected radii: they size the plane and start the fit.  A
        negative radius means unknown: its size still sizes the plane, and the
        fit starts from the area above half height.
    voxel_size : tuple of 3 floats
        Voxel size along x, y, z.
    psf : tuple of 3 floats
        Gaussian sigmas along x, y, z in the same units; the start when
        ``free_psf``.
    free_psf : bool
        Fit the sigmas too (x and y as one, keeping their ratio).
    amplitudes : numpy.ndarray, optional
        (n,) the disk's amplitude over the background where known (> 0),
        kept fixed; fitted where 0 or not given.

    Returns
    -------
    tuple of numpy.ndarray
        ``(centres, radii, amplitudes, backgrounds, qualities, flags, psfs)``:
        the fitted centre (n, 3), moved within the plane only; radius;
        amplitude; background; quality (the blurred disk's peak over the
        residual's RMS); flags (uint32 bits NO_CONTRAST, NEIGHBOUR, EDGE,
        NOT_CONVERGED; 0 for a good fit); and the sigmas (n, 3), fitted with
        ``free_psf``, else as given.  A node whose plane's centre lies outside
        the image, or whose centre or radius is not finite, is returned as
        given with EDGE.
    """
