// The call conventions every unit of the module follows, and what they share
// (defined in module_frame_<name>.cpp). Includes nothing of the kernels.
//
//   Ref, PendingError    reference owner; pending exception set aside
//   Constants, ...       objects made once at initialisation         (_init)
//   add_traceback        traceback entries                      (_traceback)
//   lookup_global, as_*  lookups and number conversions       (_conversions)
//   copy_records, ...    the node-list steps of the entry points    (_nodes)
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
bool as_double(PyObject* object, double& out) noexcept;
bool as_int32(PyObject* object, int& out) noexcept;
// Truth value: 1, 0, or -1 with an exception set.
int truth_of(PyObject* object) noexcept;

bool is_ndarray(PyObject* object) noexcept;
// Number of dimensions of an ndarray (as the array object records it).
int ndarray_ndim(PyObject* array) noexcept;
// `img.astype(np.float32)`; TypeError unless the result is an ndarray.
// New reference or nullptr.
PyObject* astype_float32(PyObject* img) noexcept;

// A new list holding, for each record of `tree` (read by index while the
// index is below the current length), a new list of its fields.
PyObject* copy_records(PyObject* tree) noexcept;
// Python code that runs during a call (conversions, truth tests, signal
// handlers, finalisers) can reach the working records and their list
// through the collector and change them: these steps hold what they read
// and check sizes again after every call into Python.
//
// Before node `index` of a working list: lets signal handlers run (Ctrl-C
// between nodes), then 1 if the list still has that node, 0 if not, -1 with
// an exception set when a handler raised.
int next_node(PyObject* records, Py_ssize_t index) noexcept;
// Reads fields 2, 3, 4 of a working record as single-precision x, y, z.
bool unpack_position(PyObject* record, float& x, float& y, float& z) noexcept;
// The walk of an entry point over its working list, which takes the two
// steps above before every node.
struct NodeWalk {
  explicit NodeWalk(PyObject* working_list) noexcept : records(working_list) {}

  PyObject* records;
  Py_ssize_t index = -1;
  Ref record;  // the node's, held
  float x = 0, y = 0, z = 0;

  // Moves to the next node: 1 with `record` and x, y, z set, 0 past the
  // list's end, -1 with an exception set.
  int next() noexcept;
};
// Replaces working record `index` by a new tuple of its items, once the
// record is done: when all are, the working list is the result. Releasing
// each record at once keeps the live objects (and the collector's work) down.
bool finish_record(PyObject* records, Py_ssize_t index) noexcept;

}  // namespace profiling
