// The portable build of the window sums (chosen in kernel_choice.cpp).
#include "kernels/meanshift/window_sums.hpp"

namespace profiling {
namespace {
#include "kernels/meanshift/window_sums_body.hpp"
}  // namespace

const SumKernels portable_sum_kernels = {moments, centroid};

}  // namespace profiling
