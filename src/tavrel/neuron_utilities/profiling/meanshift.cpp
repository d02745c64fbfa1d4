// Mean-shift refinement: the kernel that moves one node towards the weighted
// centre of the image around it, and the entry point that runs it per node.
//
// The sums must come out bit for bit as a plain voxel-by-voxel walk (X, then
// Y, then Z) would form them, so only work that cannot change a rounded
// value is saved: the sphere test is done on integer squared distances,
// square roots and Gaussian factors come from tables indexed by the squared
// distance, powers of 0, 1 and 2 are exact without `pow`, and the image
// around a node is read from a copy laid out in visiting order, which also
// keeps any other power of a voxel once computed, for every later window of
// the call that reads the voxel while the copy holds it.
#include "meanshift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image_volume.hpp"
#include "module_frame.hpp"

namespace profiling {
namespace {

// Traceback lines of the failing statements.
constexpr int kAssertLine = 18;
constexpr int kCopyLine = 19;
constexpr int kImageLine = 21;
constexpr int kUnpackLine = 23;
constexpr int kNodeLine = 24;
constexpr int kStoreLine = 25;
constexpr int kResultLine = 26;
constexpr int kViewLine = 126;
constexpr int kPrefactorLine = 147;

// Tables indexed by the squared distance stay below this many entries; a
// window reaching further (only far outside the image) computes directly.
constexpr uint64_t kTableLimit = uint64_t{1} << 20;

bool fits_int32(double value) {
  return value > -2147483649.0 && value < 2147483648.0;
}

// trunc(index - c) of the exact difference. index - c = (index - t) - f with
// t = trunc(c) and f = c - t, both exact, and |f| < 1.
int64_t truncated_offset(int64_t index, float c) {
  const float whole = std::trunc(c);
  const int64_t k = index - static_cast<int64_t>(whole);
  const float fraction = c - whole;
  if (fraction == 0 || k == 0) return k;
  if (k > 0) return fraction > 0 ? k - 1 : k;
  return fraction > 0 ? k : k + 1;
}

// One axis of a window: indices [lo, hi) and their offsets from the
// coordinate, which never decrease along the axis.
struct Axis {
  int64_t lo = 0, hi = 0;
  std::vector<int64_t> offset;
  std::vector<uint64_t> square;
  bool exhausted = false;  // no memory was left for a window's offsets

  // Room for `count` offsets. The longest window so far sets the capacity,
  // so placing windows rarely allocates; a shortage leaves the window empty
  // and is remembered for the kernel to report.
  bool resize(size_t count) noexcept {
    try {
      offset.resize(count);
      square.resize(count);
      return true;
    } catch (const std::exception&) {
      exhausted = true;
      return false;
    }
  }

  // The window rule around c; false when a bound or an offset does not fit
  // its integer type, which leaves the window empty.
  bool place(float c, Py_ssize_t size, int r) noexcept {
    const double up = static_cast<double>(c) + 0.5 + r;
    const double down = static_cast<double>(c) + 0.5 - r;
    const bool up_inside = up < static_cast<double>(size - 1);
    const bool down_inside = !(down < 0);
    if ((up_inside && !fits_int32(up)) || (down_inside && !fits_int32(down))) {
      return false;
    }
    hi = up_inside ? static_cast<int32_t>(up) : size - 1;
    lo = down_inside ? static_cast<int32_t>(down) : 0;
    const size_t count = lo < hi ? static_cast<size_t>(hi - lo) : 0;
    if (!resize(count)) return false;
    for (size_t i = 0; i < count; ++i) {
      const int64_t d = truncated_offset(lo + static_cast<int64_t>(i), c);
      if (d < INT32_MIN || d > INT32_MAX) return false;
      offset[i] = d;
      square[i] = static_cast<uint64_t>(d * d);
    }
    return count > 0;
  }

  uint64_t largest_square() const noexcept {
    return std::max(square.front(), square.back());
  }

