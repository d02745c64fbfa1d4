// The module as the interpreter sees it: multi-phase initialisation, the
// function type of the two entry points and their argument binding, and the
// conventions every function of the module follows.
#include "module_frame.hpp"

#include <frameobject.h>
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
#include <structmember.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "meanshift.hpp"
#include "radius_profiling.hpp"

namespace profiling {

// Turns the profiling kernels into an importable Python module. PyInit_profiling hands the
// interpreter a definition whose slots first run create_module and then exec_module; the latter
// fills the process-wide constants, cached builtins and NumPy types, and binds one function object
// per FunctionDefinition in the module namespace. A call then goes through the object's vectorcall
// pointer to a call_* wrapper, which binds arguments, tests their types and runs the kernel's
// entry point. The helpers for lookups, conversions, node lists and tracebacks rely on the globals
// set during exec, so they must not run before it. Failures are reported as a null, false or
// negative result with a Python exception pending.
Constants constants;
// Null until import_types has run; is_ndarray and astype_float32 read it without a test. Holds an
// owned reference.
PyTypeObject* ndarray_type = nullptr;
PyObject* builtin_range = nullptr;
PyObject* builtin_assertion_error = nullptr;
// Mirrors the interpreter's `__debug__`, read once during exec: under `python -O` it becomes false
// and neuron_meanshift skips its test for three dimensions.
bool assertions_enabled = true;

namespace {

// Used for tracebacks, for `__module__` and as the sys.modules key. Pickling finds a function
// through this name, so it must agree with the name the module is imported by.
constexpr const char* kModuleName = "tavrel.neuron_utilities.profiling";
constexpr const char* kSourceFile = "tavrel/neuron_utilities/profiling.cpp";
constexpr const char* kInitName = "init tavrel.neuron_utilities.profiling";

// Process-wide: the module lives in one interpreter and is never unloaded.
int64_t first_interpreter_id = -1;
// An owned reference, and also the mark that exec has run or is running: create_module and
// exec_module both branch on it.
PyObject* module_object = nullptr;
// Borrowed from module_object, so the two are set and cleared together.
PyObject* module_namespace = nullptr;
PyObject* builtins_module = nullptr;

// Adds one entry to the traceback of the pending exception by making an empty code object whose
// first line is `line` and a frame that runs it. An exception must be pending when this is called.
void add_named_traceback(const char* full_name, int line) noexcept {
  Ref frame;
  {
    // The frame is built in a scope of its own, with the caller's exception set aside, because
    // these API calls should not run with an error pending.
    PendingError pending;
    Ref code(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kSourceFile, full_name, line)));
    // A frame needs a globals dict. Without a namespace no entry is added and the exception goes
    // on as it was.
    if (code && module_namespace) {
      frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
          module_namespace, nullptr)));
    }
    // An error from building the frame is dropped so that it cannot replace the one being
    // reported; a shorter traceback is the lesser loss.
    PyErr_Clear();
  }
  // Must stay after the inner scope: PyTraceBack_Here extends the exception that is pending at
  // that moment.
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace

// The prefix with its dot takes 34 characters, which leaves room for a function name of 93;
// snprintf cuts a longer one instead of overrunning.
void add_traceback(const char* function, int line) noexcept {
  char full_name[128];
  std::snprintf(full_name, sizeof full_name, "%s.%s", kModuleName, function);
  add_named_traceback(full_name, line);
}

// ---------------------------------------------------------------------------
// Conversions and lookups

PyObject* lookup_global(PyObject* name) noexcept {
  // Module namespace first, then builtins, as Python resolves a global. Nothing is cached, so
  // rebinding `np` in the module affects the next lookup.
  PyObject* found = PyDict_GetItemWithError(module_namespace, name);
  // A null result means either a missing key or an error in the lookup; builtins are tried for the
  // former alone.
  if (found == nullptr && !PyErr_Occurred()) {
    found = PyDict_GetItemWithError(PyModule_GetDict(builtins_module), name);
  }
  // The dict lookups lend their result, so the caller gets a reference of its own, which stays
  // valid if the name is rebound.
  if (found != nullptr) return Py_NewRef(found);
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return nullptr;
}

// False with an exception pending on failure. Call it with no exception pending: an old one would
// make a genuine -1.0 look like a failure.
bool as_double(PyObject* object, double& out) noexcept {
  // An exact float is read directly and runs no Python code; other objects may run their
  // `__float__`, which can change lists or arrays the caller is working on.
  out = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object)
                                   : PyFloat_AsDouble(object);
  // PyFloat_AsDouble returns -1.0 on error, but -1.0 is also an ordinary value, so the error
  // indicator decides, and it is asked in that case alone.
  return !(out == -1.0 && PyErr_Occurred());
}

namespace {

// The int an object stands for through its __int__ slot; the checks on the
// slot's result follow the interpreter's own.
PyObject* int_from_slot(PyObject* object) noexcept {
  // Just nb_int is consulted. A float has it, so 32.7 becomes 32; a str does not, so "32" is
  // refused with TypeError.
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
    }
    return nullptr;
  }
  Ref result(number->nb_int(object));
  // Passes on both a failed call, with its exception, and the usual exact int.
  if (!result || PyLong_CheckExact(result.get())) return result.release();
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)",
                 "int", "int", Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  // A strict subclass of int, such as a bool returned from `__int__`, is accepted with a warning.
  // If the warning filters turn it into an exception, the conversion fails.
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

