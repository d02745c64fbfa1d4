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

// The voxels of the slab that lie in the central basin (that of their
// nearest grid point), as plane points.
PlanePoints basin_voxels(const SlabVoxels& voxels, const Basins& basins,
                         int chosen) {
  PlanePoints points;
  points.reserve(voxels.value.size());
  for (std::size_t k = 0; k < voxels.value.size(); ++k) {
    if (basins.label[static_cast<std::size_t>(voxels.nearest[k])] != chosen) {
      continue;
    }
    points.add(voxels.u[k], voxels.v[k], voxels.value[k]);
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

// The variances that linear interpolation between voxels adds to samples
// on the grid, averaged over where they fall between the voxels: a sixth of
// the squared voxel along each axis.
Vec3 interpolation_variances(const Volume& volume) {
  const auto part = [&](int axis) {
    return volume.voxel[axis] * volume.voxel[axis] / 6.0;
  };
  return {part(0), part(1), part(2)};
}

// The PSF's sigmas with the interpolation's blur added: the blur of the
// grid's samples.
Vec3 grid_sigmas(const Volume& volume, const Vec3& psf) {
  const Vec3 added = interpolation_variances(volume);
  return {std::sqrt(psf.x * psf.x + added.x),
          std::sqrt(psf.y * psf.y + added.y),
          std::sqrt(psf.z * psf.z + added.z)};
}

// Where a node's cross-section is sampled: the plane, the radius that sizes
// it, its reach along u and v, and the slab's half-length.
struct SectionPlan {
  SectionFrame frame;
  double radius, reach_u, reach_v, slab;
};

SectionPlan plan_section(const Volume& volume, const SectionRequest& request) {
  const double voxel = finest_voxel(volume);
  const SectionFrame frame = section_frame(request.centre, request.direction,
                                           grid_sigmas(volume, request.psf));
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

// Whether the slab holds no more voxels than the grid has points. Then the
// fit reads the voxels themselves (those that reach into the slab, up to
// about twice as many): they cost about what the grid costs, and are coarse
// enough for a blurred disk to lie between two planes of them, where
// interpolated samples would pull the centre towards the nearer plane.
bool fits_voxels(const Volume& volume, const SectionPlan& plan) {
  const double side = 2 * kHalfGrid + 1;
  return 8.0 * plan.reach_u * plan.reach_v * plan.slab <=
         side * side * volume.voxel[0] * volume.voxel[1] * volume.voxel[2];
}

// The model's blur for sigmas `psf`, with `added` variances.
Blur model_blur(const SectionFrame& frame, const Vec3& psf, const Vec3& added) {
  return {frame.u, frame.v, psf.x > 0.0 ? psf.y / psf.x : 1.0, added};
}

// The PSF's sigmas from the grid's: the interpolation's blur taken off,
// keeping at least `least`.
Vec3 without_interpolation(const Volume& volume, const Vec3& grid,
                           double least) {
  const Vec3 added = interpolation_variances(volume);
  const auto part = [&](double sigma, double variance) {
    return std::sqrt(std::fmax(sigma * sigma - variance, least * least));
  };
  return {part(grid.x, added.x), part(grid.y, added.y), part(grid.z, added.z)};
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
  const PlanePoints grid_points = basin_points(samples, basins, chosen);
  ModelParameters start = starting_point(grid_points, basins, chosen, request,
                                         samples.spacing_u * samples.spacing_v);
  start.radius = std::fmax(start.radius, 0.5 * voxel);
  const bool fixed_amplitude = request.amplitude > 0.0;
  if (fixed_amplitude) start.amplitude = request.amplitude;

  const bool on_voxels = fits_voxels(volume, plan);
  const PlanePoints voxel_points =
      on_voxels ? basin_voxels(slab_voxels(volume, frame, kHalfGrid,
                                           plan.reach_u, reach_v, plan.slab),
                               basins, chosen)
                : PlanePoints{};
  const PlanePoints& points = on_voxels ? voxel_points : grid_points;
  // The grid's samples are blurred by the PSF and the interpolation, the
  // voxels by the PSF alone. A free PSF on the grid is fitted as the blur
  // the samples show, and given back without the interpolation's.
  const Vec3 interpolation = interpolation_variances(volume);
  const bool grid_blur_free = request.free_psf && !on_voxels;
  const Vec3 sigmas =
      grid_blur_free ? grid_sigmas(volume, request.psf) : request.psf;
  start.sigma_xy = sigmas.x;
  start.sigma_z = sigmas.z;
  const Blur blur = model_blur(
      frame, sigmas, on_voxels || grid_blur_free ? Vec3{} : interpolation);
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
  // The quality on the grid's samples in either case, so that it does not
  // depend on which samples were fitted (single voxels are noisier than the
  // grid's slab averages).
  const FitOutcome on_grid =
      on_voxels ? outcome_on(grid_points,
                             model_blur(frame, request.psf, interpolation), m,
                             limits, kernels)
                : outcome;

  fit.centre = frame.point(m.cu, m.cv);
  fit.radius = m.radius;
  fit.amplitude = m.amplitude;
  fit.background = m.background;
  fit.quality = on_grid.rms > 0.0 ? on_grid.peak / on_grid.rms : 0.0;
  if (request.free_psf) {
    const Vec3 fitted{m.sigma_xy, m.sigma_xy * blur.sigma_y_over_x, m.sigma_z};
    fit.psf = grid_blur_free
                  ? without_interpolation(volume, fitted, limits.sigma_low)
                  : fitted;
  }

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
