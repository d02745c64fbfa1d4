// The image on a square grid of a cross-section, averaged over a short slab
// along the neurite.
#pragma once

#include <vector>

#include "geometry.hpp"
#include "volume.hpp"

namespace fitting {

struct SectionSamples {
  int half = 0;                // the grid runs over -half..half along u and v
  double spacing = 0.0;        // between grid points, physical
  std::vector<double> values;  // row-major by v, then u
  std::vector<char> inside;    // whether all of a point's slab was inside

  int side() const noexcept { return 2 * half + 1; }
  double coordinate(int index) const noexcept {
    return (index - half) * spacing;
  }
};

// `half` points on each side at `spacing`; `slab` is the half-length of the
// average along the normal.
SectionSamples sample_section(const Volume& volume, const SectionFrame& frame,
                              int half, double spacing, double slab);

// Trilinear interpolation at a physical position; false outside the image.
bool interpolate(const Volume& volume, Vec3 position, double& value) noexcept;

}  // namespace fitting
