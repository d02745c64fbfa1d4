// Radius profiling. The estimators grow shells of whole-voxel radius around a
// node and stop at the first shell that leaves the image or whose running
// background ratio exceeds 0.001. They give the literal shell walk's result
// while reading far fewer voxels:
// - a shell leaves the image exactly when one of its axis extremes does
//   (indices are monotone in the offset), and the step's result is its radius
//   whichever event comes first, so such a step reads nothing;
// - the search remembers the radius up to which no shell stops it and only
//   ever reads beyond it;
// - short shells, whose rows are too short for row scans to pay, are walked
//   from precomputed offset tables; up to radius 4 (15 in the plane) any
//   background on the shell stops the search, as the step's first 999
//   positions hold its whole cube (square);
// - a shell free of background cannot stop the search, so balls of growing
//   reach are first tested at once; in one that may hold background, the
//   first shell that can stop the search is the one holding the nearest
//   background voxel, which is searched for from the node outwards;
// - that shell's positions in one row (dz, dy) form at most two runs of dx,
//   found with integer square roots; a position's running count follows
//   from its offsets, so only runs holding background are walked position
//   by position.
#include "radius_profiling.hpp"

#include <numpy/ndarraytypes.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image_view.hpp"
#include "module_frame.hpp"
#include "row_scan.hpp"
#include "traceback_lines.hpp"

namespace profiling {
namespace {

using namespace traceback_lines;

using Index = std::int64_t;

// floor(sqrt(v)) for 0 <= v < 2^52, where the rounded root never reaches the
// next whole number.
Index floor_sqrt(Index v) noexcept {
  return static_cast<Index>(std::sqrt(static_cast<double>(v)));
}

// The n-th of 0, -1, 1, -2, 2, ...
Index centre_out(Index n) noexcept {
  const Index distance = (n + 1) / 2;
  return n % 2 == 1 ? -distance : distance;
}

// The radius of the shell holding offsets of squared length s > 0: the
// smallest ir with s <= ir^2.
Index shell_holding(Index s) noexcept {
  const Index root = floor_sqrt(s);
  return root * root < s ? root + 1 : root;
}

// The index that truncating coordinate + offset gives, if it lies in
// [0, size); otherwise -1. Sums that are not finite or beyond the 64-bit
// range count as outside.
Index index_at(double coordinate, Index offset, Py_ssize_t size) noexcept {
  const double sum = coordinate + static_cast<double>(offset);
  if (!(sum > -1.0 && sum < 9223372036854775808.0)) return -1;
  const auto index = static_cast<Index>(sum);
  return index < size ? index : -1;
}

bool axis_holds(double coordinate, Index radius, Py_ssize_t size) noexcept {
  return index_at(coordinate, -radius, size) >= 0 &&
         index_at(coordinate, radius, size) >= 0;
}

// The largest float f with f <= thr, so that for every float v,
// v <= f exactly when double(v) <= thr (NaN stays NaN: nothing is below it).
float float_limit(double thr) noexcept {
  if (thr >= static_cast<double>(FLT_MAX)) {
    return thr == HUGE_VAL ? HUGE_VALF : FLT_MAX;
  }
  if (thr < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
  const auto limit = static_cast<float>(thr);
  return static_cast<double>(limit) > thr ? std::nextafter(limit, -HUGE_VALF)
                                          : limit;
}

// Background voxels among the floats at indices [from, to] of a row.
Index count_below(const char* row, Index from, Index to, Py_ssize_t stride,
                  float limit) noexcept {
  Index found = 0;
  for (Index i = from; i <= to; ++i) {
    float value;
    std::memcpy(&value, row + i * stride, sizeof value);
    found += value <= limit;
  }
  return found;
}

// Shells up to these radii are read offset by offset from tables: their
// rows are too short for row scans to pay. The first ones are read for
// every node; the later ones once a ball test finds they may hold
// background.
constexpr int kFirstVolume = 4, kShortVolume = 8;
constexpr int kFirstPlane = 8, kShortPlane = 15;
constexpr int kShortMost = std::max(kShortVolume, kShortPlane);

// An offset of a short shell, each component plus kShortMost.
struct Offset {
  std::uint8_t z, y, x;
};

constexpr bool on_shell(int s, int ir) {
  return (ir - 1) * (ir - 1) < s && s <= ir * ir;
}

constexpr int offsets_up_to(bool planar, int radius) {
  int count = 0;
  const int reach_z = planar ? 0 : radius;
  for (int dz = -reach_z; dz <= reach_z; ++dz) {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        const int s = dz * dz + dy * dy + dx * dx;
        count += 0 < s && s <= radius * radius;
      }
    }
  }
  return count;
}

// The offsets of the shells of radius 1 to `Radius`, shell after shell,
// each shell's in visiting order.
template <bool Planar, int Radius>
struct ShortShells {
  std::array<Offset, offsets_up_to(Planar, Radius)> offsets{};
  std::array<int, Radius + 2> start{};  // shell ir is [start[ir], start[ir+1])

