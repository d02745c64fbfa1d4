// The portable build of the window sums, and the choice of a variant.
#include "window_sums.hpp"

#include <cstdlib>
#include <cstring>

namespace profiling {
namespace {
#include "window_sums_body.hpp"

bool portable_requested() noexcept {
  const char* setting = std::getenv("TAVREL_PORTABLE_KERNELS");
  return setting != nullptr && std::strcmp(setting, "") != 0 &&
         std::strcmp(setting, "0") != 0;
}
}  // namespace

const SumKernels portable_sum_kernels = {moments, centroid};

const SumKernels& chosen_sum_kernels() noexcept {
#if defined(__x86_64__)
  if (!portable_requested() && __builtin_cpu_supports("avx2")) {
    return avx2_sum_kernels;
  }
#endif
  return portable_sum_kernels;
}

}  // namespace profiling