// Accepts int and its subclasses as they are and sends the rest through int_from_slot. `out` is
// written on success only.
bool as_int32(PyObject* object, int& out) noexcept {
  Ref converted;
  if (!PyLong_Check(object)) {
    converted = Ref(int_from_slot(object));
    if (!converted) return false;
    // `converted` keeps the new int alive while `object` points to it.
    object = converted.get();
  }
  const long value = PyLong_AsLong(object);
  // As in as_double, -1 may be a real value and the error indicator tells the two apart.
  if (value == -1 && PyErr_Occurred()) return false;
  // Where long has 64 bits, 2147483648 passes PyLong_AsLong and is stopped here; where long has 32
  // bits, PyLong_AsLong has already raised OverflowError.
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError,
                    "value too large to convert to a 32-bit int");
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// 1 or 0, or -1 with an exception pending when the object's own truth test raises. The singletons
// are answered first without running any code of the object.
int truth_of(PyObject* object) noexcept {
  if (object == Py_True) return 1;
  if (object == Py_False || object == Py_None) return 0;
  return PyObject_IsTrue(object);
}

// Subclasses of ndarray pass too, which is why astype_float32 cannot take the outcome of their
// `astype` for granted.
bool is_ndarray(PyObject* object) noexcept {
  return PyObject_TypeCheck(object, ndarray_type);
}

// Reads the field without a type test: the argument must already have passed is_ndarray.
int ndarray_ndim(PyObject* array) noexcept {
  return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array));
}

// Evaluates `img.astype(np.float32)` by attribute lookups in Python's own order, so an override in
// a subclass or a replaced `np` is honoured and the first failing step raises. New reference, or
// nullptr with an exception.
PyObject* astype_float32(PyObject* img) noexcept {
  Ref astype(PyObject_GetAttr(img, constants.name_astype));
  if (!astype) return nullptr;
  Ref np(lookup_global(constants.name_np));
  if (!np) return nullptr;
  Ref float32(PyObject_GetAttr(np.get(), constants.name_float32));
  if (!float32) return nullptr;
  Ref result(PyObject_CallOneArg(astype.get(), float32.get()));
  if (!result) return nullptr;
  // `astype` may be a subclass's override and return anything; callers treat the result as an
  // array, so another type ends here.
  if (!is_ndarray(result.get())) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                 Py_TYPE(result.get())->tp_name, ndarray_type->tp_name);
    return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// Node lists

PyObject* copy_records(PyObject* tree) noexcept {
  // The result is a new list holding a new list per node. Later steps can therefore overwrite
  // fields while the caller's tree and its records stay untouched. An empty tree gives an empty
  // list.
  Ref records(PyList_New(0));
  if (!records) return nullptr;
  // Iterating a record can run Python code that changes `tree`: read its
  // length anew before every item and hold the item while it is copied.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tree); ++i) {
    // Lets an interrupt such as Ctrl-C stop the copying of a long tree.
    if (PyErr_CheckSignals() < 0) return nullptr;
    Ref item = Ref::borrow(PyList_GET_ITEM(tree, i));
    Ref record(PySequence_List(item.get()));
    if (!record || PyList_Append(records.get(), record.get()) < 0) {
      return nullptr;
    }
  }
  return records.release();
}

// 1 when `index` holds a node, 0 at the end, -1 with an exception when a signal handler raised.
// The length is read at each call, so a list that shrank in the meantime ends the walk early
// instead of being read past its end.
int next_node(PyObject* records, Py_ssize_t index) noexcept {
  if (PyErr_CheckSignals() < 0) return -1;
  return index < PyList_GET_SIZE(records) ? 1 : 0;
}

bool unpack_position(PyObject* record, float& x, float& y, float& z) noexcept {
  // Reads fields 2, 3 and 4, the same range as constants.slice_position; further fields are
  // ignored.
  constexpr Py_ssize_t first = 2, wanted = 3;
  // Only code that reached the working list can have put anything but a
  // list there; its fields are then those it iterates to.
  Ref fields(PyList_Check(record) ? Py_NewRef(record)
                                  : PySequence_List(record));
  if (!fields) return false;
  // How many of the three are present, never below zero. A record of 4 fields gives min(3, 2) = 2
  // and "need more than 2 values to unpack"; one of 3 fields gives "1 value"; one of a single
  // field gives 0, not -1.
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
    // Holding each item matters because a conversion below can run Python code that changes the
    // list and drops its items.
    items[i] = Ref::borrow(PyList_GET_ITEM(fields.get(), first + i));
  }
  double values[wanted];
  for (Py_ssize_t i = 0; i < wanted; ++i) {
    if (!as_double(items[i].get(), values[i])) return false;
  }
  // Reached once all three have converted, so a failure leaves x, y and z as they were. The values
  // are narrowed to single precision here.
  x = static_cast<float>(values[0]);
  y = static_cast<float>(values[1]);
  z = static_cast<float>(values[2]);
  return true;
}

// Replaces the working list at `index` by a tuple of its fields, so the finished result holds
// tuples. A list that has become shorter counts as success.
bool finish_record(PyObject* records, Py_ssize_t index) noexcept {
  // What stands at `index` now is finished, if anything does.
  if (index >= PyList_GET_SIZE(records)) return true;
  Ref record = Ref::borrow(PyList_GET_ITEM(records, index));
  PyObject* tuple = PySequence_Tuple(record.get());  // a list's: no Python
  // PyList_SetItem takes over the tuple's reference even when it fails, so the tuple must not be
  // released here. It also checks the index again.
  return tuple != nullptr && PyList_SetItem(records, index, tuple) == 0;
}

}  // namespace profiling

