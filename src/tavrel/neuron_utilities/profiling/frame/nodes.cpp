// The node-list steps both entry points share: the working copy of the
// tree's records, the walk over it, and each record's position and result.
//
//   copy_records     the working list (exact tuples in place, if allowed)
//   NodeWalk         the walk: each record's position, its finished tuple
// (store_field, which stores a result into the working record, is inlined
// in the header.)
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "frame/module_frame.hpp"

namespace profiling {

namespace {

// Turns the exact tuples standing in for their lists in `copy`, from item
// `first` on, into those lists: the call is about to run Python code. The
// collector tracks the working list again once it holds lists only.
bool stop_reading_in_place(WorkingCopy& copy, Py_ssize_t first) noexcept {
  PyObject* records = copy.records.get();
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(records); ++i) {
    PyObject* item = PyList_GET_ITEM(records, i);
    if (!PyTuple_CheckExact(item)) continue;
    PyObject* fields = PySequence_List(item);  // a tuple's: no Python
    if (fields == nullptr || PyList_SetItem(records, i, fields) < 0) {
      return false;
    }
  }
  copy.end_in_place();
  return true;
}

// Whether the steps on `record` run no Python code: it is an exact tuple or
// list with a field 5 (for the result), and fields 2, 3, 4 are exact floats
// or ints.
bool reads_natively(PyObject* record) noexcept {
  if (!PyTuple_CheckExact(record) && !PyList_CheckExact(record)) return false;
  if (PySequence_Fast_GET_SIZE(record) <= 5) return false;
  PyObject** fields = PySequence_Fast_ITEMS(record) + kFirstPosition;
  return std::all_of(fields, fields + kPositionFields, [](PyObject* field) {
    return PyFloat_CheckExact(field) || PyLong_CheckExact(field);
  });
}

// Converts the three fields of a position, in order, to x, y, z.
bool convert_position(PyObject* const* fields, float& x, float& y,
                      float& z) noexcept {
  double vx, vy, vz;
  if (!as_double(fields[0], vx) || !as_double(fields[1], vy) ||
      !as_double(fields[2], vz)) {
    return false;
  }
  x = static_cast<float>(vx);
  y = static_cast<float>(vy);
  z = static_cast<float>(vz);
  return true;
}

// Whether the collector may track `item`, as it decides before untracking a
// tuple that holds it. Most fields are of types it never tracks, which is
// told without a call.
bool may_be_tracked(PyObject* item) noexcept {
  if (!PyType_IS_GC(Py_TYPE(item))) return false;
  return PyObject_IS_GC(item) &&
         (!PyTuple_CheckExact(item) || PyObject_GC_IsTracked(item));
}

// Untracks a new tuple of atomic items at once, as the collector would at
// its next collection: the collections the results trigger need not walk
// them.
void untrack_if_atomic(PyObject* tuple) noexcept {
  PyObject** items = PySequence_Fast_ITEMS(tuple);
  if (std::none_of(items, items + PyTuple_GET_SIZE(tuple), may_be_tracked)) {
    PyObject_GC_UnTrack(tuple);
  }
}

// Stores new references to items [from, to) of `items` at the same places
// of `copies`; the union of their types' flags.
unsigned long copy_items(PyObject* const* items, Py_ssize_t from, Py_ssize_t to,
                         PyObject** copies) noexcept {
  unsigned long flags = 0;
  for (Py_ssize_t i = from; i < to; ++i) {
    flags |= Py_TYPE(items[i])->tp_flags;
    copies[i] = Py_NewRef(items[i]);
  }
  return flags;
}

// The result of a record read in place: a new tuple of its items, with the
// field stored into it, untracked as untrack_if_atomic would. Most items are
// of types the collector never tracks, which the copy tells as it goes.
PyObject* tuple_with_stored(const WorkingRecord& record) noexcept {
  PyObject* source = record.object.get();
  const Py_ssize_t size = PyTuple_GET_SIZE(source);
  PyObject* tuple = PyTuple_New(size);
  if (tuple == nullptr) return nullptr;
  PyObject* const* items = reinterpret_cast<PyTupleObject*>(source)->ob_item;
  PyObject** copies = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
  const Py_ssize_t field = record.stored_field;
  unsigned long flags;
  if (field < 0) {
    flags = copy_items(items, 0, size, copies);
  } else {
    PyObject* stored = record.stored.get();
    flags = copy_items(items, 0, field, copies) |
            copy_items(items, field + 1, size, copies) |
            Py_TYPE(stored)->tp_flags;
    copies[field] = Py_NewRef(stored);
  }
  if ((flags & Py_TPFLAGS_HAVE_GC) == 0) {
    PyObject_GC_UnTrack(tuple);
  } else {
    untrack_if_atomic(tuple);
  }
  return tuple;
}

// Before node `index` of a working list: lets signal handlers run before
// every so many nodes (Ctrl-C between nodes), then 1 if the list still has
// that node, 0 if not, -1 with an exception set when a handler raised.
int next_node(PyObject* records, Py_ssize_t index) noexcept {
  if (index % kSignalStride == 0 && PyErr_CheckSignals() < 0) return -1;
  return index < PyList_GET_SIZE(records) ? 1 : 0;
}

// Reads fields 2, 3, 4 of a working record as single-precision x, y, z.
bool unpack_position(PyObject* record, float& x, float& y, float& z) noexcept {
  constexpr Py_ssize_t first = kFirstPosition, wanted = kPositionFields;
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
  PyObject* held[wanted];
  for (Py_ssize_t i = 0; i < wanted; ++i) {
    items[i] = Ref::borrow(PyList_GET_ITEM(fields.get(), first + i));
    held[i] = items[i].get();
  }
  return convert_position(held, x, y, z);
}

// An empty list with room for `capacity` items, which append_within fills
// without calls.
PyObject* list_with_room(Py_ssize_t capacity) noexcept {
  PyObject* list = PyList_New(capacity);
  if (list != nullptr) Py_SET_SIZE(list, 0);
  return list;
}

// Appends `item` to a list of the call's own, in place while its room lasts
// (the list grows as usual beyond it, or once Python code resized it).
bool append_within(PyObject* list, PyObject* item) noexcept {
  auto* items = reinterpret_cast<PyListObject*>(list);
  const Py_ssize_t size = Py_SIZE(list);
  if (size >= items->allocated) return PyList_Append(list, item) == 0;
  items->ob_item[size] = Py_NewRef(item);
  Py_SET_SIZE(list, size + 1);
  return true;
}

// Replaces working record `index` by a new tuple of its items.
bool finish_record(PyObject* records, Py_ssize_t index) noexcept {
  // What stands at `index` now is finished, if anything does.
  if (index >= PyList_GET_SIZE(records)) return true;
  Ref record = Ref::borrow(PyList_GET_ITEM(records, index));
  PyObject* tuple = PySequence_Tuple(record.get());  // a list's: no Python
  if (tuple == nullptr) return false;
  untrack_if_atomic(tuple);
  return PyList_SetItem(records, index, tuple) == 0;
}

}  // namespace

