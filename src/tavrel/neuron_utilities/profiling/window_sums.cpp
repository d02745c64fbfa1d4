// The portable build of the window sums, and the choice of a variant.
#include "window_sums.hpp"

#include "kernel_choice.hpp"

namespace profiling {
namespace {
#include "window_sums_body.hpp"
}  // namespace

const SumKernels portable_sum_kernels = {moments, centroid};

const SumKernels& chosen_sum_kernels() noexcept {
#if defined(__x86_64__)
  if (avx2_chosen()) return avx2_sum_kernels;
#endif
  return portable_sum_kernels;
}

}  // namespace profiling
