// Views of a Python object's buffer as an ImageVolume, and what tells
// whether a view still holds after Python code ran.
//
//   ImageView        owner of one acquired buffer, checked to be 3-D float32
//   ArrayLayout      what a view of an ndarray is made from
//   ImageCheckpoint  a kernel's checkpoint: signal handlers, then the layout
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/ndarraytypes.h>

#include <cstring>

#include "frame/module_frame.hpp"
#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"

namespace profiling {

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

  // Whether `object` has this layout now; never for no layout. Inlined: it
  // is asked before every node.
  bool holds_for(PyObject* object) const noexcept {
    // An exact ndarray exports its own buffer, and its type cannot change.
    if (!known() ||
        (!Py_IS_TYPE(object, ndarray_type) && !exports_own_buffer(object))) {
      return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_NDIM(array) == 3 &&
           reinterpret_cast<PyObject*>(PyArray_DESCR(array)) == descr_.get() &&
           PyArray_DATA(array) == data_ &&
           std::memcmp(PyArray_DIMS(array), shape_, sizeof shape_) == 0 &&
           std::memcmp(PyArray_STRIDES(array), strides_, sizeof strides_) == 0;
  }
  bool known() const noexcept { return static_cast<bool>(descr_); }

 private:
  // Whether `object` is an ndarray whose buffer is NumPy's own export.
  static bool exports_own_buffer(PyObject* object) noexcept;

  Ref descr_;  // held, so that no other dtype can take its address
  const void* data_ = nullptr;
  Py_ssize_t shape_[3] = {}, strides_[3] = {};
};

// The checkpoint of a kernel reading `array`: Ctrl-C raises
// KeyboardInterrupt there. Handlers, and the collector that may run with
// them, are Python code: the kernel's view is still good afterwards only
// while the array keeps its layout, so an image without a known layout gets
// no such points.
class ImageCheckpoint final : public Checkpoint {
 public:
  ImageCheckpoint(PyObject* array, const ArrayLayout& layout) noexcept
      : array_(array), layout_(&layout) {}

  // The layout whose persistence the checks test.
  void watch(const ArrayLayout& layout) noexcept { layout_ = &layout; }

 private:
  bool may_go_on() noexcept override;

  PyObject* array_;
  const ArrayLayout* layout_;
};

}  // namespace profiling
