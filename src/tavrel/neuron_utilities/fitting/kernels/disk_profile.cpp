#include "disk_profile.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fitting {
namespace {

constexpr int kSteps = kProfileSteps;
constexpr int kRadii = kProfileRadii;
constexpr int kOffsets = kProfileOffsets;
constexpr double kReach = kProfileReach;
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

std::vector<double> make_table() {
  const ExactProfile exact;
  std::vector<double> values(static_cast<std::size_t>(kRadii) * kOffsets);
  for (int i = 0; i < kRadii; ++i) {
    const double a = static_cast<double>(i) / kSteps;
    for (int j = 0; j < kOffsets; ++j) {
      const double b = std::fabs(a + static_cast<double>(j) / kSteps - kReach);
      values[static_cast<std::size_t>(i) * kOffsets + j] = exact(a, b);
    }
  }
  return values;
}

}  // namespace

ProfileRow profile_row(double radius) noexcept {
  static const std::vector<double> table = make_table();  // thread-safe
  const double row = std::fmin(radius, kLargestRadius) * kSteps;
  const int i = std::min(static_cast<int>(row), kRadii - 2);
  ProfileRow profile;
  profile.low = table.data() + static_cast<std::ptrdiff_t>(i) * kOffsets;
  profile.high = profile.low + kOffsets;
  profile.fraction = row - i;
  profile.varies = radius < kLargestRadius;
  profile.radius = radius;
  return profile;
}

}  // namespace fitting
