// The model sums of model_sums.hpp, included once by each variant's source
// inside its own unnamed namespace: every function here has internal
// linkage, so code built for one instruction set never stands in for
// another's. Samples are taken four at a time in lanes of GCC vectors,
// which both builds compute lane by lane with the same IEEE operations (no
// contraction into fused multiply-adds: the module is built with
// -ffp-contract=off); the sums are kept per lane and added up across the
// lanes in one fixed order at the end. A group at the end with fewer than
// four samples fills its other lanes with a copy of its first sample, and
// their terms are replaced by +0.0 before they are added.

using Lanes = double __attribute__((vector_size(32)));
using Mask = decltype(Lanes{} < Lanes{});  // 64-bit lanes, -1 or 0
constexpr std::size_t kLanes = 4;

#define MODEL_SUMS_INLINE inline __attribute__((always_inline))

// The vectors never cross a call that is not inlined, so how a baseline
// build would pass them does not matter.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

MODEL_SUMS_INLINE Lanes sqrt_lanes(Lanes v) noexcept {
#if defined(__AVX__)
  return reinterpret_cast<Lanes>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
#else
  Lanes root;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    root[lane] = __builtin_sqrt(v[lane]);
  }
  return root;
#endif
}

MODEL_SUMS_INLINE Lanes abs_lanes(Lanes v) noexcept { return v < 0.0 ? -v : v; }

MODEL_SUMS_INLINE bool all_of(Mask m) noexcept {
  return (m[0] & m[1] & m[2] & m[3]) != 0;
}

MODEL_SUMS_INLINE double lane_sum(Lanes v) noexcept {
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// The table entries at columns j and j + 1 of a row, per lane.
MODEL_SUMS_INLINE void row_pair(const double* row, const int (&j)[kLanes],
                                Lanes& at, Lanes& next) noexcept {
#if defined(__AVX2__)
  // The masked form, as the plain one leaves GCC to warn of its unset
  // source.
  const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j));
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d zero = _mm256_setzero_pd();
  at = reinterpret_cast<Lanes>(
      _mm256_mask_i32gather_pd(zero, row, index, all, 8));
  next = reinterpret_cast<Lanes>(
      _mm256_mask_i32gather_pd(zero, row + 1, index, all, 8));
#else
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    at[lane] = row[j[lane]];
    next[lane] = row[j[lane] + 1];
  }
#endif
}

// The columns j of the table at `column` (truncated, at most the last but
// one), and the same as doubles.
MODEL_SUMS_INLINE Lanes table_columns(Lanes column, int (&j)[kLanes]) noexcept {
#if defined(__AVX2__)
  const __m128i whole =
      _mm_min_epi32(_mm256_cvttpd_epi32(reinterpret_cast<__m256d>(column)),
                    _mm_set1_epi32(kProfileOffsets - 2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(j), whole);
  return reinterpret_cast<Lanes>(_mm256_cvtepi32_pd(whole));
#else
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const int whole = static_cast<int>(column[lane]);
    j[lane] = whole < kProfileOffsets - 2 ? whole : kProfileOffsets - 2;
  }
  return Lanes{static_cast<double>(j[0]), static_cast<double>(j[1]),
               static_cast<double>(j[2]), static_cast<double>(j[3])};
#endif
}

struct ProfileLanes {
  Lanes value, by_radius, by_distance;
};

