// A disk of radius a blurred by the unit 2-D Gaussian, seen at distance b
// from the disk's centre: the probability that a unit normal point offset by
// b falls inside the disk. Tabulated once, read by bilinear interpolation.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace fitting {

// The profile and its derivatives by the radius and by the distance.
struct ProfileValue {
  double value = 0.0;
  double by_radius = 0.0;
  double by_distance = 0.0;
};

// How far beyond the edge, in sigmas, the profile is told from 0 (and
// within it from 1): 4.5 sigmas, where the profile is below 4e-6.
inline constexpr double kProfileReach = 4.5;

// The profile of one radius, at any distance: the two table rows around the
// radius and the fraction between them. Both in units of the sigma.
class DiskProfile {
 public:
  static constexpr int kSteps = 16;         // table points per sigma
  static constexpr double kLargest = 12.0;  // largest tabulated radius
  static constexpr int kRadii = static_cast<int>(kLargest * kSteps) + 1;
  static constexpr int kOffsets =
      static_cast<int>(2 * kProfileReach * kSteps) + 1;

  // Beyond a radius of 12 the edge no longer changes shape with the radius,
  // so the table's last row serves, shifted to the edge.
  explicit DiskProfile(double radius) noexcept : radius_(radius) {
    const double row = std::fmin(radius, kLargest) * kSteps;
    const int i = std::min(static_cast<int>(row), kRadii - 2);
    low_ = table().data() + static_cast<std::ptrdiff_t>(i) * kOffsets;
    high_ = low_ + kOffsets;
    fraction_ = row - i;
    varies_ = radius < kLargest;
  }

  ProfileValue operator()(double distance) const noexcept {
    const double offset = distance - radius_;
    if (offset <= -kProfileReach) return {1.0, 0.0, 0.0};
    if (offset >= kProfileReach) return {0.0, 0.0, 0.0};
    const double column = (offset + kProfileReach) * kSteps;
    const int j = std::min(static_cast<int>(column), kOffsets - 2);
    const double fu = column - j;
    const double t00 = low_[j], t01 = low_[j + 1];
    const double t10 = high_[j], t11 = high_[j + 1];
    const double low = t00 + fu * (t01 - t00), high = t10 + fu * (t11 - t10);
    const double by_offset =
        ((t01 - t00) * (1.0 - fraction_) + (t11 - t10) * fraction_) * kSteps;
    const double by_row = varies_ ? (high - low) * kSteps : 0.0;
    return {low + fraction_ * (high - low), by_row - by_offset, by_offset};
  }

 private:
  // Rows by radius, columns by the distance's offset from the edge; made at
  // first use.
  static const std::vector<double>& table();

  double radius_;
  const double* low_;
  const double* high_;
  double fraction_;
  bool varies_;
};

}  // namespace fitting
