// Small fixed-size vectors in physical space and the frame of a cross-section.
#pragma once

#include <cmath>
#include <utility>

namespace fitting {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;

  double operator[](int axis) const noexcept {
    return axis == 0 ? x : (axis == 1 ? y : z);
  }
};

inline Vec3 operator+(Vec3 a, Vec3 b) noexcept {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(Vec3 a, Vec3 b) noexcept {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator*(double s, Vec3 a) noexcept {
  return {s * a.x, s * a.y, s * a.z};
}
inline double dot(Vec3 a, Vec3 b) noexcept {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b) noexcept {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 unit(Vec3 a) noexcept {
  const double length = std::sqrt(dot(a, a));
  return length > 0.0 ? (1.0 / length) * a : Vec3{0.0, 0.0, 1.0};
}

// A plane through `origin` perpendicular to `normal`, with in-plane axes u
// and v. The axes are the principal axes of the blur projected onto the
// plane, `spread_u` >= `spread_v` their variances.
struct SectionFrame {
  Vec3 origin, normal, u, v;
  double spread_u = 0.0, spread_v = 0.0;

  Vec3 point(double a, double b) const noexcept {
    return origin + a * u + b * v;
  }
};

// The frame at `origin` for a neurite running along `direction`, blurred by
// a Gaussian of sigmas (sx, sy, sz) along the image axes.
inline SectionFrame section_frame(Vec3 origin, Vec3 direction, Vec3 sigma) {
  const Vec3 n = unit(direction);
  // An in-plane pair first. With equal x and y sigmas the horizontal line of
  // the plane is a principal axis whatever the sigmas, so a fit that varies
  // them keeps its axes; otherwise any pair, from the image axis least
  // aligned with n.
  const Vec3 horizontal = cross(n, Vec3{0, 0, 1});
  const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  const Vec3 axis = (ax <= ay && ax <= az) ? Vec3{1, 0, 0}
                    : (ay <= az)           ? Vec3{0, 1, 0}
                                           : Vec3{0, 0, 1};
  const bool level = sigma.x == sigma.y && dot(horizontal, horizontal) > 1e-12;
  const Vec3 p = level ? unit(horizontal) : unit(axis - dot(axis, n) * n);
  const Vec3 q = cross(n, p);
  const Vec3 s2{sigma.x * sigma.x, sigma.y * sigma.y, sigma.z * sigma.z};
  const auto spread = [&](Vec3 a, Vec3 b) {
    return a.x * b.x * s2.x + a.y * b.y * s2.y + a.z * b.z * s2.z;
  };
  const double pp = spread(p, p), pq = spread(p, q), qq = spread(q, q);
  // The 2x2 covariance's eigenvectors, by the angle that diagonalises it.
  const double angle = level ? 0.0 : 0.5 * std::atan2(2.0 * pq, pp - qq);
  const double c = std::cos(angle), s = std::sin(angle);
  SectionFrame frame{origin, n, c * p + s * q, c * q - s * p, 0.0, 0.0};
  frame.spread_u = spread(frame.u, frame.u);
  frame.spread_v = spread(frame.v, frame.v);
  if (frame.spread_u < frame.spread_v) {
    std::swap(frame.u, frame.v);
    frame.v = -1.0 * frame.v;  // keep (u, v, n) right-handed
    std::swap(frame.spread_u, frame.spread_v);
  }
  return frame;
}

}  // namespace fitting