// ---------------------------------------------------------------------------
// The function type: a callable that binds its arguments like a Python
// function and carries a Python function's introspection attributes.

namespace profiling {
namespace {

// Sizes the arrays in FunctionDefinition and Function and the wrappers' `bound`; a function with
// more parameters needs this raised first.
constexpr Py_ssize_t kMaxParameters = 4;

// Fixed description of one function. Function objects keep a pointer to it, so it must outlive
// them; the two instances below are constants of static lifetime.
struct FunctionDefinition {
  const char* name;
  const char* doc;
  int definition_line;
  // The first `required` parameters must be given and the rest up to `count` are optional, so
  // required parameters have to come first.
  Py_ssize_t required;
  Py_ssize_t count;
  const char* parameters[kMaxParameters];
  const char* annotation_types[kMaxParameters];  // nullptr: not annotated
  vectorcallfunc call;
  // The private block helper behind `_reach(*args)`, if the function has one.
  PyObject* (*reach)(PyObject* args) = nullptr;
};

// Instance layout of the function type. The object pointers after `definition` are owned
// references; they stay null until add_function fills them, which lets a half-built object be
// destroyed.
struct Function {
  // The interpreter finds this pointer through the offset published in function_members and jumps
  // to the wrapper from there.
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDefinition* definition;
  PyObject* name;
  PyObject* parameter_names[kMaxParameters];  // interned
  // Assigning `__defaults__` from Python changes what introspection shows, not a call: the values
  // used are preset in call_neuron_meanshift.
  PyObject* defaults;                         // introspection only
  PyObject* annotations;
  PyObject* code;
};

Function* as_function(PyObject* self) noexcept {
  return reinterpret_cast<Function*>(self);
}

// Uses the XDECREF form because add_function may give up with some members still null.
void function_dealloc(PyObject* self) noexcept {
  Function* function = as_function(self);
  Py_XDECREF(function->name);
  for (PyObject* name : function->parameter_names) Py_XDECREF(name);
  Py_XDECREF(function->defaults);
  Py_XDECREF(function->annotations);
  Py_XDECREF(function->code);
  // An instance of a heap type owns a reference to its type. The type is read before tp_free
  // destroys the object and released after it, since tp_free is called through it.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name,
                              self);
}

// Methods bind like those of Python functions.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  // Looked up on a class there is no instance, so the function itself comes back; looked up on an
  // instance it becomes a bound method that passes the instance as first argument.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Serves both `__name__` and `__qualname__`, which are equal because the functions sit at module
// level.
PyObject* get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->name);
}
PyObject* get_module(PyObject*, void*) noexcept {
  return PyUnicode_FromString(kModuleName);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(as_function(self)->definition->doc);
}
// For `__kwdefaults__`: no parameter is keyword-only.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }
PyObject* get_globals(PyObject*, void*) noexcept {
  return Py_NewRef(module_namespace);
}
PyObject* get_code(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->code);
}
// An attribute that holds None or an instance of `type`, settable as on
// Python functions; `closure` is its name.
template <PyObject* Function::* member, PyTypeObject* type>
struct OptionalAttribute {
  // The member is never null once the function can be reached: add_function stores a tuple or None
  // in `defaults` and a dict in `annotations` before it publishes the object.
  static PyObject* get(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->*member);
  }
  static int set(PyObject* self, PyObject* value, void* closure) noexcept {
    // A null value means `del`, which leaves None behind, not a missing attribute.
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyObject_TypeCheck(value, type)) {
      PyErr_Format(PyExc_TypeError, "%s must be set to a %s object",
                   static_cast<const char*>(closure), type->tp_name);
      return -1;
    }
    // Py_SETREF stores the new value before it releases the old one, so code run by the old
    // value's destruction finds a valid member.
    Py_SETREF(as_function(self)->*member, Py_NewRef(value));
    return 0;
  }
};
using Defaults = OptionalAttribute<&Function::defaults, &PyTuple_Type>;
using Annotations = OptionalAttribute<&Function::annotations, &PyDict_Type>;

// Pickled by reference: the module attribute of the same qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  // A string returned from `__reduce__` tells pickle to store a global name. Loading looks it up
  // in the module given by `__module__`, which is why register_full_name matters.
  return Py_NewRef(as_function(self)->name);
}

// Entries without a setter are read-only. The last field of the settable ones is the closure, from
// which the shared setter takes the attribute name for its error text.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", Defaults::get, Defaults::set, nullptr,
     const_cast<char*>("__defaults__")},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", Annotations::get, Annotations::set, nullptr,
     const_cast<char*>("__annotations__")},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Private: the function's computation on a block of an image, reporting
// how far each node's reads reached (see meanshift_reach). Not part of the
// module namespace; the distributed runner calls it.
PyObject* function_reach(PyObject* self, PyObject* args) noexcept {
  // The definition decides which helper runs. profile_radius has none, so its `_reach` raises
  // TypeError; otherwise the argument tuple goes on unparsed and the helper checks it.
  const FunctionDefinition* definition = as_function(self)->definition;
  if (definition->reach == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s has no block helper", definition->name);
    return nullptr;
  }
  return definition->reach(args);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"_reach", function_reach, METH_VARARGS,
     "_reach(positions, block, origin, shape, window_radius, order)\n"
     "origin and shape are (z, y, x); private to the distributed runner."},
    {nullptr, nullptr, 0, nullptr},
};

