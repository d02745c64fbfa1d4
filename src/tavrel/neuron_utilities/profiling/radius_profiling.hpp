// Radius profiling, free of Python: the estimators of a node's neurite
// radius, which the entry point (radius_profiling_entry.cpp) runs per node.
#pragma once

#include "image_volume.hpp"

namespace profiling {

// Native estimators: the radius (a whole number) of the first shell around
// (x, y, z) that holds enough background (<= thr) or leaves the image.
// Once `checkpoint` stops the search the result means nothing.
double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, Checkpoint& checkpoint) noexcept;
double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, Checkpoint& checkpoint) noexcept;

}  // namespace profiling