  // Positions [first, last) whose squared offset is at most `limit`.
  std::pair<size_t, size_t> span(uint64_t limit) const noexcept {
    const auto beyond = [limit](int64_t d) {
      return static_cast<uint64_t>(d * d) > limit;
    };
    const auto first =
        std::partition_point(offset.begin(), offset.end(),
                             [&](int64_t d) { return d < 0 && beyond(d); });
    const auto last = std::partition_point(
        first, offset.end(), [&](int64_t d) { return !(d > 0 && beyond(d)); });
    return {static_cast<size_t>(first - offset.begin()),
            static_cast<size_t>(last - offset.begin())};
  }
};

// The largest squared distance d2 with sqrt(d2) <= r in double precision;
// r * r itself unless r is so large that the root rounds down onto r.
uint64_t sphere_limit(int r) {
  const double radius = r;
  const auto inside = [radius](uint64_t d2) {
    return std::sqrt(static_cast<double>(d2)) <= radius;
  };
  uint64_t low = static_cast<uint64_t>(r) * static_cast<uint64_t>(r);
  uint64_t high = UINT64_MAX;
  if (!inside(low + 1)) return low;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (inside(middle) ? low : high) = middle;
  }
  return inside(high) ? high : low;
}

// The box of the window rule and the sphere within it.
struct Window {
  Axis x, y, z;
  uint64_t limit = 0;  // largest squared distance that takes part

  bool place(const ImageVolume& image, const float (&c)[3], int r) noexcept {
    if (r <= 0 || !x.place(c[0], image.size_x, r) ||
        !y.place(c[1], image.size_y, r) || !z.place(c[2], image.size_z, r)) {
      return false;
    }
    limit = sphere_limit(r);
    return true;
  }

  // Upper bound of the squared distances that take part.
  uint64_t reach() const noexcept {
    return std::min(
        limit, x.largest_square() + y.largest_square() + z.largest_square());
  }
};

// Frees memory from malloc and calloc.
struct Free {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// Where a window's voxels are read: the image itself, or the copy of the
// image around the current node, which is indexed by voxel index modulo its
// extents (masks of all ones for the image).
struct Voxels {
  const char* base;
  Py_ssize_t stride_x, stride_y, stride_z;
  int64_t mask_x = -1, mask_y = -1, mask_z = -1;
  bool copied = false;

  static Voxels of(const ImageVolume& image) noexcept {
    return {image.base, image.stride_x, image.stride_y, image.stride_z};
  }
  const char* row(int64_t X, int64_t Y) const noexcept {
    return base + (X & mask_x) * stride_x + (Y & mask_y) * stride_y;
  }
  float value(const char* row, int64_t Z) const noexcept {
    float v;
    std::memcpy(&v, row + (Z & mask_z) * stride_z, sizeof v);
    return v;
  }
};

// A copy of the image around the current node, laid out in visiting order
// (Z fastest) so that the loops read memory in sequence. Voxel (X, Y, Z) sits
// at (X, Y, Z) modulo the copy's power-of-two extents, so a node whose box
// overlaps the last one's only copies the voxels that box lacked. Next to
// each value it can keep the value's power for one order, computed on first
// use: a slot holds the result's bits XOR a signalling NaN that pow never
// returns, so a zeroed slot reads as "not computed yet".
class BoxCopy {
 public:
  // Makes the copy hold the box of `window`, if it can.
  void cover(const ImageVolume& image, const Window& window) noexcept {
    int64_t lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
      lo[axis] = (window.*kAxes[axis]).lo;
      hi[axis] = (window.*kAxes[axis]).hi;
    }
    if (!fit(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2])) return;
    for (int64_t z0 = lo[2]; z0 < hi[2]; z0 += 16) {
      const int64_t z_end = std::min<int64_t>(z0 + 16, hi[2]);
      for (int64_t y = lo[1]; y < hi[1]; ++y) {
        for (int64_t z = z0; z < z_end; ++z) {
          const bool same_y = z + kAhead < z_end;
          const int64_t ahead_y = same_y ? y : y + 1,
                        ahead_z =
                            same_y ? z + kAhead : z + kAhead - (z_end - z0);
          if (ahead_y < hi[1] && ahead_z < z_end) {
            prefetch_row(image, lo[0], hi[0], ahead_y, ahead_z);
          }
          // Rows the last box held lack only their ends.
          if (held_ && lo_[1] <= y && y < hi_[1] && lo_[2] <= z && z < hi_[2]) {
            copy_row(image, y, z, lo[0], std::min(hi[0], lo_[0]));
            copy_row(image, y, z, std::max(lo[0], hi_[0]), hi[0]);
          } else {
            copy_row(image, y, z, lo[0], hi[0]);
          }
        }
      }
    }
    std::copy(lo, lo + 3, lo_);
    std::copy(hi, hi + 3, hi_);
    held_ = true;
  }

