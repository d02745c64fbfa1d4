#include "section_samples.hpp"

#include <cmath>

namespace fitting {
namespace {

constexpr double kSlack = 1e-9;  // voxels: positions a rounding off the grid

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

}  // namespace

bool interpolate(const Volume& volume, Vec3 position, double& value) noexcept {
  std::ptrdiff_t low[3];
  double f[3];
  for (int axis = 0; axis < 3; ++axis) {
    if (!locate(position[axis] / volume.voxel[axis], volume.size[axis],
                low[axis], f[axis])) {
      return false;
    }
  }
  const std::ptrdiff_t step[3] = {volume.size[0] > 1, volume.size[1] > 1,
                                  volume.size[2] > 1};
  double sum = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    const int cx = corner & 1, cy = (corner >> 1) & 1, cz = corner >> 2;
    const double weight = (cx ? f[0] : 1.0 - f[0]) * (cy ? f[1] : 1.0 - f[1]) *
                          (cz ? f[2] : 1.0 - f[2]);
    if (weight == 0.0) continue;
    sum += weight * volume.at(low[0] + cx * step[0], low[1] + cy * step[1],
                              low[2] + cz * step[2]);
  }
  value = sum;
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
  samples.inside.assign(samples.values.size(), 0);
  const double layers[3] = {-slab, 0.0, slab};
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      const std::size_t k = static_cast<std::size_t>(j) * side + i;
      const Vec3 point = frame.point(samples.u(static_cast<int>(k)),
                                     samples.v(static_cast<int>(k)));
      double sum = 0.0;
      bool inside = true;
      for (double offset : layers) {
        double value;
        inside =
            inside && interpolate(volume, point + offset * frame.normal, value);
        if (!inside) break;
        sum += value;
      }
      samples.inside[k] = inside;
      samples.values[k] = inside ? sum / 3.0 : 0.0;
    }
  }
  return samples;
}

}  // namespace fitting
