"""The steps a run applies to node lists: ``MeanShift`` and ``RadiusProfile``, the module's two functions,
and ``Fit``, the cross-section fit of ``core.fit``.

Examples
--------
>>> from tavrel.neuron_utilities.processing import MeanShift, RadiusProfile, process
>>> steps = [MeanShift(window_radius=32, order=2.0), RadiusProfile(threshold=55.0)]
>>> refined = process(nodes, image, steps, voxel_size=(0.3, 0.3, 1.0))  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np

from .. import profiling
from .fit import PASSES, Sections, estimate_psf, fit_tree

__all__ = ["MeanShift", "RadiusProfile", "Fit", "POSITION_FIELDS", "RADIUS_FIELD", "FIT_DETAILS"]

POSITION_FIELDS = (2, 3, 4)
RADIUS_FIELD = 5
FIT_DETAILS = ("quality", "flags", "along")  # the fields ``Fit(details=True)`` appends to every record


@dataclass(frozen=True)
class MeanShift:
    """Move every node to the intensity centre around it (``neuron_meanshift``)."""

    window_radius: int = 32
    order: float = 2.0

    name = "meanshift"
    fields = POSITION_FIELDS
    # Its windows read thousands of voxels per node: nodes near each other share them in the cache.
    in_spatial_order = True

    def __call__(self, nodes: list, image: np.ndarray) -> list:
        return profiling.neuron_meanshift(nodes, image, self.window_radius, self.order)

    def describe(self) -> str:
        return f"meanshift window_radius={self.window_radius} order={self.order!r}"


@dataclass(frozen=True)
class RadiusProfile:
    """Estimate every node's radius from the image (``profile_radius``)."""

    threshold: float
    is2d: bool = False

    name = "radius"
    fields = (RADIUS_FIELD,)

    def __call__(self, nodes: list, image: np.ndarray) -> list:
        return profiling.profile_radius(nodes, _plain_float32(image), self.is2d, self.threshold)

    def describe(self) -> str:
        return f"radius threshold={self.threshold!r} {'2d' if self.is2d else '3d'}"


def _plain_float32(image):
    """A float32 array of a subclass (the run's shared image) as a plain ndarray over the same data.

    ``profile_radius`` reads float32 data as it is, and holds its view of an exact ndarray for the
    whole call where a subclass's must be taken again at every node: the same values, read sooner.
    """
    if isinstance(image, np.ndarray) and type(image) is not np.ndarray and image.dtype == np.float32:
        return image.view(np.ndarray)
    return image


@dataclass(frozen=True)
class Fit:
    """Fit every node's centre and radius on its cross-section (:func:`core.fit.fit_tree`).

    The fit reads the whole tree (directions, order, fallback radii) and one PSF
    per file, so it is a step on whole node lists (``whole_list``): a run hands it
    each list in one call.  ``psf`` is the Gaussian sigmas (x, y, z) in the units of
    the voxel size; :meth:`resolve` estimates it from a file's nodes when it is None
    and binds the voxel size, before the run, as the auto window is resolved.  With
    ``details``, every record ends in three more fields, :data:`FIT_DETAILS`: the fit's
    quality, its flags and whether the node moved along its neurite to restore the order.
    """

    psf: tuple[float, float, float] | None = None
    passes: int = PASSES
    voxel_size: tuple[float, float, float] | None = None
    details: bool = False

    name = "fit"
    fields = (*POSITION_FIELDS, RADIUS_FIELD)
    whole_list = True

    def resolve(
        self,
        nodes: list,
        image: np.ndarray | None,
        voxel_size: Sequence[float] | None = None,
        origin=None,
        sections: Sections | None = None,
        **_,
    ) -> Fit:
        """The fit of ``nodes``: its PSF estimated when not given, the voxel size bound.

        ``sections`` fits the cross-sections where the run happens (``core.fit.fit_tree``).
        """
        voxel = None if voxel_size is None else tuple(float(size) for size in voxel_size)
        psf = estimate_psf(nodes, image, voxel, origin, sections) if self.psf is None else self.psf
        return replace(self, psf=tuple(float(sigma) for sigma in psf), voxel_size=voxel)

    def __call__(self, nodes: list, image: np.ndarray | None, sections: Sections | None = None) -> list:
        """``nodes`` in voxels, as every step gets them; the fit runs in the voxel size's units.

        ``sections`` as for :meth:`resolve`.
        """
        if self.psf is None:
            raise ValueError("Fit needs its PSF: resolve it for the node list first")
        voxel = np.ones(3) if self.voxel_size is None else np.asarray(self.voxel_size, dtype=np.float64)
        physical = [
            (*node[:2], *(np.asarray(node[2:5], dtype=np.float64) * voxel), node[5] * voxel[0], *node[6:])
            for node in nodes
        ]
        result = fit_tree(physical, image, self.voxel_size, None, self.psf, self.passes, sections)
        positions, radii = result.positions / voxel, result.radii / voxel[0]
        records = [
            (*node[:2], *map(float, position), float(radius), *node[6:])
            for node, position, radius in zip(nodes, positions, radii, strict=True)
        ]
        if not self.details:
            return records
        details = zip(result.quality.tolist(), result.flags.tolist(), result.along.tolist(), strict=True)
        return [(*record, *detail) for record, detail in zip(records, details, strict=True)]

    def describe(self) -> str:
        psf = "estimated" if self.psf is None else " ".join(map(repr, self.psf))
        return f"fit psf={psf} passes={self.passes}"