  constexpr ShortShells() {
    int n = 0;
    for (int ir = 1; ir <= Radius; ++ir) {
      start[ir] = n;
      const int reach_z = Planar ? 0 : ir;
      for (int dz = -reach_z; dz <= reach_z; ++dz) {
        for (int dy = -ir; dy <= ir; ++dy) {
          for (int dx = -ir; dx <= ir; ++dx) {
            if (on_shell(dz * dz + dy * dy + dx * dx, ir)) {
              offsets[n++] = {static_cast<std::uint8_t>(dz + kShortMost),
                              static_cast<std::uint8_t>(dy + kShortMost),
                              static_cast<std::uint8_t>(dx + kShortMost)};
            }
          }
        }
      }
    }
    start[Radius + 1] = n;
  }
};

constexpr ShortShells<false, kShortVolume> kVolumeShells;
constexpr ShortShells<true, kShortPlane> kPlaneShells;

// What one search needs: the image, the node and the threshold.
struct Search {
  Search(const ImageVolume& image, float x, float y, float z, double thr,
         bool planar, Checkpoint& checkpoint) noexcept
      : image(image),
        x(x),
        y(y),
        z(z),
        limit(float_limit(thr)),
        planar(planar),
        checkpoint(checkpoint) {}

  const ImageVolume& image;
  double x, y, z;
  float limit;  // background is value <= limit
  bool planar;  // rings in the node's plane instead of spheres
  // Passed before every row of a ball or shell; once it stops the search,
  // every walk ends at once and the result means nothing.
  Checkpoint& checkpoint;
  // The literal index of a read position, c + d truncated, is
  // max(floor(c) + d, 0). Reads need c - |d| > -1: for c >= 1 the float c
  // plus such a d is exact, and lies in (-1, 0) for at most one d; for c in
  // (0, 1) only d = -1, 0, 1 are read. Set once the first shell lies inside.
  Index x_floor = 0, y_floor = 0, z_floor = 0;
  // Byte offsets of the indices at offsets -kShortMost..kShortMost along
  // each axis, filled as the short shells are taken (left unset until then:
  // clearing them would cost more than a first shell's reads).
  std::array<Py_ssize_t, 2 * kShortMost + 1> x_bytes, y_bytes, z_bytes;
  Index bytes_known = -1;  // the entries for offsets up to this are set
  // The row scans of the CPU, chosen once a first row is scanned (the choice
  // reads the environment, which shells read from the tables need not pay).
  mutable const RowScans* scans = nullptr;
  // Background offsets of a region of the ball, in visiting order, with
  // their squared lengths.
  struct Hit {
    Index s;
    std::int32_t dz, dy, dx;
  };
  static constexpr Index kHitCapacity = 64;
  std::array<Hit, kHitCapacity> hits;
  std::array<std::int32_t, kHitCapacity> row_hits;
  Index hit_count = 0;
  Index min_s = 0;  // offsets gathered have s > min_s
  // The rows of one slice of a ball and their background masks.
  std::array<const char*, 63> row_starts;
  std::array<std::uint64_t, 63> row_masks;
  // Rows whose known part is shorter than twice this are read whole.
  static constexpr Index kWholeRowGap = 8;
  static constexpr Index kRowsAhead = 4;

  const RowScans& row_scans() const noexcept {
    if (scans == nullptr) scans = &chosen_row_scans();
    return *scans;
  }

  static Py_ssize_t bytes_at(Index floor, Index d, Py_ssize_t stride) noexcept {
    return std::max<Index>(floor + d, 0) * stride;
  }

