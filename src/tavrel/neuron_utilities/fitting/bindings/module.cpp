// The module tavrel.neuron_utilities.fitting: the entry point fit_sections,
// section_boxes (what its fits read, for runs on boxes of an image), and the
// flag bits of its results.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../kernels/cross_section.hpp"
#include "owned.hpp"

namespace fitting {
namespace {

// The pointer is borrowed from the Owned, which must outlive its use. The cast checks nothing, so
// callers test for null first.
PyArrayObject* as_array(const Owned& owner) {
  return reinterpret_cast<PyArrayObject*>(owner.get());
}

// `object` as an aligned native array of `type` with `dimensions`
// dimensions; null with an exception set.
Owned array_of(PyObject* object, int type, int dimensions, int flags) {
  // The same number goes in as least and greatest depth, so an array of another rank is an error
  // and later code can index its axes without asking.
  return Owned(PyArray_FROMANY(object, type, dimensions, dimensions, flags));
}

// A negative `columns` marks a one-dimensional array; the short circuit then keeps PyArray_DIM
// from asking for an axis 1 that does not exist. A mismatch leaves a ValueError set, so the caller
// only has to return null.
bool has_shape(const Owned& array, npy_intp rows, npy_intp columns,
               const char* name) {
  PyArrayObject* a = as_array(array);
  const bool fits = PyArray_DIM(a, 0) == rows &&
                    (columns < 0 || PyArray_DIM(a, 1) == columns);
  if (!fits) {
    PyErr_Format(PyExc_ValueError, "%s must have one row per centre%s", name,
                 columns < 0 ? "" : " of three values");
  }
  return fits;
}

// NaN and infinities fail the isfinite test, negatives the next one; zero passes only with
// `zero_allowed`. The first bad value sets the ValueError.
bool positive_finite(const double (&values)[3], bool zero_allowed,
                     const char* name) {
  for (double value : values) {
    if (!std::isfinite(value) || value < 0.0 ||
        (!zero_allowed && value == 0.0)) {
      PyErr_Format(PyExc_ValueError, "%s must be three %s finite numbers", name,
                   zero_allowed ? "non-negative" : "positive");
      return false;
    }
  }
  return true;
}

// Describes the array without copying it, so the array must outlive the Volume. A contiguous
// float32 image of shape (10, 20, 30) gives sizes 30, 20, 10 and, from byte strides 4, 120, 2400,
// strides 1, 30, 600 in floats.
Volume volume_of(PyArrayObject* image, const double (&voxel)[3]) {
  Volume volume;
  volume.data = static_cast<const float*>(PyArray_DATA(image));
  for (int axis = 0; axis < 3; ++axis) {  // x, y, z = array axes 2, 1, 0
    volume.size[axis] = PyArray_DIM(image, 2 - axis);
    // The cast matters: sizeof is unsigned, and dividing by it directly would turn the negative
    // stride of a reversed view into a huge positive one.
    volume.stride[axis] =
        PyArray_STRIDE(image, 2 - axis) / static_cast<npy_intp>(sizeof(float));
    volume.voxel[axis] = voxel[axis];
  }
  return volume;
}

// Where a box lies in the image it was cut from, (z, y, x) as NumPy orders
// axes: its first voxel and the image's shape.
struct BoxFrame {
  long long origin[3] = {0, 0, 0};
  long long shape[3] = {0, 0, 0};
};

// Takes two triples, origin then shape, both in z, y, x order. On false the parser has already set
// the exception.
bool read_frame(PyObject* within, BoxFrame& frame) {
  return PyArg_ParseTuple(within, "(LLL)(LLL):within", &frame.origin[0],
                          &frame.origin[1], &frame.origin[2], &frame.shape[0],
                          &frame.shape[1], &frame.shape[2]) != 0;
}

// The box `image` as if it were the whole image of the frame: that image's
// sizes, and a base from which its indices address the box's voxels. Only
// voxels inside the box may be read (fit_sections checks section_reads).
Volume image_frame(PyArrayObject* box, const BoxFrame& frame,
                   const double (&voxel)[3]) {
  Volume volume = volume_of(box, voxel);
  std::ptrdiff_t shift = 0;
  // The shift is the distance in floats from the image's voxel 0 to the box's first voxel. A
  // contiguous box of shape (4, 5, 6) at origin (10, 20, 30) has strides 1, 6, 30, so the shift is
  // 30 * 1 + 20 * 6 + 10 * 30 = 450, and image index x 30, y 20, z 10 lands on the box's first
  // float.
  for (int axis = 0; axis < 3; ++axis) {
    shift += static_cast<std::ptrdiff_t>(frame.origin[2 - axis]) *
             volume.stride[axis];
    volume.size[axis] = static_cast<std::ptrdiff_t>(frame.shape[2 - axis]);
  }
  // The new base usually lies outside the box's memory, where pointer arithmetic is undefined, so
  // the subtraction is done on integers. Unsigned wrap-around also gives the right address for a
  // negative shift.
  volume.data = reinterpret_cast<const float*>(
      reinterpret_cast<std::uintptr_t>(volume.data) -
      static_cast<std::uintptr_t>(shift) * sizeof(float));
  return volume;
}

// Origin, shape and array axes are all z, y, x here, so no axis is reversed. A box that touches
// the image's far side still fits, as the sum may equal the shape.
bool frame_holds_box(PyArrayObject* box, const BoxFrame& frame) {
  for (int axis = 0; axis < 3; ++axis) {
    if (frame.origin[axis] < 0 || frame.shape[axis] < 0 ||
        frame.origin[axis] + PyArray_DIM(box, axis) > frame.shape[axis]) {
      PyErr_SetString(PyExc_ValueError,
                      "within: the box must lie inside the image's shape");
      return false;
    }
  }
  return true;
}

// Whether `bounds` (x, y, z) lie in the box at `frame.origin` (z, y, x).
bool box_holds(PyArrayObject* box, const BoxFrame& frame,
               const VoxelBounds& bounds) {
  if (bounds.empty()) return true;
  for (int axis = 0; axis < 3; ++axis) {
    const long long first = frame.origin[2 - axis];
    // `last` is inclusive, hence >=. With a first voxel of 10 and 4 voxels on the axis, a last
    // index of 13 is held and 14 is not.
    if (bounds.first[axis] < first ||
        bounds.last[axis] >= first + PyArray_DIM(box, 2 - axis)) {
      return false;
    }
  }
  return true;
}

// Both entry points apply this same test, so a centre that gets no fit also gets an empty box.
// Direction and amplitude are not looked at here.
bool usable(const SectionRequest& request) {
  return std::isfinite(request.centre.x) && std::isfinite(request.centre.y) &&
         std::isfinite(request.centre.z) && std::isfinite(request.radius);
}

// With `columns` 0 the array is one-dimensional and shape[1] is ignored. The zero fill matters to
// section_boxes, which leaves the rows of centres that read nothing untouched.
Owned new_array(npy_intp rows, npy_intp columns, int type) {
  npy_intp shape[2] = {rows, columns};
  return Owned(PyArray_ZEROS(columns > 0 ? 2 : 1, shape, type, 0));
}

// CPython takes the text before the "--" line as the function's signature for introspection, so it
// must keep that form and follow the parsed arguments.
constexpr char kFitSectionsDoc[] =
    "fit_sections(image, centres, directions, radii, voxel_size, psf, "
    "free_psf=False, amplitudes=None, within=None)\n--\n\n"
    "Fit every node's cross-section; see fitting.pyi.";

// Converts and checks everything, allocates the results, and only then fits, one centre after
// another with the GIL released. Each early return has an exception set, and the Owned objects
// drop what was acquired so far.
PyObject* fit_sections(PyObject*, PyObject* args, PyObject* keywords) {
  // The order must match the format string below; the null entry ends the list.
  static const char* names[] = {
      "image", "centres",  "directions", "radii",  "voxel_size",
      "psf",   "free_psf", "amplitudes", "within", nullptr};
  // The parser hands out borrowed references, so these stay plain pointers and must not be wrapped
  // in Owned.
  PyObject *image_in, *centres_in, *directions_in, *radii_in;
  PyObject *amplitudes_in = Py_None, *within = Py_None;
  double voxel[3], psf[3];
  int free_psf = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, keywords, "OOOO(ddd)(ddd)|pOO:fit_sections",
          const_cast<char**>(names), &image_in, &centres_in, &directions_in,
          &radii_in, &voxel[0], &voxel[1], &voxel[2], &psf[0], &psf[1], &psf[2],
          &free_psf, &amplitudes_in, &within)) {
    return nullptr;
  }
  BoxFrame frame;
  if (within != Py_None && !read_frame(within, frame)) return nullptr;
  // A zero psf is accepted only while the psf is held fixed; with `free_psf` each of its values
  // must be positive.
  if (!positive_finite(voxel, false, "voxel_size") ||
      !positive_finite(psf, !free_psf, "psf")) {
    return nullptr;
  }
  // Contiguity is not requested, so a sliced image can keep its strides, which volume_of passes
  // on. FORCECAST also lets wider types such as float64 be narrowed to float32.
  const int in = NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_FORCECAST;
  Owned image = array_of(image_in, NPY_FLOAT32, 3, in);
  // These arrays are requested C-contiguous because the loops below read row i straight from
  // offset 3 * i.
  Owned centres = array_of(centres_in, NPY_FLOAT64, 2, NPY_ARRAY_IN_ARRAY);
  Owned directions =
      array_of(directions_in, NPY_FLOAT64, 2, NPY_ARRAY_IN_ARRAY);
  Owned radii = array_of(radii_in, NPY_FLOAT64, 1, NPY_ARRAY_IN_ARRAY);
  Owned known;  // the amplitudes, if given
  if (amplitudes_in != Py_None) {
    known = array_of(amplitudes_in, NPY_FLOAT64, 1, NPY_ARRAY_IN_ARRAY);
    // Checked at once because a null `known` later means that no amplitudes were given; a failed
    // conversion would otherwise pass for that.
    if (!known) return nullptr;
  }
  if (!image || !centres || !directions || !radii) return nullptr;
  const npy_intp count = PyArray_DIM(as_array(centres), 0);
  if (!has_shape(centres, count, 3, "centres") ||
      !has_shape(directions, count, 3, "directions") ||
      !has_shape(radii, count, -1, "radii") ||
      (known && !has_shape(known, count, -1, "amplitudes"))) {
    return nullptr;
  }
  // Creating arrays needs the GIL, so all the outputs exist before the fitting loop gives it up.
  Owned new_centres = new_array(count, 3, NPY_FLOAT64);
  Owned new_radii = new_array(count, 0, NPY_FLOAT64);
  Owned amplitudes = new_array(count, 0, NPY_FLOAT64);
  Owned backgrounds = new_array(count, 0, NPY_FLOAT64);
  Owned qualities = new_array(count, 0, NPY_FLOAT64);
  Owned flags = new_array(count, 0, NPY_UINT32);
  Owned psfs = new_array(count, 3, NPY_FLOAT64);
  if (!new_centres || !new_radii || !amplitudes || !backgrounds || !qualities ||
      !flags || !psfs) {
    return nullptr;
  }
  // Must come before image_frame, which moves the base by the origin without checking it.
  if (within != Py_None && !frame_holds_box(as_array(image), frame)) {
    return nullptr;
  }
  const Volume volume = within == Py_None
                            ? volume_of(as_array(image), voxel)
                            : image_frame(as_array(image), frame, voxel);
  const bool empty = volume.size[0] * volume.size[1] * volume.size[2] == 0;
  const auto* c = static_cast<const double*>(PyArray_DATA(as_array(centres)));
  const auto* d =
      static_cast<const double*>(PyArray_DATA(as_array(directions)));
  const auto* r = static_cast<const double*>(PyArray_DATA(as_array(radii)));
  const auto* amplitude =
      known ? static_cast<const double*>(PyArray_DATA(as_array(known)))
            : nullptr;
  auto* out_c = static_cast<double*>(PyArray_DATA(as_array(new_centres)));
  auto* out_r = static_cast<double*>(PyArray_DATA(as_array(new_radii)));
  auto* out_a = static_cast<double*>(PyArray_DATA(as_array(amplitudes)));
  auto* out_b = static_cast<double*>(PyArray_DATA(as_array(backgrounds)));
  auto* out_q = static_cast<double*>(PyArray_DATA(as_array(qualities)));
  auto* out_f = static_cast<npy_uint32*>(PyArray_DATA(as_array(flags)));
  auto* out_p = static_cast<double*>(PyArray_DATA(as_array(psfs)));
  // The box check and the fit both build their request here, so the voxels checked belong to the
  // very request that is fitted. Without given amplitudes the last field is 0.0.
  const auto request_of = [&](npy_intp i) {
    return SectionRequest{{c[3 * i], c[3 * i + 1], c[3 * i + 2]},
                          {d[3 * i], d[3 * i + 1], d[3 * i + 2]},
                          r[i],
                          {psf[0], psf[1], psf[2]},
                          free_psf != 0,
                          amplitude ? amplitude[i] : 0.0};
  };
  // Goes through all the centres before the first fit, while the GIL is still held for
  // PyErr_Format. One centre that reads outside the box fails the whole call; unusable centres are
  // skipped, as they are never fitted.
  for (npy_intp i = 0; within != Py_None && !empty && i < count; ++i) {
    const SectionRequest request = request_of(i);
    if (usable(request) &&
        !box_holds(as_array(image), frame, section_reads(volume, request))) {
      PyErr_Format(PyExc_ValueError,
                   "within: the cross-section of centre %zd reads voxels "
                   "outside the box (see section_boxes)",
                   static_cast<Py_ssize_t>(i));
      return nullptr;
    }
  }
  const ModelKernels& kernels = chosen_model_kernels();
  // Nothing up to the matching END may touch Python objects or return: the macros open and close a
  // block, and leaving early would skip taking the GIL back. The loop works on raw pointers whose
  // arrays the Owned objects keep alive.
  Py_BEGIN_ALLOW_THREADS;
  for (npy_intp i = 0; i < count; ++i) {
    const SectionRequest request = request_of(i);
    SectionFit fit;
    if (!empty && usable(request)) {
      fit = fit_section(volume, request, kernels);
    } else {
      // Without a fit the input centre, radius and psf come back unchanged, NaN included, and the
      // edge flag marks the row. The other fields keep the values SectionFit starts with.
      fit.centre = request.centre;
      fit.radius = r[i];
      fit.psf = request.psf;
      fit.flags = kEdge;
    }
    for (int k = 0; k < 3; ++k) {
      out_c[3 * i + k] = fit.centre[k];
      out_p[3 * i + k] = fit.psf[k];
    }
    out_r[i] = fit.radius;
    out_a[i] = fit.amplitude;
    out_b[i] = fit.background;
    out_q[i] = fit.quality;
    out_f[i] = fit.flags;
  }
  Py_END_ALLOW_THREADS;
  // PyTuple_Pack takes references of its own, so the Owned objects can drop theirs on return.
  // Callers unpack by position, so the order is part of the interface.
  return PyTuple_Pack(7, new_centres.get(), new_radii.get(), amplitudes.get(),
                      backgrounds.get(), qualities.get(), flags.get(),
                      psfs.get());
}

