"""Plain transcription of the radius estimators and of profile_radius.

Every position of every (2ir+1)^3 cube, or (2ir+1)^2 square, is counted and
its distance taken, in the visiting order dz, dy, dx, with double arithmetic
throughout: the yardstick the native code must match bit for bit.
"""

import math

import numpy as np


def truncate(value):
    """Truncation toward zero; a sum that is not finite counts as outside (-1)."""
    return int(value) if math.isfinite(value) else -1


class Volume:
    """Element (k, j, i) of a 3-D float32 array, widened to a Python float."""

    def __init__(self, img):
        assert img.dtype == np.float32 and img.ndim == 3
        self.size_z, self.size_y, self.size_x = img.shape
        self.values = img.tolist()

    def at(self, k, j, i):
        return self.values[k][j][i]


def max_radius(*extents):
    max_r = float(extents[0] // 2)
    for extent in extents[1:]:
        if max_r > extent // 2:
            max_r = float(extent // 2)
    return max_r


def marker_radius_orvane(x, y, z, img, thr):
    sz0, sz1, sz2 = img.size_x, img.size_y, img.size_z
    max_r = max_radius(sz0, sz1, sz2)
    for ir_int in range(1, int(max_r + 1)):
        ir = float(ir_int)
        total_num = 0.0
        background_num = 0.0
        zlower, zupper = -ir, ir
        for dz in map(float, range(int(zlower), int(zupper) + 1)):
            for dy in map(float, range(-ir_int, ir_int + 1)):
                for dx in map(float, range(-ir_int, ir_int + 1)):
                    total_num += 1
                    r = math.sqrt(dx * dx + dy * dy + dz * dz)
                    if not (r > ir - 1 and r <= ir):
                        continue
                    i = truncate(x + dx)
                    if i < 0 or i >= sz0:
                        return ir
                    j = truncate(y + dy)
                    if j < 0 or j >= sz1:
                        return ir
                    k = truncate(z + dz)
                    if k < 0 or k >= sz2:
                        return ir
                    if img.at(k, j, i) <= thr:
                        background_num += 1
                        if background_num / total_num > 0.001:
                            return ir
    return max_r


def marker_radius_orvane_xy(x, y, z, img, thr):
    sz0, sz1 = img.size_x, img.size_y
    max_r = max_radius(sz0, sz1)
    k = truncate(z)
    for ir_int in range(1, int(max_r + 1)):
        ir = float(ir_int)
        total_num = 0.0
        background_num = 0.0
        for dy in map(float, range(-ir_int, ir_int + 1)):
            for dx in map(float, range(-ir_int, ir_int + 1)):
                total_num += 1
                r = math.sqrt(dx * dx + dy * dy)
                if not (r > ir - 1 and r <= ir):
                    continue
                i = truncate(x + dx)
                if i < 0 or i >= sz0:
                    return ir
                j = truncate(y + dy)
                if j < 0 or j >= sz1:
                    return ir
                # A plane outside the image is never read: its first ring stops.
                if k < 0 or k >= img.size_z:
                    return ir
                if img.at(k, j, i) <= thr:
                    background_num += 1
                    if background_num / total_num > 0.001:
                        return ir
    return max_r


def single(value):
    """A coordinate as the entry point passes it: a double rounded to float32."""
    return float(np.float32(float(value)))


def profile_radius(tree, img, is2d, bkg_thr):
    volume = Volume(img if img.dtype == np.float32 else img.astype(np.float32))
    result = []
    for record in tree:
        t = list(record)
        x, y, z = (single(value) for value in t[2:5])
        estimator = marker_radius_orvane_xy if is2d else marker_radius_orvane
        t[5] = estimator(x, y, z, volume, float(bkg_thr))
        result.append(tuple(t))
    return result