// A type built from a spec has no slot for its vectorcall offset; CPython reads it from a
// read-only member of exactly this name.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call as tp_call converts a tuple and dict into the vectorcall layout, so both ways
// of calling end in the same wrapper and bind alike.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Python code can neither instantiate nor alter the type. Instances come from add_function alone,
// which matters because the methods read `definition` and `name` without null tests.
PyType_Spec function_spec = {
    .name = "tavrel.neuron_utilities.profiling.native_function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = function_slots,
};

// ---------------------------------------------------------------------------
// Argument binding

[[gnu::cold]] void raise_count_error(const FunctionDefinition& definition,
                                     bool too_many, Py_ssize_t given) noexcept {
  // With 2 required of 4, five arguments give "at most 4 positional arguments (5 given)" and one
  // gives "at least 2 positional arguments (1 given)". With 4 of 4, three give "exactly 4
  // positional arguments (3 given)".
  const bool exact = definition.required == definition.count;
  const char* word = exact ? "exactly" : too_many ? "at most" : "at least";
  const Py_ssize_t number =
      exact || too_many ? definition.count : definition.required;
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               definition.name, word, number, number == 1 ? "" : "s", given);
}

// The cheap length test spares most mismatches the comparison. A key that is not a string matches
// nothing and is left for raise_keyword_error to name.
bool same_name(PyObject* keyword, PyObject* parameter) noexcept {
  return PyUnicode_Check(keyword) &&
         PyUnicode_GET_LENGTH(keyword) == PyUnicode_GET_LENGTH(parameter) &&
         PyUnicode_Compare(keyword, parameter) == 0;
}

// Index of `parameter` among the keyword names: identity first, then
// string equality. -1 if absent.
Py_ssize_t find_keyword(PyObject* keywords, PyObject* parameter) noexcept {
  // Keywords written in source are normally interned like the parameter names, so the pointer pass
  // usually finds them. The second pass catches equal strings built at run time, for instance keys
  // passed through `**`.
  const Py_ssize_t count = PyTuple_GET_SIZE(keywords);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyTuple_GET_ITEM(keywords, i) == parameter) return i;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (same_name(PyTuple_GET_ITEM(keywords, i), parameter)) return i;
  }
  return -1;
}

// Index of the parameter that `keyword` names, searched from `first` on.
Py_ssize_t find_parameter(const Function& function, PyObject* keyword,
                          Py_ssize_t first) noexcept {
  // Starting at `first` leaves out the parameters already filled by position. raise_keyword_error
  // uses the difference between both starts to tell a duplicate from an unknown name.
  const Py_ssize_t count = function.definition->count;
  for (Py_ssize_t i = first; i < count; ++i) {
    if (function.parameter_names[i] == keyword) return i;
  }
  for (Py_ssize_t i = first; i < count; ++i) {
    if (same_name(keyword, function.parameter_names[i])) return i;
  }
  return -1;
}

// Called only when some keyword matched no parameter: names the first
// keyword at fault.
[[gnu::cold]] void raise_keyword_error(const Function& function,
                                       PyObject* keywords,
                                       Py_ssize_t positional) noexcept {
  const char* name = function.definition->name;
  // For neuron_meanshift(t, a, tree=u), `positional` is 2: "tree" is not found from index 2 on but
  // is found from 0, so the error is "multiple values". A name found from neither start is
  // "unexpected".
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keywords); ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(keywords, i);
    if (find_parameter(function, keyword, positional) >= 0) continue;
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
    } else if (find_parameter(function, keyword, 0) >= 0) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for keyword argument '%U'", name,
                   keyword);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s() got an unexpected keyword argument '%U'", name,
                   keyword);
    }
    return;
  }
}

// Fills the parameters after the positional ones from the keywords, walking the parameters and
// counting matches. For neuron_meanshift(t, a, order=3.0) index 2 finds nothing and keeps its
// preset, index 3 takes 3.0, and one match for one keyword means success.
bool bind_keywords(const Function& function, PyObject* const* args,
                   Py_ssize_t positional, PyObject* keywords,
                   PyObject** bound) noexcept {
  const FunctionDefinition& definition = *function.definition;
  // In the vectorcall layout the keyword values follow the positional arguments, in the order of
  // the names tuple.
  PyObject* const* values = args + positional;
  const Py_ssize_t keyword_count = PyTuple_GET_SIZE(keywords);
  Py_ssize_t matched = 0;
  for (Py_ssize_t i = positional; i < definition.count; ++i) {
    const bool required = i < definition.required;
    // Once every keyword has found its place the remaining optional parameters keep their presets.
    // Required ones are still visited, so a missing one is noticed.
    if (!required && matched == keyword_count) break;
    const Py_ssize_t found =
        find_keyword(keywords, function.parameter_names[i]);
    if (found >= 0) {
      bound[i] = values[found];
      ++matched;
    } else if (required) {
      // Here `i` equals the number of arguments bound so far: neuron_meanshift(tree=t) fails at
      // index 1 and reports "1 given".
      raise_count_error(definition, false, i);
      return false;
    }
  }
  // A keyword left over is either unknown or names a parameter already given by position, as the
  // loop never looked at those.
  if (matched < keyword_count) {
    raise_keyword_error(function, keywords, positional);
    return false;
  }
  return true;
}

