"""Sub-voxel centres and radii in physical units from cross-section fits (the native ``fitting`` module).

Every node is fitted in the plane perpendicular to its neurite: the image is
sampled on that plane, split into basins so that a neighbouring neurite does
not pull the node over, and fitted with a disk blurred by the PSF projected
onto the plane, on a background.  The fit reads the samples interpolated on
a grid of the plane, modelled with the PSF plus the mean blur of the
interpolation; or, where the slab around the plane holds no more voxels than
the grid has points (thin neurites on coarse voxels), the voxels themselves
at their own positions, with the PSF alone, since a disk between two planes
of voxels is otherwise pulled towards the nearer one.  A node's direction
runs from the node two edges behind it to the one two edges ahead (stopping
at tips and branch points), on positions smoothed along the chains: the
traced ones for the first pass over all nodes, the first pass's centres for
the second.  The rules:

- A node moves only within its plane, which passes through its traced
  position, so no node slides along its neurite.  Tips and branch points are
  fitted like any other node; a branch point's plane is perpendicular to the
  neurite it continues (its parent's).
- Order: a node that ends up behind its parent along the neurite moves
  forward, only until it is level with the parent; when it is a tip or a
  branch point, its parent moves back instead.  Somas, tips and branch points
  never move along the neurite.  :attr:`FitResult.moved_along` counts these moves.
- Somas (SWC type 1) are not tubes: they keep their position and radius.
  Nodes without parent or children keep their position and are flagged
  :data:`NO_DIRECTION`.
- A flagged node keeps its traced position and gets the fallback radius: that
  of the nearest unflagged fitted node along the tree (fewest edges, then the
  one first in the file), else the median fitted radius of the file, else its
  traced radius if positive, else one x voxel.  No radius is ever 0.
- The PSF is either given (sigmas along x, y, z in the units of the voxel
  size: the image's blur, before any interpolation) or estimated once per
  node list by :func:`estimate_psf`.
- In the second pass, nodes thinner than 3.5 x sigmas of the grid's blur
  (the PSF's with the interpolation's) are fitted with the median amplitude
  of the list's thick nodes (at least 2.5 x voxels, 8 of them at least): a
  disk much thinner than the blur shows only its amplitude times its area.
  This assumes neurites labelled evenly; without thick nodes every amplitude
  is fitted.
- A node inside a thick neurite (it, its parent and its child unflagged and
  at least 2.5 x voxels thick) whose plane turns by less than 8 degrees
  between passes keeps its fit: its cross-section would stretch by under 1 %.
- The image is taken to be what a microscope records: the object blurred
  by a PSF at least about a voxel wide, sampled at the voxel centres, so that
  the interpolation's blur is near its mean (a sixth of the squared voxel
  along each axis) wherever a sample falls.  On stacks drawn without blur
  (``make_neuron``'s tubes with a one-voxel edge), tubes one or two voxels
  thick come out about 0.4 voxels too thick; from three voxels on the radii
  agree within a few percent.
- Every result depends on the node list and the image only: the PSF, the
  sample of nodes that estimates it and the thick nodes' amplitude are taken
  from the whole list, and each node's fit from its own inputs.

Examples
--------
>>> from tavrel.neuron_utilities.core.fit import fit_tree
>>> result = fit_tree(nodes, image, voxel_size=(0.3, 0.3, 0.9))  # doctest: +SKIP
>>> result.psf, result.moved_along, int((result.flags != 0).sum())  # doctest: +SKIP
"""

from __future__ import annotations

import functools
from collections import deque
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .. import fitting

__all__ = [
    "NO_CONTRAST",
    "NEIGHBOUR",
    "EDGE",
    "NOT_CONVERGED",
    "NO_DIRECTION",
    "FLAG_NAMES",
    "flag_names",
    "FitResult",
    "fit_tree",
    "estimate_psf",
    "guess_psf",
    "Sections",
    "in_memory",
]

