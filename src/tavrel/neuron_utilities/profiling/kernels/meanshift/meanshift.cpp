// The mean-shift kernel: the two phases that move one node towards the
// weighted centre of the image around it.
//
// Results must come out bit for bit as a plain voxel-by-voxel walk (X, then
// Y, then Z) gives them, so only work that cannot change them is saved: the
// sphere test is done on integer squared distances, square roots and
// Gaussian factors come from tables indexed by the squared distance, powers
// of 0, 1 and 2 are exact without `pow`, and other powers are computed once
// per voxel and call. What leaves a window is not its sums but a whole
// radius, or single-precision coordinates and two comparisons; so the sums
// are taken in memory order, which is fast, and the walk in visiting order
// is repeated only when a rounding bound cannot rule out that the two
// orders disagree on one of those. Sums over contiguous rows come from one
// routine per window (window_sums.hpp), which for order 2.5 takes a
// stand-in for `pow` whose error the bound allows for.
//
// The stages are headers that only this file includes: window.hpp (the
// window rule's box and sphere), workspace.hpp (powers, tables by squared
// distance and the call's working memory), sphere_walk.hpp (the walks over
// the sphere and the sums of its rows) and rounding_bound.hpp (the bound).
// This file holds the two phases.
#include "kernels/meanshift/meanshift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "kernels/meanshift/rounding_bound.hpp"
#include "kernels/meanshift/sphere_walk.hpp"
#include "kernels/meanshift/window.hpp"
#include "kernels/meanshift/window_sums.hpp"
#include "kernels/meanshift/workspace.hpp"

