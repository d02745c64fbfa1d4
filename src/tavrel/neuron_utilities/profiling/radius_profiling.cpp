// Radius profiling. The estimators grow shells of whole-voxel radius around a
// node and stop at the first shell that leaves the image or whose running
// background ratio exceeds 0.001. They give the literal shell walk's result
// while reading far fewer voxels:
// - a shell leaves the image exactly when one of its axis extremes does
//   (indices are monotone in the offset), and the step's result is its radius
//   whichever event comes first, so such a step reads nothing;
// - the search remembers the radius up to which no shell stops it and only
//   ever reads beyond it;
// - short shells, whose rows are too short for row scans to pay, are walked
//   from precomputed offset tables (radius_short_shells.hpp); up to radius 4
//   (15 in the plane) any background on the shell stops the search, as the
//   step's first 999 positions hold its whole cube (square); shell 1, where
//   most nodes of thin neurites stop, is read straight from the node's axis
//   neighbours;
// - a shell free of background cannot stop the search, so balls of growing
//   reach are taken at once (radius_ball.hpp): a ball whose diameter fits a
//   64-bit mask is read slice by slice in visiting order, each shell's
//   background voxels counted as they come; a larger one is gathered or
//   tested first, and in one that may hold background the first shell that
//   can stop the search is the one holding the nearest background voxel
//   (radius_nearest.hpp);
// - that shell's positions in one row (dz, dy) form at most two runs of dx,
//   found with integer square roots; a position's running count follows
//   from its offsets, so only runs holding background are walked position
//   by position (radius_shell_walk.hpp).
// The stages share the node's neighbourhood, radius_probe.hpp.
#include "radius_profiling.hpp"

#include <numpy/ndarraytypes.h>

#include "image_view.hpp"
#include "module_frame.hpp"
#include "radius_ball.hpp"
#include "radius_nearest.hpp"
#include "radius_probe.hpp"
#include "radius_shell_walk.hpp"
#include "radius_short_shells.hpp"
#include "traceback_lines.hpp"

namespace profiling {
namespace {

using namespace traceback_lines;
using namespace radius_search;

// One search: the stages in the order they are taken. `settled` is the
// radius up to which no shell stops the search. The first short shells are
// walked for every node; beyond them balls whose rows fit a bit mask are
// judged whole, their span growing threefold past one without background.
// Larger balls (or rows not contiguous) are gathered, or given the cheap
// test and, where they may hold background, the other short shells are
// walked or the nearest background voxel is searched for and its shell
// walked. The first shell leaving the image, or max_r, bounds the result, so
// shells from there on are never read.
class Search {
 public:
  Search(const ImageVolume& image, float x, float y, float z, double thr,
         bool planar, Checkpoint& checkpoint) noexcept
      : probe_(image, x, y, z, thr, planar, checkpoint),
        short_shells_(probe_),
        tally_(probe_),
        ball_(probe_) {}

  double radius() noexcept {
    const ImageVolume& image = probe_.image;
    Index max_r = std::min(image.size_x / 2, image.size_y / 2);
    if (!probe_.planar) max_r = std::min(max_r, image.size_z / 2);
    if (max_r < 1) return static_cast<double>(max_r);
    if (!probe_.shell_inside(1)) return 1.0;
    probe_.take_floors();
    // Any background on shell 1 stops the search there, as on every short
    // shell; most nodes of thin neurites stop so.
    if (max_r == 1 || first_shell_holds_background()) return 1.0;
    const Index short_result = short_shells_.radius(2, first_short(), max_r);
    if (short_result > 0) return static_cast<double>(short_result);
    return static_cast<double>(beyond_first_short(max_r));
  }

 private:
  Index first_short() const noexcept {
    return probe_.planar ? kFirstPlane : kFirstVolume;
  }
  Index last_short() const noexcept {
    return probe_.planar ? kShortPlane : kShortVolume;
  }

  // Whether a neighbour of the node along an axis (within its plane if
  // planar) is background.
  bool first_shell_holds_background() const noexcept {
    const char* row = probe_.row_at(0, 0);
    return probe_.is_background(row, -1) || probe_.is_background(row, 1) ||
           probe_.is_background(probe_.row_at(0, -1), 0) ||
           probe_.is_background(probe_.row_at(0, 1), 0) ||
           (!probe_.planar && (probe_.is_background(probe_.row_at(-1, 0), 0) ||
                               probe_.is_background(probe_.row_at(1, 0), 0)));
  }

