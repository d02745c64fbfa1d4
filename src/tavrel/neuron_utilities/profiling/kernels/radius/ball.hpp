// Balls around the node, tested at once: a shell free of background cannot
// stop the search, so a ball's region beyond the settled radius is first
// tested or gathered whole, and its shells judged from what it holds.
// Included only by radius_profiling.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/radius/probe.hpp"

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

// The next ball beyond `settled`: its reach, at most settled + span, and
// the bound of the result (the first shell leaving the image, or max_r)
// when that lies within; the ball then stops short of it. 0: no bound yet.
struct Ball {
  Index reach, bound;
};
inline Ball next_ball(const Probe& probe, Index settled, Index span,
                      Index max_r) noexcept {
  const Index reach = std::min(max_r, settled + span);
  Index leaving = settled + 1;
  while (leaving <= reach && probe.shell_inside(leaving) &&
         probe.checkpoint.pass(1)) {
    ++leaving;
  }
  if (leaving > reach && reach < max_r) return {reach, 0};
  const Index bound = std::min(leaving, max_r);
  return {bound - 1, bound};
}

// floor(sqrt(s)) and the shell holding s (the smallest ir with s <= ir^2)
// for the squared lengths of balls up to reach `Reach`: looked up, since the
// tally takes them once per slice and per background voxel.
template <int Reach>
struct SmallRoots {
  std::array<std::uint8_t, Reach * Reach + 1> floor{}, shell{};

  constexpr SmallRoots() {
    int root = 0;
    for (int s = 0; s <= Reach * Reach; ++s) {
      while ((root + 1) * (root + 1) <= s) ++root;
      floor[s] = static_cast<std::uint8_t>(root);
      shell[s] = static_cast<std::uint8_t>(root * root < s ? root + 1 : root);
    }
  }
};

// The widest ball whose rows fit a bit mask: a diameter of at most 63 lanes.
constexpr Index kWidestMask = 31;
inline constexpr SmallRoots<kWidestMask> kMaskRoots{};

// The rows of one slice of a ball that fits a bit mask, read as one mask per
// row (bit dx + reach of row dy + reach_y), every row over the ball's
// diameter. Only the rows holding background are kept: the `held()` first,
// in ascending order.
class SliceRows {
 public:
  explicit SliceRows(const Probe& probe) noexcept : probe_(probe) {}

  Index held() const noexcept { return held_; }
  Index row(Index n) const noexcept { return rows_[first_ + n]; }
  std::uint64_t mask(Index n) const noexcept { return masks_[first_ + n]; }

  // The masks of the rows dy = -reach_y..reach_y of slice dz.
  bool read(Index dz, Index reach_y, Index reach) noexcept {
    const Index rows = 2 * reach_y + 1, width = 2 * reach + 1;
    if (!probe_.checkpoint.pass(rows * width)) return false;
    // The ball lies inside, so the index of offset -reach is x_floor - reach
    // or, one below that, the clamped index 0 of offset 1 - reach as well:
    // lane 0 then repeats lane 1. Rows are clamped alike.
    const Index left = probe_.x_floor - reach, clamped_x = left < 0;
    const auto [start, clamped_y] = first_row(dz, reach_y, reach);
    held_ = probe_.scans.masks(
        start, probe_.image.stride_y, rows - clamped_y, width - clamped_x,
        probe_.image.size_x - left - clamped_x, probe_.limit, rows_.data() + 1,
        masks_.data() + 1);
    first_ = 1;
    for (Index n = 1; n <= held_; ++n) {
      rows_[n] += static_cast<std::int32_t>(clamped_y);
      if (clamped_x) masks_[n] = masks_[n] << 1 | (masks_[n] & 1);
    }
    if (clamped_y && held_ > 0 && rows_[1] == 1) {
      first_ = 0;
      rows_[0] = 0;
      masks_[0] = masks_[1];
      ++held_;
    }
    return true;
  }

  // Slices lie far apart in memory, and their rows too: asks early for each
  // line of the rows of the next one. A shell firing meanwhile only takes
  // fewer of them.
  void prefetch(Index dz, Index outer, Index reach) const noexcept {
    if (dz * dz > outer) return;
    const Index reach_y = kMaskRoots.floor[outer - dz * dz];
    const auto [start, clamped_y] = first_row(dz, reach_y, reach);
    const Index last_byte = 2 * reach * Index{sizeof(float)};
    const char* row = start;
    for (Index dy = clamped_y - reach_y; dy <= reach_y; ++dy) {
      for (Index byte = 0; byte < last_byte; byte += kLineBytes) {
        __builtin_prefetch(row + byte);
      }
      __builtin_prefetch(row + last_byte);
      row += probe_.image.stride_y;
    }
  }

 private:
  // Where the first distinct row of slice dz starts, at the index of offset
  // -reach or the clamped index 0; and whether the row -reach_y, at index
  // -1, is left out as the same as the next one.
  struct FirstRow {
    const char* start;
    Index clamped_y;
  };
  FirstRow first_row(Index dz, Index reach_y, Index reach) const noexcept {
    const Index clamped_y = probe_.y_floor - reach_y < 0;
    const Index left = std::max<Index>(probe_.x_floor - reach, 0);
    return {probe_.row_at(dz, clamped_y - reach_y) + left * sizeof(float),
            clamped_y};
  }

