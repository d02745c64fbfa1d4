// The portable build of the model sums (chosen in kernel_choice.cpp).
#include "model_sums.hpp"

namespace fitting {
namespace {
#include "model_sums_body.hpp"
}  // namespace

const ModelKernels portable_model_kernels = {sums, cost, peak};

}  // namespace fitting
