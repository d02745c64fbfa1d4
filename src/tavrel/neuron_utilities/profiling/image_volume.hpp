// Read-only float32 view of a 3-D array, indexed [z][y][x], read in place
// through the exporter's byte strides.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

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

}  // namespace profiling
