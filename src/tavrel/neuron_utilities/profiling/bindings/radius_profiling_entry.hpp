// The Python side of radius profiling: the `profile_radius` entry point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace profiling {

// Body of profile_radius after argument binding and the type tests. New
// list, or nullptr with an exception whose traceback names the failing line.
PyObject* profile_radius(PyObject* tree, PyObject* img, PyObject* is2d,
                         double bkg_thr) noexcept;

}  // namespace profiling
