// A call's working memory: the powers of voxel values and what provides
// them, the tables indexed by the squared distance, and the room the window
// sums lay their lines out in. Included only by meanshift.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kernels/meanshift/window.hpp"
#include "kernels/meanshift/window_sums.hpp"

namespace profiling {
namespace mean_shift {

// Tables indexed by the squared distance stay below this many entries; a
// window reaching further (only far outside the image) computes directly.
constexpr uint64_t kTableLimit = uint64_t{1} << 20;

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

inline double root(uint64_t d2) { return std::sqrt(static_cast<double>(d2)); }

// A table entry, or the function itself where there is no table.
template <class Function>
double from_table(const double* table, uint64_t d2, Function&& function) {
  return table ? table[d2] : function(d2);
}

// A line's positions [first, last) along X.
struct LineSpan {
  size_t first, last;
};

// A window's X offsets rise by one from index to index but for 0, which
// comes twice where the coordinate lies between two indices. So the
// entries of a table along any window's line at dy^2 + dz^2 = dyz2 are a
// part of one line of entries for the offsets -reach..reach (reach =
// floor(sqrt(limit - dyz2))), 0 taken twice or once: lines kept for a call,
// for a table that stays the same throughout it (the roots), and filled as
// windows first need them.
class SharedLines {
 public:
  explicit SharedLines(bool zero_twice) noexcept : zero_twice_(zero_twice) {}

  // Ready for windows of the sphere limit `limit`, `reaches` giving
  // floor(sqrt(rest)); false where the lines would take too many entries or
  // no memory is left.
  bool serve(uint64_t limit, const double* reaches,
             size_t most_entries) noexcept {
    if (limit == limit_) return true;
    limit_ = kNone;
    size_t needed = 0;
    for (uint64_t rest = 0; rest <= limit && needed <= most_entries; ++rest) {
      needed += 2 * static_cast<size_t>(reaches[rest]) + 2;
    }
    if (needed > most_entries) return false;
    const size_t distances = static_cast<size_t>(limit) + 1;
    unused_ = entries_.room(needed);
    line_of_ = lines_.room(distances);
    if (!unused_ || !line_of_) return false;
    std::fill_n(line_of_, distances, nullptr);
    limit_ = limit;
    return true;
  }

  // The entries of `table` along the line at dyz2, from offset -reach on.
  const double* line(const double* table, uint64_t dyz2,
                     int64_t reach) noexcept {
    const double*& entries = line_of_[dyz2];
    if (!entries) {
      entries = unused_;
      for (int64_t d = -reach; d <= reach; ++d) {
        const double entry = table[dyz2 + static_cast<uint64_t>(d * d)];
        *unused_++ = entry;
        if (d == 0 && zero_twice_) *unused_++ = entry;
      }
    }
    return entries;
  }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  const bool zero_twice_;
  uint64_t limit_ = kNone;
  Scratch<double> entries_;
  Scratch<const double*> lines_;
  const double** line_of_ = nullptr;  // by dy^2 + dz^2, in lines_
  double* unused_ = nullptr;          // in entries_
};

// Lines kept for a call, and the sphere limit they serve: windows of that
// limit or a smaller one take their entries from them.
struct LinesToShare {
  SharedLines* lines = nullptr;  // none: each window copies its entries
  uint64_t limit = 0;
};

// The loop's tables for one adaptive radius, which fixes the Gaussian
// factors: those and the lines of them, kept for the call, as many nodes
// come to the same radius. The loop's first window is its largest, so
// tables made for its limit serve every window after it.
struct LoopTables {
  double width;  // 2 s2 of the weights
  DistanceTable weights;
  SharedLines lines[2] = {SharedLines(false), SharedLines(true)};
};

}  // namespace mean_shift

// Per-call working memory: window axes, tables and cached powers.
struct Workspace {
  mean_shift::Window window;
  // Tables by the squared distance d2: roots sqrt(d2) and reaches
  // floor(sqrt(d2)), the same for every node; weights exp(-sqrt(d2) / (2 s2)),
  // for one node's s2.
  mean_shift::DistanceTable roots, weights, reaches;
  mean_shift::PowerCache powers;
  // The lines of one window's sphere for the window sums, and their table
  // entries: lines at the same dy^2 + dz^2 share them.
  mean_shift::Scratch<SumRow> rows;
  mean_shift::Scratch<double> entries;
  mean_shift::Scratch<const double*> entries_of;    // by dy^2 + dz^2
  mean_shift::Scratch<mean_shift::LineSpan> spans;  // by limit - (dy^2 + dz^2)
  // The roots along the first phase's lines, by whether 0 comes twice.
  mean_shift::SharedLines root_lines[2] = {mean_shift::SharedLines(false),
                                           mean_shift::SharedLines(true)};
  // The loop's tables by adaptive radius, up to kSharedRadius.
  std::vector<std::unique_ptr<mean_shift::LoopTables>> loop_tables;
  static constexpr int kSharedRadius = 64;
  const SumKernels& kernels = chosen_sum_kernels();

  // The loop's tables for an adaptive radius wr_t whose weights have the
  // width `width`, or nullptr: beyond kSharedRadius, for another width than
  // the one they were made for, or without memory.
  mean_shift::LoopTables* loop_tables_for(int wr_t, double width) noexcept {
    if (wr_t < 1 || wr_t > kSharedRadius) return nullptr;
    try {
      if (loop_tables.empty()) loop_tables.resize(kSharedRadius + 1);
      auto& tables = loop_tables[static_cast<size_t>(wr_t)];
      if (!tables) {
        tables = std::make_unique<mean_shift::LoopTables>();
        tables->width = width;
      }
      return tables->width == width ? tables.get() : nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  bool exhausted() const noexcept {
    return window.x.exhausted || window.y.exhausted || window.z.exhausted;
  }
};

namespace mean_shift {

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

}  // namespace mean_shift
}  // namespace profiling