NO_CONTRAST = fitting.NO_CONTRAST  # no disk stands out of the noise (quality below 3)
NEIGHBOUR = fitting.NEIGHBOUR  # another neurite's basin comes within half a sigma of the fitted disk's edge
EDGE = fitting.EDGE  # the node, or its blurred disk, reaches outside the image or voxels that are not finite
NOT_CONVERGED = fitting.NOT_CONVERGED  # the fit ran out of steps or stopped at a bound
NO_DIRECTION = 16  # a node without parent or children: no neurite direction
FLAG_NAMES = {
    NO_CONTRAST: "no_contrast",
    NEIGHBOUR: "neighbour",
    EDGE: "edge",
    NOT_CONVERGED: "not_converged",
    NO_DIRECTION: "no_direction",
}

SOMA_TYPE = 1
PASSES = 2
SMOOTHING_ROUNDS = 4  # of the positions that directions are taken from
DIRECTION_HOPS = 2  # nodes behind and ahead that a direction spans
THICK_VOXELS = 2.5  # nodes at least this many x voxels thick estimate the PSF
LEAST_PSF_NODES = 8
PSF_SAMPLE = 64  # nodes, evenly over the file, whose first fit finds the thick ones
MOST_PSF_NODES = 32
THIN_SIGMAS = 3.5  # nodes thinner than this many x sigmas of the grid's blur are fitted with a fixed amplitude
# A thick node's plane turned by less than this between passes stretches its
# cross-section by under 1 % (1 / cos): its fit stands.
REFIT_DEGREES = 8.0
FIRST_REACH_VOXELS = 4.0  # the size of the first pass's planes, in x voxels, before radii are known


Sections = Callable[..., tuple]
"""Fits of cross-sections on one image: ``fitting.fit_sections``'s arguments after the image, and its results."""


def in_memory(image: np.ndarray) -> Sections:
    """``fitting.fit_sections`` on ``image``, converted to float32 once, in this process."""
    return functools.partial(fitting.fit_sections, np.asarray(image, dtype=np.float32))


def flag_names(flags: int) -> list[str]:
    """The names of the flags set in ``flags``, in the order of :data:`FLAG_NAMES`."""
    return [name for flag, name in FLAG_NAMES.items() if flags & flag]


@dataclass(frozen=True)
class FitResult:
    """What :func:`fit_tree` found, one row per node in the input's order and units.

    Attributes
    ----------
    positions : numpy.ndarray
        (n, 3) x, y, z.
    radii : numpy.ndarray
        Radii in the units of the voxel size (x voxels without one); never 0.
    quality : numpy.ndarray
        The fitted disk's blurred peak over the RMS of the residual (0 where not fitted).
    flags : numpy.ndarray
        Bitmask of NO_CONTRAST, NEIGHBOUR, EDGE, NOT_CONVERGED, NO_DIRECTION; 0 for a good fit.
    moved_along : int
        Nodes moved along their neurite to restore the order of the nodes.
    psf : tuple of float
        The PSF sigmas (x, y, z) used.
    along : numpy.ndarray
        Per node, whether it moved along its neurite to restore the order.
    """

    positions: np.ndarray
    radii: np.ndarray
    quality: np.ndarray
    flags: np.ndarray
    moved_along: int
    psf: tuple[float, float, float]
    along: np.ndarray


@dataclass(frozen=True)
class _Tree:
    parent: np.ndarray  # index, -1 for none
    children: list[list[int]]
    fitted: np.ndarray  # bool: nodes that get a cross-section fit
    isolated: np.ndarray  # bool
    soma: np.ndarray  # bool
    first_child: np.ndarray  # index, -1 for none
    child_count: np.ndarray
    chain: np.ndarray  # bool: one parent and one child, not a soma

    def continues(self, index: int) -> bool:
        """One parent and one child: a node that may move along its neurite."""
        return bool(self.chain[index])


