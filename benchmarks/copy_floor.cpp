// The least a native pass does per node of profile_radius on exact tuple
// records of atomic fields (six or more): a new tuple of the record's fields
// with field 5 set to one float shared by every result, untracked, in a new
// list. No radius search, no conversions, no checks: a reference for the
// copy-pass row, not a result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern "C" PyObject* copy_floor(PyObject* tree) {
  const Py_ssize_t size = PyList_GET_SIZE(tree);
  PyObject* radius = PyFloat_FromDouble(1.0);
  PyObject* result = radius == nullptr ? nullptr : PyList_New(size);
  for (Py_ssize_t i = 0; result != nullptr && i < size; ++i) {
    PyObject* record = PyList_GET_ITEM(tree, i);
    const Py_ssize_t fields = PyTuple_GET_SIZE(record);
    PyObject* tuple = PyTuple_New(fields);
    if (tuple == nullptr) {
      Py_CLEAR(result);
      break;
    }
    for (Py_ssize_t n = 0; n < fields; ++n) {
      PyTuple_SET_ITEM(
          tuple, n, Py_NewRef(n == 5 ? radius : PyTuple_GET_ITEM(record, n)));
    }
    PyObject_GC_UnTrack(tuple);
    PyList_SET_ITEM(result, i, tuple);
  }
  Py_XDECREF(radius);
  return result;
}
