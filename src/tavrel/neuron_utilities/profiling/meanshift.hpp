// Mean-shift refinement: the per-node kernel and the `neuron_meanshift`
// entry point that drives it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace profiling {

// Body of neuron_meanshift after argument binding and the type tests. New
// list, or nullptr with an exception whose traceback names the failing line.
PyObject* neuron_meanshift(PyObject* tree, PyObject* img,
                           PyObject* window_radius, PyObject* order) noexcept;

}  // namespace profiling
