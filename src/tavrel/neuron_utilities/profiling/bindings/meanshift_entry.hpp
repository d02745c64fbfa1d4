// The Python side of mean-shift refinement: the `neuron_meanshift` entry
// point and the block helper behind `neuron_meanshift._reach`, which run the
// kernel (meanshift.hpp) per node and form its prefactor between the phases.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace profiling {

// Body of neuron_meanshift after argument binding and the type tests. New
// list, or nullptr with an exception whose traceback names the failing line.
PyObject* neuron_meanshift(PyObject* tree, PyObject* img,
                           PyObject* window_radius, PyObject* order) noexcept;

// Private helper for callers that hold only a block of the image: refines
// each (x, y, z) of `positions` in image coordinates as neuron_meanshift
// would on the whole image, reading only `block`, the float32 voxels from
// `origin` of an image of `shape` (both along x, y, z). Returns a list of
// (x, y, z, (lo_x, lo_y, lo_z), (hi_x, hi_y, hi_z)): the refined position
// and the box of every voxel the node's windows cover (lo > hi: none). A
// node whose box is not inside the block was not computed: its position
// means nothing and it must be computed again on a block that holds the box.
PyObject* meanshift_reach(PyObject* positions, PyObject* block,
                          const int64_t (&origin)[3], const int64_t (&shape)[3],
                          int window_radius, double order) noexcept;

}  // namespace profiling
