// A disk of radius a blurred by the unit 2-D Gaussian, seen at distance b
// from the disk's centre: the probability that a unit normal point offset by
// b falls inside the disk. Tabulated once; the model sums read it by
// bilinear interpolation.
#pragma once

#include <cstddef>
#include <vector>

namespace fitting {

// How far beyond the edge, in sigmas, the profile is told from 0 (and
// within it from 1): 4.5 sigmas, where the profile is below 4e-6.
inline constexpr double kProfileReach = 4.5;

// Rows by radius, columns by the distance's offset from the edge, both in
// units of the sigma.
inline constexpr int kProfileSteps = 16;        // table points per sigma
inline constexpr double kLargestRadius = 12.0;  // largest tabulated radius
inline constexpr int kProfileRadii =
    static_cast<int>(kLargestRadius * kProfileSteps) + 1;
inline constexpr int kProfileOffsets =
    static_cast<int>(2 * kProfileReach * kProfileSteps) + 1;

// The profile of one radius: the two table rows around it and the fraction
// between them.
struct ProfileRow {
  const double* low = nullptr;
  const double* high = nullptr;
  double fraction = 0.0;
  bool varies = true;  // false beyond the largest radius
  double radius = 0.0;
};

// Beyond a radius of 12 the edge no longer changes shape with the radius,
// so the table's last row serves, shifted to the edge.
ProfileRow profile_row(double radius) noexcept;

}  // namespace fitting
