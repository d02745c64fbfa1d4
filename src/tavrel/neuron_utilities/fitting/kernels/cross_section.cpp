#include "cross_section.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "basins.hpp"
#include "section_model.hpp"
#include "section_samples.hpp"

namespace fitting {
namespace {

// The grid: 15 x 15 points out to a reach, along each axis of the frame, of
// the radius, the blur and a margin of background.
constexpr int kHalfGrid = 7;
constexpr double kReachPerRadius = 1.6;
constexpr double kReachPerSigma = 3.0;
constexpr double kReachVoxels = 2.0;
constexpr double kSmallestReach = 4.0;    // voxels
constexpr double kSlabVoxels = 1.5;       // the slab's half-length, voxels
constexpr double kPersistence = 0.2;      // of the section's range
constexpr double kLeastQuality = 3.0;     // peak over RMS residual
constexpr double kNeighbourSigmas = 0.5;  // a neighbour this near is flagged

double finest_voxel(const Volume& volume) {
  return std::min({volume.voxel[0], volume.voxel[1], volume.voxel[2]});
}

// The samples of the central basin as plane points.
PlanePoints basin_points(const SectionSamples& samples, const Basins& basins,
                         int chosen) {
  PlanePoints points;
  const int side = samples.side();
  points.reserve(static_cast<std::size_t>(side) * side);
  for (int k = 0; k < side * side; ++k) {
    if (basins.label[k] != chosen) continue;
    points.add(samples.u(k), samples.v(k), samples.values[k]);
  }
  return points;
}

// Start: the centroid of the basin's upper half, the expected radius, and
// the background and amplitude that the basin's range suggests.
ModelParameters starting_point(const PlanePoints& points, const Basins& basins,
                               int chosen, const SectionRequest& request,
                               double sample_area) {
  const double peak = basins.peak[static_cast<std::size_t>(chosen)];
  const double half = basins.floor + 0.5 * (peak - basins.floor);
  double su = 0.0, sv = 0.0, total = 0.0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double w = points.value[k] - half;
    if (w <= 0.0) continue;
    su += w * points.u[k];
    sv += w * points.v[k];
    total += w;
  }
  ModelParameters start;
  if (total > 0.0) {
    start.cu = su / total;
    start.cv = sv / total;
  }
  start.radius = request.radius;
  if (request.radius < 0.0) {  // unknown: the radius of the area above half
    int above = 0;
    for (double value : points.value) above += value > half;
    start.radius = std::sqrt(above * sample_area / std::acos(-1.0));
  }
  start.sigma_xy = request.psf.x;
  start.sigma_z = request.psf.z;
  start.background = basins.floor;
  start.amplitude = std::fmax(peak - basins.floor, 1e-6);
  return start;
}

// Whether any sample within `reach` of (cu, cv) satisfies `test`.
template <class Test>
bool any_near(const SectionSamples& samples, double cu, double cv, double reach,
              Test test) {
  const int side = samples.side();
  for (int k = 0; k < side * side; ++k) {
    const double du = samples.u(k) - cu, dv = samples.v(k) - cv;
    if (du * du + dv * dv <= reach * reach && test(k)) return true;
  }
  return false;
}

// Where a node's cross-section is sampled: the plane, the radius that sizes
// it, its reach along u and v, and the slab's half-length.
struct SectionPlan {
  SectionFrame frame;
  double radius, reach_u, reach_v, slab;
};

SectionPlan plan_section(const Volume& volume, const SectionRequest& request) {
  const double voxel = finest_voxel(volume);
  const SectionFrame frame =
      section_frame(request.centre, request.direction, request.psf);
  const double radius = std::fmax(std::fabs(request.radius), 0.5 * voxel);
  const auto reach_for = [&](double spread) {
    return std::fmax(kReachPerRadius * radius +
                         kReachPerSigma * std::sqrt(spread) +
                         kReachVoxels * voxel,
                     kSmallestReach * voxel);
  };
  return {frame, radius, reach_for(frame.spread_u), reach_for(frame.spread_v),
          kSlabVoxels * voxel};
}

}  // namespace