bool copy_records(PyObject* tree, bool in_place, WorkingCopy& copy) noexcept {
  // Room for the records the tree holds now: most calls append no more.
  copy.records = Ref(list_with_room(PyList_GET_SIZE(tree)));
  copy.in_place = in_place;
  if (!copy.records) return false;
  if (in_place) PyObject_GC_UnTrack(copy.records.get());
  // Iterating a record can run Python code that changes `tree`: read its
  // length anew before every item and hold the item while it is copied.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tree); ++i) {
    if (i % kSignalStride == 0 && PyErr_CheckSignals() < 0) return false;
    prefetch_record(tree, i + 4 * kPrefetchStride);
    PyObject* item = PyList_GET_ITEM(tree, i);
    const bool exact_tuple = PyTuple_CheckExact(item);
    if (copy.in_place && exact_tuple) {
      if (!append_within(copy.records.get(), item)) return false;
      continue;
    }
    const Ref held = Ref::borrow(item);
    if (copy.in_place && !PyList_CheckExact(item) &&
        !stop_reading_in_place(copy, 0)) {
      return false;
    }
    const Ref record(PySequence_List(item));
    if (!record || !append_within(copy.records.get(), record.get())) {
      return false;
    }
  }
  return true;
}

void WorkingCopy::end_in_place() noexcept {
  if (in_place) PyObject_GC_Track(records.get());
  in_place = false;
}

PyObject* WorkingCopy::release() noexcept {
  end_in_place();
  return records.release();
}

int NodeWalk::next_in_full() noexcept {
  const int more = next_node(copy.records.get(), index);
  return more <= 0 ? more : read_node();
}

int NodeWalk::read_position() noexcept {
  if (copy.in_place && !reads_natively(record.object.get())) {
    if (!stop_reading_in_place(copy, index)) return -1;
    record = WorkingRecord(copy, index);
  }
  PyObject* object = record.object.get();
  const bool read =
      record.in_place
          ? convert_position(PySequence_Fast_ITEMS(object) + kFirstPosition, x,
                             y, z)
          : unpack_position(object, x, y, z);
  return read ? 1 : -1;
}

bool NodeWalk::finish() noexcept {
  PyObject* records = copy.records.get();
  if (!record.in_place) return finish_record(records, index);
  PyObject* tuple = tuple_with_stored(record);
  if (tuple == nullptr) return false;
  if (index >= PyList_GET_SIZE(records)) {
    Py_DECREF(tuple);
    return true;
  }
  PyObject* finished = PyList_GET_ITEM(records, index);
  PyList_SET_ITEM(records, index, tuple);
  Py_DECREF(finished);
  return true;
}

}  // namespace profiling
