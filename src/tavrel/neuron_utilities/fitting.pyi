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
    within: tuple[tuple[int, int, int], tuple[int, int, int]] | None = None,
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
        Gaussian sigmas along x, y, z in the same units, of the image's own
        blur (samples interpolated between voxels are modelled with the
        interpolation's mean blur added: a sixth of the squared voxel along
        each axis); the start when ``free_psf``.
    free_psf : bool
        Fit the sigmas too (x and y as one, keeping their ratio).
    amplitudes : numpy.ndarray, optional
        (n,) the disk's amplitude over the background where known (> 0),
        kept fixed; fitted where 0 or not given.
    within : pair of (z, y, x) tuples, optional
        ``(origin, shape)``: ``image`` is the box of a larger image of
        ``shape`` whose first voxel is voxel ``origin`` of that image.  The
        fits then run in that image's coordinates, edges included, and give
        what a call on the whole image gives; every node's reads
        (:func:`section_boxes`) must lie in the box, else ValueError.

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

def section_boxes(
    shape: tuple[int, int, int],
    centres: np.ndarray,
    directions: np.ndarray,
    radii: np.ndarray,
    voxel_size: tuple[float, float, float],
    psf: tuple[float, float, float],
) -> tuple[np.ndarray, np.ndarray]:
    """The box of an image of ``shape`` that each node's :func:`fit_sections` fit reads.

    The other arguments are those of :func:`fit_sections` (``free_psf`` and
    the amplitudes do not change what is read).

    Returns
    -------
    tuple of numpy.ndarray
        ``(first, end)``, (n, 3) int64 each, (z, y, x): the half-open index
        ranges of the voxels a node's fit may read; 0 and 0 for a node that
        reads none (outside the image, or not finite).
    """
