// Read-only float32 view of a 3-D array, indexed [z][y][x], read in place
// through the exporter's byte strides.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "module_frame.hpp"

namespace profiling {

// Plain addressing data: what the kernels see of an image. Sizes come from
// the acquired buffer, so every index below them lies inside the buffer.
struct ImageVolume {
  const char* base = nullptr;
  Py_ssize_t stride_z = 0, stride_y = 0, stride_x = 0;
  Py_ssize_t size_z = 0, size_y = 0, size_x = 0;

  // No bounds check: callers keep 0 <= z < size_z, 0 <= y < size_y,
  // 0 <= x < size_x.
  float at(Py_ssize_t z, Py_ssize_t y, Py_ssize_t x) const noexcept {
    float value;
    std::memcpy(&value, base + z * stride_z + y * stride_y + x * stride_x,
                sizeof value);
    return value;
  }
};

// Owner of one acquired buffer. Releasing never disturbs a pending
// exception, so it is safe on every exit path.
class ImageView {
 public:
  ImageView() = default;
  ImageView(const ImageView&) = delete;
  ImageView& operator=(const ImageView&) = delete;
  ~ImageView() { release(); }

  // Takes the view of `source`; None gives an empty view. Returns false with
  // an exception set, holding nothing.
  bool acquire(PyObject* source) noexcept;
  void release() noexcept;

  const ImageVolume& volume() const noexcept { return volume_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  ImageVolume volume_{};
};

// What a view of a 3-D ndarray whose buffer is NumPy's own export is made
// from. Python code can change an array's shape, strides or dtype, or move
// its memory (`resize` with refcheck=False does so even while a view is
// held); while the layout stays the same, a new view would equal the held
// one, so the held one is still good.
class ArrayLayout {
 public:
  ArrayLayout() = default;
  // The layout of `object`; none for any other object (no view follows from
  // its fields alone).
  explicit ArrayLayout(PyObject* object) noexcept;

  // Whether `object` has this layout now; never for no layout.
  bool holds_for(PyObject* object) const noexcept;
  bool known() const noexcept { return static_cast<bool>(descr_); }

 private:
  Ref descr_;  // held, so that no other dtype can take its address
  const void* data_ = nullptr;
  Py_ssize_t shape_[3] = {}, strides_[3] = {};
};

// The points at which a kernel lets the interpreter run its signal handlers
// (Ctrl-C raises KeyboardInterrupt there), after a bounded amount of work.
// Handlers, and the collector that may run with them, are Python code: the
// kernel's view is still good afterwards only while the array keeps its
// layout, so an image without a known layout gets no such points.
class Checkpoint {
 public:
  Checkpoint(PyObject* array, const ArrayLayout& layout) noexcept
      : array_(array), layout_(&layout) {}

  // The layout whose persistence the checks test.
  void watch(const ArrayLayout& layout) noexcept { layout_ = &layout; }

  // Counts `work` (voxels, roughly) done. False when the kernel must stop
  // reading: a handler raised (the exception is pending), or the image may
  // have changed (nothing pending: take a new view and start the unit of
  // work again). Stays false until `resume`.
  bool pass(std::int64_t work) noexcept {
    budget_ -= work;
    return budget_ > 0 || check();
  }
  bool stopped() const noexcept { return stopped_; }
  void resume() noexcept {
    stopped_ = false;
    budget_ = kWorkBetweenChecks;
  }

 private:
  bool check() noexcept;

  // About 0.1 ms of reads: far below what a person notices, far above the
  // cost of a check.
  static constexpr std::int64_t kWorkBetweenChecks = std::int64_t{1} << 17;

  PyObject* array_;
  const ArrayLayout* layout_;
  std::int64_t budget_ = kWorkBetweenChecks;
  bool stopped_ = false;
};

}  // namespace profiling