  // The copy when it holds the whole box of `window`, else the image.
  Voxels source(const ImageVolume& image, const Window& window) const noexcept {
    for (int axis = 0; axis < 3; ++axis) {
      const Axis& range = window.*kAxes[axis];
      if (!held_ || range.lo < lo_[axis] || range.hi > hi_[axis]) {
        return Voxels::of(image);
      }
    }
    return copy_;
  }

  // The power slots of column (X, Y) for `order`, indexed by Z & mask_z; or
  // nullptr without memory for them.
  uint64_t* power_column(int64_t X, int64_t Y, double order) noexcept {
    if (!powers_for(order)) return nullptr;
    return powers_.get() +
           ((X & copy_.mask_x) * plane_ + (Y & copy_.mask_y) * extent_z_);
  }
  int64_t mask_z() const noexcept { return copy_.mask_z; }

 private:
  static constexpr int64_t kLargestCopy = int64_t{1} << 24;
  static constexpr int64_t kAhead = 4;
  static constexpr Axis Window::* kAxes[3] = {&Window::x, &Window::y,
                                              &Window::z};

  static int64_t power_of_two_above(int64_t size) noexcept {
    int64_t extent = 1;
    while (extent < size) extent *= 2;
    return extent;
  }

  // Room for a box of these sizes; a new layout forgets the copy.
  bool fit(int64_t size_x, int64_t size_y, int64_t size_z) noexcept {
    if (size_x <= extent_x_ && size_y <= extent_y_ && size_z <= extent_z_) {
      return values_ != nullptr;
    }
    held_ = false;
    extent_x_ = power_of_two_above(std::max(size_x, extent_x_));
    extent_y_ = power_of_two_above(std::max(size_y, extent_y_));
    extent_z_ = power_of_two_above(std::max(size_z, extent_z_));
    // One line more per X plane keeps the planes written together apart in
    // the cache.
    const int64_t plane = extent_y_ * extent_z_ + 16;
    plane_ = plane;
    values_.reset();
    powers_.reset();
    if (extent_x_ * plane <= kLargestCopy) {
      values_.reset(static_cast<float*>(
          std::malloc(static_cast<size_t>(extent_x_ * plane) * sizeof(float))));
    }
    copy_ = {reinterpret_cast<const char*>(values_.get()),
             static_cast<Py_ssize_t>(plane * sizeof(float)),
             static_cast<Py_ssize_t>(extent_z_ * sizeof(float)),
             sizeof(float),
             extent_x_ - 1,
             extent_y_ - 1,
             extent_z_ - 1,
             true};
    return values_ != nullptr;
  }

  // A row of the image is a trip to memory; asking for the row kAhead steps
  // ahead keeps several trips under way.
  static void prefetch_row(const ImageVolume& image, int64_t x_lo, int64_t x_hi,
                           int64_t y, int64_t z) noexcept {
    const char* row = Voxels::of(image).row(x_lo, y) + z * image.stride_z;
    for (int64_t x = 0; x < x_hi - x_lo; x += 16) {
      __builtin_prefetch(row + x * image.stride_x);
    }
  }

  void copy_row(const ImageVolume& image, int64_t y, int64_t z, int64_t x_lo,
                int64_t x_hi) noexcept {
    const Voxels from = Voxels::of(image);
    const char* source = from.row(x_lo, y) + z * image.stride_z;
    char* target = const_cast<char*>(copy_.row(0, y)) +
                   (z & copy_.mask_z) * copy_.stride_z;
    for (int64_t x = x_lo; x < x_hi; ++x, source += image.stride_x) {
      std::memcpy(target + (x & copy_.mask_x) * copy_.stride_x, source,
                  sizeof(float));
    }
    if (powers_) {
      uint64_t* slots = power_column(0, y, powers_order_) + (z & copy_.mask_z);
      for (int64_t x = x_lo; x < x_hi; ++x)
        slots[(x & copy_.mask_x) * plane_] = 0;
    }
  }

