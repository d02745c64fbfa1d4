// Sums over the voxels of a mean-shift window whose rows are contiguous
// floats: the kernel's hot loop, one routine per window. It is built twice,
// portably and (on x86-64) for AVX2, and the variant is chosen per call from
// the CPU's features. Every variant adds the same terms, only in other
// orders, so each stays within the same rounding bound of the visiting
// order's sums and the decisions drawn from them are the same on every path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace profiling {

// How a voxel value v becomes its power: 1, v * v, or (v * v) * sqrt(v),
// the stand-in for pow(v, 2.5) (see window_sums_body.hpp).
enum class PowerForm { zero, two, two_and_half };

// One line of a window's sphere along X.
struct SumRow {
  const char* voxels;   // its first voxel; the floats follow contiguously
  const double* table;  // its voxels' entries of a per-distance table
  size_t count;         // voxels in the line
  double x, y, z;       // X of its first voxel, its Y and Z
};

struct WindowRows {
  const SumRow* rows;
  size_t count;
  PowerForm power;
};

// First phase: the sums of p * t and of p (t being the voxel's table entry).
struct MomentSums {
  double weighted = 0, weights = 0;
};

// Second phase, with w = (p * prefactor) * t: the sums of w X, w Y, w Z, w.
struct CentroidSums {
  double x = 0, y = 0, z = 0, weights = 0;
};

struct SumKernels {
  MomentSums (*moments)(const WindowRows& rows) noexcept;
  CentroidSums (*centroid)(const WindowRows& rows, double prefactor) noexcept;
};

extern const SumKernels portable_sum_kernels;
#if defined(__x86_64__)
extern const SumKernels avx2_sum_kernels;
#endif

// The AVX2 variant where the CPU has it, unless the environment variable
// TAVREL_PORTABLE_KERNELS is set to anything but "" or "0".
const SumKernels& chosen_sum_kernels() noexcept;

}  // namespace profiling
