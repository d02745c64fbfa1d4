#include "section_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "disk_profile.hpp"

namespace fitting {
namespace {

constexpr int kMaxTrials = 40;
constexpr int kMaxParameters = 7;

// Gauss-Hermite rules for the standard normal: nodes >= 0 and weights (a
// node > 0 stands for both signs).
struct Rule {
  int count;
  double node[4], weight[4];
};
constexpr Rule kOnePoint{1, {0.0}, {1.0}};
constexpr Rule kThreePoints{
    2, {0.0, 1.7320508075688772}, {2.0 / 3.0, 1.0 / 6.0}};
constexpr Rule kFivePoints{
    3,
    {0.0, 1.3556261799742659, 2.8569700138728056},
    {0.53333333333333333, 0.22207592200561265, 0.011257411327720691}};

// The blur along u beyond the isotropic part is integrated by a rule fine
// enough for its width against the isotropic part. The three-point rule
// still sees a slight excess (to second order), so that the model varies
// smoothly with the sigmas near an isotropic blur.
const Rule& rule_for(double excess, double isotropic) {
  if (excess == 0.0) return kOnePoint;
  if (excess < 0.6 * isotropic) return kThreePoints;
  return kFivePoints;
}

struct Shape {
  double value = 0.0, by_cu = 0.0, by_cv = 0.0, by_radius = 0.0;
};

// The unit-amplitude model at (du, dv) from the disk's centre.
Shape shape_at(double du, double dv, double radius, double isotropic,
               double excess, const Rule& rule, const DiskProfile& profile) {
  Shape shape;
  // Nothing of the disk reaches a sample that far from it.
  const double nearest_u =
      std::fmax(std::fabs(du) - excess * rule.node[rule.count - 1], 0.0);
  if (nearest_u * nearest_u + dv * dv >=
      (radius + kProfileReach * isotropic) *
          (radius + kProfileReach * isotropic)) {
    return shape;
  }
  const double scale = 1.0 / isotropic;
  for (int k = 0; k < rule.count; ++k) {
    const int signs = rule.node[k] == 0.0 ? 1 : 2;
    for (int side = 0; side < signs; ++side) {
      const double qu = du + (side ? -1.0 : 1.0) * excess * rule.node[k];
      const double rho = std::sqrt(qu * qu + dv * dv);
      const ProfileValue p = profile(rho * scale);
      const double w = rule.weight[k];
      shape.value += w * p.value;
      shape.by_radius += w * p.by_radius * scale;
      if (rho > 0.0) {
        const double along = w * p.by_distance * scale / rho;
        shape.by_cu -= along * qu;
        shape.by_cv -= along * dv;
      }
    }
  }
  return shape;
}

// The blur of one set of sigmas: an isotropic part and the excess along the
// wider of the frame's axes.
class Spread {
 public:
  Spread(const Blur& blur, const ModelParameters& m)
      : Spread(blur, m, spreads_of(blur, m)) {}

  Shape shape(double du, double dv, double radius) const {
    if (!wider_is_v_) {
      return shape_at(du, dv, radius, isotropic_, excess_, *rule_, profile_);
    }
    Shape s = shape_at(dv, du, radius, isotropic_, excess_, *rule_, profile_);
    std::swap(s.by_cu, s.by_cv);
    return s;
  }

 private:
  struct Spreads {
    double along_u, along_v;
  };
  static Spreads spreads_of(const Blur& blur, const ModelParameters& m) {
    Spreads s{};
    blur.spreads(m.sigma_xy, m.sigma_z, s.along_u, s.along_v);
    return s;
  }
  Spread(const Blur&, const ModelParameters& m, Spreads s)
      : wider_is_v_(s.along_v > s.along_u),
        isotropic_(std::sqrt(std::fmin(s.along_u, s.along_v))),
        excess_(std::sqrt(std::fabs(s.along_u - s.along_v))),
        rule_(&rule_for(excess_, isotropic_)),
        profile_(m.radius / isotropic_) {}

