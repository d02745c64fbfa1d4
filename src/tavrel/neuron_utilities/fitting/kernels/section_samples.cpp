#include "section_samples.hpp"

#include <algorithm>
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

// The grid in voxel coordinates: a corner and steps along u, v and n.
struct Grid {
  double corner[3], step_u[3], step_v[3], step_n[3];

  double at(int axis, int i, int j, int layer) const noexcept {
    return corner[axis] + i * step_u[axis] + j * step_v[axis] +
           layer * step_n[axis];
  }
};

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

Grid grid_of(const Volume& volume, const SectionFrame& frame, int half,
             double spacing_u, double spacing_v, double slab) {
  Grid grid;
  for (int axis = 0; axis < 3; ++axis) {
    const double size = volume.voxel[axis];
    grid.step_u[axis] = frame.u[axis] * spacing_u / size;
    grid.step_v[axis] = frame.v[axis] * spacing_v / size;
    grid.step_n[axis] = frame.normal[axis] * slab / size;
    grid.corner[axis] = frame.origin[axis] / size -
                        half * (grid.step_u[axis] + grid.step_v[axis]);
  }
  return grid;
}

// Whether the whole slab lies within the image, short of its last voxels by
// a margin: then no point needs a check or a clamp. The slab is a box, so
// its corners tell.
bool well_inside(const Volume& volume, const Grid& grid, int side) {
  const int last = side - 1;
  for (int corner = 0; corner < 8; ++corner) {
    for (int axis = 0; axis < 3; ++axis) {
      const double at = grid.at(axis, corner & 1 ? last : 0,
                                corner & 2 ? last : 0, corner & 4 ? 1 : -1);
      if (!(at >= kMargin && at <= volume.size[axis] - 1 - kMargin)) {
        return false;
      }
    }
  }
  return true;
}

// The slab averages of a grid well inside the image: the corner and
// fractions of a point are those `locate` finds, without its checks.
void sample_inside(const Volume& volume, const Grid& grid, int side,
                   double* values) noexcept {
  const std::ptrdiff_t sx = volume.stride[0], sy = volume.stride[1],
                       sz = volume.stride[2];
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      double sum = 0.0;
      for (int layer = -1; layer <= 1; ++layer) {
        double f[3];
        std::ptrdiff_t low[3];
        for (int axis = 0; axis < 3; ++axis) {
          const double at = grid.at(axis, i, j, layer);
          low[axis] = static_cast<std::ptrdiff_t>(at);
          f[axis] = at - static_cast<double>(low[axis]);
        }
        sum += blend(volume, low, f, sx, sy, sz);
      }
      values[k] = sum / 3.0;
    }
  }
}

// The slab averages of a grid that may reach outside the image; a point
// with any of its slab outside is marked so, with the value 0.
void sample_checked(const Volume& volume, const Grid& grid, int side,
                    SectionSamples& samples) {
  samples.inside.assign(samples.values.size(), 0);
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      double sum = 0.0;
      bool inside = true;
      for (int layer = -1; layer <= 1 && inside; ++layer) {
        double at[3], value = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
          at[axis] = grid.at(axis, i, j, layer);
        }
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
  const Grid grid =
      grid_of(volume, frame, half, samples.spacing_u, samples.spacing_v, slab);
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

VoxelBounds section_bounds(const Volume& volume, const SectionFrame& frame,
                           int half, double reach_u, double reach_v,
                           double slab) {
  const Grid grid =
      grid_of(volume, frame, half, reach_u / half, reach_v / half, slab);
  const int end = 2 * half;
  VoxelBounds bounds;
  for (int axis = 0; axis < 3; ++axis) {
    // Every rounded operation of Grid::at is monotonic in i, j and layer, so
    // the coordinates' extremes over the grid are those at its corners.
    double least = grid.at(axis, 0, 0, -1), most = least;
    for (int corner = 1; corner < 8; ++corner) {
      const double at = grid.at(axis, corner & 1 ? end : 0,
                                corner & 2 ? end : 0, corner & 4 ? 1 : -1);
      least = std::fmin(least, at);
      most = std::fmax(most, at);
    }
    const std::ptrdiff_t size = volume.size[axis];
    std::ptrdiff_t low = 0, high = 0;
    double fraction = 0.0;
    // locate() is monotonic too: the first and last cells read on the axis,
    // none when every coordinate lies beyond the same side of the image.
    if (!locate(std::fmax(least, 0.0), size, low, fraction) ||
        !locate(std::fmin(most, size - 1.0), size, high, fraction)) {
      return VoxelBounds{};
    }
    bounds.first[axis] = low;
    bounds.last[axis] = size > 1 ? high + 1 : high;
  }
  return bounds;
}

SlabVoxels slab_voxels(const Volume& volume, const SectionFrame& frame,
                       int half, double reach_u, double reach_v, double slab) {
  SlabVoxels voxels;
  const VoxelBounds bounds =
      section_bounds(volume, frame, half, reach_u, reach_v, slab);
  if (bounds.empty()) return voxels;
  const double spacing_u = reach_u / half, spacing_v = reach_v / half;
  const int side = 2 * half + 1;
  // A voxel reaches into the slab when its centre lies within half its own
  // extent along the normal of the slab's faces.
  const double along =
      slab + 0.5 * (std::fabs(frame.normal.x) * volume.voxel[0] +
                    std::fabs(frame.normal.y) * volume.voxel[1] +
                    std::fabs(frame.normal.z) * volume.voxel[2]);
  const auto grid_index = [&](double at, double spacing) {
    const long index = std::lround(at / spacing) + half;
    return static_cast<int>(std::clamp<long>(index, 0, side - 1));
  };
  // Room for every voxel of the bounds, most of which a thin slab keeps.
  std::size_t room = 1;
  for (int axis = 0; axis < 3; ++axis) {
    room *=
        static_cast<std::size_t>(bounds.last[axis] - bounds.first[axis] + 1);
  }
  voxels.u.reserve(room);
  voxels.v.reserve(room);
  voxels.value.reserve(room);
  voxels.nearest.reserve(room);
  for (std::ptrdiff_t z = bounds.first[2]; z <= bounds.last[2]; ++z) {
    for (std::ptrdiff_t y = bounds.first[1]; y <= bounds.last[1]; ++y) {
      for (std::ptrdiff_t x = bounds.first[0]; x <= bounds.last[0]; ++x) {
        const Vec3 offset = Vec3{x * volume.voxel[0], y * volume.voxel[1],
                                 z * volume.voxel[2]} -
                            frame.origin;
        const double u = dot(offset, frame.u), v = dot(offset, frame.v);
        if (!(std::fabs(dot(offset, frame.normal)) <= along &&
              std::fabs(u) <= reach_u && std::fabs(v) <= reach_v)) {
          continue;
        }
        const double value = volume.at(x, y, z);
        if (!std::isfinite(value)) continue;
        voxels.u.push_back(u);
        voxels.v.push_back(v);
        voxels.value.push_back(value);
        voxels.nearest.push_back(grid_index(v, spacing_v) * side +
                                 grid_index(u, spacing_u));
      }
    }
  }
  return voxels;
}

}  // namespace fitting