namespace profiling {
namespace {

using namespace mean_shift;

// The adaptive radius of a first-phase mean.
int adaptive_radius(double mean) noexcept {
  if (!(mean > 1)) return 1;
  // Only weights that are negative or not finite make the mean exceed
  // every distance; the radius then saturates.
  return mean < 2147483648.0 ? static_cast<int32_t>(mean) : INT32_MAX;
}

Scale scale_of(int wr_t) noexcept {
  Scale scale;
  if (wr_t > 1) {
    scale.wr_t = wr_t;
    scale.s = wr_t * 0.25;
    scale.s2 = scale.s * scale.s;
  }
  return scale;
}

// The adaptive radius from the first phase's sums taken in memory order, if
// the bound settles it: only that radius leaves the phase. Where `roots`
// reach the sphere's limit, the lines' roots are shared by the call's
// windows.
template <class Power>
bool settled_radius(const ImageVolume& image, const Window& window,
                    Power& power, const double* roots, bool roots_to_limit,
                    Workspace& work, int& wr_t) noexcept {
  double mean = 0, count = 0;
  RowSums sums;
  WindowRows rows;
  LinesToShare shared;
  if (roots_to_limit) {
    shared = {&work.root_lines[window.x.zero_twice], window.limit};
  }
  if (sphere_rows<Power>(image, window, roots, shared, work, rows,
                         sums.terms)) {
    const MomentSums moments = work.kernels.moments(rows);
    mean = moments.weighted;
    count = moments.weights;
  } else {
    power.cover(window);
    sums = sum_rows(
        image, window, power, roots,
        [](double p, double root, double) { return Pair{p * root, p}; },
        [&](int64_t, int64_t, const Pair& row) {
          mean += row.u;
          count += row.w;
        });
  }
  mean = mean / (count + 1e-05);
  if (sums.negative || !all_finite({mean, count}) ||
      !Bound(sums.terms, Power::error).settles(mean, adaptive_radius)) {
    return false;
  }
  wr_t = adaptive_radius(mean);
  return true;
}

// The walk in visiting order is needed only when the bound leaves the
// radius open (the mean lies within it of a whole number) or some weight
// is negative or not finite.
template <class Power>
Scale adaptive_scale(const ImageVolume& image, const float (&c)[3],
                     int window_radius, Power& power,
                     Workspace& work) noexcept {
  Window& window = work.window;
  if (!window.place(image, c, window_radius)) return Scale{};
  // A table as far as the limit, or else as far as the window reaches.
  const double* roots = work.roots.cover(window.limit, root);
  const bool roots_to_limit = roots != nullptr;
  if (!roots_to_limit) roots = work.roots.cover(window.reach(), root);
  int wr_t;
  if (roots &&
      settled_radius(image, window, power, roots, roots_to_limit, work, wr_t)) {
    return scale_of(wr_t);
  }
  power.cover(window);
  double mean = 0, count = 0;
  visit_sphere(image, window, power,
               [&](double p, uint64_t d2, int64_t, int64_t, int64_t) {
                 mean += p * from_table(roots, d2, root);
                 count += p;
               });
  return scale_of(adaptive_radius(mean / (count + 1e-05)));
}

struct Centroid {
  double tot_x = 0, tot_y = 0, tot_z = 0, sum_v = 0;
};

// What one iteration does with its sums.
enum class Step { empty, moved, settled };

// The iteration's literal outcome; moves c unless the window is empty.
Step step_from(const Centroid& sums, float (&c)[3]) noexcept {
  if (sums.sum_v < 1e-05) return Step::empty;
  const double x_ = sums.tot_x / sums.sum_v, y_ = sums.tot_y / sums.sum_v,
               z_ = sums.tot_z / sums.sum_v;
  const double dx = c[0] - x_, dy = c[1] - y_, dz = c[2] - z_;
  const double center_dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  c[0] = static_cast<float>(x_);
  c[1] = static_cast<float>(y_);
  c[2] = static_cast<float>(z_);
  return center_dist < 1 ? Step::settled : Step::moved;
}

// The outcome step_from would give for sums within `bound` of these, if the
// bound settles every decision and rounding; otherwise false, c untouched.
bool settled_step(const Centroid& sums, const Bound& bound, float (&c)[3],
                  Step& step) noexcept {
  const auto is_empty = [](double sum_v) { return !(sum_v >= 1e-05); };
  if (!bound.settles(sums.sum_v, is_empty)) return false;
  if (is_empty(sums.sum_v)) {
    step = Step::empty;
    return true;
  }
  const double centroid[3] = {sums.tot_x / sums.sum_v, sums.tot_y / sums.sum_v,
                              sums.tot_z / sums.sum_v};
  float moved[3];
  double shift = 0, reach = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double spread = bound.spread(centroid[axis]);
    if (!rounds_alike(centroid[axis], spread, moved[axis])) return false;
    const double d = c[axis] - centroid[axis];
    shift += d * d;
    reach += spread;
  }
  // The distance moves by no more than the centroid does, and its own
  // roundings are a few units in its last place.
  const double center_dist = std::sqrt(shift);
  const double spread = 2 * reach + 0x1p-49 * (center_dist + 1);
  if (center_dist - spread < 1 && center_dist + spread >= 1) return false;
  step = center_dist < 1 ? Step::settled : Step::moved;
  std::copy(moved, moved + 3, c);
  return true;
}

// The outcome of an iteration from its sums taken in memory order, if the
// bound settles it.
template <class Power>
bool settled_iteration(const ImageVolume& image, const Window& window,
                       Power& power, const double* gauss, LinesToShare shared,
                       double prefactor, Workspace& work, float (&c)[3],
                       Step& step) noexcept {
  Centroid sums;
  RowSums totals;
  WindowRows rows;
  if (sphere_rows<Power>(image, window, gauss, shared, work, rows,
                         totals.terms)) {
    const CentroidSums window_sums = work.kernels.centroid(rows, prefactor);
    sums = {window_sums.x, window_sums.y, window_sums.z, window_sums.weights};
  } else {
    totals = sum_rows(
        image, window, power, gauss,
        [prefactor](double p, double g, double X) {
          const double w = (p * prefactor) * g;
          return Pair{w * X, w};
        },
        [&](int64_t Y, int64_t Z, const Pair& row) {
          sums.tot_x += row.u;
          sums.tot_y += row.w * static_cast<double>(Y);
          sums.tot_z += row.w * static_cast<double>(Z);
          sums.sum_v += row.w;
        });
  }
  return !totals.negative &&
         all_finite({sums.tot_x, sums.tot_y, sums.tot_z, sums.sum_v}) &&
         settled_step(sums, Bound(totals.terms, Power::error), c, step);
}

// One iteration, walked in visiting order only where the sums in memory
// order do not settle it. Its weights come from `kept` where given, the
// call's tables for the scale, or else from the node's own.
template <class Power>
Step iterate(const ImageVolume& image, float (&c)[3], int wr_t,
             const Scale& scale, double prefactor, Power& power,
             LoopTables* kept, Workspace& work) noexcept {
  Centroid sums;
  Window& window = work.window;
  if (!window.place(image, c, wr_t)) return step_from(sums, c);
  const double width = 2 * scale.s2;
  const auto gauss = [width](uint64_t d2) {
    return std::exp(-root(d2) / width);
  };
  const double* gauss_table;
  LinesToShare shared;
  if (kept) {
    // The loop's first window, of radius scale.wr_t, is its largest.
    const uint64_t first_limit = sphere_limit(scale.wr_t);
    gauss_table = kept->weights.cover(first_limit, gauss);
    if (gauss_table) shared = {&kept->lines[window.x.zero_twice], first_limit};
  } else {
    gauss_table = work.weights.cover(window.reach(), gauss);
  }
  Step step;
  if (gauss_table && settled_iteration(image, window, power, gauss_table,
                                       shared, prefactor, work, c, step)) {
    return step;
  }
  visit_sphere(image, window, power,
               [&](double p, uint64_t d2, int64_t X, int64_t Y, int64_t Z) {
                 const double w =
                     (p * prefactor) * from_table(gauss_table, d2, gauss);
                 sums.tot_x += w * static_cast<double>(X);
                 sums.tot_y += w * static_cast<double>(Y);
                 sums.tot_z += w * static_cast<double>(Z);
                 sums.sum_v += w;
               });
  return step_from(sums, c);
}

// The position and window radius at the start of an iteration: equal states
// lead to equal futures.
struct LoopState {
  float c[3];
  int wr_t;

