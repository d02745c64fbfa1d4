// The row scans built for AVX2; only called where the CPU has it. This file
// alone is compiled with -mavx2.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <utility>

#include "kernels/radius/row_scan.hpp"

namespace profiling {
namespace {
#include "kernels/radius/row_scan_body.hpp"
}  // namespace

const RowScans avx2_row_scans = {count_below, find_below, row_masks};

}  // namespace profiling
