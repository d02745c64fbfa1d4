// Initialisation: the module's shared state and the steps that make it.
//
//   constants, ndarray_type, ...  the shared objects (module_frame.hpp)
//   create_module                 the create slot
//   adopt_module, ...             the exec steps (init.hpp)
#include "frame/init.hpp"

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cstdio>
#include <cstring>

namespace profiling {

// Sets up a Python extension module in two phases: the create slot makes a bare module object from
// the import spec, and the exec steps then fill the globals defined here. Order matters because
// later steps read what earlier ones stored. adopt_module supplies the module and its namespace,
// import_builtins the dictionary that the builtin lookups read, and create_constants the name
// strings and the 2 that bind_numpy and create_slice use. After a failed exec, forget_module drops
// the module but keeps the other objects, so several steps accept being run again.
Constants constants;
PyTypeObject* ndarray_type = nullptr;
PyObject* builtin_assertion_error = nullptr;
bool assertions_enabled = true;
PyObject* module_namespace = nullptr;
PyObject* builtins_module = nullptr;

namespace {

// Process-wide: the module lives in one interpreter and is never unloaded.
int64_t first_interpreter_id = -1;
// Strong reference, set by adopt_module and dropped by forget_module. It keeps module_namespace
// valid, since that is a borrowed pointer to this module's dictionary.
PyObject* module_object = nullptr;
PyObject* name_numpy = nullptr;

bool intern(PyObject*& target, const char* text) noexcept {
  target = PyUnicode_InternFromString(text);
  return target != nullptr;
}

// Takes over the reference to `owned` even when storing fails. A null `owned` counts as failure,
// so callers can pass the result of an allocation directly and its exception stays pending.
bool set_attribute(const char* name, PyObject* owned) noexcept {
  Ref value(owned);
  return value &&
         PyDict_SetItemString(module_namespace, name, value.get()) == 0;
}

// Copies a spec attribute into the namespace; a missing one is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* namespace_, const char* from,
                         const char* to, bool skip_none) noexcept {
  Ref value(PyObject_GetAttrString(spec, from));
  if (!value) {
    // Only AttributeError means the attribute is missing; an error of another kind raised by the
    // spec fails the creation.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(namespace_, to, value.get()) == 0;
}

// The first interpreter to get here claims the module for the process, because the globals hold
// objects that belong to one interpreter. If its ID cannot be read, the stored value stays -1 and
// a later attempt can still claim it.
bool check_interpreter() noexcept {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (first_interpreter_id == -1) {
    first_interpreter_id = id;
    return id != -1;
  }
  if (first_interpreter_id == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be "
                  "loaded into one interpreter per process.");
  return false;
}
bool cache_builtin(const char* name, PyObject** target) noexcept {
  PyObject* found =
      PyDict_GetItemString(PyModule_GetDict(builtins_module), name);
  if (found == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return false;
  }
  // `found` is borrowed from the builtins dictionary, so the cache takes its own reference. With a
  // null `target` the call only tests that the name exists.
  if (target) Py_XSETREF(*target, Py_NewRef(found));
  return true;
}

struct TypeImport {
  const char* module;
  const char* name;
  size_t expected_size;
  // Whether a runtime type larger than the header's earns a warning; where false, growth is
  // accepted silently. A type that is too small is an error either way.
  bool warn_if_larger;
};

const TypeImport type_imports[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), true},
    {"numpy", "dtype", sizeof(PyArray_Descr), false},
    {"numpy", "flatiter", sizeof(PyArrayIterObject), false},
    {"numpy", "broadcast", sizeof(PyArrayMultiIterObject), false},
    {"numpy", "ndarray", sizeof(PyArrayObject_fields), false},
    {"numpy", "generic", sizeof(PyObject), true},
    {"numpy", "number", sizeof(PyObject), true},
    {"numpy", "integer", sizeof(PyObject), true},
    {"numpy", "signedinteger", sizeof(PyObject), true},
    {"numpy", "unsignedinteger", sizeof(PyObject), true},
    {"numpy", "inexact", sizeof(PyObject), true},
    {"numpy", "floating", sizeof(PyObject), true},
    {"numpy", "complexfloating", sizeof(PyObject), true},
    {"numpy", "flexible", sizeof(PyObject), true},
    {"numpy", "character", sizeof(PyObject), true},
    {"numpy", "ufunc", sizeof(PyUFuncObject), false},
};

