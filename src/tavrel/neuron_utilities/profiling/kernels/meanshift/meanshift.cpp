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
#include "kernels/meanshift/meanshift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "kernels/meanshift/window_sums.hpp"

namespace profiling {
namespace {

// Tables indexed by the squared distance stay below this many entries; a
// window reaching further (only far outside the image) computes directly.
constexpr uint64_t kTableLimit = uint64_t{1} << 20;

// A window whose lines could need more table entries than this (one far
// larger than its image) is summed row by row without them.
constexpr size_t kEntriesLimit = size_t{1} << 22;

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

// floor(sqrt(v)) for every 64-bit v.
uint64_t floor_root(uint64_t v) noexcept {
  constexpr uint64_t kLargest = 0xffffffff;  // its square still fits
  uint64_t root = std::min<uint64_t>(
      kLargest, static_cast<uint64_t>(std::sqrt(static_cast<double>(v))));
  while (root * root > v) --root;
  while (root < kLargest && (root + 1) * (root + 1) <= v) ++root;
  return root;
}

// One axis of a window: indices [lo, hi) and their offsets from the
// coordinate, which never decrease along the axis.
struct Axis {
  int64_t lo = 0, hi = 0;
  std::vector<int64_t> offset;
  std::vector<uint64_t> square;
  // Offsets rise by one from index to index, except that 0 comes twice when
  // the coordinate lies between two indices of the window.
  int64_t first_offset = 0;
  bool zero_twice = false;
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
  bool place(float c, std::ptrdiff_t size, int r) noexcept {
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
    zero_twice = false;
    for (size_t i = 0; i < count; ++i) {
      const int64_t d = truncated_offset(lo + static_cast<int64_t>(i), c);
      if (d < INT32_MIN || d > INT32_MAX) return false;
      offset[i] = d;
      square[i] = static_cast<uint64_t>(d * d);
      zero_twice |= d == 0 && i > 0 && offset[i - 1] == 0;
    }
    first_offset = count > 0 ? offset[0] : 0;
    return count > 0;
  }

  uint64_t largest_square() const noexcept {
    return std::max(square.front(), square.back());
  }

  // What a span needs to know of the axis, as plain values.
  struct Spans {
    int64_t count, first_offset;
    bool zero_twice;

    // Positions [first, last) whose offset is at most `reach` either way.
    std::pair<size_t, size_t> within(int64_t reach) const noexcept {
      const int64_t first =
          std::clamp<int64_t>(-reach - first_offset, 0, count);
      const int64_t last = std::clamp<int64_t>(
          reach + 1 - first_offset + zero_twice, first, count);
      return {static_cast<size_t>(first), static_cast<size_t>(last)};
    }
  };

  Spans spans() const noexcept {
    return {static_cast<int64_t>(offset.size()), first_offset, zero_twice};
  }

