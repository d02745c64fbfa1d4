// The scan for the background voxel nearest to the node within a region of
// the ball: the first shell that can stop the search is the one holding it.
// Included only by radius_profiling.cpp.
#pragma once

#include "kernels/radius/probe.hpp"

namespace profiling::radius_search {

// The smallest s = taken + dx^2 with inner < s <= outer of a background
// voxel in a row (taken <= outer), or 0; s grows with |dx|, so the walk
// goes outwards.
inline Index nearest_in_row(const Probe& probe, const char* row, Index taken,
                            Index inner, Index outer) noexcept {
  Index dx = taken > inner ? 0 : floor_sqrt(inner - taken) + 1;
  for (; taken + dx * dx <= outer; ++dx) {
    if (probe.is_background(row, -dx) || probe.is_background(row, dx)) {
      return taken + dx * dx;
    }
  }
  return 0;
}

// Invariant: the ball of squared reach `outer` lies inside the image. The
// smallest squared length s of a background offset with inner < s <= outer,
// or 0 if there is none. Slices and their rows are taken from the node
// outwards, so that once background is found only nearer positions are
// looked for and the far slices are skipped. A row is counted over its whole
// chord, the known positions s <= inner among them (the reach grows
// fourfold, so they add a bounded share); only rows holding background are
// walked.
inline Index nearest_background(const Probe& probe, Index inner,
                                Index outer) noexcept {
  Index nearest = 0;
  const Index slices = probe.planar ? 1 : 2 * floor_sqrt(outer) + 1;
  for (Index n = 0; n < slices; ++n) {
    const Index dz = centre_out(n);
    if (dz * dz > outer) break;
    Index side = floor_sqrt(outer - dz * dz);
    for (Index m = 0; m < 2 * side + 1; ++m) {
      const Index dy = centre_out(m);
      const Index taken = dz * dz + dy * dy;
      if (taken > outer) break;
      const char* row = probe.row_at(dz, dy);
      const Index far = floor_sqrt(outer - taken);
      if (!probe.checkpoint.pass(2 * far + 1)) return 0;
      if (probe.count_background(row, -far, far) == 0) continue;
      const Index found = nearest_in_row(probe, row, taken, inner, outer);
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

}  // namespace profiling::radius_search
