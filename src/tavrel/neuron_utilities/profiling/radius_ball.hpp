// Balls around the node, tested at once: a shell free of background cannot
// stop the search, so a ball's region beyond the settled radius is first
// tested or gathered whole, and its shells judged from what it holds.
// Included only by radius_profiling.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "radius_probe.hpp"

namespace profiling::radius_search {

// False when no shell up to `reach` holds background: the cheap first test,
// which stops at the first row holding some. Each slice's disk is read as
// its bounding square, rows of equal length in ascending order: the extra
// positions (the node's own among them) lie inside the image and can only
// make it answer true where the shells hold no background.
inline bool ball_may_hold_background(const Probe& probe, Index reach) noexcept {
  const Index reach_z = probe.planar ? 0 : reach;
  for (Index dz = -reach_z; dz <= reach_z; ++dz) {
    const Index side = floor_sqrt(reach * reach - dz * dz);
    // Index 0 may stand for two offsets; reading it once is enough here.
    const Index from = std::max<Index>(probe.x_floor - side, 0);
    for (Index dy = -side; dy <= side; ++dy) {
      if (!probe.checkpoint.pass(2 * side + 1)) return false;
      if (probe.count_in_row(probe.row_at(dz, dy), from, probe.x_floor + side) >
          0) {
        return true;
      }
    }
  }
  return false;
}

// The background offsets of a region of the ball (squared lengths in
// (inner, outer]), gathered in visiting order with their squared lengths.
// Invariant: after a gather that succeeded, `hits` holds every background
// offset of the region, in the lexicographic order of (dz, dy, dx).
class BallGather {
 public:
  explicit BallGather(const Probe& probe) noexcept : probe_(probe) {}

  // Gathers the region (inner, outer]; false when its background is too
  // much to hold or the checkpoint stopped the search. A ball whose rows fit
  // a bit mask has every row of its slices read over the same width, the
  // ball's diameter; other balls have each row's runs scanned.
  bool gather(Index inner, Index outer) noexcept {
    const Index reach = floor_sqrt(outer);
    // Rows read over the diameter must start inside them: at the index of
    // offset -reach, unclamped.
    if (2 * reach + 1 > 64 || !probe_.contiguous_rows() ||
        probe_.x_floor < reach) {
      return gather_runs(inner, outer);
    }
    return gather_masks(inner, outer);
  }

  bool empty() const noexcept { return hit_count_ == 0; }

  // The first shell from `from` to `to` whose ratio test fires, or 0, after
  // a gather of those shells. The shells' positions are visited in one
  // lexicographic order of (dz, dy, dx), the order of the hits, so each
  // shell's hits come in its visiting order and give its running counts.
  Index first_firing(Index from, Index to) const noexcept {
    for (Index ir = from; ir <= to; ++ir) {
      const Index inner = (ir - 1) * (ir - 1), outer = ir * ir;
      const Index width = 2 * ir + 1;
      Index background = 0;
      for (Index n = 0; n < hit_count_; ++n) {
        const Hit& hit = hits_[n];
        if (hit.s <= inner || hit.s > outer) continue;
        const Index plane = probe_.planar ? 0 : hit.dz + ir;
        const Index number =
            (plane * width + hit.dy + ir) * width + hit.dx + ir + 1;
        if (1000 * ++background > number) return ir;
      }
    }
    return 0;
  }

 private:
  // Adds a background offset to the hits; false when they are full.
  bool add(Index dz, Index dy, Index dx, Index s) noexcept {
    if (hit_count_ == kHitCapacity) return false;
    hits_[hit_count_++] = {s, static_cast<std::int32_t>(dz),
                           static_cast<std::int32_t>(dy),
                           static_cast<std::int32_t>(dx)};
    return true;
  }