  bool wider_is_v_;
  double isotropic_, excess_;
  const Rule* rule_;
  DiskProfile profile_;
};

// Residual sum of squares and, optionally, the normal equations.
struct Evaluation {
  double cost = 0.0;
  std::array<double, kMaxParameters * kMaxParameters> jtj{};
  std::array<double, kMaxParameters> jtr{};
};

class Problem {
 public:
  Problem(const std::vector<PlanePoint>& points, const Blur& blur,
          const FitLimits& limits)
      : points_(points), blur_(blur), limits_(limits) {
    // The varied parameters among centre (2), radius, sigmas (2),
    // background and amplitude.
    const bool varied[kMaxParameters] = {true,
                                         true,
                                         true,
                                         limits.free_blur,
                                         limits.free_blur,
                                         true,
                                         !limits.fixed_amplitude};
    for (int k = 0; k < kMaxParameters; ++k) {
      if (varied[k]) active_[size_++] = k;
    }
  }

  int size() const noexcept { return size_; }

  std::array<double, kMaxParameters> pack(const ModelParameters& m) const {
    const double all[kMaxParameters] = {
        m.cu, m.cv, m.radius, m.sigma_xy, m.sigma_z, m.background, m.amplitude};
    std::array<double, kMaxParameters> p{};
    for (int k = 0; k < size_; ++k) p[k] = all[active_[k]];
    return p;
  }
  ModelParameters unpack(const std::array<double, kMaxParameters>& p,
                         ModelParameters m) const {
    double* all[kMaxParameters] = {&m.cu,       &m.cv,      &m.radius,
                                   &m.sigma_xy, &m.sigma_z, &m.background,
                                   &m.amplitude};
    for (int k = 0; k < size_; ++k) *all[active_[k]] = p[k];
    return m;
  }

  void shapes(const ModelParameters& m, std::vector<Shape>& out) const {
    const Spread spread(blur_, m);
    out.resize(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) {
      out[i] = spread.shape(points_[i].u - m.cu, points_[i].v - m.cv, m.radius);
    }
  }

  Evaluation evaluate(const ModelParameters& m) const {
    std::vector<Shape> base, wider_xy, wider_z;
    shapes(m, base);
    double step_xy = 0.0, step_z = 0.0;
    if (limits_.free_blur) {  // the sigmas by forward differences
      ModelParameters moved = m;
      step_xy = 1e-3 * m.sigma_xy;
      moved.sigma_xy += step_xy;
      shapes(moved, wider_xy);
      moved = m;
      step_z = 1e-3 * m.sigma_z;
      moved.sigma_z += step_z;
      shapes(moved, wider_z);
    }
    const int n = size_;
    Evaluation e;
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const Shape& s = base[i];
      const double residual =
          points_[i].value - m.background - m.amplitude * s.value;
      e.cost += residual * residual;
      double all[kMaxParameters] = {m.amplitude * s.by_cu,
                                    m.amplitude * s.by_cv,
                                    m.amplitude * s.by_radius,
                                    0.0,
                                    0.0,
                                    1.0,
                                    s.value};
      if (limits_.free_blur) {
        all[3] = m.amplitude * (wider_xy[i].value - s.value) / step_xy;
        all[4] = m.amplitude * (wider_z[i].value - s.value) / step_z;
      }
      double j[kMaxParameters];
      for (int a = 0; a < n; ++a) j[a] = all[active_[a]];
      for (int a = 0; a < n; ++a) {
        e.jtr[a] += j[a] * residual;
        for (int b = 0; b <= a; ++b) {
          e.jtj[a * kMaxParameters + b] += j[a] * j[b];
        }
      }
    }
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        e.jtj[a * kMaxParameters + b] = e.jtj[b * kMaxParameters + a];
      }
    }
    return e;
  }

  // Keeps the parameters within the limits; true if one had to be moved.
  bool bound(ModelParameters& m) const {
    bool moved = false;
    const auto clamp = [&](double& x, double low, double high) {
      const double kept = std::fmin(std::fmax(x, low), high);
      moved = moved || kept != x;
      x = kept;
    };
    clamp(m.radius, limits_.radius_low, limits_.radius_high);
    const double reach = std::sqrt(m.cu * m.cu + m.cv * m.cv);
    if (reach > limits_.centre_reach) {
      m.cu *= limits_.centre_reach / reach;
      m.cv *= limits_.centre_reach / reach;
      moved = true;
    }
    if (limits_.free_blur) {
      clamp(m.sigma_xy, limits_.sigma_low, limits_.sigma_high);
      clamp(m.sigma_z, limits_.sigma_low, limits_.sigma_high);
    }
    return moved;
  }

  double peak(const ModelParameters& m) const {
    return m.amplitude * Spread(blur_, m).shape(0.0, 0.0, m.radius).value;
  }

 private:
  const std::vector<PlanePoint>& points_;
  const Blur& blur_;
  const FitLimits& limits_;
  int active_[kMaxParameters] = {};
  int size_ = 0;
};

