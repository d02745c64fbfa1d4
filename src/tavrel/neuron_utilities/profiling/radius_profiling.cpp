// Radius profiling. The estimators grow shells of whole-voxel radius around a
// node and stop at the first shell that leaves the image or whose running
// background ratio exceeds 0.001. They give the literal shell walk's result
// while reading only the voxels on each shell:
// - a shell leaves the image exactly when one of its six axis extremes does
//   (indices are monotone in the offset), and the step's result is its radius
//   whichever event comes first, so such a step reads nothing;
// - the shell's positions in a row (dz, dy) form at most two runs of dx,
//   found with integer square roots;
// - a position's running count within the step follows from its offsets.
#include "radius_profiling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "module_frame.hpp"

namespace profiling {
namespace {

using Index = std::int64_t;

// floor(sqrt(v)) for 0 <= v < 2^52.
Index floor_sqrt(Index v) noexcept {
  auto root = static_cast<Index>(std::sqrt(static_cast<double>(v)));
  while (root * root > v) --root;
  while ((root + 1) * (root + 1) <= v) ++root;
  return root;
}

// Smallest root with root * root >= v, for v < 2^52.
Index ceil_sqrt(Index v) noexcept { return v <= 0 ? 0 : floor_sqrt(v - 1) + 1; }

// The index that truncating coordinate + offset gives, if it lies in
// [0, size); otherwise -1. Sums that are not finite or beyond the 64-bit
// range count as outside.
Index index_at(double coordinate, Index offset, Py_ssize_t size) noexcept {
  const double sum = coordinate + static_cast<double>(offset);
  if (!(sum > -1.0 && sum < 9223372036854775808.0)) return -1;
  const auto index = static_cast<Index>(sum);
  return index < size ? index : -1;
}

bool axis_holds(double coordinate, Index radius, Py_ssize_t size) noexcept {
  return index_at(coordinate, -radius, size) >= 0 &&
         index_at(coordinate, radius, size) >= 0;
}

// What one search needs: the image, the node and the threshold.
struct Search {
  const ImageVolume& image;
  double x, y, z;
  double thr;
  bool planar;  // rings in the node's plane instead of spheres
};

// One radius step: the squared offset lengths on its shell (for whole
// numbers, sqrt(s) > ir - 1 and sqrt(s) <= ir hold exactly when
// (ir-1)^2 < s <= ir^2, for every radius below 2^26), and the running counts.
struct Step {
  Index radius;
  Index width;  // 2 * radius + 1 positions per loop
  Index inner;  // smallest squared length on the shell
  Index outer;  // largest squared length on the shell
  double background = 0.0;

  explicit Step(Index ir) noexcept
      : radius(ir),
        width(2 * ir + 1),
        inner((ir - 1) * (ir - 1) + 1),
        outer(ir * ir) {}