// Binds positional and keyword arguments to the parameters; unbound optional
// parameters stay as the caller preset them.
bool bind_arguments(PyObject* self, PyObject* const* args, size_t nargsf,
                    PyObject* keywords, PyObject** bound) noexcept {
  // `bound` must have room for `count` entries, with the optional ones preset. The pointers stored
  // are borrowed from the caller's arguments and hold for the duration of the call.
  const Function& function = *as_function(self);
  const FunctionDefinition& definition = *function.definition;
  // nargsf may carry a flag bit beside the count, as in calls through a bound method; the macro
  // removes it.
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  // Tested before the copy below, which would otherwise write past the end of `bound`.
  if (positional > definition.count) {
    raise_count_error(definition, true, positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];
  if (keywords == nullptr || PyTuple_GET_SIZE(keywords) == 0) {
    if (positional >= definition.required) return true;
    raise_count_error(definition, false, positional);
    return false;
  }
  return bind_keywords(function, args, positional, keywords, bound);
}

// Returns false so that a check can raise and return in one statement.
[[gnu::cold]] bool raise_argument_type(const char* parameter,
                                       const char* expected,
                                       PyObject* argument) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got "
               "%.200s)",
               parameter, expected, Py_TYPE(argument)->tp_name);
  return false;
}

bool check_tree_and_img(PyObject* tree, PyObject* img) noexcept {
  // Subclasses of list are refused, so the direct list access later on sees a plain list. For
  // `img` subclasses are admitted. None fails both tests.
  if (!PyList_CheckExact(tree))
    return raise_argument_type("tree", "list", tree);
  if (!is_ndarray(img)) {
    return raise_argument_type("img", ndarray_type->tp_name, img);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Entry points: bind, convert, test the typed parameters, run the body. A
// failing body gets a second traceback entry at the definition line.

constexpr int kMeanshiftLine = 8;
// The definition lines appear in traceback entries and as the first line of `__code__`;
// run_exec_steps also uses them to say which function could not be added.
constexpr int kProfileRadiusLine = 31;

PyObject* call_neuron_meanshift(PyObject* self, PyObject* const* args,
                                size_t nargsf, PyObject* keywords) noexcept {
  // The presets are the default objects themselves, 32 and 2.0; the body converts them like
  // arguments given by the caller. Their positions must follow the parameter order of the
  // definition.
  PyObject* bound[] = {nullptr, nullptr, constants.default_window_radius,
                       constants.default_order};
  if (!bind_arguments(self, args, nargsf, keywords, bound)) {
    add_traceback("neuron_meanshift", kMeanshiftLine);
    return nullptr;
  }
  // A wrong type returns without a traceback entry from this wrapper, unlike a failed binding or a
  // failing body.
  if (!check_tree_and_img(bound[0], bound[1])) return nullptr;
  PyObject* result = neuron_meanshift(bound[0], bound[1], bound[2], bound[3]);
  if (result == nullptr) add_traceback("neuron_meanshift", kMeanshiftLine);
  return result;
}

PyObject* call_profile_radius(PyObject* self, PyObject* const* args,
                              size_t nargsf, PyObject* keywords) noexcept {
  // Null presets suffice because all four parameters are required: after a successful binding each
  // entry is set.
  PyObject* bound[kMaxParameters] = {};
  double bkg_thr;
  // The order of the operands matters: bound[3] may still be null unless binding succeeded. The
  // threshold is converted before the type tests, so a bad `bkg_thr` is reported ahead of a bad
  // `tree`.
  if (!bind_arguments(self, args, nargsf, keywords, bound) ||
      !as_double(bound[3], bkg_thr)) {
    add_traceback("profile_radius", kProfileRadiusLine);
    return nullptr;
  }
  if (!check_tree_and_img(bound[0], bound[1])) return nullptr;
  // `is2d` goes on as an object, not yet converted to a truth value.
  PyObject* result = profile_radius(bound[0], bound[1], bound[2], bkg_thr);
  if (result == nullptr) add_traceback("profile_radius", kProfileRadiusLine);
  return result;
}

// _reach(positions, block, origin, shape, window_radius, order) with
// origin and shape in array order (z, y, x).
PyObject* call_meanshift_reach(PyObject* args) noexcept {
  PyObject *positions, *block;
  long long origin[3], shape[3];
  int window_radius;
  double order;
  // `positions` and `block` are borrowed from the argument tuple. Origin and shape must be tuples
  // of three integers each, and the part after the colon names the function in error messages.
  if (!PyArg_ParseTuple(args, "OO(LLL)(LLL)id:_reach", &positions, &block,
                        &origin[0], &origin[1], &origin[2], &shape[0],
                        &shape[1], &shape[2], &window_radius, &order)) {
    return nullptr;
  }
  // The kernel counts axes as x, y, z, so the order is reversed: an origin of (5, 10, 20) becomes
  // {20, 10, 5}.
  const int64_t origin_xyz[3] = {origin[2], origin[1], origin[0]};
  const int64_t shape_xyz[3] = {shape[2], shape[1], shape[0]};
  return meanshift_reach(positions, block, origin_xyz, shape_xyz, window_radius,
                         order);
}

// The two optional parameters must agree with the presets in call_neuron_meanshift and with the
// defaults tuple packed in run_exec_steps; nothing checks this.
const FunctionDefinition neuron_meanshift_definition = {
    .name = "neuron_meanshift",
    .doc =
        "\n"
        "    profile swc radius based on an image.\n"
        "\n"
        "    :param tree: list of swc nodes \n"
        "    :param img: 3D neuronal image\n"
        "    :param window_radius: the max radius of meanshift window\n"
        "    :param order: the order to scale the intensity\n"
        "    :return: \n"
        "    ",
    .definition_line = kMeanshiftLine,
    .required = 2,
    .count = 4,
    .parameters = {"tree", "img", "window_radius", "order"},
    .annotation_types = {"list[tuple]", "np.ndarray", nullptr, nullptr},
    .call = call_neuron_meanshift,
    .reach = call_meanshift_reach,
};

// All four are required, so count errors say "exactly 4" and `__defaults__` is None. `reach` keeps
// its null default.
const FunctionDefinition profile_radius_definition = {
    .name = "profile_radius",
    .doc =
        "\n"
        "    profile swc radius based on an image.\n"
        "    \n"
        "    :param tree: list of swc nodes \n"
        "    :param img: 3D neuronal image\n"
        "    :param is2d: 2D radius profiling\n"
        "    :param bkg_thr: background threshold\n"
        "    :return: \n"
        "    ",
    .definition_line = kProfileRadiusLine,
    .required = 4,
    .count = 4,
    .parameters = {"tree", "img", "is2d", "bkg_thr"},
    .annotation_types = {"list[tuple]", "np.ndarray", "bool", "float"},
    .call = call_profile_radius,
};

}  // namespace
}  // namespace profiling

