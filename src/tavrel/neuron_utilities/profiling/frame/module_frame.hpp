// The call conventions every unit of the module follows, and what they share
// (defined in frame/<name>.cpp). Includes nothing of the kernels.
//
//   Ref, PendingError    reference owner; pending exception set aside
//   Constants, ...       objects made once at initialisation          (init)
//   add_traceback        traceback entries                       (traceback)
//   lookup_global, as_*  lookups and number conversions        (conversions)
//   copy_records, ...    the node-list steps of the entry points     (nodes)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace profiling {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : object_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* owned = nullptr) noexcept {
    Py_XDECREF(std::exchange(object_, owned));
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Sets the pending exception (if any) aside for its lifetime and restores it
// unchanged afterwards.
class PendingError {
 public:
  PendingError() noexcept : exception_(take_pending_exception()) {}
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { restore_pending_exception(exception_); }

  // The pending exception (normalised), which is then cleared; or nullptr.
  static PyObject* take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
  }

  // Makes `exception` (owned; nullptr for none) the pending exception.
  static void restore_pending_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) return PyErr_Clear();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))),
                  exception, PyException_GetTraceback(exception));
#endif
  }

 private:
  PyObject* exception_;
};

inline constexpr const char* kModuleName = "tavrel.neuron_utilities.profiling";
// The file name traceback entries and code objects report.
inline constexpr const char* kSourceFile =
    "tavrel/neuron_utilities/profiling.cpp";

// Objects created once by the exec step and never changed afterwards.
struct Constants {
  PyObject* name_np;
  PyObject* name_float32;
  PyObject* name_dtype;
  PyObject* name_astype;
  PyObject* name_pi;
  PyObject* int_two;
  PyObject* slice_position;         // slice(2, 5): fields x, y, z of a record
  PyObject* default_window_radius;  // 32
  PyObject* default_order;          // 2.0
};
extern Constants constants;

extern PyTypeObject* ndarray_type;
extern PyObject* builtin_assertion_error;
extern bool assertions_enabled;
// The module's namespace and the builtins module, set by the exec step.
extern PyObject* module_namespace;
extern PyObject* builtins_module;

// Adds a traceback entry for `function` (the name after the module prefix,
// e.g. "profile_radius") at `line`, keeping the pending exception.
void add_traceback(const char* function, int line) noexcept;
// The same for the module's initialisation.
void add_init_traceback(int line) noexcept;

// The module global `name` (an interned str), then the builtin; NameError if
// neither exists. New reference or nullptr.
PyObject* lookup_global(PyObject* name) noexcept;

// Number conversions; false with an exception set on failure.
inline bool as_double(PyObject* object, double& out) noexcept {
  out = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object)
                                   : PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}
bool as_int32(PyObject* object, int& out) noexcept;
// Truth value: 1, 0, or -1 with an exception set. Inlined: the entry
// points take it per node.
inline int truth_of(PyObject* object) noexcept {
  if (object == Py_True) return 1;
  if (object == Py_False || object == Py_None) return 0;
  return PyObject_IsTrue(object);
}

bool is_ndarray(PyObject* object) noexcept;
// Whether `img` is exactly an ndarray of numbers: its dtype test and its
// conversion to float32 (with NumPy as `np`) then run no Python code.
bool is_plain_number_array(PyObject* img) noexcept;
// Number of dimensions of an ndarray (as the array object records it).
int ndarray_ndim(PyObject* array) noexcept;
// `img.astype(np.float32)`; TypeError unless the result is an ndarray.
// New reference or nullptr.
PyObject* astype_float32(PyObject* img) noexcept;

// The working copy of a call's records, whose steps may read exact tuples in
// place. An exact tuple cannot change and runs no Python code when read, so
// it can stand in the working list for the list of its fields, and its
// result can be built straight from its items, for as long as the call runs
// no Python code: no intermediate list is made, and the results' collector
// work is not that of all the lists living at once. The first step that may
// run Python code (a record of another type, a coordinate that is not an
// exact float or int) first turns the tuples standing in the list into the
// lists the copy would have made; from then on the call works on lists.
// Meanwhile the collector does not track the working list (it holds no
// object of the call's own that a cycle could pass through), so that the
// collections the results trigger do not walk it again and again: signal
// handlers and finalisers, which may run at any time, do not meet it.
struct WorkingCopy {
  Ref records;
  bool in_place = false;
  // Ends reading in place; the collector tracks the working list again.
  void end_in_place() noexcept;
  // The working list, tracked again, for the caller.
  PyObject* release() noexcept;
};
// Fills `copy` with, for each record of `tree` (read by index while the
// index is below the current length), a new list of its fields; exact
// tuples stand in for their lists if `in_place` (the call's other steps run
// no Python code).
bool copy_records(PyObject* tree, bool in_place, WorkingCopy& copy) noexcept;
// Item `index` of a working copy while a step works on it, held; a tuple
// read in place keeps the field stored into it until it is finished.
struct WorkingRecord {
  WorkingRecord() noexcept = default;
  WorkingRecord(const WorkingCopy& copy, Py_ssize_t index) noexcept
      : object(Ref::borrow(PyList_GET_ITEM(copy.records.get(), index))),
        in_place(copy.in_place && PyTuple_CheckExact(object.get())) {}
  Ref object;
  bool in_place = false;
  Py_ssize_t stored_field = -1;
  Ref stored;
};
// `record[field] = value` (IndexError where the record has no such field).
inline bool store_field(WorkingRecord& record, Py_ssize_t field,
                        PyObject* value) noexcept {
  if (!record.in_place) {
    return PySequence_SetItem(record.object.get(), field, value) == 0;
  }
  record.stored_field = field;
  record.stored = Ref::borrow(value);
  return true;
}

