// The row scans of row_scan.hpp, included once by each variant's source
// inside its own unnamed namespace, so that code built for one instruction
// set never stands in for another's.
//
// Voxels are taken eight at a time as a bit mask of those <= limit (an
// ordered comparison: NaN is never below). With AVX2 a group reaching beyond
// the floats that may be read is read with a masked load, which touches none
// of them; lanes beyond the row are cleared from the mask. The portable build
// takes SSE2 where the baseline has it (x86-64 always does) and single voxels
// in a tail that may not be read as a whole group.

constexpr std::int64_t kGroup = 8;

#if defined(__AVX2__)
inline
    __attribute__((always_inline)) unsigned group_mask(const float* floats,
                                                       std::int64_t present,
                                                       std::int64_t readable,
                                                       __m256 limit) noexcept {
  __m256 values;
  if (readable >= kGroup) {
    values = _mm256_loadu_ps(floats);
  } else {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i wanted =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(present)), lanes);
    values = _mm256_maskload_ps(floats, wanted);
  }
  const auto mask = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(values, limit, _CMP_LE_OQ)));
  return present >= kGroup ? mask : mask & ((1u << present) - 1);
}
#else
inline
    __attribute__((always_inline)) unsigned group_mask(const float* floats,
                                                       std::int64_t present,
                                                       std::int64_t readable,
                                                       float limit) noexcept {
  unsigned mask = 0;
  if (readable >= kGroup) {
#if defined(__SSE2__)
    const __m128 limits = _mm_set1_ps(limit);
    const __m128 low = _mm_loadu_ps(floats), high = _mm_loadu_ps(floats + 4);
    mask = static_cast<unsigned>(
        _mm_movemask_ps(_mm_cmple_ps(low, limits)) |
        (_mm_movemask_ps(_mm_cmple_ps(high, limits)) << 4));
#else
    float values[kGroup];
    __builtin_memcpy(values, floats, sizeof values);
    for (std::int64_t lane = 0; lane < kGroup; ++lane) {
      mask |= static_cast<unsigned>(values[lane] <= limit) << lane;
    }
#endif
    return present >= kGroup ? mask : mask & ((1u << present) - 1);
  }
  for (std::int64_t lane = 0; lane < present; ++lane) {
    float value;
    __builtin_memcpy(&value, floats + lane, sizeof value);
    mask |= static_cast<unsigned>(value <= limit) << lane;
  }
  return mask;
}
#endif

// Calls hit(mask, first) for every group of the row holding background.
template <class Hit>
inline __attribute__((always_inline)) void each_group(const char* row,
                                                      std::int64_t count,
                                                      std::int64_t readable,
                                                      float limit, Hit&& hit) {
  const auto* floats = reinterpret_cast<const float*>(row);
#if defined(__AVX2__)
  const __m256 limits = _mm256_set1_ps(limit);
#else
  const float limits = limit;
#endif
  for (std::int64_t first = 0; first < count; first += kGroup) {
    const unsigned mask =
        group_mask(floats + first, count - first, readable - first, limits);
    if (mask != 0) hit(mask, first);
  }
}

// Every row takes the same groups, so the loops' branches are predictable.
void row_masks(const char* const* rows, std::int64_t count, std::int64_t width,
               std::int64_t readable, float limit,
               std::uint64_t* masks) noexcept {
#if defined(__AVX2__)
  const __m256 limits = _mm256_set1_ps(limit);
#else
  const float limits = limit;
#endif
  const std::int64_t full = width / kGroup * kGroup, tail = width - full;
  for (std::int64_t r = 0; r < count; ++r) {
    const auto* floats = reinterpret_cast<const float*>(rows[r]);
    std::uint64_t mask = 0;
    for (std::int64_t first = 0; first < full; first += kGroup) {
      mask |= std::uint64_t{group_mask(floats + first, kGroup, kGroup, limits)}
              << first;
    }
    if (tail > 0) {
      mask |= std::uint64_t{group_mask(floats + full, tail, readable - full,
                                       limits)}
              << full;
    }
    masks[r] = mask;
  }
}

std::int64_t count_below(const char* row, std::int64_t count,
                         float limit) noexcept {
  std::int64_t found = 0;
  each_group(row, count, count, limit, [&](unsigned mask, std::int64_t) {
    found += __builtin_popcount(mask);
  });
  return found;
}

std::int64_t find_below(const char* row, std::int64_t count,
                        std::int64_t readable, float limit, std::int32_t* found,
                        std::int64_t capacity) noexcept {
  std::int64_t total = 0;
  each_group(row, count, readable, limit,
             [&](unsigned mask, std::int64_t first) {
               for (; mask != 0; mask &= mask - 1) {
                 if (total < capacity) {
                   found[total] =
                       static_cast<std::int32_t>(first + __builtin_ctz(mask));
                 }
                 ++total;
               }
             });
  return total;
}
