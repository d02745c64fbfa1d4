"""Deterministic synthetic neurons: a 3-D image and its ground-truth SWC tree.

The generator grows a branching tree from a spherical soma, renders every
segment as a tube of known radius into a ``float32`` image indexed
``[z][y][x]``, and adds background plus Gaussian noise.  Everything derives
from one ``seed``, so equal arguments give bit-identical results.

For ground truth in physical units, :func:`make_tube_image` draws tubes of
known radius along given centrelines (:func:`accuracy_paths` has a set) on
voxels of any size, blurs them with a Gaussian PSF and adds photon and read
noise; :func:`trace_like` moves the true nodes as a tracer would, and
:func:`write_calibrated_tiff` writes the stack with its voxel size.

Examples
--------
>>> from tavrel.neuron_utilities.synthetic import make_neuron, perturb_nodes
>>> neuron = make_neuron(shape=(32, 64, 64), seed=1)
>>> neuron.image.shape, neuron.image.dtype
((32, 64, 64), dtype('float32'))
>>> node_id, node_type, x, y, z, radius, parent = neuron.nodes[0]
>>> moved = perturb_nodes(neuron.nodes, sigma=1.5, seed=2, shape=neuron.image.shape)
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = [
    "SyntheticNeuron",
    "make_neuron",
    "perturb_nodes",
    "TubePath",
    "TubeImage",
    "accuracy_paths",
    "make_tube_image",
    "trace_like",
    "write_calibrated_tiff",
]

SOMA_TYPE = 1
DENDRITE_TYPE = 3

Node = tuple[int, int, float, float, float, float, int]


@dataclass(frozen=True)
class SyntheticNeuron:
    """A synthetic image with the tree that was drawn into it.

    Attributes
    ----------
    image : numpy.ndarray
        ``float32`` array of shape ``(nz, ny, nx)``, indexed ``[z][y][x]``.
    nodes : list of tuple
        Ground truth as SWC 7-tuples ``(id, type, x, y, z, radius, parent)``
        in voxel units; node 1 is the soma (parent -1), ids are 1-based and
        every parent precedes its children.
    background : float
        Mean intensity outside the neuron.
    foreground : float
        Intensity on the tube axes, before noise.
    noise_sigma : float
        Standard deviation of the additive Gaussian noise.
    """

    image: np.ndarray
    nodes: list[Node]
    background: float
    foreground: float
    noise_sigma: float

    @property
    def threshold(self) -> float:
        """Midway between background and foreground: a natural background threshold."""
        return 0.5 * (self.background + self.foreground)


def make_neuron(
    shape: tuple[int, int, int] = (128, 256, 256),
    seed: int = 0,
    *,
    primary_branches: int = 5,
    branch_depth: int = 3,
    node_spacing: float = 1.2,
    soma_radius: float = 6.0,
    max_radius: float = 3.5,
    min_radius: float = 1.0,
    background: float = 10.0,
    foreground: float = 100.0,
    noise_sigma: float = 4.0,
) -> SyntheticNeuron:
    """Grow a branching tree, draw it as tubes and add noise.

    Parameters
    ----------
    shape : tuple of int
        Image shape ``(nz, ny, nx)``.  Branch lengths scale with ``ny`` and ``nx``.
    seed : int
        Seed of the only random generator used; equal seeds give equal neurons.
    primary_branches : int
        Number of branches leaving the soma.
    branch_depth : int
        Bifurcation levels below each primary branch (0: unbranched).
    node_spacing : float
        Distance between consecutive nodes, in voxels.
    soma_radius : float
        Radius of the spherical soma.
    max_radius, min_radius : float
        Tube radius at the soma end of primary branches, and the smallest radius.
    background, foreground : float
        Intensity outside the neuron and on the tube axes.
    noise_sigma : float
        Standard deviation of the Gaussian noise; intensities are clipped at 0.

    Returns
    -------
    SyntheticNeuron
    """
    rng = np.random.default_rng(seed)
    shape = (int(shape[0]), int(shape[1]), int(shape[2]))
    nodes = _grow_tree(
        rng,
        shape,
        primary_branches,
        branch_depth,
        node_spacing,
        soma_radius,
        max_radius,
        min_radius,
    )
    signal = _render(nodes, shape)
    image = background + (foreground - background) * signal
    image += rng.normal(0.0, noise_sigma, size=shape)
    np.clip(image, 0.0, None, out=image)
    return SyntheticNeuron(image.astype(np.float32), nodes, background, foreground, noise_sigma)


def perturb_nodes(
    nodes: list[Node],
    sigma: float = 1.5,
    seed: int = 0,
    shape: tuple[int, int, int] | None = None,
) -> list[tuple]:
    """Move every node by Gaussian noise; ids, types, radii and parents are kept.

    Parameters
    ----------
    nodes : list of tuple
        SWC records ``(id, type, x, y, z, radius, parent, ...)``.
    sigma : float
        Standard deviation of the shift along each axis, in voxels.
    seed : int
        Seed of the shifts; equal seeds give equal results.
    shape : tuple of int, optional
        Image shape ``(nz, ny, nx)``; when given, positions are clipped into it.

    Returns
    -------
    list of tuple
        New records in the same order.
    """
    rng = np.random.default_rng(seed)
    xyz = np.array([node[2:5] for node in nodes], dtype=np.float64)
    xyz += rng.normal(0.0, sigma, size=xyz.shape)
    if shape is not None:
        upper = np.array(shape[::-1], dtype=np.float64) - 1.0
        np.clip(xyz, 0.0, upper, out=xyz)
    return [
        (node[0], node[1], *(float(c) for c in position), *node[5:]) for node, position in zip(nodes, xyz, strict=True)
    ]


def _grow_tree(rng, shape, primaries, depth, spacing, soma_radius, max_radius, min_radius):
    """Random-walk branches from the soma; returns SWC tuples, parents first."""
    extent = np.array(shape[::-1], dtype=np.float64)  # x, y, z
    margin = max_radius + 3.0
    low, high = np.full(3, margin), extent - 1.0 - margin
    high = np.maximum(high, low)
    centre = 0.5 * (extent - 1.0)
    nodes: list[Node] = [(1, SOMA_TYPE, *map(float, centre), float(soma_radius), -1)]
    lateral = float(min(shape[1], shape[2]))

    # Each pending branch: (parent id, start point, direction, start radius, level).
    pending = []
    for k in range(primaries):
        angle = 2.0 * np.pi * (k + rng.uniform(0.2, 0.8)) / primaries
        direction = _unit(np.array([np.cos(angle), np.sin(angle), rng.uniform(-0.3, 0.3)]))
        pending.append((1, centre + direction * soma_radius, direction, max_radius, 0))

    while pending:
        parent, point, direction, radius, level = pending.pop(0)
        length = lateral * rng.uniform(0.18, 0.3) * 0.8**level
        steps = max(2, int(length / spacing))
        end_radius = max(min_radius, radius * 0.85)
        for step in range(steps):
            direction = _unit(direction + rng.normal(0.0, 0.08, 3) * np.array([1.0, 1.0, 0.5]))
            point = point + spacing * direction
            bounced = (point < low) | (point > high)
            direction = np.where(bounced, -direction, direction)
            point = np.clip(point, low, high)
            node_radius = radius + (end_radius - radius) * (step + 1) / steps
            node_id = len(nodes) + 1
            nodes.append((node_id, DENDRITE_TYPE, *map(float, point), float(node_radius), parent))
            parent = node_id
        if level < depth:
            for sign in (-1.0, 1.0):
                child = _turn(direction, sign * rng.uniform(0.35, 0.7))
                child_radius = max(min_radius, end_radius * 0.8)
                pending.append((parent, point, child, child_radius, level + 1))
    return nodes


def _unit(vector):
    return vector / np.linalg.norm(vector)


def _turn(direction, angle):
    """Rotate ``direction`` by ``angle`` about the z axis (branches stay roughly in-plane)."""
    c, s = np.cos(angle), np.sin(angle)
    x, y, z = direction
    return _unit(np.array([c * x - s * y, s * x + c * y, z]))


def _render(nodes, shape, batch=512):
    """Signal in [0, 1]: 1 inside the tubes and soma, a one-voxel linear edge outside."""
    signal = np.zeros(shape, dtype=np.float64)
    by_id = {node[0]: node for node in nodes}
    parents = [by_id.get(node[6], node) for node in nodes]  # the soma: a segment of length 0
    starts = np.array([node[2:5] for node in nodes], dtype=np.float64)
    ends = np.array([parent[2:5] for parent in parents], dtype=np.float64)
    radii = np.array([(node[5], parent[5]) for node, parent in zip(nodes, parents, strict=True)])
    reach = radii.max(axis=1) + 0.5 * np.sqrt(((ends - starts) ** 2).sum(axis=1)) + 1.5
    half_sizes = np.ceil(reach).astype(np.int64)
    # Segments of one box size are drawn together, so a few thick ones (the soma)
    # do not enlarge the boxes of all the others.
    for half in np.unique(half_sizes):
        chosen = np.flatnonzero(half_sizes == half)
        for begin in range(0, len(chosen), batch):
            group = chosen[begin : begin + batch]
            _render_segments(signal, starts[group], ends[group], radii[group], int(half))
    return signal


def _render_segments(signal, starts, ends, radii, half):
    """Draw capsules with linearly varying radius; overlaps keep the brightest value."""
    axis = np.arange(-half, half + 1)
    offsets = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
    centres = np.rint(0.5 * (starts + ends)).astype(np.int64)
    voxels = centres[:, None, :] + offsets[None, :, :]  # (segments, box, xyz)

    along = ends - starts
    length2 = np.maximum(np.einsum("ij,ij->i", along, along), 1e-12)
    rel = voxels - starts[:, None, :]
    t = np.clip(np.einsum("ijk,ik->ij", rel, along) / length2[:, None], 0.0, 1.0)
    gap = rel - t[..., None] * along[:, None, :]
    distance = np.sqrt(np.einsum("ijk,ijk->ij", gap, gap))
    radius = radii[:, :1] + t * (radii[:, 1:] - radii[:, :1])
    value = np.clip(radius + 0.5 - distance, 0.0, 1.0)

    upper = np.array(signal.shape[::-1])
    inside = (value > 0.0) & np.all((voxels >= 0) & (voxels < upper), axis=-1)
    x, y, z = voxels[inside].T
    np.maximum.at(signal, (z, y, x), value[inside])


# Ground truth in physical units: tubes of known radius, a Gaussian PSF, photon and read noise.


@dataclass(frozen=True)
class TubePath:
    """One unbranched neurite: its centreline points (x, y, z) in physical units.

    ``attach`` is ``(path index, point index)`` of the node the first point
    continues from (a branch), or None for a path that starts a tree;
    ``radius`` is the path's own radius, or None for the image's.
    """

    points: np.ndarray
    attach: tuple[int, int] | None = None
    radius: float | None = None


@dataclass(frozen=True)
class TubeImage:
    """A rendered stack of tubes and the trees drawn into it.

    Attributes
    ----------
    image : numpy.ndarray
        ``float32`` photon counts plus read noise, indexed ``[z][y][x]``.
    voxel_size : tuple of float
        Voxel size along x, y and z; positions are physical, voxel (0, 0, 0)'s
        centre at the origin.
    psf : tuple of float
        Gaussian sigmas of the blur along x, y and z.
    radius : float
        The radius of the tubes whose path names none.
    nodes : list of tuple
        The true centreline nodes, SWC 7-tuples in physical units, one per
        point of every path; a branch's first node has the attached node as parent.
    node_paths : numpy.ndarray
        The index of the path of every node.
    centrelines : list of numpy.ndarray
        Per path, points every tenth of a node spacing, for distances to the truth.
    """

    image: np.ndarray
    voxel_size: tuple[float, float, float]
    psf: tuple[float, float, float]
    radius: float
    nodes: list[Node]
    node_paths: np.ndarray
    centrelines: list[np.ndarray]


def accuracy_paths(radius: float, spacing: float = 1.0) -> tuple[tuple[float, float, float], list[TubePath]]:
    """The benchmark's neurites, in micrometres, within the extent returned with them (x, y, z).

    Straight along x, y and z, oblique, curved, a branch point with two
    daughters, and a parallel pair whose surfaces are 1 µm apart (at least
    2.8 µm between axes), all of ``radius``; every tube at least 4 µm from the
    border.  The last path is a reference neurite of radius 1.5 µm (or
    ``radius`` if larger), as thin neurites in a stack have thick ones beside them.
    """
    gap = max(2.8, 2.0 * radius + 1.0)
    arc = np.linspace(0.0, np.pi, 23)
    paths = [
        _line((4.0, 4.5, 5.0), (36.0, 4.5, 5.0), spacing),
        _line((4.5, 9.0, 14.0), (4.5, 36.0, 14.0), spacing),
        _line((36.0, 36.0, 3.0), (36.0, 36.0, 17.0), spacing),
        _line((10.0, 10.0, 4.0), (30.0, 24.0, 16.0), spacing),
        TubePath(np.stack([24.0 + 7.0 * np.cos(arc), 30.0 + 7.0 * np.sin(arc), 6.0 + 8.0 * arc / np.pi], axis=1)),
        _line((7.0, 37.0, 5.0), (11.0, 31.0, 5.0), spacing),
        _line((11.0, 31.0, 5.0), (18.0, 33.0, 7.0), spacing, attach=(5, -1)),
        _line((11.0, 31.0, 5.0), (15.0, 25.0, 5.0), spacing, attach=(5, -1)),
        _line((6.0, 8.0, 20.0), (34.0, 8.0, 20.0), spacing),
        _line((6.0, 8.0 + gap, 20.0), (34.0, 8.0 + gap, 20.0), spacing),
        TubePath(_line((14.0, 4.0, 11.0), (34.0, 5.0, 12.0), spacing).points, radius=max(radius, 1.5)),
    ]
    return (40.0, 40.0 + gap, 24.0), paths


def make_tube_image(
    paths: list[TubePath],
    extent: tuple[float, float, float],
    voxel_size: tuple[float, float, float],
    radius: float,
    psf: tuple[float, float, float] = (0.12, 0.12, 0.4),
    *,
    background: float = 20.0,
    amplitude: float = 200.0,
    read_noise: float = 3.0,
    seed: int = 0,
) -> TubeImage:
    """Render tubes of ``radius`` along ``paths``, blur them with the PSF and add noise.

    The tubes are drawn on a grid ten times finer than 1 µm (at least three
    times finer than the voxels) with a soft edge of one fine step, blurred
    there with the Gaussian PSF, and read at the voxel centres; the expected
    photon count is ``background + amplitude * blurred``, drawn as Poisson
    counts plus Gaussian read noise of sigma ``read_noise``.

    Parameters
    ----------
    paths : list of TubePath
        Centrelines in physical units (see :func:`accuracy_paths`).
    extent : tuple of float
        Physical size (x, y, z) of the stack; voxel centres lie at ``0, size, 2 size, ...`` below it.
    voxel_size, psf : tuple of float
        Voxel size and PSF sigmas along x, y and z, physical.
    radius : float
        Tube radius, physical.
    background, amplitude, read_noise : float
        Photons outside, photons added inside a tube before blurring, read noise sigma.
    seed : int
        Seed of the noise.
    """
    from scipy import ndimage

    voxel = np.array(voxel_size, dtype=np.float64)
    counts = np.floor(np.array(extent) / voxel).astype(np.int64) + 1  # voxels along x, y, z
    factors = np.ceil(voxel / min(0.1, voxel.min() / 3.0) - 1e-9).astype(np.int64)
    fine_step = voxel / factors
    fine_shape = tuple(int(n) for n in ((counts - 1) * factors + 1)[::-1])  # z, y, x
    occupancy = np.zeros(fine_shape, dtype=np.float32)
    for path in paths:
        for start, end in _segments([path]):
            _draw_capsule(occupancy, start, end, radius if path.radius is None else path.radius, fine_step)
    blurred = ndimage.gaussian_filter(occupancy, sigma=(np.array(psf) / fine_step)[::-1], mode="constant")
    signal = blurred[:: factors[2], :: factors[1], :: factors[0]].astype(np.float64)
    rng = np.random.default_rng(seed)
    photons = rng.poisson(background + amplitude * signal).astype(np.float64)
    image = (photons + rng.normal(0.0, read_noise, size=photons.shape)).astype(np.float32)
    nodes, node_paths = _path_nodes(paths, radius)
    centrelines = [_dense([path]) for path in paths]
    return TubeImage(
        image, tuple(map(float, voxel)), tuple(map(float, psf)), float(radius), nodes, node_paths, centrelines
    )


def trace_like(nodes: list[Node], sigma: tuple[float, float, float] = (0.45, 0.45, 0.9), seed: int = 0) -> list[tuple]:
    """Nodes as a tracer leaves them: every position moved by Gaussian noise of ``sigma`` (x, y, z).

    The radii become 1.0, a tracer's default; ids, types and parents are kept.
    """
    rng = np.random.default_rng(seed)
    xyz = np.array([node[2:5] for node in nodes], dtype=np.float64)
    xyz += rng.normal(0.0, 1.0, size=xyz.shape) * np.asarray(sigma, dtype=np.float64)
    return [(node[0], node[1], *map(float, p), 1.0, node[6]) for node, p in zip(nodes, xyz, strict=True)]


def write_calibrated_tiff(path, image: np.ndarray, voxel_size: tuple[float, float, float], unit: str = "um") -> None:
    """Write a ``[z][y][x]`` stack as an ImageJ TIFF whose calibration gives the voxel size."""
    import tifffile

    x, y, z = voxel_size
    tifffile.imwrite(
        path, image, imagej=True, resolution=(1.0 / x, 1.0 / y), metadata={"spacing": z, "unit": unit, "axes": "ZYX"}
    )


def _line(start, end, spacing, attach=None) -> TubePath:
    start, end = np.asarray(start, dtype=np.float64), np.asarray(end, dtype=np.float64)
    count = max(1, round(float(np.linalg.norm(end - start)) / spacing))
    t = np.linspace(0.0, 1.0, count + 1)[:, None]
    return TubePath(start + t * (end - start), attach)


def _segments(paths):
    for path in paths:
        yield from zip(path.points[:-1], path.points[1:], strict=True)


def _path_nodes(paths, radius) -> tuple[list[Node], np.ndarray]:
    nodes: list[Node] = []
    first_ids, node_paths = [], []
    for number, path in enumerate(paths):
        path_radius = radius if path.radius is None else path.radius
        first_ids.append(len(nodes) + 1)
        parent = -1
        points = path.points
        if path.attach is not None:
            index, point = path.attach
            parent = first_ids[index] + (point % len(paths[index].points))
            points = points[1:]  # the branch point is the attached node
        for point in points:
            nodes.append((len(nodes) + 1, DENDRITE_TYPE, *map(float, point), float(path_radius), parent))
            node_paths.append(number)
            parent = len(nodes)
    return nodes, np.array(node_paths, dtype=np.int64)


def _dense(paths, per_segment: int = 10) -> np.ndarray:
    pieces = []
    for start, end in _segments(paths):
        t = np.linspace(0.0, 1.0, per_segment, endpoint=False)[:, None]
        pieces.append(start + t * (end - start))
    pieces.extend(path.points[-1:] for path in paths)
    return np.concatenate(pieces)


def _draw_capsule(occupancy, start, end, radius, step):
    """Raise ``occupancy`` to the capsule's soft indicator (edge one fine step wide) around a segment."""
    reach = radius + 2.0 * step.max()
    low = np.maximum(np.floor((np.minimum(start, end) - reach) / step).astype(np.int64), 0)
    high = np.minimum(np.ceil((np.maximum(start, end) + reach) / step).astype(np.int64) + 1, occupancy.shape[::-1])
    if np.any(high <= low):
        return
    x, y, z = (np.arange(low[k], high[k]) * step[k] for k in range(3))
    grid = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1)  # x, y, z
    along = end - start
    t = np.clip(((grid - start) @ along) / max(float(along @ along), 1e-12), 0.0, 1.0)
    distance = np.linalg.norm(grid - start - t[..., None] * along, axis=-1)
    value = np.clip((radius - distance) / step.min() + 0.5, 0.0, 1.0).astype(np.float32).transpose(2, 1, 0)
    box = occupancy[low[2] : high[2], low[1] : high[1], low[0] : high[0]]
    np.maximum(box, value, out=box)
