// The window sums of window_sums.hpp, included once by each variant's
// source inside its own unnamed namespace: every function here has internal
// linkage, so code built for one instruction set never stands in for
// another's. It uses only builtins and intrinsics, which are always
// inlined, for the same reason.
//
// Terms are taken four voxels at a time, a row's tail with its missing
// lanes set to exactly +0.0, so that every sum adds precisely the terms of
// the sphere. Sums of w Y and w Z add each row's sums of w, lane by lane,
// times the row's index: one rounding more than a voxel-by-voxel sum, as
// the bound on the order of summation allows.
//
// The stand-in (v * v) * sqrt(v) for pow(v, 2.5): v * v is exact for a
// widened float, sqrt and the product round once each, so the stand-in lies
// within one unit in the last place of v^2.5. The math library's pow is
// assumed to lie within one unit too (glibc's is correctly rounded in all
// but rare cases), so the two differ by at most 2 units, a relative 2^-51;
// the caller widens its bound by more than that.

using Lanes = double __attribute__((vector_size(32)));
using FloatLanes = float __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

#define WINDOW_SUMS_INLINE inline __attribute__((always_inline))

// The vectors never cross a call that is not inlined, so how a baseline
// build would pass them does not matter.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

WINDOW_SUMS_INLINE Lanes sqrt_lanes(Lanes v) noexcept {
#if defined(__AVX__)
  return reinterpret_cast<Lanes>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
#else
  Lanes root;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    root[lane] = __builtin_sqrt(v[lane]);
  }
  return root;
#endif
}

template <PowerForm form>
WINDOW_SUMS_INLINE Lanes power_of(Lanes v) noexcept {
  if constexpr (form == PowerForm::zero) {
    return Lanes{1, 1, 1, 1};  // pow(v, 0) is 1 for every v, NaN included
  } else if constexpr (form == PowerForm::two) {
    return v * v;  // exact: pow(v, 2.0) itself
  } else {
    return (v * v) * sqrt_lanes(v);
  }
}

// The four floats from `floats`, widened.
WINDOW_SUMS_INLINE Lanes widened(const char* floats) noexcept {
#if defined(__AVX__)
  return reinterpret_cast<Lanes>(
      _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(floats))));
#else
  FloatLanes values;
  __builtin_memcpy(&values, floats, sizeof values);
  return __builtin_convertvector(values, Lanes);
#endif
}

// Powers and table entries of the first `present` (1 to 3) of the four
// voxels from `voxels`; the other lanes are +0.0 in both.
#if defined(__AVX__)
template <PowerForm form>
WINDOW_SUMS_INLINE void load_part(const char* voxels, const double* entries,
                                  size_t present, Lanes& p, Lanes& t) noexcept {
  // A masked load reads none of the lanes it leaves out; they come as +0.0.
  alignas(32) static constexpr int64_t kWide[2 * kLanes] = {-1, -1, -1, -1};
  alignas(16) static constexpr int32_t kNarrow[2 * kLanes] = {-1, -1, -1, -1};
  const __m256i wide = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(kWide + kLanes - present));
  const __m128i narrow = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kNarrow + kLanes - present));
  t = reinterpret_cast<Lanes>(_mm256_maskload_pd(entries, wide));
  const Lanes values = reinterpret_cast<Lanes>(_mm256_cvtps_pd(
      _mm_maskload_ps(reinterpret_cast<const float*>(voxels), narrow)));
  // The power of a missing lane's 0 need not be 0 (for order 0 it is 1).
  p = reinterpret_cast<Lanes>(
      _mm256_and_pd(reinterpret_cast<__m256d>(power_of<form>(values)),
                    _mm256_castsi256_pd(wide)));
}
#else
template <PowerForm form>
WINDOW_SUMS_INLINE void load_part(const char* voxels, const double* entries,
                                  size_t present, Lanes& p, Lanes& t) noexcept {
  FloatLanes values{};
  t = Lanes{};
  switch (present) {  // copies of fixed sizes, which need no call
    case 3:
      __builtin_memcpy(&values, voxels, 3 * sizeof(float));
      __builtin_memcpy(&t, entries, 3 * sizeof(double));
      break;
    case 2:
      __builtin_memcpy(&values, voxels, 2 * sizeof(float));
      __builtin_memcpy(&t, entries, 2 * sizeof(double));
      break;
    default:
      __builtin_memcpy(&values, voxels, sizeof(float));
      __builtin_memcpy(&t, entries, sizeof(double));
  }
  const Lanes mask{1, present > 1 ? 1.0 : 0.0, present > 2 ? 1.0 : 0.0, 0};
  // The missing lanes' values are 0, whose powers are finite: times 0 they
  // give +0.0, and every present power is kept as it is.
  p = power_of<form>(__builtin_convertvector(values, Lanes)) * mask;
}
#endif

