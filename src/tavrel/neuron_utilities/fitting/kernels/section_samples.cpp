#include "section_samples.hpp"

#include <cmath>

namespace fitting {
namespace {

constexpr double kSlack = 1e-9;   // voxels: positions a rounding off the grid
constexpr double kMargin = 1e-6;  // voxels: a grid this far inside needs no
                                  // checks, whatever the rounding

// Lower corner and fraction along one axis; false outside.
bool locate(double coordinate, std::ptrdiff_t size, std::ptrdiff_t& low,
            double& fraction) noexcept {
  if (!(coordinate >= -kSlack && coordinate <= size - 1 + kSlack)) {
    return false;
  }
  if (size == 1) {
    low = 0;
    fraction = 0.0;
    return true;
  }
  const double clamped = std::fmin(std::fmax(coordinate, 0.0), size - 1.0);
  low =
      std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(clamped), size - 2);
  fraction = clamped - static_cast<double>(low);
  return true;
}

// The trilinear blend of the eight voxels from corner `low` by fractions
// `f`; `step` are the strides to the upper neighbours (0 on a one-voxel
// axis).
double blend(const Volume& volume, const std::ptrdiff_t (&low)[3],
             const double (&f)[3], std::ptrdiff_t sx, std::ptrdiff_t sy,
             std::ptrdiff_t sz) noexcept {
  const float* p = volume.data + low[0] * volume.stride[0] +
                   low[1] * volume.stride[1] + low[2] * volume.stride[2];
  const double x0 = p[0] + f[0] * (p[sx] - p[0]);
  const double x1 = p[sy] + f[0] * (p[sy + sx] - p[sy]);
  const double x2 = p[sz] + f[0] * (p[sz + sx] - p[sz]);
  const double x3 = p[sz + sy] + f[0] * (p[sz + sy + sx] - p[sz + sy]);
  const double y0 = x0 + f[1] * (x1 - x0), y1 = x2 + f[1] * (x3 - x2);
  return y0 + f[2] * (y1 - y0);
}

// A grid point in voxel coordinates: corner + i step_u + j step_v + layer
// step_n.
struct GridSteps {
  double corner[3], step_u[3], step_v[3], step_n[3];

  void at(int i, int j, int layer, double (&voxel)[3]) const noexcept {
    for (int axis = 0; axis < 3; ++axis) {
      voxel[axis] = corner[axis] + i * step_u[axis] + j * step_v[axis] +
                    layer * step_n[axis];
    }
  }
};

// Whether the whole slab lies within the image, short of its last voxels by
// a margin: then no point needs a check or a clamp. The slab is a box, so
// its corners tell.
bool well_inside(const Volume& volume, const GridSteps& grid, int side) {
  const int last = side - 1;
  for (int corner = 0; corner < 8; ++corner) {
    double at[3];
    grid.at(corner & 1 ? last : 0, corner & 2 ? last : 0, corner & 4 ? 1 : -1,
            at);
    for (int axis = 0; axis < 3; ++axis) {
      if (!(at[axis] >= kMargin &&
            at[axis] <= volume.size[axis] - 1 - kMargin)) {
        return false;
      }
    }
  }
  return true;
}

// The slab averages of a grid well inside the image: the corner and
// fractions of a point are those `locate` finds, without its checks.
void sample_inside(const Volume& volume, const GridSteps& grid, int side,
                   double* values) noexcept {
  const std::ptrdiff_t sx = volume.stride[0], sy = volume.stride[1],
                       sz = volume.stride[2];
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      double sum = 0.0;
      for (int layer = -1; layer <= 1; ++layer) {
        double at[3], f[3];
        std::ptrdiff_t low[3];
        grid.at(i, j, layer, at);
        for (int axis = 0; axis < 3; ++axis) {
          low[axis] = static_cast<std::ptrdiff_t>(at[axis]);
          f[axis] = at[axis] - static_cast<double>(low[axis]);
        }
        sum += blend(volume, low, f, sx, sy, sz);
      }
      values[k] = sum / 3.0;
    }
  }
}

// The slab averages of a grid that may reach outside the image; a point
// with any of its slab outside is marked so, with the value 0.
void sample_checked(const Volume& volume, const GridSteps& grid, int side,
                    SectionSamples& samples) {
  samples.inside.assign(samples.values.size(), 0);
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      double sum = 0.0;
      bool inside = true;
      for (int layer = -1; layer <= 1 && inside; ++layer) {
        double at[3], value = 0.0;
        grid.at(i, j, layer, at);
        inside = interpolate_voxels(volume, at, value);
        sum += value;
      }
      samples.inside[k] = inside;
      samples.values[k] = inside ? sum / 3.0 : 0.0;
    }
  }
}

}  // namespace

bool interpolate_voxels(const Volume& volume, const double (&voxel)[3],
                        double& value) noexcept {
  std::ptrdiff_t low[3];
  double f[3];
  for (int axis = 0; axis < 3; ++axis) {
    if (!locate(voxel[axis], volume.size[axis], low[axis], f[axis])) {
      return false;
    }
  }
  // A single-voxel axis is read at its one voxel, with weight 1.
  value = blend(volume, low, f, volume.size[0] > 1 ? volume.stride[0] : 0,
                volume.size[1] > 1 ? volume.stride[1] : 0,
                volume.size[2] > 1 ? volume.stride[2] : 0);
  return true;
}

SectionSamples sample_section(const Volume& volume, const SectionFrame& frame,
                              int half, double reach_u, double reach_v,
                              double slab) {
  SectionSamples samples;
  samples.half = half;
  samples.spacing_u = reach_u / half;
  samples.spacing_v = reach_v / half;
  const int side = samples.side();
  samples.values.assign(static_cast<std::size_t>(side) * side, 0.0);
  // The grid in voxel coordinates: a corner and steps along u, v and n.
  GridSteps grid;
  for (int axis = 0; axis < 3; ++axis) {
    const double size = volume.voxel[axis];
    grid.step_u[axis] = frame.u[axis] * samples.spacing_u / size;
    grid.step_v[axis] = frame.v[axis] * samples.spacing_v / size;
    grid.step_n[axis] = frame.normal[axis] * slab / size;
    grid.corner[axis] = frame.origin[axis] / size -
                        half * (grid.step_u[axis] + grid.step_v[axis]);
  }
  if (well_inside(volume, grid, side)) {
    samples.inside.assign(samples.values.size(), 1);
    sample_inside(volume, grid, side, samples.values.data());
  } else {
    sample_checked(volume, grid, side, samples);
  }
  // Voxels that are not numbers (or infinite) count as outside the image.
  for (std::size_t k = 0; k < samples.values.size(); ++k) {
    if (!std::isfinite(samples.values[k])) {
      samples.inside[k] = 0;
      samples.values[k] = 0.0;
    }
  }
  return samples;
}

}  // namespace fitting