  // Positions [first, last) whose squared offset is at most `limit`.
  std::pair<size_t, size_t> span(uint64_t limit) const noexcept {
    return spans().within(static_cast<int64_t>(floor_root(limit)));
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
  uint64_t limit = 0;                // largest squared distance that takes part
  Checkpoint* checkpoint = nullptr;  // passed between the lines of the sums
  Reach* block = nullptr;            // set only when the image is a block

  bool place(const ImageVolume& image, const float (&c)[3], int r) noexcept {
    if (r <= 0 || !x.place(c[0], image.size_x, r) ||
        !y.place(c[1], image.size_y, r) || !z.place(c[2], image.size_z, r)) {
      return false;
    }
    // Outside its block a window is treated as empty: nothing is read.
    if (block && !block->admit({x.lo, y.lo, z.lo}, {x.hi, y.hi, z.hi})) {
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

// Frees memory from calloc.
struct Free {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// Powers of voxel values. A provider hands out, per (Y, Z) row of the image,
// a callable giving the power of the value v at X.
struct PowerZero {
  static constexpr PowerForm form = PowerForm::zero;
  static constexpr double error = 0;
  struct Row {
    double operator()(float, int64_t) const noexcept { return 1.0; }
  };
  void cover(const Window&) noexcept {}
  Row row(int64_t, int64_t) noexcept { return {}; }
};
struct PowerOne {
  static constexpr double error = 0;
  struct Row {
    double operator()(float v, int64_t) const noexcept { return v; }
  };
  void cover(const Window&) noexcept {}
  Row row(int64_t, int64_t) noexcept { return {}; }
};
// v is a widened float: its square has at most 48 significant bits, so the
// product is exact and equals pow(v, 2.0).
struct PowerTwo {
  static constexpr PowerForm form = PowerForm::two;
  static constexpr double error = 0;
  struct Row {
    double operator()(float v, int64_t) const noexcept {
      return static_cast<double>(v) * v;
    }
  };
  void cover(const Window&) noexcept {}
  Row row(int64_t, int64_t) noexcept { return {}; }
};

// pow(v, order) of the voxels visited during one call, kept by voxel position
// modulo power-of-two extents. A slot also keeps the value it was computed
// for, so a slot that another voxel took over is simply computed again.
class PowerCache {
 public:
  static constexpr double error = 0;
  struct Slot {
    double power;
    uint32_t value;  // bits of the float
    uint32_t filled;
  };

  struct Row {
    Slot* slots;  // by X & mask_x, or nullptr without memory
    int64_t mask_x;
    double order;

    double operator()(float v, int64_t X) const noexcept {
      if (slots == nullptr) return std::pow(static_cast<double>(v), order);
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      Slot& slot = slots[X & mask_x];
      if (slot.filled && slot.value == bits) return slot.power;
      slot = {std::pow(static_cast<double>(v), order), bits, 1};
      return slot.power;
    }
  };

  // The slots now serve `order`; those of another order are forgotten.
  void use(double order) noexcept {
    if (std::memcmp(&order, &order_, sizeof order) == 0) return;
    order_ = order;
    if (slots_) std::memset(slots_.get(), 0, slot_count() * sizeof(Slot));
  }

  // Extents that hold the window's box without two voxels sharing a slot,
  // within a bound on the memory taken.
  void cover(const Window& window) noexcept {
    const int64_t sizes[3] = {window.x.hi - window.x.lo,
                              window.y.hi - window.y.lo,
                              window.z.hi - window.z.lo};
    int64_t extents[3];
    for (int axis = 0; axis < 3; ++axis) {
      extents[axis] = extent_[axis];
      while (extents[axis] < sizes[axis]) extents[axis] *= 2;
    }
    // Beyond the bound the extents stay smaller: voxels then share slots,
    // which costs recomputation only.
    for (int axis = 0; extents[0] * extents[1] * extents[2] > kLargest;
         axis = (axis + 1) % 3) {
      if (extents[axis] > extent_[axis]) extents[axis] /= 2;
    }
    if (std::equal(extents, extents + 3, extent_)) return;
    std::copy(extents, extents + 3, extent_);
    slots_.reset(static_cast<Slot*>(std::calloc(slot_count(), sizeof(Slot))));
  }

  Row row(int64_t Y, int64_t Z) noexcept {
    if (!slots_) return {nullptr, 0, order_};
    const int64_t index =
        ((Z & (extent_[2] - 1)) * extent_[1] + (Y & (extent_[1] - 1))) *
        extent_[0];
    return {slots_.get() + index, extent_[0] - 1, order_};
  }

 private:
  static constexpr int64_t kLargest = int64_t{1} << 21;

  size_t slot_count() const noexcept {
    return static_cast<size_t>(extent_[0] * extent_[1] * extent_[2]);
  }

  std::unique_ptr<Slot[], Free> slots_;
  int64_t extent_[3] = {1, 1, 1};
  double order_ = std::nan("");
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

// Order 2.5: window sums take the stand-in (v * v) * sqrt(v), which lies
// within a relative `error` of the math library's pow(v, 2.5) on the
// assumption stated in window_sums_body.hpp; every other walk takes pow
// itself, kept in the call's cache.
struct PowerTwoAndHalf {
  static constexpr PowerForm form = PowerForm::two_and_half;
  static constexpr double error = 0x1p-50;
  PowerCache& exact;

  void cover(const Window& window) noexcept { exact.cover(window); }
  PowerCache::Row row(int64_t Y, int64_t Z) noexcept { return exact.row(Y, Z); }
};

// Grow-only storage for plain values, left uninitialised.
template <class T>
class Scratch {
 public:
  // Room for `count` values, the old ones not kept; nullptr without memory.
  T* room(size_t count) noexcept {
    if (count > capacity_ || !data_) {
      data_.reset(new (std::nothrow) T[std::max<size_t>(count, 1)]);
      capacity_ = data_ ? std::max<size_t>(count, 1) : 0;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

double root(uint64_t d2) { return std::sqrt(static_cast<double>(d2)); }

// A line's positions [first, last) along X.
struct LineSpan {
  size_t first, last;
};

}  // namespace

// Per-call working memory: window axes, tables and cached powers.
struct Workspace {
  Window window;
  DistanceTable roots;    // sqrt(d2), the same for every node
  DistanceTable weights;  // exp(-sqrt(d2) / (2 s2)), for one node's s2
  DistanceTable reaches;  // floor(sqrt(d2)), the same for every node
  PowerCache powers;
  // The lines of one window's sphere for the window sums, and their table
  // entries: lines at the same dy^2 + dz^2 share them.
  Scratch<SumRow> rows;
  Scratch<double> entries;
  Scratch<const double*> entries_of;  // by dy^2 + dz^2
  Scratch<LineSpan> spans;            // by limit - (dy^2 + dz^2)
  const SumKernels& kernels = chosen_sum_kernels();

  bool exhausted() const noexcept {
    return window.x.exhausted || window.y.exhausted || window.z.exhausted;
  }
};

namespace {

// A table entry, or the function itself where there is no table.
template <class Function>
double from_table(const double* table, uint64_t d2, Function&& function) {
  return table ? table[d2] : function(d2);
}

// Lines longer than this come in pieces, so that checkpoints stay close.
constexpr size_t kLinePiece = size_t{1} << 16;

// Calls line(i, j, d2, first, last) for every line of the window's sphere
// along `inner`: i and j index `outer` and `middle`, taken in ascending
// order, d2 is their part of the squared distance, and the line's positions
// on `inner` are [first, last), a long line's in pieces. The checkpoint is
// passed before each call; once it stops the work, no more calls come.
template <class Line>
void for_each_line(Checkpoint& checkpoint, const Axis& outer,
                   const Axis& middle, const Axis& inner, uint64_t limit,
                   Line&& line) noexcept {
  for (size_t i = 0; i < outer.square.size(); ++i) {
    if (outer.square[i] > limit) continue;
    for (size_t j = 0; j < middle.square.size(); ++j) {
      const uint64_t d2 = outer.square[i] + middle.square[j];
      if (d2 > limit) continue;
      const auto [first, last] = inner.span(limit - d2);
      size_t from = first;
      do {
        const size_t to = std::min(last, from + kLinePiece);
        if (!checkpoint.pass(static_cast<int64_t>(to - from) + 1)) return;
        line(i, j, d2, from, to);
        from = to;
      } while (from < last);
    }
  }
}

// Runs `body(p, d2, X, Y, Z)` for every voxel of the placed window that lies
// within its sphere, in visiting order (X outermost, Z innermost), p being
// the voxel's power.
template <class Power, class Body>
void visit_sphere(const ImageVolume& image, const Window& window, Power& power,
                  Body&& body) noexcept {
  const Axis& az = window.z;
  for_each_line(
      *window.checkpoint, window.x, window.y, az, window.limit,
      [&](size_t ix, size_t iy, uint64_t dxy2, size_t first, size_t last) {
        const int64_t X = window.x.lo + static_cast<int64_t>(ix);
        const int64_t Y = window.y.lo + static_cast<int64_t>(iy);
        for (size_t iz = first; iz < last; ++iz) {
          const int64_t Z = az.lo + static_cast<int64_t>(iz);
          const double p = power.row(Y, Z)(image.at(Z, Y, X), X);
          body(p, dxy2 + az.square[iz], X, Y, Z);
        }
      });
}

// Two sums over the voxels of a row.
struct Pair {
  double u = 0, w = 0;
};

// What the bound on sums taken in memory order needs to know of them: how
// many terms they add, and whether a term may be negative (the bound holds
// for terms >= 0 only).
struct RowSums {
  uint64_t terms = 0;
  bool negative = false;  // some power was below zero
};

// The sum of `term(ix)` over ix in [first, last), in four interleaved lanes
// so that the additions overlap.
template <class Term>
Pair sum_lanes(size_t first, size_t last, Term&& term) noexcept {
  double u0 = 0, u1 = 0, u2 = 0, u3 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  size_t ix = first;
  for (; ix + 4 <= last; ix += 4) {
    const Pair t0 = term(ix), t1 = term(ix + 1), t2 = term(ix + 2),
               t3 = term(ix + 3);
    u0 += t0.u, w0 += t0.w, u1 += t1.u, w1 += t1.w;
    u2 += t2.u, w2 += t2.w, u3 += t3.u, w3 += t3.w;
  }
  for (; ix < last; ++ix) {
    const Pair t = term(ix);
    u0 += t.u, w0 += t.w;
  }
  return {(u0 + u1) + (u2 + u3), (w0 + w1) + (w2 + w3)};
}

// Address of the first voxel of the window's box in row (iz, iy).
const char* row_start(const ImageVolume& image, const Window& window, size_t iz,
                      size_t iy) noexcept {
  return image.base +
         (window.z.lo + static_cast<int64_t>(iz)) * image.stride_z +
         (window.y.lo + static_cast<int64_t>(iy)) * image.stride_y +
         window.x.lo * image.stride_x;
}

// Rows lie apart in memory; asking early for the row a few ahead (in this
// plane or the next) keeps its trip to memory under way while the rows
// before it are summed.
void prefetch_row_ahead(const ImageVolume& image, const Window& window,
                        size_t iz, size_t iy, size_t first,
                        size_t last) noexcept {
  constexpr size_t kRowsAhead = 4;
  const size_t rows = window.y.offset.size();
  iy += kRowsAhead;
  if (iy >= rows) iy -= rows, ++iz;
  if (iz >= window.z.offset.size() || iy >= rows) return;
  const char* row = row_start(image, window, iz, iy);
  for (size_t ix = first; ix < last; ix += 16) {
    __builtin_prefetch(row + static_cast<std::ptrdiff_t>(ix) * image.stride_x);
  }
}

// Runs `row(Y, Z, sums)` for every row of the window's sphere in memory
// order (Z, then Y, then X), where `sums` adds up `term(p, t, X)` over the
// row's voxels: p is the voxel's power, t its entry in `table` (indexed by
// the squared distance) and X its index as a double.
template <class Power, class Term, class Row>
RowSums sum_rows(const ImageVolume& image, const Window& window, Power& power,
                 const double* table, Term&& term, Row&& row) noexcept {
  RowSums totals;
  const Axis& ax = window.x;
  const uint64_t* squares = ax.square.data();
  for_each_line(
      *window.checkpoint, window.z, window.y, ax, window.limit,
      [&](size_t iz, size_t iy, uint64_t dyz2, size_t first, size_t last) {
        const int64_t Y = window.y.lo + static_cast<int64_t>(iy);
        const int64_t Z = window.z.lo + static_cast<int64_t>(iz);
        const char* line = row_start(image, window, iz, iy);
        prefetch_row_ahead(image, window, iz, iy, first, last);
        totals.terms += last - first;
        const auto at = power.row(Y, Z);
        bool negative = false;
        row(Y, Z, sum_lanes(first, last, [&](size_t ix) {
              const float v = read_float(
                  line + static_cast<std::ptrdiff_t>(ix) * image.stride_x);
              const int64_t X = ax.lo + static_cast<int64_t>(ix);
              const double p = at(v, X);
              negative |= p < 0;
              return term(p, table[dyz2 + squares[ix]], static_cast<double>(X));
            }));
        totals.negative |= negative;
      });
  return totals;
}

// Whether a provider of powers has a form for the window sums.
template <class Power, class = void>
struct HasForm : std::false_type {};
template <class Power>
struct HasForm<Power, decltype(void(Power::form))> : std::true_type {};

// The window's X positions of the line at every dy^2 + dz^2 = limit - rest,
// by rest: the lines' spans change only where the root of rest does.
void fill_spans(const Window& window, const double* reaches,
                LineSpan* spans) noexcept {
  const Axis::Spans x_spans = window.x.spans();
  for (uint64_t rest = 0; rest <= window.limit;) {
    const int64_t reach = static_cast<int64_t>(reaches[rest]);
    const auto [first, last] = x_spans.within(reach);
    const uint64_t next = std::min(
        window.limit + 1, static_cast<uint64_t>((reach + 1) * (reach + 1)));
    for (; rest < next; ++rest) spans[rest] = {first, last};
  }
}

// Copies the entries of `table` along a line at dy^2 + dz^2 = dyz2 into
// `into`; returns where they end.
double* copy_entries(const double* table, uint64_t dyz2, const Axis& x,
                     LineSpan span, double* into) noexcept {
  for (size_t ix = span.first; ix < span.last; ++ix) {
    *into++ = table[dyz2 + x.square[ix]];
  }
  return into;
}

// Lays out the lines of the window's sphere in the workspace, each with its
// voxels' entries of `table`, and counts their voxels; false when a table
// would be too large or memory runs out.
bool lay_out_lines(const ImageVolume& image, const Window& window,
                   const double* table, Workspace& work, WindowRows& rows,
                   uint64_t& terms) noexcept {
  const uint64_t limit = window.limit;
  const double* reaches = work.reaches.cover(
      limit, [](uint64_t d2) { return static_cast<double>(floor_root(d2)); });
  if (!reaches) return false;
  const Axis &ax = window.x, &ay = window.y, &az = window.z;
  const size_t distances = static_cast<size_t>(limit) + 1;
  const size_t most_lines = ay.offset.size() * az.offset.size();
  const size_t most_entries =
      std::min(distances, most_lines) * ax.offset.size();
  if (most_entries > kEntriesLimit) return false;
  SumRow* const lines = work.rows.room(most_lines);
  double* const entries = work.entries.room(most_entries);
  const double** const entries_of = work.entries_of.room(distances);
  LineSpan* const spans = work.spans.room(distances);
  if (!lines || !entries || !entries_of || !spans) return false;
  std::fill_n(entries_of, distances, nullptr);
  fill_spans(window, reaches, spans);
  const Axis::Spans y_spans = ay.spans();
  const uint64_t* y_squares = ay.square.data();
  const int64_t x_lo = ax.lo, y_lo = ay.lo;
  const std::ptrdiff_t stride_y = image.stride_y;
  SumRow* line = lines;
  double* unused = entries;
  uint64_t voxels = 0;  // not `terms`, which the lines' stores might alias
  for (size_t iz = 0; iz < az.square.size(); ++iz) {
    const uint64_t dz2 = az.square[iz];
    if (dz2 > limit) continue;
    const double z = static_cast<double>(az.lo + static_cast<int64_t>(iz));
    const auto [y_first, y_last] =
        y_spans.within(static_cast<int64_t>(reaches[limit - dz2]));
    const char* plane = row_start(image, window, iz, 0);
    for (size_t iy = y_first; iy < y_last; ++iy) {
      const uint64_t dyz2 = dz2 + y_squares[iy];
      const LineSpan span = spans[limit - dyz2];
      if (span.first == span.last) continue;
      const double*& line_entries = entries_of[dyz2];
      if (!line_entries) {
        line_entries = unused;
        unused = copy_entries(table, dyz2, ax, span, unused);
      }
      const int64_t first = static_cast<int64_t>(span.first);
      *line++ = SumRow{plane + static_cast<std::ptrdiff_t>(iy) * stride_y +
                           first * static_cast<std::ptrdiff_t>(sizeof(float)),
                       line_entries,
                       span.last - span.first,
                       static_cast<double>(x_lo + first),
                       static_cast<double>(y_lo + static_cast<int64_t>(iy)),
                       z};
      voxels += span.last - span.first;
    }
  }
  rows.rows = lines;
  rows.count = static_cast<size_t>(line - lines);
  terms = voxels;
  return true;
}

// The lines of the window's sphere for the window sums, and how many voxels
// they hold; false where the sums do not apply: the image's rows are not
// contiguous, the power has no form for them, or no memory is left.
template <class Power>
bool sphere_rows(const ImageVolume& image, const Window& window,
                 const double* table, Workspace& work, WindowRows& rows,
                 uint64_t& terms) noexcept {
  if constexpr (!HasForm<Power>::value) {
    return false;
  } else {
    rows.power = Power::form;
    return image.stride_x == sizeof(float) &&
           lay_out_lines(image, window, table, work, rows, terms);
  }
}

// How far a value formed from sums taken in memory order may lie from the
// one the visiting order gives. For n terms >= 0 every order of addition
// stays within (n - 1) u of the exact sum relative to it (u = 2^-53), and a
// product by a row's index taken after the row's sum adds one rounding; so
// the two orders' sums differ by at most about 2 (n + 1) u relative to them,
// and quotients of such sums by about 4 (n + 2) u. Powers within a relative
// e of pow move every such sum by at most e relative and a quotient by about
// 2 e more. A spread allows four times all that, plus an absolute term far
// above what underflow can lose.
struct Bound {
  double relative, absolute;

  Bound(uint64_t terms, double power_error) noexcept
      : relative(16.0 * (static_cast<double>(terms) + 8.0) * 0x1p-53 +
                 8.0 * power_error),
        absolute((static_cast<double>(terms) + 8.0) * 0x1p-1000) {}

  double spread(double value) const noexcept {
    return std::fabs(value) * relative + absolute;
  }

  // Whether every value within the spread of `value` gives f the same
  // result; f must be monotone.
  template <class F>
  bool settles(double value, F&& f) const noexcept {
    const double width = spread(value);
    return f(value - width) == f(value + width);
  }
};

bool all_finite(std::initializer_list<double> values) noexcept {
  for (double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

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
// the bound settles it: only that radius leaves the phase.
template <class Power>
bool settled_radius(const ImageVolume& image, const Window& window,
                    Power& power, const double* roots, Workspace& work,
                    int& wr_t) noexcept {
  double mean = 0, count = 0;
  RowSums sums;
  WindowRows rows;
  if (sphere_rows<Power>(image, window, roots, work, rows, sums.terms)) {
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
  const double* roots = work.roots.cover(window.reach(), root);
  int wr_t;
  if (roots && settled_radius(image, window, power, roots, work, wr_t)) {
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

// float(value) when every double within `spread` of it rounds the same way.
bool rounds_alike(double value, double spread, float& rounded) noexcept {
  rounded = static_cast<float>(value);
  const double below =
      (static_cast<double>(rounded) + std::nextafter(rounded, -HUGE_VALF)) / 2;
  const double above =
      (static_cast<double>(rounded) + std::nextafter(rounded, HUGE_VALF)) / 2;
  return std::isfinite(below) && std::isfinite(above) &&
         value - spread > below && value + spread < above;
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
                       Power& power, const double* gauss, double prefactor,
                       Workspace& work, float (&c)[3], Step& step) noexcept {
  Centroid sums;
  RowSums totals;
  WindowRows rows;
  if (sphere_rows<Power>(image, window, gauss, work, rows, totals.terms)) {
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
// order do not settle it.
template <class Power>
Step iterate(const ImageVolume& image, float (&c)[3], int wr_t,
             const Scale& scale, double prefactor, Power& power,
             Workspace& work) noexcept {
  Centroid sums;
  Window& window = work.window;
  if (!window.place(image, c, wr_t)) return step_from(sums, c);
  const double width = 2 * scale.s2;
  const auto gauss = [width](uint64_t d2) {
    return std::exp(-root(d2) / width);
  };
  const double* gauss_table = work.weights.cover(window.reach(), gauss);
  Step step;
  if (gauss_table && settled_iteration(image, window, power, gauss_table,
                                       prefactor, work, c, step)) {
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
  work.weights.clear();
  const int shrink = static_cast<int32_t>(scale.s);
  int wr_t = scale.wr_t;
  LoopState seen{{c[0], c[1], c[2]}, wr_t};
  long steps = 0, lap = 1;
  while (true) {
    const float start[3] = {c[0], c[1], c[2]};
    Step step;
    if (!run_unit(image, work, [&](const ImageVolume& v) {
          std::copy(start, start + 3, c);
          step = iterate(v, c, wr_t, scale, prefactor, power, work);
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
  work.powers.use(order);
  if (order == 2.5) {
    PowerTwoAndHalf power{work.powers};
    return run(power);
  }
  return run(work.powers);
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