// ---------------------------------------------------------------------------
// Initialisation

namespace profiling {
namespace {

// Survives a failed exec, so that a later attempt uses the same type again.
PyObject* function_type = nullptr;
PyObject* name_numpy = nullptr;

// A failure leaves `target` null with the exception pending; the chain in create_constants stops
// there.
bool intern(PyObject*& target, const char* text) noexcept {
  target = PyUnicode_InternFromString(text);
  return target != nullptr;
}

bool create_constants() noexcept {
  // default_window_radius is created last, so a non-null value proves that all the others exist.
  // Keep it last when adding a constant.
  if (constants.default_window_radius) return true;  // a retried import
  return intern(constants.name_np, "np") &&
         intern(constants.name_float32, "float32") &&
         intern(constants.name_dtype, "dtype") &&
         intern(constants.name_astype, "astype") &&
         intern(constants.name_pi, "pi") && intern(name_numpy, "numpy") &&
         (constants.default_order = PyFloat_FromDouble(2.0)) &&
         (constants.int_one = PyLong_FromLong(1)) &&
         (constants.int_two = PyLong_FromLong(2)) &&
         (constants.default_window_radius = PyLong_FromLong(32));
}

bool create_slice() noexcept {
  if (constants.slice_position) return true;
  Ref stop(PyLong_FromLong(5));
  if (!stop) return false;
  // The slice 2:5, by which a record's x, y and z are assigned in one step. It needs int_two, so
  // create_constants has to come first.
  constants.slice_position =
      PySlice_New(constants.int_two, stop.get(), nullptr);
  return constants.slice_position != nullptr;
}

// Introspection-only code object with the function's signature.
PyObject* make_code(const FunctionDefinition& definition) noexcept {
  // PyCode_NewEmpty yields a code object without parameters, so the code type's `replace` method
  // is used to put in the argument count and names. The result is never executed.
  Ref empty(reinterpret_cast<PyObject*>(PyCode_NewEmpty(
      kSourceFile, definition.name, definition.definition_line)));
  if (!empty) return nullptr;
  Ref varnames(PyTuple_New(definition.count));
  if (!varnames) return nullptr;
  for (Py_ssize_t i = 0; i < definition.count; ++i) {
    PyObject* name = PyUnicode_InternFromString(definition.parameters[i]);
    if (name == nullptr) return nullptr;
    // PyTuple_SET_ITEM takes over the reference to `name`, so nothing is released here.
    PyTuple_SET_ITEM(varnames.get(), i, name);
  }
  Ref replace(PyObject_GetAttrString(empty.get(), "replace"));
  Ref no_args(PyTuple_New(0));
  // The number of locals, the argument count and the names must agree, or `replace` rejects the
  // change; all three come from `count`.
  Ref changes(Py_BuildValue("{s:n,s:n,s:O}", "co_argcount", definition.count,
                            "co_nlocals", definition.count, "co_varnames",
                            varnames.get()));
  if (!replace || !no_args || !changes) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), changes.get());
}

PyObject* make_annotations(const FunctionDefinition& definition) noexcept {
  Ref annotations(PyDict_New());
  if (!annotations) return nullptr;
  for (Py_ssize_t i = 0; i < definition.count; ++i) {
    const char* type = definition.annotation_types[i];
    // A parameter without annotation gets no key at all, so neuron_meanshift lists `tree` and
    // `img` alone. The values are strings, not types.
    if (type == nullptr) continue;
    Ref value(PyUnicode_FromString(type));
    if (!value ||
        PyDict_SetItemString(annotations.get(), definition.parameters[i],
                             value.get()) < 0) {
      return nullptr;
    }
  }
  return annotations.release();
}

