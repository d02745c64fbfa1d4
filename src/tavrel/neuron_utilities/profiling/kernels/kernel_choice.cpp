// The choice between the portable kernels and those built for AVX2, made
// anew at every call from the CPU's features and the environment.
#include <cstdlib>
#include <cstring>

#include "kernels/meanshift/window_sums.hpp"
#include "kernels/radius/row_scan.hpp"

namespace profiling {
namespace {

bool portable_requested() noexcept {
  const char* setting = std::getenv("TAVREL_PORTABLE_KERNELS");
  return setting != nullptr && std::strcmp(setting, "") != 0 &&
         std::strcmp(setting, "0") != 0;
}

// True where the CPU has AVX2 (x86-64 only), unless the environment variable
// TAVREL_PORTABLE_KERNELS is set to anything but "" or "0".
bool avx2_chosen() noexcept {
#if defined(__x86_64__)
  return !portable_requested() && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The AVX2 build of each kernel set, where there is one.
#if defined(__x86_64__)
const RowScans* const avx2_scans = &avx2_row_scans;
const SumKernels* const avx2_sums = &avx2_sum_kernels;
#else
const RowScans* const avx2_scans = nullptr;
const SumKernels* const avx2_sums = nullptr;
#endif

template <class Kernels>
const Kernels& chosen(const Kernels& portable, const Kernels* avx2) noexcept {
  return avx2 != nullptr && avx2_chosen() ? *avx2 : portable;
}

}  // namespace

const RowScans& chosen_row_scans() noexcept {
  return chosen(portable_row_scans, avx2_scans);
}

const SumKernels& chosen_sum_kernels() noexcept {
  return chosen(portable_sum_kernels, avx2_sums);
}

}  // namespace profiling
