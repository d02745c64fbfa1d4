// The window sums built for AVX2; only called where the CPU has it. This
// file alone is compiled with -mavx2.
#include <immintrin.h>

#include "kernels/meanshift/window_sums.hpp"

namespace profiling {
namespace {
#include "kernels/meanshift/window_sums_body.hpp"
}  // namespace

const SumKernels avx2_sum_kernels = {moments, centroid};

}  // namespace profiling
