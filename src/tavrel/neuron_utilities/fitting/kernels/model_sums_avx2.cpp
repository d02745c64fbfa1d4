// The model sums built for AVX2; only called where the CPU has it. This file
// alone is compiled with -mavx2.
#include <immintrin.h>

#include "model_sums.hpp"

namespace fitting {
namespace {
#include "model_sums_body.hpp"
}  // namespace

const ModelKernels avx2_model_kernels = {sums, cost, peak};

}  // namespace fitting