  // Sets the byte offsets of the offsets up to `reach` along each axis.
  void know_bytes_up_to(Index reach) noexcept {
    for (; bytes_known < reach; ++bytes_known) {
      for (const Index d : {-bytes_known - 1, bytes_known + 1}) {
        x_bytes[d + kShortMost] = bytes_at(x_floor, d, image.stride_x);
        y_bytes[d + kShortMost] = bytes_at(y_floor, d, image.stride_y);
        z_bytes[d + kShortMost] =
            planar ? 0 : bytes_at(z_floor, d, image.stride_z);
      }
    }
  }

  // Walks short shell ir in visiting order with the running counts; true
  // when the ratio test fires (see shell_fires).
  template <class Shells>
  bool short_shell_fires(const Shells& shells, int ir) const noexcept {
    const char* node = image.base + (planar ? z_floor * image.stride_z : 0);
    const Index width = 2 * ir + 1;
    Index background = 0;
    for (int n = shells.start[ir]; n < shells.start[ir + 1]; ++n) {
      const Offset offset = shells.offsets[n];
      float value;
      std::memcpy(
          &value,
          node + z_bytes[offset.z] + y_bytes[offset.y] + x_bytes[offset.x],
          sizeof value);
      if (!(value <= limit)) continue;
      const Index corner = kShortMost - ir;  // the cube's first offset
      const Index plane = planar ? 0 : offset.z - corner;
      const Index number =
          (plane * width + offset.y - corner) * width + offset.x - corner + 1;
      if (1000 * ++background > number) return true;
    }
    return false;
  }

  // Takes the short shells from `first` to `last` one by one: the result if
  // one of them gives it, otherwise 0 with all of them settled.
  template <class Shells>
  Index walk_short(const Shells& shells, Index first, Index last,
                   Index max_r) noexcept {
    for (Index ir = first; ir <= last; ++ir) {
      // From max_r on the result is max_r whatever the shell holds.
      if (ir >= max_r) return max_r;
      if (!shell_inside(ir)) return ir;
      know_bytes_up_to(ir);
      if (short_shell_fires(shells, static_cast<int>(ir))) return ir;
    }
    return 0;
  }

  Index short_radius(Index first, Index last, Index max_r) noexcept {
    return planar ? walk_short(kPlaneShells, first, last, max_r)
                  : walk_short(kVolumeShells, first, last, max_r);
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
    if (image.stride_x != sizeof(float)) {
      return count_below(row, from, to, image.stride_x, limit);
    }
    return from > to ? 0
                     : row_scans().count(row + from * sizeof(float),
                                         to - from + 1, limit);
  }

  // Background voxels at dx in [first, last] of a row. Only the first
  // position can be the one clamped to index 0.
  Index count_background(const char* row, Index first,
                         Index last) const noexcept {
    return is_background(row, first) +
           count_in_row(row, x_floor + first + 1, x_floor + last);
  }

  // Calls visit(dz, dy, row, first, last) for the runs of dx of the offsets
  // whose squared length s has inner < s <= outer, in visiting order, until
  // a visit returns true. Shell ir holds those with (ir-1)^2 < s <= ir^2:
  // for whole numbers the same as ir - 1 < sqrt(s) <= ir, for every radius
  // below 2^26.
  template <class Visit>
  bool any_run(Index inner, Index outer, Visit&& visit) const noexcept {
    const Index reach_z = planar ? 0 : floor_sqrt(outer);
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index reach_y = floor_sqrt(outer - dz * dz);
      for (Index dy = -reach_y; dy <= reach_y; ++dy) {
        const Index taken = dz * dz + dy * dy;
        const Index far = floor_sqrt(outer - taken);
        if (!checkpoint.pass(2 * far + 1)) return false;
        const char* row = row_at(dz, dy);
        if (taken > inner) {
          if (visit(dz, dy, row, -far, far)) return true;
          continue;
        }
        const Index near = floor_sqrt(inner - taken) + 1;
        if (near <= far && (visit(dz, dy, row, -far, -near) ||
                            visit(dz, dy, row, near, far))) {
          return true;
        }
      }
    }
    return false;
  }