def fit_tree(
    nodes: Sequence[Sequence],
    image: np.ndarray | None,
    voxel_size: Sequence[float] | None = None,
    origin: Sequence[float] | None = None,
    psf: Sequence[float] | None = None,
    passes: int = PASSES,
    sections: Sections | None = None,
) -> FitResult:
    """Fit every node's cross-section; see the module's documentation for the rules.

    Parameters
    ----------
    nodes : sequence of records
        SWC records ``(id, type, x, y, z, radius, parent, ...)`` in the units of
        ``voxel_size`` (in voxels without one).
    image : numpy.ndarray
        3-D image indexed ``[z][y][x]``.
    voxel_size, origin : sequence of 3 floats, optional
        Voxel size along x, y, z and the position of voxel (0, 0, 0)'s centre.
    psf : sequence of 3 floats, optional
        Gaussian PSF sigmas along x, y, z; estimated from the image when None.
    passes : int
        Fits per node, each with directions from the previous one's centres.
    sections : callable, optional
        Fits the cross-sections as ``fitting.fit_sections`` does on ``image``;
        by default that call in this process (:func:`in_memory`).  A cluster
        passes one that fits them on its workers, and no ``image`` (None).
    """
    voxel, offset = _frame(voxel_size, origin)
    traced = _positions(nodes) - offset
    tree = _tree(nodes)
    sections = in_memory(image) if sections is None else sections
    psf = _estimate(tree, traced, sections, voxel, guess_psf(voxel_size)) if psf is None else psf
    psf = tuple(float(s) for s in psf)
    first = _first_pass(tree, traced, sections, voxel, psf)
    final = _passes(tree, traced, first, sections, voxel, psf, passes - 1)
    centres, radii, quality, flags = final.centres, final.radii, final.quality, final.flags
    flags = np.where(tree.fitted, flags, 0).astype(np.uint32)
    flags[tree.isolated] = NO_DIRECTION
    good = tree.fitted & (flags == 0)
    positions = np.where(good[:, None], centres, traced)
    directions = _directions(tree, _smoothed(tree, positions, SMOOTHING_ROUNDS))
    along = _restore_order(tree, positions, directions, good)
    traced_radii = np.array([float(node[5]) for node in nodes], dtype=np.float64)
    radii = _fallback_radii(tree, np.where(good, radii, np.nan), traced_radii, voxel[0])
    radii[tree.soma] = np.where(traced_radii[tree.soma] > 0, traced_radii[tree.soma], radii[tree.soma])
    quality = np.where(tree.fitted, quality, 0.0)
    return FitResult(positions + offset, radii, quality, flags, int(along.sum()), psf, along)


def guess_psf(voxel_size: Sequence[float] | None = None) -> tuple[float, float, float]:
    """A starting PSF from the voxel size alone: the one that blurs the samples of a cross-section's
    grid (:func:`_grid_sigma`) by half a voxel along x and y, and along z by half a voxel or three
    times the x sigma, whichever is larger (the axial blur of a confocal microscope is about three
    times the lateral one); at least a tenth of a voxel."""
    voxel, _ = _frame(voxel_size, None)
    x, y, z = (0.5 * float(size) for size in voxel)
    blurs = (x, y, max(z, 3.0 * x))
    return tuple(_without_interpolation(blur, float(size)) for blur, size in zip(blurs, voxel, strict=True))


def _grid_sigma(sigma: float, voxel: float) -> float:
    """A PSF sigma with the mean blur of linear interpolation between voxels of that size added (a
    sixth of the squared voxel): the blur of the samples on a cross-section's grid."""
    return float(np.sqrt(sigma * sigma + voxel * voxel / 6.0))


def _without_interpolation(blur: float, voxel: float) -> float:
    """The PSF sigma whose :func:`_grid_sigma` is ``blur``, at least a tenth of the voxel."""
    return float(np.sqrt(max(blur * blur - voxel * voxel / 6.0, (0.1 * voxel) ** 2)))


