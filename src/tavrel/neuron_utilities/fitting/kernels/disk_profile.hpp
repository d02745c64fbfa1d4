// A disk of radius a blurred by the unit 2-D Gaussian, seen at distance b
// from the disk's centre: the probability that a unit normal point offset by
// b falls inside the disk. Tabulated once, read by bilinear interpolation.
#pragma once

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

// Both arguments in units of the Gaussian's sigma. Beyond a radius of 12 the
// edge no longer changes shape with the radius, so the table's last row
// serves, shifted to the edge.
ProfileValue disk_profile(double radius, double distance) noexcept;

}  // namespace fitting