  // Adds the background voxels at dx in [first, last] of row (dz, dy) to the
  // hits; false when they do not all fit. Only the first position can be
  // the one clamped to index 0.
  bool gather(Index dz, Index dy, const char* row, Index first,
              Index last) noexcept {
    const Index inner = min_s;
    const auto add = [&](Index dx) {
      if (dz * dz + dy * dy + dx * dx <= inner) return true;
      if (hit_count == kHitCapacity) return false;
      hits[hit_count++] = {
          dz * dz + dy * dy + dx * dx, static_cast<std::int32_t>(dz),
          static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dx)};
      return true;
    };
    if (x_floor + first < 0) {
      if (is_background(row, first) && !add(first)) return false;
      ++first;
    }
    if (image.stride_x != sizeof(float)) {
      for (Index dx = first; dx <= last; ++dx) {
        if (is_background(row, dx) && !add(dx)) return false;
      }
      return true;
    }
    if (first > last) return true;
    const Index from = x_floor + first;
    const Index found = row_scans().find(row + from * sizeof(float),
                                         last - first + 1, image.size_x - from,
                                         limit, row_hits.data(), kHitCapacity);
    if (found > kHitCapacity) return false;
    for (Index n = 0; n < found; ++n) {
      if (!add(first + row_hits[n])) return false;
    }
    return true;
  }

  // As gather_background, for a ball whose rows fit a bit mask: every row
  // of the ball's slices is read over the same width, the ball's diameter,
  // and only the offsets of set bits are tested against inner and outer.
  bool gather_by_masks(Index inner, Index outer) noexcept {
    const Index reach = floor_sqrt(outer), width = 2 * reach + 1;
    // Rows read over the diameter must start inside them: at the index of
    // offset -reach, unclamped.
    if (width > 64 || image.stride_x != sizeof(float) || x_floor < reach) {
      return gather_background(inner, outer);
    }
    hit_count = 0;
    const Index reach_z = planar ? 0 : reach;
    const Py_ssize_t left = (x_floor - reach) * image.stride_x;
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index reach_y = floor_sqrt(outer - dz * dz), rows = 2 * reach_y + 1;
      if (!checkpoint.pass(rows * width)) return false;
      for (Index n = 0; n < rows; ++n) {
        row_starts[n] = row_at(dz, n - reach_y) + left;
      }
      row_scans().masks(row_starts.data(), rows, width,
                        image.size_x - (x_floor - reach), limit,
                        row_masks.data());
      for (Index n = 0; n < rows; ++n) {
        const Index dy = n - reach_y, taken = dz * dz + dy * dy;
        for (std::uint64_t mask = row_masks[n]; mask != 0; mask &= mask - 1) {
          const Index dx = __builtin_ctzll(mask) - reach;
          const Index s = taken + dx * dx;
          if (s <= inner || s > outer) continue;
          if (hit_count == kHitCapacity) return false;
          hits[hit_count++] = {s, static_cast<std::int32_t>(dz),
                               static_cast<std::int32_t>(dy),
                               static_cast<std::int32_t>(dx)};
        }
      }
    }
    return true;
  }

  // Gathers the background offsets with inner < s <= outer; false when they
  // are too many to hold or the checkpoint stopped the search. A row whose
  // known part (s <= inner) is short is read whole, in one scan: cheaper
  // than two.
  bool gather_background(Index inner, Index outer) noexcept {
    hit_count = 0;
    min_s = inner;
    const Index reach_z = planar ? 0 : floor_sqrt(outer);
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index reach_y = floor_sqrt(outer - dz * dz);
      for (Index dy = -reach_y; dy <= reach_y; ++dy) {
        const Index taken = dz * dz + dy * dy;
        const Index far = floor_sqrt(outer - taken);
        if (!checkpoint.pass(2 * far + 1)) return false;
        const char* row = row_at(dz, dy);
        // Rows lie apart in memory: ask early for one a few ahead.
        if (dy + kRowsAhead <= reach_y) {
          __builtin_prefetch(row_at(dz, dy + kRowsAhead) +
                             std::max<Index>(x_floor - far, 0) *
                                 image.stride_x);
        }
        const Index near = taken > inner ? 0 : floor_sqrt(inner - taken) + 1;
        if (near < kWholeRowGap) {
          if (!gather(dz, dy, row, -far, far)) return false;
        } else if (near <= far && (!gather(dz, dy, row, -far, -near) ||
                                   !gather(dz, dy, row, near, far))) {
          return false;
        }
      }
    }
    return true;
  }

  // The first shell from `from` to `to` whose ratio test fires, or 0, when
  // the hits hold every background offset of those shells. The shells'
  // positions are visited in one lexicographic order of (dz, dy, dx), the
  // order in which the hits were gathered, so each shell's hits come in its
  // visiting order and give its running counts.
  Index first_firing(Index from, Index to) const noexcept {
    for (Index ir = from; ir <= to; ++ir) {
      const Index inner = (ir - 1) * (ir - 1), outer = ir * ir;
      const Index width = 2 * ir + 1;
      Index background = 0;
      for (Index n = 0; n < hit_count; ++n) {
        const Hit& hit = hits[n];
        if (hit.s <= inner || hit.s > outer) continue;
        const Index plane = planar ? 0 : hit.dz + ir;
        const Index number =
            (plane * width + hit.dy + ir) * width + hit.dx + ir + 1;
        if (1000 * ++background > number) return ir;
      }
    }
    return 0;
  }

  // Walks shell ir with the running counts; true when the ratio test
  // background / number > 0.001 fires. For whole numbers below 2^52 that
  // double test equals 1000 * background > number (the double nearest 0.001
  // exceeds 1/1000 by less than 2^-65), so a run whose last number passes
  // it with one more background voxel fires at its first one unwalked.
  bool shell_fires(Index ir) const noexcept {
    const Index width = 2 * ir + 1;
    Index background = 0;
    return any_run(
        (ir - 1) * (ir - 1), ir * ir,
        [&](Index dz, Index dy, const char* row, Index first, Index last) {
          if (count_background(row, first, last) == 0) return false;
          const Index plane = planar ? 0 : dz + ir;
          const Index before = (plane * width + dy + ir) * width + ir + 1;
          if (1000 * (background + 1) > before + last) return true;
          for (Index dx = first; dx <= last; ++dx) {
            if (is_background(row, dx) &&
                static_cast<double>(++background) /
                        static_cast<double>(before + dx) >
                    0.001) {
              return true;
            }
          }
          return false;
        });
  }

  // False when no shell up to `reach` holds background: the cheap first
  // test, which stops at the first row holding some. Each slice's disk is
  // read as its bounding square, rows of equal length in ascending order:
  // the extra positions (the node's own among them) lie inside the image and
  // can only make it answer true where the shells hold no background.
  bool ball_may_hold_background(Index reach) const noexcept {
    const Index reach_z = planar ? 0 : reach;
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index side = floor_sqrt(reach * reach - dz * dz);
      // Index 0 may stand for two offsets; reading it once is enough here.
      const Index from = std::max<Index>(x_floor - side, 0);
      for (Index dy = -side; dy <= side; ++dy) {
        if (!checkpoint.pass(2 * side + 1)) return false;
        if (count_in_row(row_at(dz, dy), from, x_floor + side) > 0) {
          return true;
        }
      }
    }
    return false;
  }

  // The smallest squared length s of a background offset with
  // inner < s <= outer, or 0 if there is none. Slices and their rows are
  // taken from the node outwards, so that once background is found only
  // nearer positions are looked for and the far slices are skipped. A row is
  // counted over its whole chord, the known positions s <= inner among them
  // (the reach grows fourfold, so they add a bounded share); only rows
  // holding background are walked.
  Index nearest_background(Index inner, Index outer) const noexcept {
    Index nearest = 0;
    const Index slices = planar ? 1 : 2 * floor_sqrt(outer) + 1;
    for (Index n = 0; n < slices; ++n) {
      const Index dz = centre_out(n);
      if (dz * dz > outer) break;
      Index side = floor_sqrt(outer - dz * dz);
      for (Index m = 0; m < 2 * side + 1; ++m) {
        const Index dy = centre_out(m);
        const Index taken = dz * dz + dy * dy;
        if (taken > outer) break;
        const char* row = row_at(dz, dy);
        const Index far = floor_sqrt(outer - taken);
        if (!checkpoint.pass(2 * far + 1)) return 0;
        if (count_background(row, -far, far) == 0) continue;
        const Index found = nearest_in_row(row, taken, inner, outer);
        if (found == 0) continue;
        nearest = found;
        outer = found - 1;
        // Background straight along z leaves nothing nearer in this slice.
        if (dz * dz > outer) break;
        side = floor_sqrt(outer - dz * dz);
      }
    }
    return nearest;
  }

  // The smallest s = taken + dx^2 with inner < s <= outer of a background
  // voxel in a row (taken <= outer), or 0; s grows with |dx|, so the walk
  // goes outwards.
  Index nearest_in_row(const char* row, Index taken, Index inner,
                       Index outer) const noexcept {
    Index dx = taken > inner ? 0 : floor_sqrt(inner - taken) + 1;
    for (; taken + dx * dx <= outer; ++dx) {
      if (is_background(row, -dx) || is_background(row, dx)) {
        return taken + dx * dx;
      }
    }
    return 0;
  }

  // The next ball beyond `settled`: its reach, at most settled + span, and
  // the bound of the result (the first shell leaving the image, or max_r)
  // when that lies within; the ball then stops short of it. 0: no bound yet.
  struct Ball {
    Index reach, bound;
  };
  Ball next_ball(Index settled, Index span, Index max_r) const noexcept {
    const Index reach = std::min(max_r, settled + span);
    Index leaving = settled + 1;
    while (leaving <= reach && shell_inside(leaving) && checkpoint.pass(1)) {
      ++leaving;
    }
    if (leaving > reach && reach < max_r) return {reach, 0};
    const Index bound = std::min(leaving, max_r);
    return {bound - 1, bound};
  }

  // `settled` is the radius up to which no shell stops the search. The first
  // short shells are walked for every node; beyond them balls of fourfold
  // span are first given the cheap test, and in one that may hold background
  // the other short shells are walked, or the nearest background voxel is
  // searched for and its shell walked. The first shell leaving the image, or
  // max_r, bounds the result, so shells from there on are never read.
  double radius() noexcept {
    Index max_r = std::min(image.size_x / 2, image.size_y / 2);
    if (!planar) max_r = std::min(max_r, image.size_z / 2);
    if (max_r < 1) return static_cast<double>(max_r);
    if (!shell_inside(1)) return 1.0;
    x_floor = static_cast<Index>(x);
    y_floor = static_cast<Index>(y);
    z_floor = planar ? index_at(z, 0, image.size_z) : static_cast<Index>(z);
    const Index first_short = planar ? kFirstPlane : kFirstVolume;
    const Index last_short = planar ? kShortPlane : kShortVolume;
    const Index short_result = short_radius(1, first_short, max_r);
    if (short_result > 0) return static_cast<double>(short_result);
    Index settled = first_short, span = 4;
    while (!checkpoint.stopped()) {
      const Ball ball = next_ball(settled, span, max_r);
      const Index reach = ball.reach, bound = ball.bound;
      if (settled >= last_short && reach > settled &&
          gather_by_masks(settled * settled, reach * reach)) {
        const Index fired = first_firing(settled + 1, reach);
        if (fired > 0) return static_cast<double>(fired);
        if (bound > 0) return static_cast<double>(bound);
        if (hit_count == 0) span *= 4;
        settled = reach;
        continue;
      }
      if (checkpoint.stopped()) break;
      const bool may_hold = reach > settled && ball_may_hold_background(reach);
      if (may_hold && settled < last_short) {
        const Index result = short_radius(settled + 1, last_short, max_r);
        if (result > 0) return static_cast<double>(result);
        settled = last_short;
        continue;
      }
      const Index nearest =
          may_hold ? nearest_background(settled * settled, reach * reach) : 0;
      if (nearest == 0) {
        if (bound > 0) return static_cast<double>(bound);
        settled = reach;
        span *= 4;
        continue;
      }
      const Index shell = shell_holding(nearest);
      if (shell_fires(shell)) return static_cast<double>(shell);
      settled = shell;
      span = 1;
    }
    return 0.0;
  }
};