// A new function object bound in the module namespace under its name.
bool add_function(const FunctionDefinition& definition,
                  PyObject* defaults) noexcept {
  auto* type = reinterpret_cast<PyTypeObject*>(function_type);
  // tp_alloc returns zeroed memory. That is what allows the early returns below: releasing
  // `object` runs function_dealloc, which skips the null members.
  Ref object(type->tp_alloc(type, 0));
  if (!object) return false;
  Function* function = as_function(object.get());
  function->vectorcall = definition.call;
  function->definition = &definition;
  function->defaults = Py_NewRef(defaults);
  if (!(function->name = PyUnicode_InternFromString(definition.name))) {
    return false;
  }
  for (Py_ssize_t i = 0; i < definition.count; ++i) {
    function->parameter_names[i] =
        PyUnicode_InternFromString(definition.parameters[i]);
    if (function->parameter_names[i] == nullptr) return false;
  }
  function->annotations = make_annotations(definition);
  function->code = make_code(definition);
  if (!function->annotations || !function->code) return false;
  // Done last, so that a function becomes visible to Python only when complete. The dict takes its
  // own reference and `object` gives up the first.
  return PyDict_SetItem(module_namespace, function->name, object.get()) == 0;
}

// --- NumPy's C API and type imports ---

bool import_numpy_api() noexcept {
  // Fills the table through which NumPy's C functions are called, so it has to succeed before any
  // of them is used.
  if (_import_array() >= 0) return true;
  // Whatever went wrong on the way, the caller sees one ImportError; its
  // detail says why.
  Ref cause(PendingError::take_pending_exception());
  Ref detail(cause ? PyObject_Str(cause.get()) : nullptr);
  // Also drops an error raised while the cause was turned into text; the message then goes without
  // the detail.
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

// One type whose instance layout this build relies on. A type smaller than `expected_size` always
// fails the import; `warn_if_larger` decides whether one that has grown gets a warning or passes
// in silence.
struct TypeImport {
  const char* module;
  const char* name;
  size_t expected_size;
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
  // Small item sizes count as 4 in the comparison, allowing for the padding that a C struct with a
  // trailing item has.
  if (item > 0 && item < 4) item = 4;
  const auto expected = static_cast<Py_ssize_t>(entry.expected_size);
  // With an expected size of 16 and no items, a basic size of 8 fails, 16 passes, and 24 passes
  // with a warning where the entry asks for one. Items count in the failure test but not in the
  // warning.
  if (basic + item < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary "
                 "incompatibility. Expected %zd from C header, got %zd from "
                 "PyObject",
                 entry.module, entry.name, expected, basic + item);
    return nullptr;
  }
  if (entry.warn_if_larger && basic > expected) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s.%s size changed, may indicate binary incompatibility. "
                  "Expected %zd from C header, got %zd from PyObject",
                  entry.module, entry.name, expected, basic);
    // Fails only where the warning filters turn the warning into an exception.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) return nullptr;
  }
  return type.release();
}

bool import_types() noexcept {
  for (const TypeImport& entry : type_imports) {
    Ref type(import_type(entry));
    if (!type) return false;
    // The other types are imported for their size check and then released. Py_XSETREF frees the
    // type kept by an earlier attempt.
    if (std::strcmp(entry.name, "ndarray") == 0) {
      Py_XSETREF(ndarray_type, reinterpret_cast<PyTypeObject*>(type.release()));
    }
  }
  return true;
}

// --- exec steps ---

bool warn_on_version_mismatch() noexcept {
  // Py_Version is the running interpreter's version with one byte each for major and minor:
  // 0x030B04F0 gives 3 and 11. The PY_* macros hold the version compiled against.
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
  // A missing `__debug__` counts as enabled. If the truth test fails it returns -1, which also
  // reads as enabled here, and the next line reports the error.
  assertions_enabled = debug == nullptr || PyObject_IsTrue(debug) != 0;
  return !PyErr_Occurred();
}

bool register_full_name() noexcept {
  PyObject* modules = PyImport_GetModuleDict();
  // An entry already present under the full name is left alone. Needs module_object, which
  // exec_module sets before the steps.
  return PyDict_GetItemString(modules, kModuleName) != nullptr ||
         PyDict_SetItemString(modules, kModuleName, module_object) == 0;
}

bool cache_builtin(const char* name, PyObject** target) noexcept {
  PyObject* found =
      PyDict_GetItemString(PyModule_GetDict(builtins_module), name);
  if (found == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return false;
  }
  // A null `target` asks merely whether the builtin exists, as for ImportError. The new reference
  // keeps the object even if the builtins are changed later.
  if (target) Py_XSETREF(*target, Py_NewRef(found));
  return true;
}

// `import numpy as np`: the loaded module unless it is still initialising.
bool bind_numpy() noexcept {
  PyObject* numpy =
      PyDict_GetItemWithError(PyImport_GetModuleDict(), name_numpy);
  if (numpy != nullptr) {
    Ref spec(PyObject_GetAttrString(numpy, "__spec__"));
    Ref initialising(spec ? PyObject_GetAttrString(spec.get(), "_initializing")
                          : nullptr);
    // A module without `__spec__` or `_initializing` counts as loaded. Errors from these probes
    // are cleared, and a failed truth test gives -1, which is not 1 and so counts as loaded too.
    const int busy = initialising ? PyObject_IsTrue(initialising.get()) : 0;
    PyErr_Clear();
    if (busy != 1) {
      return PyDict_SetItem(module_namespace, constants.name_np, numpy) == 0;
    }
  } else if (PyErr_Occurred()) {
    return false;
  }
  Ref locals(PyDict_New());
  if (!locals) return false;
  // Level 0 asks for an absolute import, and for a module still being initialised the import
  // machinery takes care of the waiting. `locals` is an empty dict, since there is no function
  // scope.
  Ref imported(PyImport_ImportModuleLevelObject(name_numpy, module_namespace,
                                                locals.get(), nullptr, 0));
  return imported && PyDict_SetItem(module_namespace, constants.name_np,
                                    imported.get()) == 0;
}

