// Radius profiling, free of Python: the estimators of a node's neurite
// radius, which the entry point (radius_profiling_entry.cpp) runs per node.
#pragma once

#include <cstdint>

#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"
#include "kernels/radius/row_scan.hpp"

namespace profiling {

// Native estimators: the radius (a whole number) of the first shell around
// (x, y, z) that holds enough background (<= thr) or leaves the image.
// `past_first_shell` tells that radius_at_first_shell (below) gave -1 on
// this view, so the search takes up from there. `scans` are the row scans
// chosen for the call (chosen_row_scans). Once `checkpoint` stops the search
// the result means nothing.
double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, bool past_first_shell,
                        const RowScans& scans, Checkpoint& checkpoint) noexcept;
double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, bool past_first_shell, const RowScans& scans,
                       Checkpoint& checkpoint) noexcept;

// What the first stage takes from the image and the threshold rather than
// the node: made once per view, as a call's nodes share them.
struct FirstShellBounds {
  FirstShellBounds(const ImageVolume& image, double thr) noexcept;
  float limit;                     // background is value <= limit
  std::int64_t largest_radius[2];  // of a search in the volume, in the plane
};

// Their first stage, where most nodes of thin neurites stop, which reads at
// most the node's six axis neighbours and so needs no checkpoint: the radius
// when the image has no shell, or shell 1 leaves it or holds background;
// otherwise -1, and the search goes on beyond shell 1.
double radius_at_first_shell(const ImageVolume& image,
                             const FirstShellBounds& bounds, float x, float y,
                             float z, bool planar) noexcept;

}  // namespace profiling
