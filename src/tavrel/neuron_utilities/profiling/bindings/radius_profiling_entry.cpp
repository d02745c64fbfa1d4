// Radius profiling on Python objects: the `profile_radius` entry point, which
// runs an estimator of radius_profiling.hpp per node on a view of the image
// that it takes anew whenever Python code may have changed the array.
//
//   HeldImage            the image as the entry point holds it
//   estimate_with_view   an estimator on the held view, or on new ones
//   has_float32_dtype    `img.dtype == np.float32`, as the definition asks
//   RadiusFloats         the float objects of a call's radii
//   profile_radius       the entry point's body
#include "bindings/radius_profiling_entry.hpp"

#include <cmath>

#include "bindings/image_view.hpp"
#include "bindings/traceback_lines.hpp"
#include "frame/module_frame.hpp"
#include "kernels/radius/radius_profiling.hpp"

namespace profiling {
namespace {

using namespace traceback_lines;

// The image as the entry point holds it: the array, its view, the array's
// layout when that view was taken and the first stage's bounds on it; and
// the row scans chosen for the call, as the choice reads the environment.
struct HeldImage {
  PyObject* array;
  const ImageVolume& volume;
  ArrayLayout layout;
  FirstShellBounds first_shell;
  const RowScans& scans;
};

using Estimator = double (*)(const ImageVolume&, float, float, float, double,
                             bool, const RowScans&, Checkpoint&) noexcept;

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
    const double radius =
        estimator(view.volume(), x, y, z, thr, false, img.scans, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
}

// The estimator with a checkpoint, on the held view if `held` (where the
// first stage went on past shell 1), otherwise on new ones. Kept out of
// line: the nodes settled at shell 1 need none of its set-up.
[[gnu::noinline]] double estimate_with_checkpoint(Estimator estimator,
                                                  bool held, const char* name,
                                                  int view_line, int loop_line,
                                                  float x, float y, float z,
                                                  const HeldImage& img,
                                                  double thr) noexcept {
  ImageCheckpoint checkpoint(img.array, img.layout);
  if (held) {
    const double radius =
        estimator(img.volume, x, y, z, thr, true, img.scans, checkpoint);
    if (!checkpoint.stopped()) return radius;
  }
  return estimate_on_new_views(estimator, name, view_line, loop_line, x, y, z,
                               img, thr, checkpoint);
}

// A kernel: the estimator on the view it would take of the image for the
// one node, which is the held one while the array's layout is unchanged.
// The estimator's first stage needs no checkpoint; at a checkpoint at which
// the image may have changed the node starts again. Inlined into both
// kernels, as most nodes end in the first stage.
[[gnu::always_inline]] inline double estimate_with_view(
    Estimator estimator, bool planar, const char* name, int view_line,
    int loop_line, float x, float y, float z, const HeldImage& img,
    double thr) noexcept {
  const bool held = img.layout.holds_for(img.array);
  if (held) {
    const double first =
        radius_at_first_shell(img.volume, img.first_shell, x, y, z, planar);
    if (first >= 0.0) return first;
  }
  return estimate_with_checkpoint(estimator, held, name, view_line, loop_line,
                                  x, y, z, img, thr);
}

double marker_radius_orvane(float x, float y, float z, const HeldImage& img,
                            double thr) noexcept {
  return estimate_with_view(radius_in_volume, false, "marker_radius_orvane",
                            kOrvaneView, kOrvaneLoop, x, y, z, img, thr);
}

double marker_radius_orvane_xy(float x, float y, float z, const HeldImage& img,
                               double thr) noexcept {
  return estimate_with_view(radius_in_plane, true, "marker_radius_orvane_xy",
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

// Radii are whole numbers, nearly all small: within a call, the records that
// end at the same radius share one float object for it instead of a new one
// each.  (-0.0 and values past the table get their own.)
class RadiusFloats {
 public:
  PyObject* value_of(double radius) noexcept {  // a new reference
    const bool tabled = !std::signbit(radius) && radius < kTabled &&
                        radius == static_cast<int>(radius);
    if (!tabled) return PyFloat_FromDouble(radius);
    Ref& value = values_[static_cast<int>(radius)];
    if (!value) value.reset(PyFloat_FromDouble(radius));
    return value ? Py_NewRef(value.get()) : nullptr;
  }

 private:
  static constexpr int kTabled = 64;
  Ref values_[kTabled];
};

}  // namespace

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
  const HeldImage held{img_.get(), view.volume(), ArrayLayout(img_.get()),
                       FirstShellBounds(view.volume(), bkg_thr),
                       chosen_row_scans()};
  // Python code runs at every node (conversions, the truth test, signal
  // handlers) and may reach tree_ through the collector: the list's length
  // is read anew, and the record is held.
  RadiusFloats radius_floats;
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
    Ref value(radius_floats.value_of(radius));
    if (!value || !store_field(node.record, 5, value.get())) {
      return fail_at(line);
    }
    if (!node.finish()) return fail_at(kProfileRadiusResult);
  }
  return tree_.release();
}

}  // namespace profiling