// The profile at distances t (units of the sigma): 1 within the reach
// inside the edge, 0 beyond it outside, the table's bilinear
// interpolation between.
MODEL_SUMS_INLINE ProfileLanes profile_at(const ProfileRow& row,
                                          Lanes t) noexcept {
  const Lanes offset = t - row.radius;
  const Mask inner = offset <= -kProfileReach;
  const Mask outer = offset >= kProfileReach;
  const Lanes none{};
#if defined(__AVX2__)
  // Off the table in every lane: the same values without reading it. (The
  // portable build measured slower with this branch than without.)
  if (all_of(inner | outer)) {
    return {inner ? Lanes{1.0, 1.0, 1.0, 1.0} : none, none, none};
  }
#endif
  // Lanes off the table (and any not a number) read its first column, and
  // are replaced below.
  const Mask on_table = (offset > -kProfileReach) & (offset < kProfileReach);
  const Lanes column =
      on_table ? (offset + kProfileReach) * kProfileSteps : Lanes{};
  int j[kLanes];
  const Lanes fu = column - table_columns(column, j);
  Lanes t00, t01, t10, t11;
  row_pair(row.low, j, t00, t01);
  row_pair(row.high, j, t10, t11);
  const Lanes low = t00 + fu * (t01 - t00), high = t10 + fu * (t11 - t10);
  const Lanes by_offset =
      ((t01 - t00) * (1.0 - row.fraction) + (t11 - t10) * row.fraction) *
      kProfileSteps;
  const Lanes by_row = row.varies ? (high - low) * kProfileSteps : Lanes{};
  const Lanes value = low + row.fraction * (high - low);
  return {inner ? Lanes{1.0, 1.0, 1.0, 1.0} : (outer ? none : value),
          (inner | outer) ? none : by_row - by_offset,
          (inner | outer) ? none : by_offset};
}

struct ShapeLanes {
  Lanes value, by_cu, by_cv, by_radius;
};

// The unit-amplitude shape at offsets (du, dv) from the disk's centre.
MODEL_SUMS_INLINE ShapeLanes shape_at(const DiskShape& shape, Lanes du,
                                      Lanes dv) noexcept {
  // Along the wider axis (a) and across it (b).
  const Lanes a = shape.wider_is_v ? dv : du;
  const Lanes b = shape.wider_is_v ? du : dv;
  const Lanes none{};
  ShapeLanes out{none, none, none, none};
  // Nothing of the disk reaches a sample that far from it.
  const double widest = shape.excess * shape.node[shape.nodes - 1];
  const Lanes beyond = abs_lanes(a) - widest;
  const Lanes nearest = beyond > 0.0 ? beyond : none;
  const double reach = shape.radius + kProfileReach * shape.isotropic;
  const Mask far = nearest * nearest + b * b >= reach * reach;
  if (all_of(far)) return out;
  const double scale = 1.0 / shape.isotropic;
  Lanes by_a = none, by_b = none;
  for (int k = 0; k < shape.nodes; ++k) {
    const int signs = shape.node[k] == 0.0 ? 1 : 2;
    const double w = shape.weight[k];
    for (int side = 0; side < signs; ++side) {
      const Lanes qa = a + (side ? -1.0 : 1.0) * shape.excess * shape.node[k];
      const Lanes rho = sqrt_lanes(qa * qa + b * b);
      const ProfileLanes p = profile_at(shape.profile, rho * scale);
      out.value += w * p.value;
      out.by_radius += w * p.by_radius * scale;
      const Mask centred = rho > 0.0;
      const Lanes along =
          centred ? w * p.by_distance * scale / (centred ? rho : 1.0) : none;
      by_a -= along * qa;
      by_b -= along * b;
    }
  }
  out.value = far ? none : out.value;
  out.by_radius = far ? none : out.by_radius;
  by_a = far ? none : by_a;
  by_b = far ? none : by_b;
  out.by_cu = shape.wider_is_v ? by_b : by_a;
  out.by_cv = shape.wider_is_v ? by_a : by_b;
  return out;
}

// The group of samples from `i` into lanes; false for a last group with
// fewer than four, whose other lanes copy its first sample and are not
// `present`.
MODEL_SUMS_INLINE bool load_group(const SampleArrays& samples, std::size_t i,
                                  Lanes& u, Lanes& v, Lanes& value,
                                  Mask& present) noexcept {
  if (i + kLanes <= samples.count) {
    __builtin_memcpy(&u, samples.u + i, sizeof u);
    __builtin_memcpy(&v, samples.v + i, sizeof v);
    __builtin_memcpy(&value, samples.value + i, sizeof value);
    return true;
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const bool here = i + lane < samples.count;
    const std::size_t k = here ? i + lane : i;
    u[lane] = samples.u[k];
    v[lane] = samples.v[k];
    value[lane] = samples.value[k];
    present[lane] = here ? -1 : 0;
  }
  return false;
}

