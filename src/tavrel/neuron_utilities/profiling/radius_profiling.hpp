// Radius profiling: the estimators of a node's neurite radius and the
// `profile_radius` entry point that drives them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "image_volume.hpp"

namespace profiling {

// Native estimators: the radius (a whole number) of the first shell around
// (x, y, z) that holds enough background (<= thr) or leaves the image.
// Once `checkpoint` stops the search the result means nothing.
double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, Checkpoint& checkpoint) noexcept;
double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, Checkpoint& checkpoint) noexcept;

// Body of profile_radius after argument binding and the type tests. New
// list, or nullptr with an exception whose traceback names the failing line.
PyObject* profile_radius(PyObject* tree, PyObject* img, PyObject* is2d,
                         double bkg_thr) noexcept;

}  // namespace profiling