  static constexpr Index kLineBytes = 64;

  const Probe& probe_;
  Index held_ = 0, first_ = 1;
  // From first_: the rows held and their masks. Entry 0 is room for the row
  // left out as clamped.
  std::array<std::int32_t, 2 * kWidestMask + 2> rows_;
  std::array<std::uint64_t, 2 * kWidestMask + 2> masks_;
};

// Judges the shells of a region of a ball whose rows fit a bit mask: the
// shells from settled + 1 to reach, whose offsets have squared lengths in
// (settled^2, reach^2]. Slices and rows come in visiting order, so each
// shell's background voxels come in its own visiting order and a running
// count per shell gives the ratio test at every one of them. Invariant: once
// slice dz is read, every shell of the region up to radius dz is judged.
class MaskTally {
 public:
  explicit MaskTally(const Probe& probe) noexcept
      : probe_(probe), slice_(probe) {}

  // Whether the ball of radius `reach`, which lies inside the image, fits.
  bool fits(Index reach) const noexcept {
    return reach <= kWidestMask && probe_.contiguous_rows();
  }

  // The span to take beyond `settled` instead of `span`: balls that fit are
  // preferred while they can grow, at reaches 4g - 1, whose diameters fill
  // g groups of 8 lanes but one.
  Index span_from(Index settled, Index span) const noexcept {
    if (!probe_.contiguous_rows() || settled >= kWidestMask) return span;
    const Index reach = std::min(settled + span, kWidestMask);
    const Index filling = (reach + 1) / 4 * 4 - 1;
    return (filling > settled ? filling : reach) - settled;
  }

  // The first shell of the region whose ratio test fires, or 0 (also once
  // the checkpoint stops the search). A shell that fires makes the shells
  // from it on irrelevant: later slices are read only for smaller ones.
  Index first_firing(Index settled, Index reach) noexcept {
    std::fill(counts_.begin() + settled + 1, counts_.begin() + reach + 1, 0);
    seen_ = false;
    const Index inner = settled * settled, reach_z = probe_.planar ? 0 : reach;
    Index outer = reach * reach, fired = 0;
    for (Index dz = -reach_z; dz <= reach_z; ++dz) {
      if (dz * dz > outer) continue;
      const Index reach_y = kMaskRoots.floor[outer - dz * dz];
      if (!slice_.read(dz, reach_y, reach)) return 0;
      if (dz < reach_z) slice_.prefetch(dz + 1, outer, reach);
      seen_ |= slice_.held() > 0;
      for (Index n = 0; n < slice_.held(); ++n) {
        const Index dy = slice_.row(n) - reach_y, taken = dz * dz + dy * dy;
        for (std::uint64_t mask = slice_.mask(n); mask != 0; mask &= mask - 1) {
          const Index dx = __builtin_ctzll(mask) - reach;
          const Index s = taken + dx * dx;
          if (s <= inner || s > outer) continue;
          const Index ir = kMaskRoots.shell[s];
          if (!fires(ir, dz, dy, dx)) continue;
          if (ir == settled + 1) return ir;
          fired = ir;
          outer = (ir - 1) * (ir - 1);
        }
      }
      if (fired > 0 && dz >= fired - 1) return fired;
    }
    return fired;
  }

  // Whether the rows read for the last region held any background, within
  // the region or not: the corners of the rows beyond the reach tell of
  // background just outside it.
  bool seen() const noexcept { return seen_; }

 private:
  // Counts a background voxel of shell ir; true when its ratio test fires.
  bool fires(Index ir, Index dz, Index dy, Index dx) noexcept {
    const Index width = 2 * ir + 1, plane = probe_.planar ? 0 : dz + ir;
    const Index number = (plane * width + dy + ir) * width + dx + ir + 1;
    return 1000 * ++counts_[ir] > number;
  }

  const Probe& probe_;
  SliceRows slice_;
  std::array<Index, kWidestMask + 1> counts_;  // background so far, per shell
  bool seen_ = false;
};

// The background offsets of a region of the ball (squared lengths in
// (inner, outer]), gathered in visiting order with their squared lengths.
// Invariant: after a gather that succeeded, `hits` holds every background
// offset of the region, in the lexicographic order of (dz, dy, dx).
class BallGather {
 public:
  explicit BallGather(const Probe& probe) noexcept : probe_(probe) {}

  // Gathers the region (inner, outer]; false when its background is too
  // much to hold or the checkpoint stopped the search. Each row's runs are
  // scanned; a row whose known part (s <= inner) is short is read whole, in
  // one scan: cheaper than two.
  bool gather(Index inner, Index outer) noexcept {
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
        probe_.scans.find(row + from * sizeof(float), last - first + 1,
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
};

}  // namespace profiling::radius_search
