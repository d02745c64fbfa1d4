// The window of one step: the window rule's box around the node, each axis
// with its voxels' offsets from the coordinate, and the sphere within it.
// Included only by meanshift.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"
#include "kernels/meanshift/meanshift.hpp"

namespace profiling::mean_shift {

inline bool fits_int32(double value) {
  return value > -2147483649.0 && value < 2147483648.0;
}

// trunc(index - c) of the exact difference. index - c = (index - t) - f with
// t = trunc(c) and f = c - t, both exact, and |f| < 1.
inline int64_t truncated_offset(int64_t index, float c) {
  const float whole = std::trunc(c);
  const int64_t k = index - static_cast<int64_t>(whole);
  const float fraction = c - whole;
  if (fraction == 0 || k == 0) return k;
  if (k > 0) return fraction > 0 ? k - 1 : k;
  return fraction > 0 ? k : k + 1;
}

// floor(sqrt(v)) for every 64-bit v.
inline uint64_t floor_root(uint64_t v) noexcept {
  constexpr uint64_t kLargest = 0xffffffff;  // its square still fits
  uint64_t root = std::min<uint64_t>(
      kLargest, static_cast<uint64_t>(std::sqrt(static_cast<double>(v))));
  while (root * root > v) --root;
  while (root < kLargest && (root + 1) * (root + 1) <= v) ++root;
  return root;
}

// One axis of a window: indices [lo, hi) and their offsets from the
// coordinate, which never decrease along the axis.
struct Axis {
  int64_t lo = 0, hi = 0;
  std::vector<int64_t> offset;
  std::vector<uint64_t> square;
  // Offsets rise by one from index to index, except that 0 comes twice when
  // the coordinate lies between two indices of the window.
  int64_t first_offset = 0;
  bool zero_twice = false;
  bool exhausted = false;  // no memory was left for a window's offsets

  // Room for `count` offsets. The longest window so far sets the capacity,
  // so placing windows rarely allocates; a shortage leaves the window empty
  // and is remembered for the kernel to report.
  bool resize(size_t count) noexcept {
    try {
      offset.resize(count);
      square.resize(count);
      return true;
    } catch (const std::exception&) {
      exhausted = true;
      return false;
    }
  }

  // The window rule around c; false when a bound or an offset does not fit
  // its integer type, which leaves the window empty.
  bool place(float c, std::ptrdiff_t size, int r) noexcept {
    const double up = static_cast<double>(c) + 0.5 + r;
    const double down = static_cast<double>(c) + 0.5 - r;
    const bool up_inside = up < static_cast<double>(size - 1);
    const bool down_inside = !(down < 0);
    if ((up_inside && !fits_int32(up)) || (down_inside && !fits_int32(down))) {
      return false;
    }
    hi = up_inside ? static_cast<int32_t>(up) : size - 1;
    lo = down_inside ? static_cast<int32_t>(down) : 0;
    const size_t count = lo < hi ? static_cast<size_t>(hi - lo) : 0;
    if (!resize(count)) return false;
    zero_twice = false;
    for (size_t i = 0; i < count; ++i) {
      const int64_t d = truncated_offset(lo + static_cast<int64_t>(i), c);
      if (d < INT32_MIN || d > INT32_MAX) return false;
      offset[i] = d;
      square[i] = static_cast<uint64_t>(d * d);
      zero_twice |= d == 0 && i > 0 && offset[i - 1] == 0;
    }
    first_offset = count > 0 ? offset[0] : 0;
    return count > 0;
  }

  uint64_t largest_square() const noexcept {
    return std::max(square.front(), square.back());
  }

  // What a span needs to know of the axis, as plain values.
  struct Spans {
    int64_t count, first_offset;
    bool zero_twice;

    // Positions [first, last) whose offset is at most `reach` either way.
    std::pair<size_t, size_t> within(int64_t reach) const noexcept {
      const int64_t first =
          std::clamp<int64_t>(-reach - first_offset, 0, count);
      const int64_t last = std::clamp<int64_t>(
          reach + 1 - first_offset + zero_twice, first, count);
      return {static_cast<size_t>(first), static_cast<size_t>(last)};
    }
  };

  Spans spans() const noexcept {
    return {static_cast<int64_t>(offset.size()), first_offset, zero_twice};
  }

  // Positions [first, last) whose squared offset is at most `limit`.
  std::pair<size_t, size_t> span(uint64_t limit) const noexcept {
    return spans().within(static_cast<int64_t>(floor_root(limit)));
  }
};

// The largest squared distance d2 with sqrt(d2) <= r in double precision;
// r * r itself unless r is so large that the root rounds down onto r.
inline uint64_t sphere_limit(int r) {
  const double radius = r;
  const auto inside = [radius](uint64_t d2) {
    return std::sqrt(static_cast<double>(d2)) <= radius;
  };
  uint64_t low = static_cast<uint64_t>(r) * static_cast<uint64_t>(r);
  uint64_t high = UINT64_MAX;
  if (!inside(low + 1)) return low;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (inside(middle) ? low : high) = middle;
  }
  return inside(high) ? high : low;
}

// The box of the window rule and the sphere within it.
struct Window {
  Axis x, y, z;
  uint64_t limit = 0;                // largest squared distance that takes part
  Checkpoint* checkpoint = nullptr;  // passed between the lines of the sums
  Reach* block = nullptr;            // set only when the image is a block

  bool place(const ImageVolume& image, const float (&c)[3], int r) noexcept {
    if (r <= 0 || !x.place(c[0], image.size_x, r) ||
        !y.place(c[1], image.size_y, r) || !z.place(c[2], image.size_z, r)) {
      return false;
    }
    // Outside its block a window is treated as empty: nothing is read.
    if (block && !block->admit({x.lo, y.lo, z.lo}, {x.hi, y.hi, z.hi})) {
      return false;
    }
    limit = sphere_limit(r);
    return true;
  }

  // Upper bound of the squared distances that take part.
  uint64_t reach() const noexcept {
    return std::min(
        limit, x.largest_square() + y.largest_square() + z.largest_square());
  }
};

}  // namespace profiling::mean_shift