def estimate_psf(
    nodes: Sequence[Sequence],
    image: np.ndarray | None,
    voxel_size: Sequence[float] | None = None,
    origin: Sequence[float] | None = None,
    sections: Sections | None = None,
) -> tuple[float, float, float]:
    """The effective Gaussian PSF (sigma x = y, z), estimated from the thick neurites of a node list.

    A first pass fits up to 64 nodes spread evenly over the file with
    :func:`guess_psf`.  Those then at
    least 2.5 x voxels thick and unflagged (or, with fewer than 8 such, the
    thickest quarter of the unflagged ones, at least 8; of more than 32, 32
    spread evenly over the file) are fitted again with the PSF free.  Sigma x
    and y is the median over them; sigma z the median over those whose plane
    is tilted out of the xy plane (a neurite within 45 degrees of z shows
    little z blur in its cross-section).  Without enough such nodes, the guess
    stands for that sigma.  Each free fit gives the image's blur: the mean
    blur of the interpolation between voxels is taken off what its samples
    show.  ``sections`` as for :func:`fit_tree`.
    """
    voxel, offset = _frame(voxel_size, origin)
    traced = _positions(nodes) - offset
    tree = _tree(nodes)
    sections = in_memory(image) if sections is None else sections
    return _estimate(tree, traced, sections, voxel, guess_psf(voxel_size))