constexpr char kSectionBoxesDoc[] =
    "section_boxes(shape, centres, directions, radii, voxel_size, psf)\n--\n\n"
    "The box of the image each fit_sections fit reads; see fitting.pyi.";

// Returns two (count, 3) integer arrays in z, y, x order, the first voxel and the one past the
// last, computed from the image's shape alone.
PyObject* section_boxes(PyObject*, PyObject* args) {
  PyObject *centres_in, *directions_in, *radii_in;
  long long shape[3];
  double voxel[3], psf[3];
  if (!PyArg_ParseTuple(args, "(LLL)OOO(ddd)(ddd):section_boxes", &shape[0],
                        &shape[1], &shape[2], &centres_in, &directions_in,
                        &radii_in, &voxel[0], &voxel[1], &voxel[2], &psf[0],
                        &psf[1], &psf[2])) {
    return nullptr;
  }
  if (!positive_finite(voxel, false, "voxel_size") ||
      !positive_finite(psf, true, "psf")) {
    return nullptr;
  }
  Owned centres = array_of(centres_in, NPY_FLOAT64, 2, NPY_ARRAY_IN_ARRAY);
  Owned directions =
      array_of(directions_in, NPY_FLOAT64, 2, NPY_ARRAY_IN_ARRAY);
  Owned radii = array_of(radii_in, NPY_FLOAT64, 1, NPY_ARRAY_IN_ARRAY);
  if (!centres || !directions || !radii) return nullptr;
  const npy_intp count = PyArray_DIM(as_array(centres), 0);
  if (!has_shape(centres, count, 3, "centres") ||
      !has_shape(directions, count, 3, "directions") ||
      !has_shape(radii, count, -1, "radii")) {
    return nullptr;
  }
  Owned firsts = new_array(count, 3, NPY_INT64);
  Owned ends = new_array(count, 3, NPY_INT64);
  if (!firsts || !ends) return nullptr;
  Volume volume;  // sizes and voxel only: nothing is read
  for (int axis = 0; axis < 3; ++axis) {
    // A negative size counts as 0, which makes the image empty: shape (-1, 20, 30) gives every
    // centre a row of zeros.
    volume.size[axis] =
        static_cast<std::ptrdiff_t>(std::max(shape[2 - axis], 0LL));
    volume.voxel[axis] = voxel[axis];
  }
  const bool empty = volume.size[0] * volume.size[1] * volume.size[2] == 0;
  const auto* c = static_cast<const double*>(PyArray_DATA(as_array(centres)));
  const auto* d =
      static_cast<const double*>(PyArray_DATA(as_array(directions)));
  const auto* r = static_cast<const double*>(PyArray_DATA(as_array(radii)));
  auto* first = static_cast<npy_int64*>(PyArray_DATA(as_array(firsts)));
  auto* end = static_cast<npy_int64*>(PyArray_DATA(as_array(ends)));
  for (npy_intp i = 0; i < count; ++i) {
    const SectionRequest request{{c[3 * i], c[3 * i + 1], c[3 * i + 2]},
                                 {d[3 * i], d[3 * i + 1], d[3 * i + 2]},
                                 r[i],
                                 {psf[0], psf[1], psf[2]},
                                 false,
                                 0.0};
    if (empty || !usable(request)) continue;  // reads nothing: rows of 0
    const VoxelBounds bounds = section_reads(volume, request);
    if (bounds.empty()) continue;
    for (int axis = 0; axis < 3; ++axis) {  // z, y, x = x, y, z reversed
      first[3 * i + axis] = bounds.first[2 - axis];
      // Adding 1 turns the inclusive last index into an exclusive end that suits slicing. An x
      // range of 5 to 9 is stored as 5 and 10 in column 2, so end minus first is its 5 voxels.
      end[3 * i + axis] = bounds.last[2 - axis] + 1;
    }
  }
  return PyTuple_Pack(2, firsts.get(), ends.get());
}

