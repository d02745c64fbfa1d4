// The choice between the portable kernels and those built for AVX2, made
// anew at every call from the CPU's features and the environment.
#include <cstdlib>
#include <cstring>

#include "model_sums.hpp"

namespace fitting {
namespace {

bool portable_requested() noexcept {
  const char* setting = std::getenv("TAVREL_PORTABLE_KERNELS");
  return setting != nullptr && std::strcmp(setting, "") != 0 &&
         std::strcmp(setting, "0") != 0;
}

}  // namespace

const ModelKernels& chosen_model_kernels() noexcept {
#if defined(__x86_64__)
  if (!portable_requested() && __builtin_cpu_supports("avx2")) {
    return avx2_model_kernels;
  }
#endif
  return portable_model_kernels;
}

}  // namespace fitting
