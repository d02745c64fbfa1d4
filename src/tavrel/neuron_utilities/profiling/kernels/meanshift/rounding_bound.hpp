// The rounding bound: when sums taken in memory order settle what the walk
// in visiting order would decide. Included only by meanshift.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace profiling::mean_shift {

// How far a value formed from sums taken in memory order may lie from the
// one the visiting order gives. For n terms >= 0 every order of addition
// stays within (n - 1) u of the exact sum relative to it (u = 2^-53), and a
// product by a row's index taken after the row's sum adds one rounding; so
// the two orders' sums differ by at most about 2 (n + 1) u relative to them,
// and quotients of such sums by about 4 (n + 2) u. Powers within a relative
// e of pow move every such sum by at most e relative and a quotient by about
// 2 e more. A spread allows four times all that, plus an absolute term far
// above what underflow can lose.
struct Bound {
  double relative, absolute;

  Bound(uint64_t terms, double power_error) noexcept
      : relative(16.0 * (static_cast<double>(terms) + 8.0) * 0x1p-53 +
                 8.0 * power_error),
        absolute((static_cast<double>(terms) + 8.0) * 0x1p-1000) {}

  double spread(double value) const noexcept {
    return std::fabs(value) * relative + absolute;
  }

  // Whether every value within the spread of `value` gives f the same
  // result; f must be monotone.
  template <class F>
  bool settles(double value, F&& f) const noexcept {
    const double width = spread(value);
    return f(value - width) == f(value + width);
  }
};

inline bool all_finite(std::initializer_list<double> values) noexcept {
  for (double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// float(value) when every double within `spread` of it rounds the same way.
inline bool rounds_alike(double value, double spread, float& rounded) noexcept {
  rounded = static_cast<float>(value);
  const double below =
      (static_cast<double>(rounded) + std::nextafter(rounded, -HUGE_VALF)) / 2;
  const double above =
      (static_cast<double>(rounded) + std::nextafter(rounded, HUGE_VALF)) / 2;
  return std::isfinite(below) && std::isfinite(above) &&
         value - spread > below && value + spread < above;
}

}  // namespace profiling::mean_shift