  // Counts a background voxel met as position `number` of the step; true
  // when the ratio test fires (the literal test, in double arithmetic).
  bool counts_over(Index number) noexcept {
    background += 1.0;
    return background / static_cast<double>(number) > 0.001;
  }
};

// Reads dx in [first, last] of one row; true when the ratio test fires.
// `number` is the position number of dx = first within the step.
bool run_fires(const Search& search, Step& step, const char* row, Index first,
               Index last, Index number) noexcept {
  const Py_ssize_t stride_x = search.image.stride_x;
  for (Index dx = first; dx <= last; ++dx, ++number) {
    const auto i = static_cast<Index>(search.x + static_cast<double>(dx));
    float value;
    std::memcpy(&value, row + i * stride_x, sizeof value);
    if (static_cast<double>(value) <= search.thr && step.counts_over(number)) {
      return true;
    }
  }
  return false;
}

// Walks the shell's rows of one slice (fixed dz) in visiting order. `number`
// is the count of positions the step visits before the slice.
bool slice_fires(const Search& search, Step& step, Index dz, const char* slice,
                 Index number) noexcept {
  const Index ir = step.radius, reach_y = floor_sqrt(step.outer - dz * dz);
  for (Index dy = -reach_y; dy <= reach_y; ++dy) {
    const Index taken = dz * dz + dy * dy;
    const Index far = floor_sqrt(step.outer - taken);
    const Index near = ceil_sqrt(step.inner - taken);
    if (near > far) continue;
    const auto j = static_cast<Index>(search.y + static_cast<double>(dy));
    const char* row = slice + j * search.image.stride_y;
    const Index row_number = number + (dy + ir) * step.width + ir + 1;
    if (near == 0) {
      if (run_fires(search, step, row, -far, far, row_number - far)) {
        return true;
      }
      continue;
    }
    if (run_fires(search, step, row, -far, -near, row_number - far) ||
        run_fires(search, step, row, near, far, row_number + near)) {
      return true;
    }
  }
  return false;
}

// True when step `ir` ends the search: its shell leaves the image, or its
// background ratio test fires.
bool step_ends_search(const Search& search, Index ir) noexcept {
  const ImageVolume& image = search.image;
  if (!axis_holds(search.x, ir, image.size_x) ||
      !axis_holds(search.y, ir, image.size_y)) {
    return true;
  }
  Step step(ir);
  if (search.planar) {
    const Index k = index_at(search.z, 0, image.size_z);
    return k < 0 ||
           slice_fires(search, step, 0, image.base + k * image.stride_z, 0);
  }
  if (!axis_holds(search.z, ir, image.size_z)) return true;
  const Index plane = step.width * step.width;
  for (Index dz = -ir; dz <= ir; ++dz) {
    const auto k = static_cast<Index>(search.z + static_cast<double>(dz));
    if (slice_fires(search, step, dz, image.base + k * image.stride_z,
                    (dz + ir) * plane)) {
      return true;
    }
  }
  return false;
}

double search_radius(const Search& search) noexcept {
  const ImageVolume& image = search.image;
  Index max_r = std::min(image.size_x / 2, image.size_y / 2);
  if (!search.planar) max_r = std::min(max_r, image.size_z / 2);
  for (Index ir = 1; ir <= max_r; ++ir) {
    if (step_ends_search(search, ir)) return static_cast<double>(ir);
  }
  return static_cast<double>(max_r);
}

using Estimator = double (*)(const ImageVolume&, float, float, float,
                             double) noexcept;

// A kernel: its own view of `img` for the one node, then the estimator.
double estimate_with_view(Estimator estimator, const char* name, int line,
                          float x, float y, float z, PyObject* img,
                          double thr) noexcept {
  ImageView view;
  if (!view.acquire(img)) {
    add_traceback(name, line);
    return -1.0;
  }
  return estimator(view.volume(), x, y, z, thr);
}

double marker_radius_orvane(float x, float y, float z, PyObject* img,
                            double thr) noexcept {
  return estimate_with_view(radius_in_volume, "marker_radius_orvane", 61, x, y,
                            z, img, thr);
}

double marker_radius_orvane_xy(float x, float y, float z, PyObject* img,
                               double thr) noexcept {
  return estimate_with_view(radius_in_plane, "marker_radius_orvane_xy", 97, x,
                            y, z, img, thr);
}

// Source lines of the statements of profile_radius that can fail.
constexpr int kAssertLine = 41, kCopyLine = 42, kDtypeLine = 45, kViewLine = 46,
              kAstypeLine = 48, kUnpackLine = 50, kIs2dLine = 51,
              kPlaneLine = 52, kVolumeLine = 54, kResultLine = 55;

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
                        double thr) noexcept {
  return search_radius({image, x, y, z, thr, false});
}

double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr) noexcept {
  return search_radius({image, x, y, z, thr, true});
}

PyObject* profile_radius(PyObject* tree, PyObject* img, PyObject* is2d,
                         double bkg_thr) noexcept {
  if (assertions_enabled && ndarray_ndim(img) != 3) {
    PyErr_SetNone(builtin_assertion_error);
    return fail_at(kAssertLine);
  }
  Ref tree_(copy_records(tree));
  if (!tree_) return fail_at(kCopyLine);
  const int float32 = has_float32_dtype(img);
  if (float32 < 0) return fail_at(kDtypeLine);
  // img_ outlives the view taken of it.
  Ref img_(float32 ? Py_NewRef(img) : astype_float32(img));
  ImageView view;
  if (!img_ || !view.acquire(img_.get())) {
    return fail_at(float32 ? kViewLine : kAstypeLine);
  }
  for (Py_ssize_t n = 0; n < PyList_GET_SIZE(tree_.get()); ++n) {
    PyObject* t = PyList_GET_ITEM(tree_.get(), n);
    float x, y, z;
    if (!unpack_position(t, x, y, z)) return fail_at(kUnpackLine);
    const int planar = truth_of(is2d);
    if (planar < 0) return fail_at(kIs2dLine);
    const int line = planar ? kPlaneLine : kVolumeLine;
    const double radius =
        planar ? marker_radius_orvane_xy(x, y, z, img_.get(), bkg_thr)
               : marker_radius_orvane(x, y, z, img_.get(), bkg_thr);
    if (radius == -1.0 && PyErr_Occurred()) return fail_at(line);
    // PyList_SetItem takes the float even when it fails (a record of five
    // fields has no item 5: IndexError).
    PyObject* value = PyFloat_FromDouble(radius);
    if (value == nullptr || PyList_SetItem(t, 5, value) < 0) {
      return fail_at(line);
    }
  }
  PyObject* result = records_to_tuples(tree_.get());
  return result ? result : fail_at(kResultLine);
}

}  // namespace profiling
