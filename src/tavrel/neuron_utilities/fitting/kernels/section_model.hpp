// The cross-section model, background + amplitude x (disk of radius r
// blurred by the Gaussian projected onto the plane), and its least-squares
// fit by Levenberg-Marquardt steps.
#pragma once

#include <vector>

#include "geometry.hpp"
#include "model_sums.hpp"

namespace fitting {

// The samples of the plane that a fit sees: their coordinates along the
// frame's u and v, and their values.
struct PlanePoints {
  std::vector<double> u, v, value;

  std::size_t size() const noexcept { return u.size(); }
  void reserve(std::size_t count) {
    u.reserve(count);
    v.reserve(count);
    value.reserve(count);
  }
  void add(double at_u, double at_v, double sample) {
    u.push_back(at_u);
    v.push_back(at_v);
    value.push_back(sample);
  }
};

// What the fit varies. The blur is given as the variances along the frame's
// axes, derived from sigmas by the caller's Blur.
struct ModelParameters {
  double cu = 0.0, cv = 0.0, radius = 1.0;
  double sigma_xy = 0.0, sigma_z = 0.0;  // varied only with a free blur
  double background = 0.0, amplitude = 0.0;
};

// The plane's blur for sigmas (x, y, z): variances along u and v.
struct Blur {
  Vec3 u, v;                    // the frame's axes
  double sigma_y_over_x = 1.0;  // kept while sigma_xy varies
  // Variances along x, y, z added to the sigmas': the blur that
  // interpolating between voxels adds to the grid's samples (none for a fit
  // of the voxels themselves).
  Vec3 added;

  void spreads(double sigma_xy, double sigma_z, double& along_u,
               double& along_v) const noexcept;
};

struct FitLimits {
  double radius_low, radius_high, centre_reach;
  double sigma_low, sigma_high;
  double tolerance;  // steps below this (physical) end the fit
  bool free_blur;
  bool fixed_amplitude;  // keep the start's amplitude
};

struct FitOutcome {
  ModelParameters parameters;
  double rms = 0.0;
  double peak = 0.0;  // the blurred disk's height at its centre
  bool converged = false;
  bool at_bound = false;
};

FitOutcome fit_model(const PlanePoints& points, const Blur& blur,
                     ModelParameters start, const FitLimits& limits,
                     const ModelKernels& kernels);

// The outcome that parameters `m` reached elsewhere give on `points`: the
// residual's RMS over the points less the parameters `limits` vary, and the
// blurred peak, with `blur`.
FitOutcome outcome_on(const PlanePoints& points, const Blur& blur,
                      const ModelParameters& m, const FitLimits& limits,
                      const ModelKernels& kernels);

}  // namespace fitting
