#include "section_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace fitting {
namespace {

constexpr int kMaxTrials = 40;
constexpr int kMaxParameters = kParameters;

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

// The disk of parameters m, its blur split into an isotropic part and the
// excess along the wider of the frame's axes.
DiskShape disk_shape(const Blur& blur, const ModelParameters& m) {
  double along_u = 0.0, along_v = 0.0;
  blur.spreads(m.sigma_xy, m.sigma_z, along_u, along_v);
  DiskShape shape;
  shape.cu = m.cu;
  shape.cv = m.cv;
  shape.radius = m.radius;
  shape.wider_is_v = along_v > along_u;
  shape.isotropic = std::sqrt(std::fmin(along_u, along_v));
  shape.excess = std::sqrt(std::fabs(along_u - along_v));
  const Rule& rule = rule_for(shape.excess, shape.isotropic);
  shape.nodes = rule.count;
  shape.node = rule.node;
  shape.weight = rule.weight;
  shape.profile = profile_row(m.radius / shape.isotropic);
  return shape;
}

// Residual sum of squares and the normal equations of the varied
// parameters.
struct Evaluation {
  double cost = 0.0;
  std::array<double, kMaxParameters * kMaxParameters> jtj{};
  std::array<double, kMaxParameters> jtr{};
};

class Problem {
 public:
  Problem(const PlanePoints& points, const Blur& blur, const FitLimits& limits,
          const ModelKernels& kernels)
      : samples_{points.u.data(), points.v.data(), points.value.data(),
                 points.size()},
        blur_(blur),
        limits_(limits),
        kernels_(kernels) {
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

  // The cost of evaluate(m), to the bit, without the normal equations.
  Evaluation cost_only(const ModelParameters& m) const {
    ModelTerms terms;
    terms.background = m.background;
    terms.amplitude = m.amplitude;
    Evaluation e;
    e.cost = kernels_.cost(samples_, disk_shape(blur_, m), terms);
    return e;
  }

  Evaluation evaluate(const ModelParameters& m) const {
    ModelTerms terms;
    terms.background = m.background;
    terms.amplitude = m.amplitude;
    terms.fixed_amplitude = limits_.fixed_amplitude;
    DiskShape wider_xy, wider_z;
    if (limits_.free_blur) {  // the sigmas by forward differences
      ModelParameters moved = m;
      terms.step_xy = 1e-3 * m.sigma_xy;
      moved.sigma_xy += terms.step_xy;
      wider_xy = disk_shape(blur_, moved);
      moved = m;
      terms.step_z = 1e-3 * m.sigma_z;
      moved.sigma_z += terms.step_z;
      wider_z = disk_shape(blur_, moved);
      terms.wider_xy = &wider_xy;
      terms.wider_z = &wider_z;
    }
    const ModelSums sums = kernels_.sums(samples_, disk_shape(blur_, m), terms);
    Evaluation e;
    e.cost = sums.cost;
    for (int a = 0; a < size_; ++a) {
      e.jtr[a] = sums.jtr[active_[a]];
      for (int b = 0; b <= a; ++b) {
        e.jtj[a * kMaxParameters + b] = e.jtj[b * kMaxParameters + a] =
            sums.jtj[active_[a]][active_[b]];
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
    return m.amplitude * kernels_.peak(disk_shape(blur_, m));
  }

 private:
  SampleArrays samples_;
  const Blur& blur_;
  const FitLimits& limits_;
  const ModelKernels& kernels_;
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

// The RMS of residuals whose squares sum to `cost`, over the points less
// the `varied` parameters.
double residual_rms(double cost, const PlanePoints& points, int varied) {
  const double freedom = static_cast<double>(points.size()) - varied;
  return freedom > 0.0 ? std::sqrt(cost / freedom) : 0.0;
}

}  // namespace

void Blur::spreads(double sigma_xy, double sigma_z, double& along_u,
                   double& along_v) const noexcept {
  const double xy = sigma_xy * sigma_xy;
  const double sx = xy + added.x;
  const double sy = xy * sigma_y_over_x * sigma_y_over_x + added.y;
  const double sz = sigma_z * sigma_z + added.z;
  along_u = u.x * u.x * sx + u.y * u.y * sy + u.z * u.z * sz;
  along_v = v.x * v.x * sx + v.y * v.y * sy + v.z * v.z * sz;
}

FitOutcome fit_model(const PlanePoints& points, const Blur& blur,
                     ModelParameters start, const FitLimits& limits,
                     const ModelKernels& kernels) {
  const Problem problem(points, blur, limits, kernels);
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
    const double moved = std::fmax(
        std::fabs(next.cu - current.cu) + std::fabs(next.cv - current.cv),
        std::fabs(next.radius - current.radius));
    // A step this small ends the fit if it lowers the cost, and is refused
    // otherwise: the normal equations there are never needed.
    const bool last = moved < limits.tolerance;
    const Evaluation there =
        last ? problem.cost_only(next) : problem.evaluate(next);
    if (there.cost < at.cost) {
      current = next;
      at = there;
      lambda = std::fmax(lambda * 0.3, 1e-7);
      if (last) {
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
  outcome.rms = residual_rms(at.cost, points, n);
  outcome.parameters = current;
  outcome.peak = problem.peak(current);
  return outcome;
}

FitOutcome outcome_on(const PlanePoints& points, const Blur& blur,
                      const ModelParameters& m, const FitLimits& limits,
                      const ModelKernels& kernels) {
  const Problem problem(points, blur, limits, kernels);
  FitOutcome outcome;
  outcome.parameters = m;
  outcome.rms = residual_rms(problem.cost_only(m).cost, points, problem.size());
  outcome.peak = problem.peak(m);
  return outcome;
}

}  // namespace fitting