  // The next ball beyond `settled`: its reach, at most settled + span, and
  // the bound of the result (the first shell leaving the image, or max_r)
  // when that lies within; the ball then stops short of it. 0: no bound yet.
  struct Ball {
    Index reach, bound;
  };
  Ball next_ball(Index settled, Index span, Index max_r) const noexcept {
    const Index reach = std::min(max_r, settled + span);
    Index leaving = settled + 1;
    while (leaving <= reach && probe_.shell_inside(leaving) &&
           probe_.checkpoint.pass(1)) {
      ++leaving;
    }
    if (leaving > reach && reach < max_r) return {reach, 0};
    const Index bound = std::min(leaving, max_r);
    return {bound - 1, bound};
  }

  // The result once the first short shells are settled; 0 once the
  // checkpoint stops the search.
  Index beyond_first_short(Index max_r) noexcept {
    Checkpoint& checkpoint = probe_.checkpoint;
    Index settled = first_short(), span = 4;
    while (!checkpoint.stopped()) {
      const auto [reach, bound] =
          next_ball(settled, tally_.span_from(settled, span), max_r);
      if (reach > settled && tally_.fits(reach)) {
        const Index fired = tally_.first_firing(settled, reach);
        if (checkpoint.stopped()) break;
        if (fired > 0) return fired;
        if (bound > 0) return bound;
        if (!tally_.found()) span *= 3;
        settled = reach;
        continue;
      }
      if (settled >= last_short() && reach > settled &&
          ball_.gather(settled * settled, reach * reach)) {
        const Index fired = ball_.first_firing(settled + 1, reach);
        if (fired > 0) return fired;
        if (bound > 0) return bound;
        if (ball_.empty()) span *= 4;
        settled = reach;
        continue;
      }
      if (checkpoint.stopped()) break;
      const bool may_hold =
          reach > settled && ball_may_hold_background(probe_, reach);
      if (may_hold && settled < last_short()) {
        const Index result =
            short_shells_.radius(settled + 1, last_short(), max_r);
        if (result > 0) return result;
        settled = last_short();
        continue;
      }
      const Index nearest =
          may_hold
              ? nearest_background(probe_, settled * settled, reach * reach)
              : 0;
      if (nearest == 0) {
        if (bound > 0) return bound;
        settled = reach;
        span *= 4;
        continue;
      }
      const Index shell = shell_holding(nearest);
      if (shell_fires(probe_, shell)) return shell;
      settled = shell;
      span = 1;
    }
    return 0;
  }

