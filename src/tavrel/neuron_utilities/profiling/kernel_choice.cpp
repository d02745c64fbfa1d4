/*
 * Answers per call whether AVX2 kernels may run: the environment can veto them, and the CPU must
 * support them.
 */
#include "kernel_choice.hpp"

#include <cstdlib>
#include <cstring>

namespace profiling {
namespace {

bool portable_requested() noexcept {
  const char* setting = std::getenv("TAVREL_PORTABLE_KERNELS");
  // Only the exact text "0" or an empty value counts as unset; "false" or "00" still requests
  // portable kernels.
  return setting != nullptr && std::strcmp(setting, "") != 0 &&
         std::strcmp(setting, "0") != 0;
}

}  // namespace

bool avx2_chosen() noexcept {
#if defined(__x86_64__)
  return !portable_requested() && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace profiling
