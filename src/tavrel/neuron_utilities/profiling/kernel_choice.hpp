// The choice between the portable kernels and those built for AVX2, made
// anew at every call from the CPU's features and the environment.
#pragma once

namespace profiling {

// True where the CPU has AVX2 (x86-64 only), unless the environment variable
// TAVREL_PORTABLE_KERNELS is set to anything but "" or "0".
bool avx2_chosen() noexcept;

}  // namespace profiling