// The type `entry` names, checked against the size the build expects.
PyObject* import_type(const TypeImport& entry) noexcept {
  Ref module(PyImport_ImportModule(entry.module));
  if (!module) return nullptr;
  Ref type(PyObject_GetAttrString(module.get(), entry.name));
  if (!type) return nullptr;
  if (!PyType_Check(type.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object",
                 entry.module, entry.name);
    return nullptr;
  }
  auto* object = reinterpret_cast<PyTypeObject*>(type.get());
  const Py_ssize_t basic = object->tp_basicsize;
  Py_ssize_t item = object->tp_itemsize;
  // An item size of 1 to 3 counts as 4, allowing for padding at the end of the struct. With a
  // basic size of 24 and an item size of 1 the total is 28, so an expected 28 passes and 32 fails.
  if (item > 0 && item < 4) item = 4;
  const auto expected = static_cast<Py_ssize_t>(entry.expected_size);
  if (basic + item < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary "
                 "incompatibility. Expected %zd from C header, got %zd from "
                 "PyObject",
                 entry.module, entry.name, expected, basic + item);
    return nullptr;
  }
  // The item size is left out here: only a larger fixed part suggests that the struct has grown.
  if (entry.warn_if_larger && basic > expected) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s.%s size changed, may indicate binary incompatibility. "
                  "Expected %zd from C header, got %zd from PyObject",
                  entry.module, entry.name, expected, basic);
    // A negative result means the warning filters turned the warning into an exception, which then
    // fails the import.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) return nullptr;
  }
  return type.release();
}

}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  if (!check_interpreter()) return nullptr;
  // A repeated import gets the same object back, and adopt_module then returns 1 for it.
  if (module_object != nullptr) return Py_NewRef(module_object);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* namespace_ = PyModule_GetDict(module.get());
  // The last attribute is skipped when None, as it is for a module that is not a package: having
  // `__path__` at all would mark it as one.
  if (!copy_spec_attribute(spec, namespace_, "loader", "__loader__", false) ||
      !copy_spec_attribute(spec, namespace_, "origin", "__file__", false) ||
      !copy_spec_attribute(spec, namespace_, "parent", "__package__", false) ||
      !copy_spec_attribute(spec, namespace_, "submodule_search_locations",
                           "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

int adopt_module(PyObject* module) noexcept {
  if (module_object == module) return 1;
  if (module_object != nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'profiling' has already been imported. "
                    "Re-initialisation is not supported.");
    return -1;
  }
  module_object = Py_NewRef(module);
  module_namespace = PyModule_GetDict(module);
  return 0;
}

void forget_module() noexcept {
  Py_CLEAR(module_object);
  module_namespace = nullptr;
}

bool import_builtins() noexcept {
  Py_XSETREF(builtins_module, PyImport_ImportModule("builtins"));
  return builtins_module != nullptr;
}

bool set_builtins() noexcept {
  return set_attribute("__builtins__", Py_NewRef(builtins_module));
}

bool warn_on_version_mismatch() noexcept {
  // Py_Version packs one byte per part from the top: 0x030C01F0 gives major 3 and minor 12. The
  // lower bytes are ignored, so a different patch release passes.
  const int major = (Py_Version >> 24) & 0xFF;
  const int minor = (Py_Version >> 16) & 0xFF;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s "
                "runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName,
                "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool read_debug_switch() noexcept {
  PyObject* debug =
      PyDict_GetItemString(PyModule_GetDict(builtins_module), "__debug__");
  // A missing `__debug__` leaves assertions on. A failed truth test gives -1, which also reads as
  // on, but its exception makes the step return false.
  assertions_enabled = debug == nullptr || PyObject_IsTrue(debug) != 0;
  return !PyErr_Occurred();
}

bool register_full_name() noexcept {
  PyObject* modules = PyImport_GetModuleDict();
  // An entry already in sys.modules is kept, whatever object it is.
  return PyDict_GetItemString(modules, kModuleName) != nullptr ||
         PyDict_SetItemString(modules, kModuleName, module_object) == 0;
}

// `import numpy as np`: the loaded module unless it is still initialising.
bool bind_numpy() noexcept {
  PyObject* numpy =
      PyDict_GetItemWithError(PyImport_GetModuleDict(), name_numpy);
  if (numpy != nullptr) {
    Ref spec(PyObject_GetAttrString(numpy, "__spec__"));
    Ref initialising(spec ? PyObject_GetAttrString(spec.get(), "_initializing")
                          : nullptr);
    const int busy = initialising ? PyObject_IsTrue(initialising.get()) : 0;
    // Failed lookups above only mean that numpy is not known to be initialising, so their
    // exceptions are dropped and the loaded module is used. Only a `busy` of exactly 1 goes on to
    // the full import.
    PyErr_Clear();
    if (busy != 1) {
      return PyDict_SetItem(module_namespace, constants.name_np, numpy) == 0;
    }
  } else if (PyErr_Occurred()) {
    return false;
  }
  Ref locals(PyDict_New());
  if (!locals) return false;
  Ref imported(PyImport_ImportModuleLevelObject(name_numpy, module_namespace,
                                                locals.get(), nullptr, 0));
  return imported && PyDict_SetItem(module_namespace, constants.name_np,
                                    imported.get()) == 0;
}

bool create_constants() noexcept {
  // The radius is created last in the chain below, so its presence proves that the others exist
  // too.
  if (constants.default_window_radius) return true;  // a retried import
  return intern(constants.name_np, "np") &&
         intern(constants.name_float32, "float32") &&
         intern(constants.name_dtype, "dtype") &&
         intern(constants.name_astype, "astype") &&
         intern(constants.name_pi, "pi") && intern(name_numpy, "numpy") &&
         (constants.default_order = PyFloat_FromDouble(2.0)) &&
         (constants.int_two = PyLong_FromLong(2)) &&
         (constants.default_window_radius = PyLong_FromLong(32));
}

bool create_slice() noexcept {
  if (constants.slice_position) return true;
  Ref stop(PyLong_FromLong(5));
  if (!stop) return false;
  // The stop is exclusive, so 2 and 5 select fields 2, 3 and 4. create_constants must have run:
  // PySlice_New reads a null start as None, which would select from field 0. The slice holds its
  // own reference to the stop.
  constants.slice_position =
      PySlice_New(constants.int_two, stop.get(), nullptr);
  return constants.slice_position != nullptr;
}

bool import_numpy_api() noexcept {
  if (_import_array() >= 0) return true;
  // Whatever went wrong on the way, the caller sees one ImportError; its
  // detail says why.
  Ref cause(PendingError::take_pending_exception());
  Ref detail(cause ? PyObject_Str(cause.get()) : nullptr);
  PyErr_Clear();
  if (detail) {
    PyErr_Format(PyExc_ImportError,
                 "numpy.core.multiarray failed to import (%U)", detail.get());
  } else {
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import");
  }
  return false;
}

bool look_up_builtins() noexcept {
  // The import fails, as it always has, when builtins lack any of these
  // names, `range` and `ImportError` included; only AssertionError is kept.
  return cache_builtin("AssertionError", &builtin_assertion_error) &&
         cache_builtin("range", nullptr) &&
         cache_builtin("ImportError", nullptr);
}

bool import_types() noexcept {
  for (const TypeImport& entry : type_imports) {
    Ref type(import_type(entry));
    if (!type) return false;
    // Only ndarray is kept, its reference passing to the global; the other types are checked and
    // released at the end of their turn.
    if (std::strcmp(entry.name, "ndarray") == 0) {
      Py_XSETREF(ndarray_type, reinterpret_cast<PyTypeObject*>(type.release()));
    }
  }
  return true;
}

bool set_test_table() noexcept {
  // `__test__` is the dictionary doctest searches for extra tests; here it is empty.
  return set_attribute("__test__", PyDict_New());
}

}  // namespace profiling
