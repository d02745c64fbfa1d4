// The portable build of the row scans, and the choice of a variant.
#include "row_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernel_choice.hpp"

namespace profiling {
namespace {
#include "row_scan_body.hpp"
}  // namespace

const RowScans portable_row_scans = {count_below, find_below, row_masks};

const RowScans& chosen_row_scans() noexcept {
#if defined(__x86_64__)
  if (avx2_chosen()) return avx2_row_scans;
#endif
  return portable_row_scans;
}

}  // namespace profiling