  bool gather_masks(Index inner, Index outer) noexcept {
    const Index reach = floor_sqrt(outer), width = 2 * reach + 1;
    hit_count_ = 0;
    const Index reach_z = probe_.planar ? 0 : reach;
    const Index left = probe_.x_floor - reach;
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      const Index reach_y = floor_sqrt(outer - dz * dz), rows = 2 * reach_y + 1;
      if (!probe_.checkpoint.pass(rows * width)) return false;
      for (Index n = 0; n < rows; ++n) {
        row_starts_[n] = probe_.row_at(dz, n - reach_y) + left * sizeof(float);
      }
      probe_.row_scans().masks(row_starts_.data(), rows, width,
                               probe_.image.size_x - left, probe_.limit,
                               row_masks_.data());
      for (Index n = 0; n < rows; ++n) {
        const Index dy = n - reach_y, taken = dz * dz + dy * dy;
        for (std::uint64_t mask = row_masks_[n]; mask != 0; mask &= mask - 1) {
          const Index dx = __builtin_ctzll(mask) - reach;
          const Index s = taken + dx * dx;
          if (s <= inner || s > outer) continue;
          if (!add(dz, dy, dx, s)) return false;
        }
      }
    }
    return true;
  }

  // A row whose known part (s <= inner) is short is read whole, in one
  // scan: cheaper than two.
  bool gather_runs(Index inner, Index outer) noexcept {
    hit_count_ = 0;
    const bool overflowed = probe_.any_row(
        outer,
        [&](Index dz, Index dy, Index taken, Index far, const char* row) {
          // Rows lie apart in memory: ask early for one a few ahead.
          const Index ahead = dy + kRowsAhead;
          if (dz * dz + ahead * ahead <= outer) {
            __builtin_prefetch(probe_.row_at(dz, ahead) +
                               std::max<Index>(probe_.x_floor - far, 0) *
                                   probe_.image.stride_x);
          }
          const Index near = taken > inner ? 0 : floor_sqrt(inner - taken) + 1;
          if (near < kWholeRowGap)
            return !gather_row(dz, dy, row, -far, far, inner);
          return near <= far && (!gather_row(dz, dy, row, -far, -near, inner) ||
                                 !gather_row(dz, dy, row, near, far, inner));
        });
    return !overflowed && !probe_.checkpoint.stopped();
  }

  // Adds the background voxels at dx in [first, last] of row (dz, dy) whose
  // squared length exceeds inner; false when they do not all fit. Only the
  // first position can be the one clamped to index 0.
  bool gather_row(Index dz, Index dy, const char* row, Index first, Index last,
                  Index inner) noexcept {
    const Index taken = dz * dz + dy * dy;
    const auto take = [&](Index dx) {
      const Index s = taken + dx * dx;
      return s <= inner || add(dz, dy, dx, s);
    };
    if (probe_.x_floor + first < 0) {
      if (probe_.is_background(row, first) && !take(first)) return false;
      ++first;
    }
    if (!probe_.contiguous_rows()) {
      for (Index dx = first; dx <= last; ++dx) {
        if (probe_.is_background(row, dx) && !take(dx)) return false;
      }
      return true;
    }
    if (first > last) return true;
    const Index from = probe_.x_floor + first;
    const Index found =
        probe_.row_scans().find(row + from * sizeof(float), last - first + 1,
                                probe_.image.size_x - from, probe_.limit,
                                row_hits_.data(), kHitCapacity);
    if (found > kHitCapacity) return false;
    for (Index n = 0; n < found; ++n) {
      if (!take(first + row_hits_[n])) return false;
    }
    return true;
  }

  struct Hit {
    Index s;
    std::int32_t dz, dy, dx;
  };
  static constexpr Index kHitCapacity = 64;
  // Rows whose known part is shorter than twice this are read whole.
  static constexpr Index kWholeRowGap = 8;
  static constexpr Index kRowsAhead = 4;

  const Probe& probe_;
  std::array<Hit, kHitCapacity> hits_;
  std::array<std::int32_t, kHitCapacity> row_hits_;
  Index hit_count_ = 0;
  // The rows of one slice of a ball and their background masks.
  std::array<const char*, 63> row_starts_;
  std::array<std::uint64_t, 63> row_masks_;
};

}  // namespace profiling::radius_search