// The varied parameters of a fit, in row order.
template <bool free_blur, bool fixed_amplitude>
struct Varied {
  static constexpr int count = 4 + 2 * free_blur + !fixed_amplitude;
  static constexpr int at(int k) noexcept {
    constexpr int fixed_blur[] = {kCentreU, kCentreV, kRadius, kBackground,
                                  kAmplitude};
    constexpr int free[] = {kCentreU, kCentreV,    kRadius,   kSigmaXy,
                            kSigmaZ,  kBackground, kAmplitude};
    return free_blur ? free[k] : fixed_blur[k];
  }
};

template <bool free_blur, bool fixed_amplitude>
ModelSums sums_of(const SampleArrays& samples, const DiskShape& shape,
                  const ModelTerms& terms) noexcept {
  using Rows = Varied<free_blur, fixed_amplitude>;
  constexpr int n = Rows::count;
  Lanes cost{}, jtr[n] = {}, jtj[n][n] = {};
  const Lanes none{};
  for (std::size_t i = 0; i < samples.count; i += kLanes) {
    Lanes u, v, value;
    Mask present = {-1, -1, -1, -1};
    const bool whole = load_group(samples, i, u, v, value, present);
    const Lanes du = u - shape.cu, dv = v - shape.cv;
    const ShapeLanes s = shape_at(shape, du, dv);
    Lanes residual = value - terms.background - terms.amplitude * s.value;
    Lanes column[kParameters] = {terms.amplitude * s.by_cu,
                                 terms.amplitude * s.by_cv,
                                 terms.amplitude * s.by_radius,
                                 none,
                                 none,
                                 Lanes{1.0, 1.0, 1.0, 1.0},
                                 s.value};
    if constexpr (free_blur) {
      const Lanes xy = shape_at(*terms.wider_xy, du, dv).value;
      const Lanes z = shape_at(*terms.wider_z, du, dv).value;
      column[kSigmaXy] = terms.amplitude * (xy - s.value) / terms.step_xy;
      column[kSigmaZ] = terms.amplitude * (z - s.value) / terms.step_z;
    }
    Lanes j[n];
    for (int a = 0; a < n; ++a) j[a] = column[Rows::at(a)];
    if (!whole) {  // only the last group has lanes to clear
      residual = present ? residual : none;
      for (int a = 0; a < n; ++a) j[a] = present ? j[a] : none;
    }
    cost += residual * residual;
    for (int a = 0; a < n; ++a) {
      jtr[a] += j[a] * residual;
      for (int b = 0; b <= a; ++b) jtj[a][b] += j[a] * j[b];
    }
  }
  ModelSums out;
  out.cost = lane_sum(cost);
  for (int a = 0; a < n; ++a) {
    out.jtr[Rows::at(a)] = lane_sum(jtr[a]);
    for (int b = 0; b <= a; ++b) {
      out.jtj[Rows::at(a)][Rows::at(b)] = lane_sum(jtj[a][b]);
    }
  }
  return out;
}

ModelSums sums(const SampleArrays& samples, const DiskShape& shape,
               const ModelTerms& terms) noexcept {
  const bool free_blur = terms.wider_xy != nullptr;
  if (free_blur) {
    return terms.fixed_amplitude ? sums_of<true, true>(samples, shape, terms)
                                 : sums_of<true, false>(samples, shape, terms);
  }
  return terms.fixed_amplitude ? sums_of<false, true>(samples, shape, terms)
                               : sums_of<false, false>(samples, shape, terms);
}

// The residuals' sum of squares as sums_of adds it up, lane by lane in the
// same order; the derivatives it leaves unused are never computed.
double cost(const SampleArrays& samples, const DiskShape& shape,
            const ModelTerms& terms) noexcept {
  Lanes cost{};
  const Lanes none{};
  for (std::size_t i = 0; i < samples.count; i += kLanes) {
    Lanes u, v, value;
    Mask present = {-1, -1, -1, -1};
    load_group(samples, i, u, v, value, present);
    const ShapeLanes s = shape_at(shape, u - shape.cu, v - shape.cv);
    Lanes residual = value - terms.background - terms.amplitude * s.value;
    residual = present ? residual : none;
    cost += residual * residual;
  }
  return lane_sum(cost);
}

double peak(const DiskShape& shape) noexcept {
  const Lanes none{};
  return shape_at(shape, none, none).value[0];
}