// Solves (jtj + lambda diag(jtj)) x = jtr by Gaussian elimination with
// partial pivoting; false if singular.
bool solve_damped(const Evaluation& e, int n, double lambda,
                  std::array<double, kMaxParameters>& x) {
  double m[kMaxParameters][kMaxParameters + 1];
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) m[a][b] = e.jtj[a * kMaxParameters + b];
    m[a][a] += lambda * std::fmax(m[a][a], 1e-12);
    m[a][n] = e.jtr[a];
  }
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    }
    if (!(std::fabs(m[pivot][c]) > 0.0)) return false;
    for (int k = 0; k <= n; ++k) std::swap(m[c][k], m[pivot][k]);
    for (int r = c + 1; r < n; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k <= n; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double sum = m[r][n];
    for (int k = r + 1; k < n; ++k) sum -= m[r][k] * x[k];
    x[r] = sum / m[r][r];
  }
  return true;
}

}  // namespace

void Blur::spreads(double sigma_xy, double sigma_z, double& along_u,
                   double& along_v) const noexcept {
  const double sx = sigma_xy * sigma_xy;
  const double sy = sx * sigma_y_over_x * sigma_y_over_x;
  const double sz = sigma_z * sigma_z;
  along_u = u.x * u.x * sx + u.y * u.y * sy + u.z * u.z * sz;
  along_v = v.x * v.x * sx + v.y * v.y * sy + v.z * v.z * sz;
}

FitOutcome fit_model(const std::vector<PlanePoint>& points, const Blur& blur,
                     ModelParameters start, const FitLimits& limits) {
  const Problem problem(points, blur, limits);
  const int n = problem.size();
  FitOutcome outcome;
  ModelParameters current = start;
  problem.bound(current);
  Evaluation at = problem.evaluate(current);
  double lambda = 1e-3;
  for (int trial = 0; trial < kMaxTrials; ++trial) {
    std::array<double, kMaxParameters> step{};
    if (!solve_damped(at, n, lambda, step)) break;
    std::array<double, kMaxParameters> p = problem.pack(current);
    for (int k = 0; k < n; ++k) p[k] += step[k];
    ModelParameters next = problem.unpack(p, current);
    problem.bound(next);
    const Evaluation there = problem.evaluate(next);
    if (there.cost < at.cost) {
      const double moved = std::fmax(
          std::fabs(next.cu - current.cu) + std::fabs(next.cv - current.cv),
          std::fabs(next.radius - current.radius));
      current = next;
      at = there;
      lambda = std::fmax(lambda * 0.3, 1e-7);
      if (moved < limits.tolerance) {
        outcome.converged = true;
        break;
      }
    } else {
      lambda *= 10.0;
      if (lambda > 1e6) {  // no step lowers the cost: at a minimum
        outcome.converged = true;
        break;
      }
    }
  }
  const double reach =
      std::sqrt(current.cu * current.cu + current.cv * current.cv);
  const auto at_limit = [](double x, double low, double high) {
    return x <= low * 1.001 || x >= high * 0.999;
  };
  outcome.at_bound =
      reach >= limits.centre_reach * 0.999 ||
      at_limit(current.radius, limits.radius_low, limits.radius_high) ||
      (limits.free_blur &&
       (at_limit(current.sigma_xy, limits.sigma_low, limits.sigma_high) ||
        at_limit(current.sigma_z, limits.sigma_low, limits.sigma_high)));
  const double freedom = static_cast<double>(points.size()) - n;
  outcome.rms = freedom > 0.0 ? std::sqrt(at.cost / freedom) : 0.0;
  outcome.parameters = current;
  outcome.peak = problem.peak(current);
  return outcome;
}

}  // namespace fitting
