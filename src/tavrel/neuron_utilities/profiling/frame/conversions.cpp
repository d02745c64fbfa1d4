// Lookups and number conversions, as the interpreter makes them.
//
//   lookup_global            module global, then builtin
//   as_int32                 number conversion (as_double, truth_of: the
//                            header)
//   is_ndarray, ndarray_ndim the array type test and its rank
//   is_plain_number_array    an ndarray whose steps run no Python code
//   astype_float32           `img.astype(np.float32)`
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/ndarraytypes.h>

#include <climits>

#include "frame/module_frame.hpp"

namespace profiling {

// Returns a new reference, although the dictionary lookups lend theirs. A missing key leaves no
// exception, so builtins are tried only after a clean miss; an error raised by the first lookup is
// passed on instead of being hidden by a NameError.
PyObject* lookup_global(PyObject* name) noexcept {
  PyObject* found = PyDict_GetItemWithError(module_namespace, name);
  if (found == nullptr && !PyErr_Occurred()) {
    found = PyDict_GetItemWithError(PyModule_GetDict(builtins_module), name);
  }
  if (found != nullptr) return Py_NewRef(found);
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return nullptr;
}

namespace {

// The int an object stands for through its __int__ slot; the checks on the
// slot's result follow the interpreter's own.
PyObject* int_from_slot(PyObject* object) noexcept {
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
    }
    return nullptr;
  }
  Ref result(number->nb_int(object));
  if (!result || PyLong_CheckExact(result.get())) return result.release();
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)",
                 "int", "int", Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  // Returns a negative value when the warning filters turn the warning into an exception; the
  // conversion then fails and the held result is released. Otherwise the instance of the int
  // subclass is passed on as it is.
  if (PyErr_WarnFormat(
          PyExc_DeprecationWarning, 1,
          "__int__ returned non-int (type %.200s).  The ability to return an "
          "instance of a strict subclass of int is deprecated, and may be "
          "removed in a future version of Python.",
          Py_TYPE(result.get())->tp_name) < 0) {
    return nullptr;
  }
  return result.release();
}

}  // namespace

// Writes out only on success. An int or an instance of a subclass is read directly, and other
// objects go through their __int__ slot, which may run Python code.
bool as_int32(PyObject* object, int& out) noexcept {
  Ref converted;
  if (!PyLong_Check(object)) {
    converted = Ref(int_from_slot(object));
    if (!converted) return false;
    // The converted reference keeps the new int alive while object points to it.
    object = converted.get();
  }
  const long value = PyLong_AsLong(object);
  // -1 is also a legitimate value, so only a pending exception marks it as a failure.
  if (value == -1 && PyErr_Occurred()) return false;
  // Needed where long is wider than int: 2147483648 fits a 64-bit long but is one above INT_MAX,
  // so it is refused here. Where long has 32 bits, PyLong_AsLong raises the overflow itself.
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError,
                    "value too large to convert to a 32-bit int");
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool is_ndarray(PyObject* object) noexcept {
  return PyObject_TypeCheck(object, ndarray_type);
}

bool is_plain_number_array(PyObject* img) noexcept {
  // The exact type test shuts out subclasses, which could override operations in Python, and makes
  // the cast valid for the second test. Arrays of objects fail that second test, as their elements
  // can run code of their own.
  return Py_IS_TYPE(img, ndarray_type) &&
         PyArray_ISNUMBER(reinterpret_cast<PyArrayObject*>(img));
}

// The cast is unchecked, so the caller must already know that the object is an ndarray.
int ndarray_ndim(PyObject* array) noexcept {
  return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array));
}

PyObject* astype_float32(PyObject* img) noexcept {
  // The method and the dtype are looked up by name at each call, so an override in a subclass or a
  // rebound np takes effect.
  Ref astype(PyObject_GetAttr(img, constants.name_astype));
  if (!astype) return nullptr;
  Ref np(lookup_global(constants.name_np));
  if (!np) return nullptr;
  Ref float32(PyObject_GetAttr(np.get(), constants.name_float32));
  if (!float32) return nullptr;
  Ref result(PyObject_CallOneArg(astype.get(), float32.get()));
  if (!result) return nullptr;
  // An overridden astype may return anything, and later code casts the result to an array without
  // asking.
  if (!is_ndarray(result.get())) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                 Py_TYPE(result.get())->tp_name, ndarray_type->tp_name);
    return nullptr;
  }
  return result.release();
}

}  // namespace profiling