// The image as the entry point holds it: the array, its view and the
// array's layout when that view was taken.
struct HeldImage {
  PyObject* array;
  const ImageVolume& volume;
  ArrayLayout layout;
};

using Estimator = double (*)(const ImageVolume&, float, float, float, double,
                             Checkpoint&) noexcept;

// The estimator on views taken anew, once a checkpoint stopped it (or the
// held view no longer served): a stop at which a signal handler raised
// fails at `loop_line`; otherwise the node starts again on a new view.
double estimate_on_new_views(Estimator estimator, const char* name,
                             int view_line, int loop_line, float x, float y,
                             float z, const HeldImage& img, double thr,
                             ImageCheckpoint& checkpoint) noexcept {
  ImageView view;
  ArrayLayout layout;
  while (true) {
    if (checkpoint.stopped()) {
      if (PyErr_Occurred()) {
        add_traceback(name, loop_line);
        return -1.0;
      }
      checkpoint.resume();
    }
    if (!view.acquire(img.array)) {
      add_traceback(name, view_line);
      return -1.0;
    }
    layout = ArrayLayout(img.array);
    checkpoint.watch(layout);
    const double radius = estimator(view.volume(), x, y, z, thr, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
}

// A kernel: the estimator on the view it would take of the image for the
// one node, which is the held one while the array's layout is unchanged.
// A checkpoint at which the image may have changed starts the node again.
double estimate_with_view(Estimator estimator, const char* name, int view_line,
                          int loop_line, float x, float y, float z,
                          const HeldImage& img, double thr) noexcept {
  ImageCheckpoint checkpoint(img.array, img.layout);
  if (img.layout.holds_for(img.array)) {
    const double radius = estimator(img.volume, x, y, z, thr, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
  return estimate_on_new_views(estimator, name, view_line, loop_line, x, y, z,
                               img, thr, checkpoint);
}

double marker_radius_orvane(float x, float y, float z, const HeldImage& img,
                            double thr) noexcept {
  return estimate_with_view(radius_in_volume, "marker_radius_orvane",
                            kOrvaneView, kOrvaneLoop, x, y, z, img, thr);
}

double marker_radius_orvane_xy(float x, float y, float z, const HeldImage& img,
                               double thr) noexcept {
  return estimate_with_view(radius_in_plane, "marker_radius_orvane_xy",
                            kOrvaneXyView, kOrvaneXyLoop, x, y, z, img, thr);
}

PyObject* fail_at(int line) noexcept {
  add_traceback("profile_radius", line);
  return nullptr;
}

// Truth of `img.dtype == np.float32`, or -1 with an exception set.
int has_float32_dtype(PyObject* img) noexcept {
  Ref dtype(PyObject_GetAttr(img, constants.name_dtype));
  if (!dtype) return -1;
  Ref np(lookup_global(constants.name_np));
  if (!np) return -1;
  Ref float32(PyObject_GetAttr(np.get(), constants.name_float32));
  if (!float32) return -1;
  Ref equal(PyObject_RichCompare(dtype.get(), float32.get(), Py_EQ));
  if (!equal) return -1;
  return truth_of(equal.get());
}

}  // namespace

double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, false, checkpoint).radius();
}

double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, true, checkpoint).radius();
}