def _estimate(tree, traced, sections, voxel, guess):
    fitted = np.flatnonzero(tree.fitted)
    if len(fitted) > PSF_SAMPLE:  # evenly over the file
        fitted = fitted[np.linspace(0, len(fitted) - 1, PSF_SAMPLE).round().astype(np.int64)]
    first = _first_pass(tree, traced, sections, voxel, guess, fitted)
    centres, radii, flags = first.centres, first.radii, first.flags
    usable = fitted[flags[fitted] == 0]
    if len(usable) == 0:
        return guess
    thick = usable[radii[usable] >= THICK_VOXELS * voxel[0]]
    if len(thick) < LEAST_PSF_NODES:
        by_radius = usable[np.argsort(-radii[usable], kind="stable")]
        thick = np.sort(by_radius[: max(LEAST_PSF_NODES, len(usable) // 4)])
    if len(thick) > MOST_PSF_NODES:  # evenly over the file
        thick = thick[np.linspace(0, len(thick) - 1, MOST_PSF_NODES).round().astype(np.int64)]
    directions = _directions(tree, _smoothed(tree, centres, SMOOTHING_ROUNDS))[thick]
    _, _, _, _, _, free_flags, sigmas = sections(
        centres[thick], directions, radii[thick], tuple(voxel), guess, free_psf=True
    )
    fitted = free_flags == 0
    if fitted.sum() == 0:
        return guess
    sigma_xy = float(np.median(sigmas[fitted, 0]))
    tilted = fitted & (np.abs(directions[:, 2]) <= np.sqrt(0.5))
    sigma_z = float(np.median(sigmas[tilted, 2])) if tilted.sum() >= 3 else guess[2]
    return (sigma_xy, sigma_xy * guess[1] / guess[0], sigma_z)


def _frame(voxel_size, origin) -> tuple[np.ndarray, np.ndarray]:
    voxel = np.ones(3) if voxel_size is None else np.array([float(s) for s in voxel_size])
    offset = np.zeros(3) if origin is None else np.array([float(o) for o in origin])
    return voxel, offset


def _positions(nodes) -> np.ndarray:
    return np.array([[float(node[2]), float(node[3]), float(node[4])] for node in nodes], dtype=np.float64).reshape(
        -1, 3
    )


def _tree(nodes) -> _Tree:
    index_of: dict = {}
    for index, node in enumerate(nodes):
        index_of.setdefault(node[0], index)
    parent = np.array([index_of.get(node[6], -1) for node in nodes], dtype=np.int64)
    parent[parent == np.arange(len(nodes))] = -1
    children: list[list[int]] = [[] for _ in nodes]
    for index, up in enumerate(parent):
        if up >= 0:
            children[up].append(index)
    soma = np.array([int(node[1]) == SOMA_TYPE for node in nodes], dtype=bool)
    child_count = np.array([len(c) for c in children], dtype=np.int64)
    first_child = np.array([c[0] if c else -1 for c in children], dtype=np.int64)
    isolated = (parent < 0) & (child_count == 0) & ~soma
    chain = (parent >= 0) & (child_count == 1) & ~soma
    return _Tree(parent, children, ~soma & ~isolated, isolated, soma, first_child, child_count, chain)


def _smoothed(tree: _Tree, positions: np.ndarray, rounds: int) -> np.ndarray:
    """Binomial smoothing along chains; ends and branch points stay."""
    inner = np.flatnonzero(tree.chain)
    if len(inner) == 0:
        return positions.copy()
    before = tree.parent[inner]
    after = tree.first_child[inner]
    smooth = positions.copy()
    for _ in range(rounds):
        smooth[inner] = 0.25 * smooth[before] + 0.5 * smooth[inner] + 0.25 * smooth[after]
    return smooth


def _directions(tree: _Tree, positions: np.ndarray, hops: int = DIRECTION_HOPS) -> np.ndarray:
    """Unit directions from parent to child, each from the nodes up to ``hops`` edges behind and ahead.

    The steps stop at tips, roots and branch points, and a branch point looks
    only behind (into its parent's neurite); a root with children looks ahead
    along its first child.  Across a few nodes, the noise of single positions
    along the neurite no longer tilts or reverses the direction.
    """
    own = np.arange(len(positions))
    ahead, behind = own.copy(), own.copy()
    # A root with children starts along its first child.
    starts_ahead = (tree.parent < 0) & (tree.child_count > 0)
    for _ in range(hops):
        up = tree.parent[behind]
        behind = np.where((up >= 0) & ((behind == own) | tree.chain[behind]), up, behind)
        steps = (tree.child_count[ahead] == 1) | ((ahead == own) & starts_ahead)
        ahead = np.where(steps, tree.first_child[ahead], ahead)
    vectors = positions[ahead] - positions[behind]
    lengths = np.linalg.norm(vectors, axis=1)
    vectors[lengths == 0] = (0.0, 0.0, 1.0)
    lengths[lengths == 0] = 1.0
    return vectors / lengths[:, None]


def _first_pass(tree, traced, sections, voxel, psf, which=None):
    """Fits with directions from the smoothed traced positions, and radii started from the image."""
    centres = _smoothed(tree, traced, SMOOTHING_ROUNDS)
    unknown = np.full(len(traced), -FIRST_REACH_VOXELS * voxel[0])
    return _fit_pass(tree, traced, centres, _directions(tree, centres), unknown, sections, voxel, psf, which=which)


def _passes(tree, traced, first, sections, voxel, psf, passes):
    """More fits, each with directions from the previous centres, smoothed.

    Thin nodes keep the amplitude of the thick ones (see :func:`_thin_amplitudes`).
    A node inside a thick neurite (it, its parent and its child unflagged and
    at least 2.5 x voxels thick) whose plane turns by less than
    :data:`REFIT_DEGREES` keeps its fit; the others are fitted again.
    """
    state = first
    for _ in range(passes):
        amplitudes = _thin_amplitudes(tree, state, voxel, psf)
        directions = _directions(tree, _smoothed(tree, state.centres, SMOOTHING_ROUNDS))
        thick = (state.flags == 0) & (state.radii >= THICK_VOXELS * voxel[0])
        inside_thick = tree.chain & thick & thick[tree.parent] & thick[tree.first_child]
        turned = np.einsum("ij,ij->i", directions, state.directions) < np.cos(np.radians(REFIT_DEGREES))
        refit = np.flatnonzero(tree.fitted & (turned | ~inside_thick))
        centres, radii = state.centres, state.radii
        update = _fit_pass(tree, traced, centres, directions, radii, sections, voxel, psf, amplitudes, refit)
        state = _merged(state, update, refit)
    return state


def _thin_amplitudes(tree, state, voxel, psf):
    """For nodes thinner than 3.5 sigma x, the median amplitude of the unflagged thick ones (0 elsewhere).

    A disk much thinner than the blur shows only the product of its amplitude
    and its area, so its radius is fitted with the amplitude the thick
    neurites of the same file show.  Without 8 thick nodes, none is fixed.
    """
    good = tree.fitted & (state.flags == 0)
    thick = good & (state.radii >= THICK_VOXELS * voxel[0])
    amplitudes = np.zeros(len(state.radii))
    if thick.sum() >= LEAST_PSF_NODES:
        thin = state.radii < THIN_SIGMAS * _grid_sigma(psf[0], voxel[0])
        amplitudes[thin] = float(np.median(state.amplitudes[thick]))
    return amplitudes


@dataclass(frozen=True)
class _Pass:
    directions: np.ndarray
    centres: np.ndarray
    radii: np.ndarray
    amplitudes: np.ndarray
    quality: np.ndarray
    flags: np.ndarray


def _fit_pass(tree, traced, centres, directions, radii, sections, voxel, psf, amplitudes=None, which=None) -> _Pass:
    """One fit of every fitted node (or those ``which``) in the plane through its traced position.

    The fits start from ``centres``; a node whose fit is flagged keeps its
    centre and radius for the next pass.
    """
    fitted = np.flatnonzero(tree.fitted) if which is None else which
    offsets = centres - traced
    starts = traced + offsets - np.einsum("ij,ij->i", offsets, directions)[:, None] * directions
    new_centres, new_radii, new_amplitudes, _, new_quality, new_flags, _ = sections(
        starts[fitted],
        directions[fitted],
        radii[fitted],
        tuple(voxel),
        tuple(psf),
        amplitudes=None if amplitudes is None else amplitudes[fitted],
    )
    centres, radii = centres.copy(), radii.copy()
    empty = np.zeros(len(traced))
    result = _Pass(directions, centres, radii, empty, empty.copy(), np.zeros(len(traced), np.uint32))
    good = new_flags == 0
    centres[fitted] = np.where(good[:, None], new_centres, starts[fitted])
    radii[fitted] = np.where(good, new_radii, np.abs(radii[fitted]))
    result.amplitudes[fitted] = new_amplitudes
    result.quality[fitted] = new_quality
    result.flags[fitted] = new_flags
    return result


def _merged(state: _Pass, update: _Pass, refitted: np.ndarray) -> _Pass:
    """``state`` with the nodes ``refitted`` taken from ``update``."""
    fields = {}
    for name in ("directions", "centres", "radii", "amplitudes", "quality", "flags"):
        merged = getattr(state, name).copy()
        merged[refitted] = getattr(update, name)[refitted]
        fields[name] = merged
    return _Pass(**fields)


def _restore_order(tree: _Tree, positions: np.ndarray, directions: np.ndarray, movable: np.ndarray) -> np.ndarray:
    """Move nodes that lie behind their parent along the neurite until level with it; returns which moved."""
    moved = np.zeros(len(positions), dtype=bool)
    for i in _parents_first(tree):
        up = tree.parent[i]
        if up < 0:
            continue
        behind = float((positions[i] - positions[up]) @ directions[i])
        if behind >= 0.0:
            continue
        if movable[i] and tree.continues(i):
            positions[i] -= behind * directions[i]
            moved[i] = True
        elif movable[up] and tree.continues(up):
            positions[up] += behind * directions[i]
            moved[up] = True
    return moved


def _parents_first(tree: _Tree) -> list[int]:
    order, queue = [], deque(int(i) for i in np.flatnonzero(tree.parent < 0))
    seen = np.zeros(len(tree.parent), dtype=bool)
    while queue:
        i = queue.popleft()
        if seen[i]:
            continue
        seen[i] = True
        order.append(i)
        queue.extend(tree.children[i])
    return order


def _fallback_radii(tree: _Tree, radii: np.ndarray, traced: np.ndarray, x_voxel: float) -> np.ndarray:
    """Every missing (NaN) radius from the nearest fitted node along the tree; see the module's rules."""
    result = radii.copy()
    known = ~np.isnan(radii)
    if known.all():
        return result
    file_median = float(np.median(radii[known])) if known.any() else np.nan
    # Breadth-first from all fitted nodes at once, in file order: the first to reach a node is nearest.
    source = np.where(known, np.arange(len(radii)), -1)
    queue = deque(int(i) for i in np.flatnonzero(known))
    while queue:
        i = queue.popleft()
        neighbours = ([tree.parent[i]] if tree.parent[i] >= 0 else []) + tree.children[i]
        for j in neighbours:
            if source[j] < 0:
                source[j] = source[i]
                queue.append(j)
    for i in np.flatnonzero(~known):
        if source[i] >= 0:
            result[i] = radii[source[i]]
        elif not np.isnan(file_median):
            result[i] = file_median
        else:
            result[i] = traced[i] if traced[i] > 0 else x_voxel
    return result
