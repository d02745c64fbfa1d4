// The least a native pass does per node of profile_radius on exact tuple
// records of atomic fields (six or more): a new tuple of the record's fields
// with a new float as field 5, untracked, in a new list. No radius search, no
// conversions, no checks: a reference for the copy-pass row, not a result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern "C" PyObject* copy_floor(PyObject* tree) {
  const Py_ssize_t size = PyList_GET_SIZE(tree);
  PyObject* result = PyList_New(size);
  if (result == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* record = PyList_GET_ITEM(tree, i);
    const Py_ssize_t fields = PyTuple_GET_SIZE(record);
    PyObject* tuple = PyTuple_New(fields);
    PyObject* radius = PyFloat_FromDouble(1.0);
    if (tuple == nullptr || radius == nullptr) {
      Py_XDECREF(tuple);
      Py_XDECREF(radius);
      Py_DECREF(result);
      return nullptr;
    }
    for (Py_ssize_t n = 0; n < fields; ++n) {
      PyTuple_SET_ITEM(
          tuple, n, n == 5 ? radius : Py_NewRef(PyTuple_GET_ITEM(record, n)));
    }
    PyObject_GC_UnTrack(tuple);
    PyList_SET_ITEM(result, i, tuple);
  }
  return result;
}
