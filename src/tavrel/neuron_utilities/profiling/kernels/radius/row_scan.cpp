// The portable build of the row scans (chosen in kernel_choice.cpp).
#include "kernels/radius/row_scan.hpp"

#include <array>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace profiling {
namespace {
#include "kernels/radius/row_scan_body.hpp"
}  // namespace

const RowScans portable_row_scans = {count_below, find_below, row_masks};

}  // namespace profiling