constexpr Py_ssize_t kFirstPosition = 2, kPositionFields = 3;
// Signal handlers get their turn before every so many records: a check costs
// a good part of a short node's time, and the kernels check within long ones.
constexpr Py_ssize_t kSignalStride = 16;

// Records and their fields lie far apart in memory and each is read once per
// pass, so the passes ask for them some nodes ahead: the copy, whose steps
// are short, for a record four strides ahead; the walk for a record two
// strides ahead and for the fields of a tuple one stride ahead, once the
// tuple has arrived.
// Inlined always: the compiler finds a function that only prefetches free of
// effects and drops the calls to it.
constexpr Py_ssize_t kPrefetchStride = 8, kFieldsAsked = 8;

[[gnu::always_inline]] inline void prefetch_record(PyObject* records,
                                                   Py_ssize_t index) noexcept {
  if (index < PyList_GET_SIZE(records)) {
    __builtin_prefetch(PyList_GET_ITEM(records, index));
  }
}

[[gnu::always_inline]] inline void prefetch_fields(PyObject* records,
                                                   Py_ssize_t index) noexcept {
  if (index >= PyList_GET_SIZE(records)) return;
  PyObject* record = PyList_GET_ITEM(records, index);
  if (!PyTuple_CheckExact(record)) return;
  PyObject** items = PySequence_Fast_ITEMS(record);
  // Most records have at least kFieldsAsked fields: for them the loop's
  // count is known, and it unrolls.
  const Py_ssize_t size = PyTuple_GET_SIZE(record);
  if (size < kFieldsAsked) {
    for (Py_ssize_t i = 0; i < size; ++i) __builtin_prefetch(items[i]);
    return;
  }
  for (Py_ssize_t i = 0; i < kFieldsAsked; ++i) __builtin_prefetch(items[i]);
}

// The first stage of reading a record in place: x, y, z straight from a
// tuple with a field 5 whose fields 2, 3, 4 are exact floats, as most are;
// false, reading nothing, for any other.
inline bool read_exact_floats(PyObject* tuple, float& x, float& y,
                              float& z) noexcept {
  if (PyTuple_GET_SIZE(tuple) <= 5) return false;
  PyObject* const* fields = PySequence_Fast_ITEMS(tuple) + kFirstPosition;
  if (!PyFloat_CheckExact(fields[0]) || !PyFloat_CheckExact(fields[1]) ||
      !PyFloat_CheckExact(fields[2])) {
    return false;
  }
  x = static_cast<float>(PyFloat_AS_DOUBLE(fields[0]));
  y = static_cast<float>(PyFloat_AS_DOUBLE(fields[1]));
  z = static_cast<float>(PyFloat_AS_DOUBLE(fields[2]));
  return true;
}

// Both prefetches of the walk before node `index` of a working list read
// in place.
[[gnu::always_inline]] inline void prefetch_ahead(PyObject* records,
                                                  Py_ssize_t index) noexcept {
  prefetch_record(records, index + 2 * kPrefetchStride);
  prefetch_fields(records, index + kPrefetchStride);
}

// The walk of an entry point over its working copy. Python code that runs
// during a call (conversions, truth tests, signal handlers, finalisers) can
// reach the working records and their list through the collector and change
// them: the walk holds what it reads and reads the list's length anew before
// every node, and lets signal handlers run before every 16th.
struct NodeWalk {
  explicit NodeWalk(WorkingCopy& working_copy) noexcept : copy(working_copy) {}

  WorkingCopy& copy;
  Py_ssize_t index = -1;
  WorkingRecord record;       // the node's, held
  float x = 0, y = 0, z = 0;  // its fields 2, 3, 4 in single precision

  // Moves to the next node: 1 with `record` and x, y, z set, 0 past the
  // list's end, -1 with an exception set.
  // Inlined for the common node, an exact tuple read in place whose
  // position is exact floats, between two signal checks; the others take
  // next_in_full.
  int next() noexcept {
    PyObject* records = copy.records.get();
    if (++index % kSignalStride == 0 || !copy.in_place ||
        index >= PyList_GET_SIZE(records)) {
      return next_in_full();
    }
    return read_node();
  }
  // Replaces the node's working record by a new tuple of its items, once it
  // is done: when all are, the working list is the result. Releasing each
  // record at once keeps the live objects (and the collector's work) down.
  bool finish() noexcept;

 private:
  // next's steps for any node, `index` set: the signal check, the end, and
  // any record.
  int next_in_full() noexcept;
  // Takes node `index`, which the list has, and reads its position.
  int read_node() noexcept {
    if (copy.in_place) prefetch_ahead(copy.records.get(), index);
    record = WorkingRecord(copy, index);
    if (record.in_place && read_exact_floats(record.object.get(), x, y, z)) {
      return 1;
    }
    return read_position();
  }
  // Reads the position of `record` when it is not exact floats in a tuple.
  int read_position() noexcept;
};

}  // namespace profiling