// METH_KEYWORDS makes CPython call fit_sections with three arguments, which is why its pointer is
// cast. section_boxes accepts positional arguments only.
PyMethodDef methods[] = {
    {"fit_sections",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_sections)),
     METH_VARARGS | METH_KEYWORDS, kFitSectionsDoc},
    {"section_boxes", section_boxes, METH_VARARGS, kSectionBoxesDoc},
    {nullptr, nullptr, 0, nullptr}};

// _import_array fills NumPy's function table, without which the PyArray_ calls above would go
// through a null pointer, so it comes first. Returning -1 makes the import fail with the exception
// already set.
int exec_module(PyObject* module) {
  if (_import_array() < 0) return -1;
  const struct {
    const char* name;
    long value;
  } constants[] = {{"NO_CONTRAST", kNoContrast},
                   {"NEIGHBOUR", kNeighbour},
                   {"EDGE", kEdge},
                   {"NOT_CONVERGED", kNotConverged}};
  for (const auto& constant : constants) {
    if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) {
      return -1;
    }
  }
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)},
                            {0, nullptr}};

// The 0 after the docstring means no per-module state. The interpreter keeps pointers to the
// definition, its methods and its slots, so they must have static lifetime.
PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "fitting",
                          "Cross-section fits of neurite nodes in 3-D images.",
                          0,
                          methods,
                          slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace fitting

// Only hands over the definition; the interpreter then creates the module and runs exec_module
// through the slot. The name must be PyInit_ plus the last part of the module's import name.
PyMODINIT_FUNC PyInit_fitting() {
  return PyModuleDef_Init(&fitting::definition);
}