  Probe probe_;
  ShortShellWalk short_shells_;
  MaskTally tally_;
  BallGather ball_;
};

// The image as the entry point holds it: the array, its view and the
// array's layout when that view was taken.
struct HeldImage {
  PyObject* array;
  const ImageVolume& volume;
  ArrayLayout layout;
};

using Estimator = double (*)(const ImageVolume&, float, float, float, double,
                             Checkpoint&) noexcept;

// The estimator on views taken anew, once a checkpoint stopped it (or the
// held view no longer served): a stop at which a signal handler raised
// fails at `loop_line`; otherwise the node starts again on a new view.
double estimate_on_new_views(Estimator estimator, const char* name,
                             int view_line, int loop_line, float x, float y,
                             float z, const HeldImage& img, double thr,
                             ImageCheckpoint& checkpoint) noexcept {
  ImageView view;
  ArrayLayout layout;
  while (true) {
    if (checkpoint.stopped()) {
      if (PyErr_Occurred()) {
        add_traceback(name, loop_line);
        return -1.0;
      }
      checkpoint.resume();
    }
    if (!view.acquire(img.array)) {
      add_traceback(name, view_line);
      return -1.0;
    }
    layout = ArrayLayout(img.array);
    checkpoint.watch(layout);
    const double radius = estimator(view.volume(), x, y, z, thr, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
}

// A kernel: the estimator on the view it would take of the image for the
// one node, which is the held one while the array's layout is unchanged.
// A checkpoint at which the image may have changed starts the node again.
double estimate_with_view(Estimator estimator, const char* name, int view_line,
                          int loop_line, float x, float y, float z,
                          const HeldImage& img, double thr) noexcept {
  ImageCheckpoint checkpoint(img.array, img.layout);
  if (img.layout.holds_for(img.array)) {
    const double radius = estimator(img.volume, x, y, z, thr, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
  return estimate_on_new_views(estimator, name, view_line, loop_line, x, y, z,
                               img, thr, checkpoint);
}

double marker_radius_orvane(float x, float y, float z, const HeldImage& img,
                            double thr) noexcept {
  return estimate_with_view(radius_in_volume, "marker_radius_orvane",
                            kOrvaneView, kOrvaneLoop, x, y, z, img, thr);
}

double marker_radius_orvane_xy(float x, float y, float z, const HeldImage& img,
                               double thr) noexcept {
  return estimate_with_view(radius_in_plane, "marker_radius_orvane_xy",
                            kOrvaneXyView, kOrvaneXyLoop, x, y, z, img, thr);
}

PyObject* fail_at(int line) noexcept {
  add_traceback("profile_radius", line);
  return nullptr;
}

// Truth of `img.dtype == np.float32`, or -1 with an exception set.
int has_float32_dtype(PyObject* img) noexcept {
  Ref dtype(PyObject_GetAttr(img, constants.name_dtype));
  if (!dtype) return -1;
  Ref np(lookup_global(constants.name_np));
  if (!np) return -1;
  Ref float32(PyObject_GetAttr(np.get(), constants.name_float32));
  if (!float32) return -1;
  Ref equal(PyObject_RichCompare(dtype.get(), float32.get(), Py_EQ));
  if (!equal) return -1;
  return truth_of(equal.get());
}

}  // namespace

double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, false, checkpoint).radius();
}

double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, true, checkpoint).radius();
}

PyObject* profile_radius(PyObject* tree, PyObject* img, PyObject* is2d,
                         double bkg_thr) noexcept {
  if (assertions_enabled && ndarray_ndim(img) != 3) {
    PyErr_SetNone(builtin_assertion_error);
    return fail_at(kProfileRadiusAssert);
  }
  // With a truth of is2d that calls nothing, records may be read in place.
  const bool in_place =
      (is2d == Py_True || is2d == Py_False || is2d == Py_None) &&
      is_plain_number_array(img);
  WorkingCopy tree_;
  if (!copy_records(tree, in_place, tree_)) {
    return fail_at(kProfileRadiusCopy);
  }
  const int float32 = has_float32_dtype(img);
  if (float32 < 0) return fail_at(kProfileRadiusDtype);
  // img_ outlives the view taken of it.
  Ref img_(float32 ? Py_NewRef(img) : astype_float32(img));
  ImageView view;
  if (!img_ || !view.acquire(img_.get())) {
    return fail_at(float32 ? kProfileRadiusView : kProfileRadiusAstype);
  }
  const HeldImage held{img_.get(), view.volume(), ArrayLayout(img_.get())};
  // Python code runs at every node (conversions, the truth test, signal
  // handlers) and may reach tree_ through the collector: the list's length
  // is read anew, and the record is held.
  NodeWalk node(tree_);
  while (const int more = node.next()) {
    if (more < 0) return fail_at(kProfileRadiusUnpack);
    const float x = node.x, y = node.y, z = node.z;
    const int planar = truth_of(is2d);
    if (planar < 0) return fail_at(kProfileRadiusIs2d);
    const int line = planar ? kProfileRadiusPlane : kProfileRadiusVolume;
    const double radius = planar
                              ? marker_radius_orvane_xy(x, y, z, held, bkg_thr)
                              : marker_radius_orvane(x, y, z, held, bkg_thr);
    if (radius == -1.0 && PyErr_Occurred()) return fail_at(line);
    // A record of five fields has no item 5: IndexError.
    Ref value(PyFloat_FromDouble(radius));
    if (!value || !store_field(node.record, 5, value.get())) {
      return fail_at(line);
    }
    if (!node.finish()) return fail_at(kProfileRadiusResult);
  }
  return tree_.release();
}

}  // namespace profiling
