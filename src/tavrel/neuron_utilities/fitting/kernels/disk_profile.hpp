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

// Both arguments in units of the Gaussian's sigma. Beyond a radius of 16 the
// edge no longer changes shape with the radius, so the table's last row
// serves, shifted to the edge.
ProfileValue disk_profile(double radius, double distance) noexcept;

}  // namespace fitting