// Takes over the reference in `owned` and accepts null as a failed creation, so a creating call
// can be passed straight in, as with PyDict_New below.
bool set_attribute(const char* name, PyObject* owned) noexcept {
  Ref value(owned);
  return value &&
         PyDict_SetItemString(module_namespace, name, value.get()) == 0;
}

// Runs the exec steps after the namespace is known; on failure, the line of
// the traceback entry for the failing step.
bool run_exec_steps(int& line) noexcept {
  // `line` is set ahead of each group of steps, so at a failure it names the group at fault; 0
  // means that no traceback entry is added.
  line = 0;
  if (!set_attribute("__builtins__", Py_NewRef(builtins_module)) ||
      !warn_on_version_mismatch() || !create_constants()) {
    return false;
  }
  line = 1;
  // These steps build on the group above: create_slice uses int_two, and the builtin lookups need
  // builtins_module. import_types must succeed before a function is published, as calls depend on
  // ndarray_type.
  if (!read_debug_switch() || !import_numpy_api() || !register_full_name() ||
      !cache_builtin("AssertionError", &builtin_assertion_error) ||
      !cache_builtin("range", &builtin_range) ||
      !cache_builtin("ImportError", nullptr) || !create_slice() ||
      !import_types()) {
    return false;
  }
  line = 2;
  if (!bind_numpy()) return false;
  line = kMeanshiftLine;
  if (!function_type && !(function_type = PyType_FromSpec(&function_spec))) {
    return false;
  }
  // Shown as `__defaults__`, in the order of the optional parameters: window_radius, then order.
  Ref defaults(PyTuple_Pack(2, constants.default_window_radius,
                            constants.default_order));
  if (!defaults || !add_function(neuron_meanshift_definition, defaults.get())) {
    return false;
  }
  line = kProfileRadiusLine;
  if (!add_function(profile_radius_definition, Py_None)) return false;
  line = 1;
  return set_attribute("__test__", PyDict_New());
}

int exec_module(PyObject* module) noexcept {
  // Running exec again on the same module does nothing and succeeds; a second module object is
  // refused, because the state is kept in globals and not per module.
  if (module_object != nullptr) {
    if (module_object == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'profiling' has already been imported. "
                    "Re-initialisation is not supported.");
    return -1;
  }
  // Set before the steps run, because adding functions, registering the full name and building
  // tracebacks all read these globals.
  module_object = Py_NewRef(module);
  module_namespace = PyModule_GetDict(module);
  builtins_module = PyImport_ImportModule("builtins");
  int line = 0;
  if (builtins_module && run_exec_steps(line)) return 0;
  // Must come before the globals are cleared: the traceback frame takes module_namespace as its
  // globals.
  if (line > 0) add_named_traceback(kInitName, line);
  // Back to the state before exec, so that a later import can try again. Constants, the function
  // type and cached builtins remain, and the steps reuse or replace them.
  Py_CLEAR(module_object);
  module_namespace = nullptr;
  return -1;
}

// Copies a spec attribute into the namespace; a missing one is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* namespace_, const char* from,
                         const char* to, bool skip_none) noexcept {
  Ref value(PyObject_GetAttrString(spec, from));
  if (!value) {
    // Just a missing attribute is excused; any other error from the spec stops module creation.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  // Used for submodule_search_locations, which is None for a module that is not a package: setting
  // `__path__` would make it look like one.
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(namespace_, to, value.get()) == 0;
}

bool check_interpreter() noexcept {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  // -1 means that no interpreter has been recorded. If asking for the id fails it is also -1, so
  // nothing is recorded and the import fails with that error.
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

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  if (!check_interpreter()) return nullptr;
  // A repeated import in the same interpreter receives the existing module, which exec_module then
  // recognises and leaves as it is.
  if (module_object != nullptr) return Py_NewRef(module_object);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* namespace_ = PyModule_GetDict(module.get());
  // The spec's attributes are copied by hand because the steps of exec and the import inside
  // bind_numpy use this namespace as a module's globals.
  if (!copy_spec_attribute(spec, namespace_, "loader", "__loader__", false) ||
      !copy_spec_attribute(spec, namespace_, "origin", "__file__", false) ||
      !copy_spec_attribute(spec, namespace_, "parent", "__package__", false) ||
      !copy_spec_attribute(spec, namespace_, "submodule_search_locations",
                           "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Empty because add_function puts the functions straight into the namespace as objects of their
// own type, not as builtin methods.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Multi-phase initialisation requires a size that is not negative; 0 means no per-module memory,
// as the state lives in the globals above.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "profiling",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace profiling

PyMODINIT_FUNC PyInit_profiling() {
  // Returns the definition and not a module, which tells the import system to create and execute
  // the module through the slots.
  return PyModuleDef_Init(&profiling::module_definition);
}