PyObject* profile_radius(PyObject* tree, PyObject* img, PyObject* is2d,
                         double bkg_thr) noexcept {
  if (assertions_enabled && ndarray_ndim(img) != 3) {
    PyErr_SetNone(builtin_assertion_error);
    return fail_at(kProfileRadiusAssert);
  }
  // With a truth of is2d that calls nothing, records may be read in place.
  const bool in_place =
      (is2d == Py_True || is2d == Py_False || is2d == Py_None) &&
      is_plain_number_array(img);
  WorkingCopy tree_;
  if (!copy_records(tree, in_place, tree_)) {
    return fail_at(kProfileRadiusCopy);
  }
  const int float32 = has_float32_dtype(img);
  if (float32 < 0) return fail_at(kProfileRadiusDtype);
  // img_ outlives the view taken of it.
  Ref img_(float32 ? Py_NewRef(img) : astype_float32(img));
  ImageView view;
  if (!img_ || !view.acquire(img_.get())) {
    return fail_at(float32 ? kProfileRadiusView : kProfileRadiusAstype);
  }
  const HeldImage held{img_.get(), view.volume(), ArrayLayout(img_.get())};
  // Python code runs at every node (conversions, the truth test, signal
  // handlers) and may reach tree_ through the collector: the list's length
  // is read anew, and the record is held.
  NodeWalk node(tree_);
  while (const int more = node.next()) {
    if (more < 0) return fail_at(kProfileRadiusUnpack);
    const float x = node.x, y = node.y, z = node.z;
    const int planar = truth_of(is2d);
    if (planar < 0) return fail_at(kProfileRadiusIs2d);
    const int line = planar ? kProfileRadiusPlane : kProfileRadiusVolume;
    const double radius = planar
                              ? marker_radius_orvane_xy(x, y, z, held, bkg_thr)
                              : marker_radius_orvane(x, y, z, held, bkg_thr);
    if (radius == -1.0 && PyErr_Occurred()) return fail_at(line);
    // A record of five fields has no item 5: IndexError.
    Ref value(PyFloat_FromDouble(radius));
    if (!value || !store_field(node.record, 5, value.get())) {
      return fail_at(line);
    }
    if (!node.finish()) return fail_at(kProfileRadiusResult);
  }
  return tree_.release();
}

}  // namespace profiling
