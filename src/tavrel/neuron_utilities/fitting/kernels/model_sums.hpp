// The sums that a Levenberg-Marquardt step of the cross-section model needs:
// the residuals' sum of squares and the normal equations, over the samples
// of one fit. They are the fit's hot loop, built twice, portably and (on
// x86-64) for AVX2, from one source that takes four samples at a time; the
// variant is chosen per call from the CPU's features. Both variants do the
// same operations in the same order, so their results agree to the bit.
#pragma once

#include <cstddef>

#include "disk_profile.hpp"

namespace fitting {

// The parameters of the model, in the order of the sums' rows.
enum Parameter : int {
  kCentreU,
  kCentreV,
  kRadius,
  kSigmaXy,
  kSigmaZ,
  kBackground,
  kAmplitude,
  kParameters
};

// A disk blurred by a Gaussian whose sigma is `isotropic` in every
// direction of the plane plus `excess` along u (along v if `wider_is_v`).
// The isotropic part is read from a row of the disk table, the excess is
// integrated by a Gauss-Hermite rule of `nodes` nodes >= 0 (a node > 0
// stands for both signs).
struct DiskShape {
  double cu = 0.0, cv = 0.0, radius = 0.0;
  double isotropic = 0.0, excess = 0.0;
  bool wider_is_v = false;
  int nodes = 1;
  const double* node = nullptr;
  const double* weight = nullptr;
  ProfileRow profile;  // of the radius in units of `isotropic`
};

// The samples of the plane as arrays.
struct SampleArrays {
  const double* u;
  const double* v;
  const double* value;
  std::size_t count;
};

// What the model adds to the shape: background + amplitude x shape. With a
// free blur, the shapes with each sigma moved by its step give the sigmas'
// derivatives by forward differences.
struct ModelTerms {
  double background = 0.0, amplitude = 0.0;
  bool fixed_amplitude = false;
  const DiskShape* wider_xy = nullptr;  // both or neither
  const DiskShape* wider_z = nullptr;
  double step_xy = 0.0, step_z = 0.0;
};

// jtj[a][b] for b <= a and jtr[a], over all parameters; a parameter the fit
// holds has a row of zeros.
struct ModelSums {
  double cost = 0.0;
  double jtj[kParameters][kParameters] = {};
  double jtr[kParameters] = {};
};

struct ModelKernels {
  ModelSums (*sums)(const SampleArrays& samples, const DiskShape& shape,
                    const ModelTerms& terms) noexcept;
  // sums' cost alone, to the bit, without the normal equations (nor the
  // shapes of the sigmas' steps).
  double (*cost)(const SampleArrays& samples, const DiskShape& shape,
                 const ModelTerms& terms) noexcept;
  // The shape's value at its centre.
  double (*peak)(const DiskShape& shape) noexcept;
};

extern const ModelKernels portable_model_kernels;
#if defined(__x86_64__)
extern const ModelKernels avx2_model_kernels;
#endif

// The AVX2 variant where the CPU has it, unless the environment variable
// TAVREL_PORTABLE_KERNELS is set to anything but "" or "0".
const ModelKernels& chosen_model_kernels() noexcept;

}  // namespace fitting