VoxelBounds section_reads(const Volume& volume, const SectionRequest& request) {
  const SectionPlan plan = plan_section(volume, request);
  return section_bounds(volume, plan.frame, kHalfGrid, plan.reach_u,
                        plan.reach_v, plan.slab);
}

SectionFit fit_section(const Volume& volume, const SectionRequest& request,
                       const ModelKernels& kernels) {
  const double voxel = finest_voxel(volume);
  const SectionPlan plan = plan_section(volume, request);
  const SectionFrame& frame = plan.frame;
  const double radius = plan.radius, reach_v = plan.reach_v;
  const double widest_blur = std::sqrt(frame.spread_u);
  const SectionSamples samples = sample_section(
      volume, frame, kHalfGrid, plan.reach_u, reach_v, plan.slab);

  SectionFit fit;
  fit.centre = request.centre;
  fit.radius = radius;
  fit.psf = request.psf;
  const Basins basins = find_basins(samples, kPersistence);
  const int chosen = central_basin(samples, basins);
  const std::size_t middle =
      static_cast<std::size_t>(kHalfGrid) * samples.side() + kHalfGrid;
  if (chosen < 0 || !samples.inside[middle]) {
    fit.flags = kEdge;
    return fit;
  }
  const PlanePoints points = basin_points(samples, basins, chosen);
  ModelParameters start = starting_point(points, basins, chosen, request,
                                         samples.spacing_u * samples.spacing_v);
  start.radius = std::fmax(start.radius, 0.5 * voxel);
  const bool fixed_amplitude = request.amplitude > 0.0;
  if (fixed_amplitude) start.amplitude = request.amplitude;

  Blur blur{frame.u, frame.v,
            request.psf.x > 0.0 ? request.psf.y / request.psf.x : 1.0};
  const FitLimits limits{
      0.05 * volume.voxel[0],
      0.75 * reach_v,
      0.75 * reach_v,
      0.1 * voxel,
      4.0 * std::max({volume.voxel[0], volume.voxel[1], volume.voxel[2]}),
      1e-2 * std::fmin(samples.spacing_u, samples.spacing_v),
      request.free_psf,
      fixed_amplitude};
  const FitOutcome outcome = fit_model(points, blur, start, limits, kernels);
  const ModelParameters& m = outcome.parameters;

  fit.centre = frame.point(m.cu, m.cv);
  fit.radius = m.radius;
  fit.amplitude = m.amplitude;
  fit.background = m.background;
  fit.quality = outcome.rms > 0.0 ? outcome.peak / outcome.rms : 0.0;
  if (request.free_psf)
    fit.psf = {m.sigma_xy, m.sigma_xy * blur.sigma_y_over_x, m.sigma_z};

  if (!(m.amplitude > 0.0) || fit.quality < kLeastQuality) {
    fit.flags |= kNoContrast;
  }
  if (!outcome.converged || outcome.at_bound) fit.flags |= kNotConverged;
  const double blurred_edge = m.radius + 2.0 * widest_blur;
  if (any_near(samples, m.cu, m.cv, blurred_edge,
               [&](int k) { return !samples.inside[k]; })) {
    fit.flags |= kEdge;
  }
  // Another basin's sample within the blurred disk's reach towards it.
  const double significant =
      basins.floor + kPersistence * (basins.top - basins.floor);
  const auto in_other_basin = [&](int k) {
    const int label = basins.label[k];
    if (label < 0 || label == chosen ||
        basins.peak[static_cast<std::size_t>(label)] < significant) {
      return false;
    }
    const double du = samples.u(k) - m.cu, dv = samples.v(k) - m.cv;
    const double d2 = du * du + dv * dv;
    const double spread =
        d2 > 0.0 ? (du * du * frame.spread_u + dv * dv * frame.spread_v) / d2
                 : frame.spread_v;
    const double reach = m.radius + kNeighbourSigmas * std::sqrt(spread);
    return d2 < reach * reach;
  };
  if (any_near(samples, m.cu, m.cv, m.radius + kNeighbourSigmas * widest_blur,
               in_other_basin)) {
    fit.flags |= kNeighbour;
  }
  return fit;
}

}  // namespace fitting
