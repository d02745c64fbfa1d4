// The neighbourhood of one node as every stage of the radius search reads
// it: the node, the image, the threshold, and the voxel at an offset.
// Included only by radius_profiling.cpp.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"
#include "kernels/radius/row_scan.hpp"

namespace profiling::radius_search {

using Index = std::int64_t;

// floor(sqrt(v)) for 0 <= v < 2^52, where the rounded root never reaches the
// next whole number.
inline Index floor_sqrt(Index v) noexcept {
  return static_cast<Index>(std::sqrt(static_cast<double>(v)));
}

// The n-th of 0, -1, 1, -2, 2, ...
inline Index centre_out(Index n) noexcept {
  const Index distance = (n + 1) / 2;
  return n % 2 == 1 ? -distance : distance;
}

// The radius of the shell holding offsets of squared length s > 0: the
// smallest ir with s <= ir^2.
inline Index shell_holding(Index s) noexcept {
  const Index root = floor_sqrt(s);
  return root * root < s ? root + 1 : root;
}

// The index that truncating coordinate + offset gives, if it lies in
// [0, size); otherwise -1. Sums that are not finite or beyond the 64-bit
// range count as outside.
inline Index index_at(double coordinate, Index offset,
                      std::ptrdiff_t size) noexcept {
  const double sum = coordinate + static_cast<double>(offset);
  if (!(sum > -1.0 && sum < 9223372036854775808.0)) return -1;
  const auto index = static_cast<Index>(sum);
  return index < size ? index : -1;
}

// Whether both extremes of a shell along an axis of size >= 1 give indices
// in [0, size), as index_at tells: the sums are monotone in the offset, and
// a sum above -1 truncates below the size exactly when it lies below it.
inline bool axis_holds(double coordinate, Index radius,
                       std::ptrdiff_t size) noexcept {
  return coordinate - static_cast<double>(radius) > -1.0 &&
         coordinate + static_cast<double>(radius) < static_cast<double>(size);
}

// The largest float f with f <= thr, so that for every float v,
// v <= f exactly when double(v) <= thr (NaN stays NaN: nothing is below it).
inline float float_limit(double thr) noexcept {
  if (thr >= static_cast<double>(FLT_MAX)) {
    return thr == HUGE_VAL ? HUGE_VALF : FLT_MAX;
  }
  if (thr < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
  const auto limit = static_cast<float>(thr);
  return static_cast<double>(limit) > thr ? std::nextafter(limit, -HUGE_VALF)
                                          : limit;
}

// Background voxels among the floats at indices [from, to] of a row.
inline Index count_strided(const char* row, Index from, Index to,
                           std::ptrdiff_t stride, float limit) noexcept {
  Index found = 0;
  for (Index i = from; i <= to; ++i) {
    float value;
    std::memcpy(&value, row + i * stride, sizeof value);
    found += value <= limit;
  }
  return found;
}

// Invariant: reads only voxels of shells that lie inside the image, at the
// indices the literal walk would compute.
struct Probe {
  Probe(const ImageVolume& image, float x, float y, float z, float limit,
        bool planar, const RowScans& scans, Checkpoint& checkpoint) noexcept
      : image(image),
        x(x),
        y(y),
        z(z),
        limit(limit),
        planar(planar),
        scans(scans),
        checkpoint(checkpoint) {}

  const ImageVolume& image;
  double x, y, z;
  float limit;            // background is value <= limit
  bool planar;            // rings in the node's plane instead of spheres
  const RowScans& scans;  // the call's build of the row scans
  // Passed before every row of a ball or shell; once it stops the search,
  // every walk ends at once and the result means nothing.
  Checkpoint& checkpoint;
  // The literal index of a read position, c + d truncated, is
  // max(floor(c) + d, 0). Reads need c - |d| > -1: for c >= 1 the float c
  // plus such a d is exact, and lies in (-1, 0) for at most one d; for c in
  // (0, 1) only d = -1, 0, 1 are read. Set once the first shell lies inside.
  Index x_floor = 0, y_floor = 0, z_floor = 0;
  void take_floors() noexcept {
    x_floor = static_cast<Index>(x);
    y_floor = static_cast<Index>(y);
    z_floor = planar ? index_at(z, 0, image.size_z) : static_cast<Index>(z);
  }

  bool contiguous_rows() const noexcept {
    return image.stride_x == sizeof(float);
  }

  bool shell_inside(Index ir) const noexcept {
    return axis_holds(x, ir, image.size_x) && axis_holds(y, ir, image.size_y) &&
           (planar ? index_at(z, 0, image.size_z) >= 0
                   : axis_holds(z, ir, image.size_z));
  }

  const char* row_at(Index dz, Index dy) const noexcept {
    return image.base + std::max<Index>(z_floor + dz, 0) * image.stride_z +
           std::max<Index>(y_floor + dy, 0) * image.stride_y;
  }

  bool is_background(const char* row, Index dx) const noexcept {
    float value;
    const Index i = std::max<Index>(x_floor + dx, 0);
    std::memcpy(&value, row + i * image.stride_x, sizeof value);
    return value <= limit;
  }

  // Background voxels among indices [from, to] of a row; contiguous rows
  // get their own (vectorised) loop.
  Index count_in_row(const char* row, Index from, Index to) const noexcept {
    if (!contiguous_rows()) {
      return count_strided(row, from, to, image.stride_x, limit);
    }
    return from > to
               ? 0
               : scans.count(row + from * sizeof(float), to - from + 1, limit);
  }

  // Background voxels at dx in [first, last] of a row. Only the first
  // position can be the one clamped to index 0.
  Index count_background(const char* row, Index first,
                         Index last) const noexcept {
    return is_background(row, first) +
           count_in_row(row, x_floor + first + 1, x_floor + last);
  }

  // Calls visit(dz, dy, taken, far, row) for the rows of the ball of squared
  // reach `outer`, in visiting order (dz, then dy, ascending), where taken
  // is dz^2 + dy^2 and far the largest |dx| within reach; stops when a visit
  // returns true (then true) or the checkpoint stops the search (false).
  template <class Visit>
  bool any_row(Index outer, Visit&& visit) const noexcept {
    const Index reach_z = planar ? 0 : floor_sqrt(outer);
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index reach_y = floor_sqrt(outer - dz * dz);
      for (Index dy = -reach_y; dy <= reach_y; ++dy) {
        const Index taken = dz * dz + dy * dy;
        const Index far = floor_sqrt(outer - taken);
        if (!checkpoint.pass(2 * far + 1)) return false;
        if (visit(dz, dy, taken, far, row_at(dz, dy))) return true;
      }
    }
    return false;
  }
};

}  // namespace profiling::radius_search