  // Slots for the powers of `order`, all forgotten when the order changes.
  bool powers_for(double order) noexcept {
    if (!values_) return false;
    const size_t count = static_cast<size_t>((copy_.mask_x + 1) * plane_);
    if (!powers_) {
      powers_.reset(
          static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t))));
      powers_order_ = order;
    } else if (std::memcmp(&order, &powers_order_, sizeof order) != 0) {
      std::memset(powers_.get(), 0, count * sizeof(uint64_t));
      powers_order_ = order;
    }
    return powers_ != nullptr;
  }

  std::unique_ptr<float[], Free> values_;
  std::unique_ptr<uint64_t[], Free> powers_;
  double powers_order_ = 0;
  int64_t plane_ = 0;
  int64_t extent_x_ = 0, extent_y_ = 0, extent_z_ = 0;
  bool held_ = false;
  int64_t lo_[3] = {}, hi_[3] = {};
  Voxels copy_{};
};

// Powers of voxel values. A provider hands out, per (X, Y) column of a
// window read from `voxels`, a callable giving the power of the value v at Z.
struct PowerZero {
  struct Column {
    double operator()(double, int64_t) const noexcept { return 1.0; }
  };
  Column column(int64_t, int64_t, const Voxels&) noexcept { return {}; }
};
struct PowerOne {
  struct Column {
    double operator()(double v, int64_t) const noexcept { return v; }
  };
  Column column(int64_t, int64_t, const Voxels&) noexcept { return {}; }
};
// v is a widened float: its square has at most 48 significant bits, so the
// product is exact and equals pow(v, 2.0).
struct PowerTwo {
  struct Column {
    double operator()(double v, int64_t) const noexcept { return v * v; }
  };
  Column column(int64_t, int64_t, const Voxels&) noexcept { return {}; }
};

// pow(v, order), kept next to the copied values while the copy holds them;
// a window read from the image computes every power.
class CachedPower {
 public:
  struct Column {
    uint64_t* slots;  // by Z & mask_z, or nullptr
    int64_t mask_z;
    double order;

    double operator()(double v, int64_t Z) const noexcept {
      if (slots == nullptr) return std::pow(v, order);
      uint64_t& slot = slots[Z & mask_z];
      if (slot != 0) return decode(slot);
      const double power = std::pow(v, order);
      slot = encode(power);
      return power;
    }
  };

  CachedPower(BoxCopy& box, double order) noexcept : box_(box), order_(order) {}

  Column column(int64_t X, int64_t Y, const Voxels& voxels) noexcept {
    if (!voxels.copied) return {nullptr, 0, order_};
    return {box_.power_column(X, Y, order_), box_.mask_z(), order_};
  }

 private:
  static constexpr uint64_t kMark = 0x7ff4000000000001;

  static uint64_t encode(double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits ^ kMark;
  }
  static double decode(uint64_t slot) noexcept {
    const uint64_t bits = slot ^ kMark;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  BoxCopy& box_;
  double order_;
};

// Values indexed by the squared distance, filled as far as a window needs.
class DistanceTable {
 public:
  // The table for squared distances up to `reach`, or nullptr when it would
  // be too large; `fill(d2)` gives a missing entry.
  template <class Fill>
  const double* cover(uint64_t reach, Fill&& fill) noexcept {
    if (reach >= kTableLimit) return nullptr;
    const size_t wanted = static_cast<size_t>(reach) + 1;
    if (values_.size() < wanted) {
      const size_t start = values_.size();
      try {
        values_.resize(wanted);
      } catch (const std::bad_alloc&) {
        values_.resize(start);
        return nullptr;
      }
      for (size_t d2 = start; d2 < wanted; ++d2) values_[d2] = fill(d2);
    }
    return values_.data();
  }

  void clear() noexcept { values_.clear(); }

 private:
  std::vector<double> values_;
};

double root(uint64_t d2) { return std::sqrt(static_cast<double>(d2)); }

// Per-call working memory: window axes, tables and the copy of the image
// around the current node, with the powers of its values.
struct Workspace {
  Window window;
  DistanceTable roots;    // sqrt(d2), the same for every node
  DistanceTable weights;  // exp(-sqrt(d2) / (2 s2)), for one node's s2
  BoxCopy box;

