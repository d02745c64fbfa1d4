// Owners of the Python references the entry point holds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace fitting {

// Holds one strong reference or null and drops it when destroyed, so the GIL must be held then.
// Being move-only gives each reference a single owner.
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* owned) noexcept : object_(owned) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : object_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    // `other` is emptied first, so moving an object onto itself keeps its reference.
    Py_XDECREF(std::exchange(object_, other.release()));
    return *this;
  }
  ~Owned() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace fitting