// Powers and table entries of the four voxels from position i of a row;
// the lanes from `present` on are +0.0 in both.
template <PowerForm form>
WINDOW_SUMS_INLINE void load(const SumRow& row, size_t i, size_t present,
                             Lanes& p, Lanes& t) noexcept {
  const char* voxels = row.voxels + i * sizeof(float);
  const double* entries = row.table + i;
  if (present < kLanes) {
    load_part<form>(voxels, entries, present, p, t);
    return;
  }
  __builtin_memcpy(&t, entries, sizeof t);
  p = power_of<form>(widened(voxels));
}

// Rows lie apart in memory; asking early for a row a few ahead keeps its
// trip to memory under way while the rows before it are summed.
WINDOW_SUMS_INLINE void prefetch_ahead(const WindowRows& rows,
                                       size_t r) noexcept {
  constexpr size_t kRowsAhead = 16;
  if (r + kRowsAhead >= rows.count) return;
  const SumRow& ahead = rows.rows[r + kRowsAhead];
  const size_t bytes = ahead.count * sizeof(float);
  for (size_t offset = 0; offset < bytes; offset += 64) {
    __builtin_prefetch(ahead.voxels + offset);
  }
  __builtin_prefetch(ahead.voxels + bytes - 1);
}

WINDOW_SUMS_INLINE double lane_sum(Lanes v) noexcept {
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// Calls step(p, t, i, set) for the row's groups of four voxels from
// position i, in ascending order of i; `set` alternates between 0 and 1, so
// that two sets of sums can take the groups in turn and their additions
// overlap.
template <PowerForm form, class Step>
WINDOW_SUMS_INLINE void for_each_group(const SumRow& row, Step&& step) {
  size_t i = 0;
  for (; i + 2 * kLanes <= row.count; i += 2 * kLanes) {
    Lanes p0, t0, p1, t1;
    load<form>(row, i, kLanes, p0, t0);
    load<form>(row, i + kLanes, kLanes, p1, t1);
    step(p0, t0, i, 0);
    step(p1, t1, i + kLanes, 1);
  }
  if (i + kLanes <= row.count) {
    Lanes p, t;
    load<form>(row, i, kLanes, p, t);
    step(p, t, i, 0);
    i += kLanes;
  }
  if (i < row.count) {
    Lanes p, t;
    load<form>(row, i, row.count - i, p, t);
    step(p, t, i, 1);
  }
}

template <PowerForm form>
MomentSums moments_of(const WindowRows& rows) noexcept {
  Lanes weighted[2] = {}, weights[2] = {};
  for (size_t r = 0; r < rows.count; ++r) {
    prefetch_ahead(rows, r);
    for_each_group<form>(rows.rows[r],
                         [&](Lanes p, Lanes t, size_t, size_t set) {
                           weighted[set] += p * t;
                           weights[set] += p;
                         });
  }
  return {lane_sum(weighted[0] + weighted[1]),
          lane_sum(weights[0] + weights[1])};
}

template <PowerForm form>
CentroidSums centroid_of(const WindowRows& rows, double prefactor) noexcept {
  Lanes tot_x[2] = {}, tot_y{}, tot_z{}, sum_v{};
  const Lanes step_x{0, 1, 2, 3};
  for (size_t r = 0; r < rows.count; ++r) {
    prefetch_ahead(rows, r);
    const SumRow& row = rows.rows[r];
    Lanes row_w[2] = {};
    // The lanes' X, whole numbers far below 2^53: every step is exact.
    Lanes x = step_x + row.x;
    for_each_group<form>(row, [&](Lanes p, Lanes t, size_t, size_t set) {
      const Lanes w = (p * prefactor) * t;
      tot_x[set] += w * x;
      x += static_cast<double>(kLanes);
      row_w[set] += w;
    });
    const Lanes row_sum = row_w[0] + row_w[1];
    tot_y += row_sum * row.y;
    tot_z += row_sum * row.z;
    sum_v += row_sum;
  }
  return {lane_sum(tot_x[0] + tot_x[1]), lane_sum(tot_y), lane_sum(tot_z),
          lane_sum(sum_v)};
}

MomentSums moments(const WindowRows& rows) noexcept {
  switch (rows.power) {
    case PowerForm::zero:
      return moments_of<PowerForm::zero>(rows);
    case PowerForm::two:
      return moments_of<PowerForm::two>(rows);
    case PowerForm::two_and_half:
      break;
  }
  return moments_of<PowerForm::two_and_half>(rows);
}

CentroidSums centroid(const WindowRows& rows, double prefactor) noexcept {
  switch (rows.power) {
    case PowerForm::zero:
      return centroid_of<PowerForm::zero>(rows, prefactor);
    case PowerForm::two:
      return centroid_of<PowerForm::two>(rows, prefactor);
    case PowerForm::two_and_half:
      break;
  }
  return centroid_of<PowerForm::two_and_half>(rows, prefactor);
}

#undef WINDOW_SUMS_INLINE
