// The walk of one whole shell with its running counts, row by row.
// Included only by radius_profiling.cpp.
#pragma once

#include "kernels/radius/probe.hpp"

namespace profiling::radius_search {

// Calls visit(dz, dy, row, first, last) for the runs of dx of the offsets
// whose squared length s has inner < s <= outer, in visiting order, until
// a visit returns true. Shell ir holds those with (ir-1)^2 < s <= ir^2:
// for whole numbers the same as ir - 1 < sqrt(s) <= ir, for every radius
// below 2^26.
template <class Visit>
bool any_run(const Probe& probe, Index inner, Index outer,
             Visit&& visit) noexcept {
  return probe.any_row(
      outer, [&](Index dz, Index dy, Index taken, Index far, const char* row) {
        if (taken > inner) return visit(dz, dy, row, -far, far);
        const Index near = floor_sqrt(inner - taken) + 1;
        return near <= far && (visit(dz, dy, row, -far, -near) ||
                               visit(dz, dy, row, near, far));
      });
}

// Invariant: shell ir lies inside the image. True when its ratio test
// background / number > 0.001 fires. For whole numbers below 2^52 that
// double test equals 1000 * background > number (the double nearest 0.001
// exceeds 1/1000 by less than 2^-65), so a run whose last number passes it
// with one more background voxel fires at its first one unwalked.
inline bool shell_fires(const Probe& probe, Index ir) noexcept {
  const Index width = 2 * ir + 1;
  Index background = 0;
  return any_run(
      probe, (ir - 1) * (ir - 1), ir * ir,
      [&](Index dz, Index dy, const char* row, Index first, Index last) {
        if (probe.count_background(row, first, last) == 0) return false;
        const Index plane = probe.planar ? 0 : dz + ir;
        const Index before = (plane * width + dy + ir) * width + ir + 1;
        if (1000 * (background + 1) > before + last) return true;
        for (Index dx = first; dx <= last; ++dx) {
          if (probe.is_background(row, dx) &&
              static_cast<double>(++background) /
                      static_cast<double>(before + dx) >
                  0.001) {
            return true;
          }
        }
        return false;
      });
}

}  // namespace profiling::radius_search
