#include "disk_profile.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fitting {
namespace {

constexpr int kSteps = 16;                // table points per sigma
constexpr double kLargest = 12.0;         // largest tabulated radius
constexpr double kReach = kProfileReach;  // tabulated distances from the edge
constexpr int kRadii = static_cast<int>(kLargest * kSteps) + 1;
constexpr int kOffsets = static_cast<int>(2 * kReach * kSteps) + 1;
constexpr int kAngles = 48;

// The exact profile: the angular integral of the radial one, which has a
// closed form, by the midpoint rule over half a turn (the integrand is smooth
// and periodic, so it converges fast). With m and w the distance's parts
// along and across the angle, the radial integral times exp(-w^2 / 2) is
//   exp(-b^2 / 2) - exp(-(w^2 + (a - m)^2) / 2)
//     + m sqrt(pi / 2) exp(-w^2 / 2) (erf((a - m) / sqrt 2) + erf(m / sqrt 2)).
class ExactProfile {
 public:
  ExactProfile() {
    const double pi = std::acos(-1.0);
    for (int k = 0; k < kAngles; ++k) {
      cosine_[k] = std::cos((k + 0.5) * pi / kAngles);
      sine_[k] = std::sin((k + 0.5) * pi / kAngles);
    }
  }

  double operator()(double a, double b) const {
    const double root_half_pi = std::sqrt(0.5 * std::acos(-1.0));
    const double root_half = std::sqrt(0.5);
    double sum = 0.0;
    for (int k = 0; k < kAngles; ++k) {
      const double m = b * cosine_[k], w = b * sine_[k];
      const double rest = a - m;
      sum += m * root_half_pi * std::exp(-0.5 * w * w) *
                 (std::erf(rest * root_half) + std::erf(m * root_half)) -
             std::exp(-0.5 * (w * w + rest * rest));
    }
    return std::exp(-0.5 * b * b) + sum / kAngles;
  }

 private:
  double cosine_[kAngles], sine_[kAngles];
};

// Rows by radius, columns by the distance's offset from the edge.
class Table {
 public:
  Table() : values_(static_cast<std::size_t>(kRadii) * kOffsets) {
    const ExactProfile exact;
    for (int i = 0; i < kRadii; ++i) {
      const double a = static_cast<double>(i) / kSteps;
      for (int j = 0; j < kOffsets; ++j) {
        const double b =
            std::fabs(a + static_cast<double>(j) / kSteps - kReach);
        values_[index(i, j)] = exact(a, b);
      }
    }
  }
  double at(int i, int j) const { return values_[index(i, j)]; }

 private:
  static std::size_t index(int i, int j) {
    return static_cast<std::size_t>(i) * kOffsets + static_cast<std::size_t>(j);
  }
  std::vector<double> values_;
};

const Table& table() {
  static const Table built;  // thread-safe, made at first use
  return built;
}

}  // namespace

ProfileValue disk_profile(double radius, double distance) noexcept {
  const double offset = distance - radius;
  if (offset <= -kReach) return {1.0, 0.0, 0.0};
  if (offset >= kReach) return {0.0, 0.0, 0.0};
  const double row = std::fmin(radius, kLargest) * kSteps;
  const double column = (offset + kReach) * kSteps;
  const int i = std::min(static_cast<int>(row), kRadii - 2);
  const int j = std::min(static_cast<int>(column), kOffsets - 2);
  const double fa = row - i, fu = column - j;
  const Table& t = table();
  const double t00 = t.at(i, j), t01 = t.at(i, j + 1);
  const double t10 = t.at(i + 1, j), t11 = t.at(i + 1, j + 1);
  const double low = t00 + fu * (t01 - t00), high = t10 + fu * (t11 - t10);
  const double by_offset =
      ((t01 - t00) * (1.0 - fa) + (t11 - t10) * fa) * kSteps;
  // Past the largest radius the row no longer depends on it.
  const double by_row = radius < kLargest ? (high - low) * kSteps : 0.0;
  return {low + fa * (high - low), by_row - by_offset, by_offset};
}

}  // namespace fitting
