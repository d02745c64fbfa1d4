// Background voxels in a row of contiguous floats: the radius search's
// inner loop. It is built twice, portably and (on x86-64) for AVX2, and the
// variant is chosen per search; both compare every voxel exactly as
// `value <= limit`, so they give the same counts and positions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace profiling {

struct RowScans {
  // Voxels <= limit among the `count` floats from `row`.
  std::int64_t (*count)(const char* row, std::int64_t count,
                        float limit) noexcept;
  // The same count; the positions (0 to count - 1, ascending) of the first
  // `capacity` of those voxels are written to `found`. The `readable`
  // floats from `row` (at least `count`) may all be read.
  std::int64_t (*find)(const char* row, std::int64_t count,
                       std::int64_t readable, float limit, std::int32_t* found,
                       std::int64_t capacity) noexcept;
  // For each of `count` rows of `width` floats (at most 64), the first at
  // `row` and each next `stride` bytes further, the bit mask of its voxels
  // <= limit (bit n for float n). The rows whose mask is not 0 are listed in
  // ascending order, their numbers (0 to count - 1) in `rows_held` and their
  // masks in `masks`; returns how many. The `readable` floats from each
  // start (at least `width`) may be read.
  std::int64_t (*masks)(const char* row, std::ptrdiff_t stride,
                        std::int64_t count, std::int64_t width,
                        std::int64_t readable, float limit,
                        std::int32_t* rows_held, std::uint64_t* masks) noexcept;
};

extern const RowScans portable_row_scans;
#if defined(__x86_64__)
extern const RowScans avx2_row_scans;
#endif

// The AVX2 variant where it is chosen (kernel_choice.cpp), else the portable.
const RowScans& chosen_row_scans() noexcept;

}  // namespace profiling
