// The node-list steps both entry points share: the working copy of the
// tree's records, the walk over it, and each record's position and result.
//
//   copy_records     the working list
//   next_node        the walk's step (signals, length read anew)
//   unpack_position  fields 2, 3, 4 as single-precision x, y, z
//   NodeWalk         the two, as the entry points take them
//   finish_record    a finished record becomes a tuple
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "module_frame.hpp"

namespace profiling {

PyObject* copy_records(PyObject* tree) noexcept {
  Ref records(PyList_New(0));
  if (!records) return nullptr;
  // Iterating a record can run Python code that changes `tree`: read its
  // length anew before every item and hold the item while it is copied.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tree); ++i) {
    if (PyErr_CheckSignals() < 0) return nullptr;
    Ref item = Ref::borrow(PyList_GET_ITEM(tree, i));
    Ref record(PySequence_List(item.get()));
    if (!record || PyList_Append(records.get(), record.get()) < 0) {
      return nullptr;
    }
  }
  return records.release();
}

int next_node(PyObject* records, Py_ssize_t index) noexcept {
  if (PyErr_CheckSignals() < 0) return -1;
  return index < PyList_GET_SIZE(records) ? 1 : 0;
}

bool unpack_position(PyObject* record, float& x, float& y, float& z) noexcept {
  constexpr Py_ssize_t first = 2, wanted = 3;
  // Only code that reached the working list can have put anything but a
  // list there; its fields are then those it iterates to.
  Ref fields(PyList_Check(record) ? Py_NewRef(record)
                                  : PySequence_List(record));
  if (!fields) return false;
  const Py_ssize_t found = std::min(
      wanted, std::max<Py_ssize_t>(0, PyList_GET_SIZE(fields.get()) - first));
  if (found < wanted) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                 found, found == 1 ? "" : "s");
    return false;
  }
  // All three are taken before any is converted, as unpacking a slice does.
  Ref items[wanted];
  for (Py_ssize_t i = 0; i < wanted; ++i) {
    items[i] = Ref::borrow(PyList_GET_ITEM(fields.get(), first + i));
  }
  double values[wanted];
  for (Py_ssize_t i = 0; i < wanted; ++i) {
    if (!as_double(items[i].get(), values[i])) return false;
  }
  x = static_cast<float>(values[0]);
  y = static_cast<float>(values[1]);
  z = static_cast<float>(values[2]);
  return true;
}

int NodeWalk::next() noexcept {
  const int more = next_node(records, ++index);
  if (more <= 0) return more;
  record = Ref::borrow(PyList_GET_ITEM(records, index));
  return unpack_position(record.get(), x, y, z) ? 1 : -1;
}

bool finish_record(PyObject* records, Py_ssize_t index) noexcept {
  // What stands at `index` now is finished, if anything does.
  if (index >= PyList_GET_SIZE(records)) return true;
  Ref record = Ref::borrow(PyList_GET_ITEM(records, index));
  PyObject* tuple = PySequence_Tuple(record.get());  // a list's: no Python
  return tuple != nullptr && PyList_SetItem(records, index, tuple) == 0;
}

}  // namespace profiling