  bool operator==(const LoopState& other) const noexcept {
    return c[0] == other.c[0] && c[1] == other.c[1] && c[2] == other.c[2] &&
           wr_t == other.wr_t;
  }
};

// Runs `unit(volume)`, work that reads the image and changes nothing until
// it ends, and again on a renewed view while a checkpoint inside finds that
// the image may have changed. False when the image source gave up.
template <class Unit>
bool run_unit(ImageSource& image, Workspace& work, Unit&& unit) noexcept {
  Checkpoint& checkpoint = image.checkpoint();
  work.window.checkpoint = &checkpoint;
  while (true) {
    unit(image.volume());
    if (!checkpoint.stopped()) return true;
    checkpoint.resume();
    if (!image.renew()) return false;
  }
}

// The mean-shift loop. It has no iteration cap; a window that no longer
// shrinks can carry the position round a cycle, and that is detected
// (Brent) and ends the loop, as it would otherwise never end. False when
// the image source gave up.
template <class Power>
bool shift_loop(ImageSource& image, float (&c)[3], const Scale& scale,
                double prefactor, Power& power, Workspace& work) noexcept {
  LoopTables* const kept = work.loop_tables_for(scale.wr_t, 2 * scale.s2);
  if (!kept) work.weights.clear();
  const int shrink = static_cast<int32_t>(scale.s);
  int wr_t = scale.wr_t;
  LoopState seen{{c[0], c[1], c[2]}, wr_t};
  long steps = 0, lap = 1;
  while (true) {
    const float start[3] = {c[0], c[1], c[2]};
    Step step;
    if (!run_unit(image, work, [&](const ImageVolume& v) {
          std::copy(start, start + 3, c);
          step = iterate(v, c, wr_t, scale, prefactor, power, kept, work);
        })) {
      return false;
    }
    if (step == Step::empty) return true;
    wr_t = wr_t - shrink;
    if (step == Step::settled) return true;
    const LoopState now{{c[0], c[1], c[2]}, wr_t};
    if (now == seen) return true;
    if (++steps == lap) {
      seen = now;
      lap *= 2;
      steps = 0;
    }
  }
}

}  // namespace

void WorkspaceDelete::operator()(Workspace* work) const noexcept {
  delete work;
}

WorkspacePtr new_workspace(Reach* block) noexcept {
  WorkspacePtr work(new (std::nothrow) Workspace);
  if (work) work->window.block = block;
  return work;
}

bool out_of_memory(const Workspace& work) noexcept { return work.exhausted(); }

bool first_phase(ImageSource& image, const float (&c)[3], int window_radius,
                 double order, Workspace& work, Scale& scale) noexcept {
  return with_power(order, work, [&](auto& power) {
    return run_unit(image, work, [&](const ImageVolume& v) {
      scale = adaptive_scale(v, c, window_radius, power, work);
    });
  });
}

bool second_phase(ImageSource& image, float (&c)[3], const Scale& scale,
                  double prefactor, double order, Workspace& work) noexcept {
  return with_power(order, work, [&](auto& power) {
    return shift_loop(image, c, scale, prefactor, power, work);
  });
}

}  // namespace profiling
