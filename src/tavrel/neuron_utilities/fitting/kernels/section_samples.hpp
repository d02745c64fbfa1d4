// The image on a square grid of a cross-section, averaged over a short slab
// along the neurite.
#pragma once

#include <vector>

#include "geometry.hpp"
#include "volume.hpp"

namespace fitting {

struct SectionSamples {
  int half = 0;  // the grid runs over -half..half along u and v
  double spacing_u = 0.0, spacing_v = 0.0;  // between grid points, physical
  std::vector<double> values;               // row-major by v, then u
  std::vector<char> inside;  // whether all of a point's slab was inside

  int side() const noexcept { return 2 * half + 1; }
  double u(int k) const noexcept { return (k % side() - half) * spacing_u; }
  double v(int k) const noexcept { return (k / side() - half) * spacing_v; }
};

// `half` points on each side of the centre out to `reach_u` and `reach_v`;
// `slab` is the half-length of the average along the normal.
SectionSamples sample_section(const Volume& volume, const SectionFrame& frame,
                              int half, double reach_u, double reach_v,
                              double slab);

// The voxels that sample_section's interpolation reads: inclusive index
// ranges along x, y, z, empty when it reads none.
struct VoxelBounds {
  std::ptrdiff_t first[3] = {0, 0, 0};
  std::ptrdiff_t last[3] = {-1, -1, -1};

  bool empty() const noexcept {
    return last[0] < first[0] || last[1] < first[1] || last[2] < first[2];
  }
};

VoxelBounds section_bounds(const Volume& volume, const SectionFrame& frame,
                           int half, double reach_u, double reach_v,
                           double slab);

// The voxels of section_bounds that reach into the slab that
// sample_section's grid spans: their centres within reach_u and reach_v of
// the plane's origin along u and v, and within `slab` plus half their own
// extent of the plane along its normal. Each at its centre's coordinates
// along u and v, with the grid point nearest it (as SectionSamples indexes
// them); voxels that are not finite are left out.
struct SlabVoxels {
  std::vector<double> u, v, value;
  std::vector<int> nearest;
};

SlabVoxels slab_voxels(const Volume& volume, const SectionFrame& frame,
                       int half, double reach_u, double reach_v, double slab);

// Trilinear interpolation at a position in voxels (x, y, z); false outside
// the image.
bool interpolate_voxels(const Volume& volume, const double (&voxel)[3],
                        double& value) noexcept;

}  // namespace fitting
