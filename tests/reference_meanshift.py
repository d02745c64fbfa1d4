"""Plain transcription of the mean-shift kernel and its entry point.

Every voxel of every window box is visited in X, Y, Z order and every weight
is computed where it is used, with the C library's ``pow`` and ``exp``, so
the extension's shortcuts can be checked against it bit for bit.
"""

import ctypes
import ctypes.util
import math
from fractions import Fraction

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def c_pow(base, exponent):
    """The C library's pow: no Python exceptions for NaN, inf or domain errors."""
    return _libm.pow(base, exponent)


def single(value):
    """Round a double to the nearest 32-bit float, as a Python float."""
    return float(np.float32(value))


def trunc_int32(value):
    """trunc(value) as a 32-bit int, or None when it does not fit (or is NaN)."""
    if not -2147483649.0 < value < 2147483648.0:
        return None
    return math.trunc(value)


def axis_range(c, n, r):
    """The window rule on one axis: range(lo, hi), or None if a bound does not fit."""
    up = c + 0.5 + r
    down = c + 0.5 - r
    hi = trunc_int32(up) if up < n - 1 else n - 1
    lo = 0 if down < 0 else trunc_int32(down)
    if hi is None or lo is None:
        return None
    return range(lo, hi)


def offset(index, c):
    """trunc(index - c) of the exact difference."""
    return math.trunc(Fraction(index) - Fraction(c))


def window(shape, c, r):
    """Ranges of X, Y, Z around c = (x, y, z); all empty when a bound or an
    offset would not fit its integer type."""
    sizes = (shape[2], shape[1], shape[0])
    ranges = [axis_range(c[axis], sizes[axis], r) for axis in range(3)]
    for axis, indices in enumerate(ranges):
        if indices is None:
            return [range(0)] * 3
        ends = [offset(index, c[axis]) for index in list(indices[:1]) + list(indices[-1:])]
        if any(not INT32_MIN <= end <= INT32_MAX for end in ends):
            return [range(0)] * 3
    return ranges


def sphere(image, c, r):
    """(X, Y, Z, dist, v) of the window's voxels with dist <= r, in visiting order."""
    ranges = window(image.shape, c, r)
    dX, dY, dZ = ({i: offset(i, c[axis]) for i in ranges[axis]} for axis in range(3))
    for X in ranges[0]:
        for Y in ranges[1]:
            for Z in ranges[2]:
                dist = math.sqrt(dX[X] ** 2 + dY[Y] ** 2 + dZ[Z] ** 2)
                if dist <= r:
                    yield X, Y, Z, dist, float(image[Z, Y, X])


def adaptive_scale(image, c, window_radius, order):
    """First phase: (wr_t, s, s2)."""
    mean = count = 0.0
    for _, _, _, dist, v in sphere(image, c, window_radius):
        w = c_pow(v, order)
        mean += w * dist
        count += w
    mean = mean / (count + 1e-05)
    if not mean > 1:
        return 1, 0.25, 0.0625
    wr_t = math.trunc(mean) if mean < 2147483648.0 else INT32_MAX
    s = wr_t * 0.25
    return wr_t, s, s * s


def shifts(image, c, scale, order, pi=math.pi):
    """The mean-shift loop without its stop on a repeated state: yields the
    (position, wr_t) after every iteration that forms a centroid."""
    wr_t, s, s2 = scale
    prefactor = 1.0 / c_pow(float(2 * pi * s2), 1.5)
    while True:
        tot_x = tot_y = tot_z = sum_v = 0.0
        for X, Y, Z, dist, v in sphere(image, c, wr_t):
            w = (c_pow(v, order) * prefactor) * math.exp(-dist / (2 * s2))
            tot_x += w * X
            tot_y += w * Y
            tot_z += w * Z
            sum_v += w
        if sum_v < 1e-05:
            return
        x_, y_, z_ = tot_x / sum_v, tot_y / sum_v, tot_z / sum_v
        dx, dy, dz = c[0] - x_, c[1] - y_, c[2] - z_
        center_dist = math.sqrt(dx * dx + dy * dy + dz * dz)
        c = [single(x_), single(y_), single(z_)]
        wr_t = wr_t - math.trunc(s)
        yield c, wr_t
        if center_dist < 1:
            return


def marker_meanshift(image, x, y, z, window_radius, order, pi=math.pi):
    """Refined (x, y, z) of one node, single-precision values as floats."""
    c = [single(x), single(y), single(z)]
    scale = adaptive_scale(image, c, window_radius, order)
    # A state seen before would repeat forever: stop there (Brent).
    seen, steps, lap = (c, scale[0]), 0, 1
    for state in shifts(image, c, scale, order, pi):
        c = state[0]
        if state == seen:
            break
        steps += 1
        if steps == lap:
            seen, steps, lap = state, 0, lap * 2
    return tuple(c)


def neuron_meanshift(tree, img, window_radius=32, order=2.0, pi=math.pi):
    """The entry point on plain values: records with x, y, z replaced."""
    image = np.asarray(img).astype(np.float32)
    result = []
    for record in tree:
        fields = list(record)
        position = marker_meanshift(image, *fields[2:5], int(window_radius), float(order), pi)
        fields[2:5] = position
        result.append(tuple(fields))
    return result
