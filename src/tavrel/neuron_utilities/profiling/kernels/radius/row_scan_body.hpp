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
using Limits = __m256;
inline Limits limits_of(float limit) noexcept { return _mm256_set1_ps(limit); }
#else
using Limits = float;
inline Limits limits_of(float limit) noexcept { return limit; }
#endif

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
  const Limits limits = limits_of(limit);
  for (std::int64_t first = 0; first < count; first += kGroup) {
    const unsigned mask =
        group_mask(floats + first, count - first, readable - first, limits);
    if (mask != 0) hit(mask, first);
  }
}

// Whether one of the first `Groups` groups of 8 floats from `floats` may
// hold a voxel <= limit: their least value per lane, compared once. NaN
// never lowers the minimum (the new value is its first operand), so the
// answer is exact for those lanes.
template <int Groups>
inline __attribute__((always_inline)) bool row_may_hold(
    const float* floats, Limits limits) noexcept {
#if defined(__AVX2__)
  __m256 lowest = _mm256_set1_ps(HUGE_VALF);
  for (int g = 0; g < Groups; ++g) {
    lowest = _mm256_min_ps(_mm256_loadu_ps(floats + g * kGroup), lowest);
  }
  return _mm256_movemask_ps(_mm256_cmp_ps(lowest, limits, _CMP_LE_OQ)) != 0;
#elif defined(__SSE2__)
  __m128 low = _mm_set1_ps(HUGE_VALF), high = low;
  for (int g = 0; g < Groups; ++g) {
    low = _mm_min_ps(_mm_loadu_ps(floats + g * kGroup), low);
    high = _mm_min_ps(_mm_loadu_ps(floats + g * kGroup + 4), high);
  }
  const __m128 limit_lanes = _mm_set1_ps(limits);
  return (_mm_movemask_ps(_mm_cmple_ps(low, limit_lanes)) |
          _mm_movemask_ps(_mm_cmple_ps(high, limit_lanes))) != 0;
#else
  (void)floats, (void)limits;
  return true;
#endif
}

// The mask of a row of `width` floats (at most 64), `readable` of which may
// be read.
inline std::uint64_t row_mask(const float* floats, std::int64_t width,
                              std::int64_t readable, Limits limits) noexcept {
  std::uint64_t mask = 0;
  for (std::int64_t first = 0; first < width; first += kGroup) {
    mask |= std::uint64_t{group_mask(floats + first, width - first,
                                     readable - first, limits)}
            << first;
  }
  return mask;
}

// The rows holding background, listed. Where all `Groups` groups of each
// row may be read (Groups > 0), a row free of background, as most are,
// costs a minimum per group; only the others are read as masks. The limit
// comes as a float: a 256-bit argument leaves the caller's SSE code with the
// upper halves in use, which made the whole search twice as slow.
template <int Groups>
std::int64_t listed_masks(const char* row, std::ptrdiff_t stride,
                          std::int64_t count, std::int64_t width,
                          std::int64_t readable, float limit,
                          std::int32_t* rows_held,
                          std::uint64_t* masks) noexcept {
  const Limits limits = limits_of(limit);
  std::int64_t held = 0;
  for (std::int64_t r = 0; r < count; ++r, row += stride) {
    const auto* floats = reinterpret_cast<const float*>(row);
    if (Groups > 0 && !row_may_hold<Groups>(floats, limits)) continue;
    const std::uint64_t mask = row_mask(floats, width, readable, limits);
    if (mask == 0) continue;
    rows_held[held] = static_cast<std::int32_t>(r);
    masks[held++] = mask;
  }
  return held;
}

template <std::size_t... Groups>
constexpr auto listings(std::index_sequence<Groups...>) noexcept {
  return std::array{&listed_masks<static_cast<int>(Groups)>...};
}

// The listing for the rows' number of groups, or the one that reads a last
// group in part where it may not be read whole.
std::int64_t row_masks(const char* row, std::ptrdiff_t stride,
                       std::int64_t count, std::int64_t width,
                       std::int64_t readable, float limit,
                       std::int32_t* rows_held, std::uint64_t* masks) noexcept {
  static constexpr auto kListings =
      listings(std::make_index_sequence<64 / kGroup + 1>());
  const std::int64_t groups = (width + kGroup - 1) / kGroup;
  const std::int64_t listing = readable >= groups * kGroup ? groups : 0;
  return kListings[listing](row, stride, count, width, readable, limit,
                            rows_held, masks);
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