  bool exhausted() const noexcept {
    return window.x.exhausted || window.y.exhausted || window.z.exhausted;
  }
};

// Runs `body(power, d2, X, Y, Z)` for every voxel of the placed window that
// lies within its sphere, in visiting order (X outermost, Z innermost).
template <class Power, class Body>
void visit_sphere(const Voxels& voxels, const Window& window, Power& power,
                  Body&& body) noexcept {
  const Axis &ax = window.x, &ay = window.y, &az = window.z;
  for (size_t ix = 0; ix < ax.square.size(); ++ix) {
    const uint64_t dx2 = ax.square[ix];
    if (dx2 > window.limit) continue;
    const int64_t X = ax.lo + static_cast<int64_t>(ix);
    for (size_t iy = 0; iy < ay.square.size(); ++iy) {
      const uint64_t dxy2 = dx2 + ay.square[iy];
      if (dxy2 > window.limit) continue;
      const int64_t Y = ay.lo + static_cast<int64_t>(iy);
      const auto [first, last] = az.span(window.limit - dxy2);
      const auto column = power.column(X, Y, voxels);
      const char* row = voxels.row(X, Y);
      for (size_t iz = first; iz < last; ++iz) {
        const int64_t Z = az.lo + static_cast<int64_t>(iz);
        body(column(voxels.value(row, Z), Z), dxy2 + az.square[iz], X, Y, Z);
      }
    }
  }
}

// Adaptive radius and width of the weighting function.
struct Scale {
  int wr_t = 1;
  double s = 0.25, s2 = 0.0625;
};

template <class Power>
Scale first_phase(const ImageVolume& image, const float (&c)[3],
                  int window_radius, Power& power, Workspace& work) noexcept {
  double mean = 0, count = 0;
  Window& window = work.window;
  if (window.place(image, c, window_radius)) {
    work.box.cover(image, window);
    const double* roots = work.roots.cover(window.reach(), root);
    visit_sphere(work.box.source(image, window), window, power,
                 [&](double w, uint64_t d2, int64_t, int64_t, int64_t) {
                   mean += w * (roots ? roots[d2] : root(d2));
                   count += w;
                 });
  }
  mean = mean / (count + 1e-05);
  Scale scale;
  if (mean > 1) {
    // Only weights that are negative or not finite make the mean exceed
    // every distance; the radius then saturates.
    scale.wr_t = mean < 2147483648.0 ? static_cast<int32_t>(mean) : INT32_MAX;
    scale.s = scale.wr_t * 0.25;
    scale.s2 = scale.s * scale.s;
  }
  return scale;
}

// 1 / (2 pi s2)^1.5, with the product formed by Python arithmetic on the
// module global `np`'s `pi`, so a replaced `np` takes effect.
bool form_prefactor(double s2, double& prefactor) noexcept {
  Ref np(lookup_global(constants.name_np));
  if (!np) return false;
  Ref pi(PyObject_GetAttr(np.get(), constants.name_pi));
  if (!pi) return false;
  Ref two_pi(PyNumber_Multiply(constants.int_two, pi.get()));
  if (!two_pi) return false;
  Ref s2_object(PyFloat_FromDouble(s2));
  if (!s2_object) return false;
  Ref product(PyNumber_Multiply(two_pi.get(), s2_object.get()));
  double value;
  if (!product || !as_double(product.get(), value)) return false;
  prefactor = 1.0 / std::pow(value, 1.5);
  return true;
}

struct Centroid {
  double tot_x = 0, tot_y = 0, tot_z = 0, sum_v = 0;
};

template <class Power>
Centroid weigh_window(const ImageVolume& image, const float (&c)[3], int wr_t,
                      const Scale& scale, double prefactor, Power& power,
                      Workspace& work) noexcept {
  Centroid sums;
  Window& window = work.window;
  if (!window.place(image, c, wr_t)) return sums;
  const double width = 2 * scale.s2;
  const auto gauss = [width](uint64_t d2) {
    return std::exp(-root(d2) / width);
  };
  const double* gauss_table = work.weights.cover(window.reach(), gauss);
  visit_sphere(work.box.source(image, window), window, power,
               [&](double p, uint64_t d2, int64_t X, int64_t Y, int64_t Z) {
                 const double w = (p * prefactor) *
                                  (gauss_table ? gauss_table[d2] : gauss(d2));
                 sums.tot_x += w * static_cast<double>(X);
                 sums.tot_y += w * static_cast<double>(Y);
                 sums.tot_z += w * static_cast<double>(Z);
                 sums.sum_v += w;
               });
  return sums;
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

// The mean-shift loop. It has no iteration cap; a window that no longer
// shrinks can carry the position round a cycle, and that is detected
// (Brent) and ends the loop, as it would otherwise never end.
template <class Power>
void second_phase(const ImageVolume& image, float (&c)[3], const Scale& scale,
                  double prefactor, Power& power, Workspace& work) noexcept {
  work.weights.clear();
  const int shrink = static_cast<int32_t>(scale.s);
  int wr_t = scale.wr_t;
  LoopState seen{{c[0], c[1], c[2]}, wr_t};
  long steps = 0, lap = 1;
  while (true) {
    const Centroid sums =
        weigh_window(image, c, wr_t, scale, prefactor, power, work);
    if (sums.sum_v < 1e-05) return;
    const double x_ = sums.tot_x / sums.sum_v, y_ = sums.tot_y / sums.sum_v,
                 z_ = sums.tot_z / sums.sum_v;
    const double dx = c[0] - x_, dy = c[1] - y_, dz = c[2] - z_;
    const double center_dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    c[0] = static_cast<float>(x_);
    c[1] = static_cast<float>(y_);
    c[2] = static_cast<float>(z_);
    wr_t = wr_t - shrink;
    if (center_dist < 1) return;
    const LoopState now{{c[0], c[1], c[2]}, wr_t};
    if (now == seen) return;
    if (++steps == lap) {
      seen = now;
      lap *= 2;
      steps = 0;
    }
  }
}

template <class Power>
bool refine(const ImageVolume& image, float (&c)[3], int window_radius,
            Power& power, Workspace& work) noexcept {
  const Scale scale = first_phase(image, c, window_radius, power, work);
  double prefactor;
  if (!form_prefactor(scale.s2, prefactor)) return false;
  second_phase(image, c, scale, prefactor, power, work);
  return true;
}

// Calls `run(power)` with the cheapest exact provider of pow(v, order).
template <class Run>
bool with_power(double order, Workspace& work, Run&& run) noexcept {
  if (order == 0.0) {
    PowerZero power;
    return run(power);
  }
  if (order == 1.0) {
    PowerOne power;
    return run(power);
  }
  if (order == 2.0) {
    PowerTwo power;
    return run(power);
  }
  CachedPower power(work.box, order);
  return run(power);
}

// Refines (x, y, z) in place; on failure leaves them unchanged with an
// exception pending.
void marker_meanshift(float& x, float& y, float& z, PyObject* img,
                      int window_radius, double order,
                      Workspace& work) noexcept {
  ImageView view;
  if (!view.acquire(img)) {
    add_traceback("marker_meanshift", kViewLine);
    return;
  }
  float c[3] = {x, y, z};
  const bool refined = with_power(order, work, [&](auto& power) {
    return refine(view.volume(), c, window_radius, power, work);
  });
  if (!refined) {
    view.release();
    add_traceback("marker_meanshift", kPrefactorLine);
    return;
  }
  if (work.exhausted()) {
    PyErr_NoMemory();
    return;
  }
  x = c[0];
  y = c[1];
  z = c[2];
}

// record[2:5] = (x, y, z) as Python floats.
bool store_position(PyObject* record, float x, float y, float z) noexcept {
  Ref position(Py_BuildValue("(ddd)", static_cast<double>(x),
                             static_cast<double>(y), static_cast<double>(z)));
  return position && PyObject_SetItem(record, constants.slice_position,
                                      position.get()) == 0;
}

}  // namespace

PyObject* neuron_meanshift(PyObject* tree, PyObject* img,
                           PyObject* window_radius, PyObject* order) noexcept {
  ImageView view;
  const auto fail = [&view](int line) -> PyObject* {
    view.release();
    add_traceback("neuron_meanshift", line);
    return nullptr;
  };
  if (assertions_enabled && ndarray_ndim(img) != 3) {
    PyErr_SetNone(builtin_assertion_error);
    return fail(kAssertLine);
  }
  Ref records(copy_records(tree));
  if (!records) return fail(kCopyLine);
  Ref image(astype_float32(img));
  if (!image || !view.acquire(image.get())) return fail(kImageLine);
  Workspace work;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject* record = PyList_GET_ITEM(records.get(), i);
    float x, y, z;
    if (!unpack_position(record, x, y, z)) return fail(kUnpackLine);
    int radius;
    double exponent;
    if (!as_int32(window_radius, radius) || !as_double(order, exponent)) {
      return fail(kNodeLine);
    }
    marker_meanshift(x, y, z, image.get(), radius, exponent, work);
    if (PyErr_Occurred()) return fail(kNodeLine);
    if (!store_position(record, x, y, z)) return fail(kStoreLine);
    if (!finish_record(records.get(), i)) return fail(kResultLine);
  }
  return records.release();
}

}  // namespace profiling
