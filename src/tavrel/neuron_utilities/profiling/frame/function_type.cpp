// The function type: a callable that binds its arguments like a Python
// function and carries a Python function's introspection attributes.
//
//   function_spec   the type (dealloc, repr, descriptor, attributes)
//   make_code       introspection-only code object with the signature
//   add_function    a function object bound in the module namespace
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include "frame/function.hpp"

namespace profiling {
namespace {

// Also runs on objects that add_function abandoned halfway, hence the null-tolerant decrements.
// The definition is only pointed to and is not released.
void function_dealloc(PyObject* self) noexcept {
  Function* function = as_function(self);
  Py_XDECREF(function->name);
  for (PyObject* name : function->parameter_names) Py_XDECREF(name);
  Py_XDECREF(function->defaults);
  Py_XDECREF(function->annotations);
  Py_XDECREF(function->code);
  // The type is read before the memory is freed. Instances of a heap type own a reference to it,
  // which is dropped last because tp_free is still reached through the type.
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
  // Access through the class passes no instance and yields the plain function; access through an
  // instance yields a bound method that supplies the instance as first argument.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->name);
}
PyObject* get_module(PyObject*, void*) noexcept {
  return PyUnicode_FromString(kModuleName);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(as_function(self)->definition->doc);
}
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
  // Needs the member to be non-null: add_function fills it before the function is published, and
  // set stores None rather than null.
  static PyObject* get(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->*member);
  }
  // Deleting the attribute arrives as a null value and resets it to None. A new value changes only
  // what introspection reports, since bind_arguments does not read these members.
  static int set(PyObject* self, PyObject* value, void* closure) noexcept {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyObject_TypeCheck(value, type)) {
      PyErr_Format(PyExc_TypeError, "%s must be set to a %s object",
                   static_cast<const char*>(closure), type->tp_name);
      return -1;
    }
    // Stores the new value before releasing the old one, so code run by the old value's
    // destruction finds a valid attribute.
    Py_SETREF(as_function(self)->*member, Py_NewRef(value));
    return 0;
  }
};
using Defaults = OptionalAttribute<&Function::defaults, &PyTuple_Type>;
using Annotations = OptionalAttribute<&Function::annotations, &PyDict_Type>;

// Pickled by reference: the module attribute of the same qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  // A string returned from __reduce__ tells pickle to store a global name instead of the object's
  // state. Loading it relies on __module__ and on add_function having bound the function under
  // this same name.
  return Py_NewRef(as_function(self)->name);
}

// Entries without a setter are read-only. The closure of the two settable ones carries the
// attribute name that their error message prints.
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
  const FunctionDefinition* definition = as_function(self)->definition;
  // The method exists on each function object, but the helper is optional in the definition, so
  // its absence becomes a TypeError instead of a call through null.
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

// PyType_FromSpec takes the position of the vectorcall pointer from this specially named member.
// It works together with Py_TPFLAGS_HAVE_VECTORCALL in function_spec.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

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

PyType_Spec function_spec = {
    .name = "tavrel.neuron_utilities.profiling.native_function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = function_slots,
};

PyObject* function_type = nullptr;

// Introspection-only code object with the function's signature.
PyObject* make_code(const FunctionDefinition& definition) noexcept {
  // The empty code object knows its file, name and first line but has no parameters. Its replace
  // method then makes a copy that carries the signature.
  Ref empty(reinterpret_cast<PyObject*>(PyCode_NewEmpty(
      kSourceFile, definition.name, definition.definition_line)));
  if (!empty) return nullptr;
  Ref varnames(PyTuple_New(definition.count()));
  if (!varnames) return nullptr;
  for (Py_ssize_t i = 0; i < definition.count(); ++i) {
    PyObject* name = PyUnicode_InternFromString(definition.parameters[i]);
    if (name == nullptr) return nullptr;
    // The tuple takes over the reference to name, so an early return releases the names stored so
    // far together with the tuple.
    PyTuple_SET_ITEM(varnames.get(), i, name);
  }
  Ref replace(PyObject_GetAttrString(empty.get(), "replace"));
  Ref no_args(PyTuple_New(0));
  // co_nlocals has to agree with the length of co_varnames. Three parameters give an argument
  // count of 3, 3 locals and a tuple of three names.
  Ref changes(Py_BuildValue("{s:n,s:n,s:O}", "co_argcount", definition.count(),
                            "co_nlocals", definition.count(), "co_varnames",
                            varnames.get()));
  if (!replace || !no_args || !changes) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), changes.get());
}

PyObject* make_annotations(const FunctionDefinition& definition) noexcept {
  Ref annotations(PyDict_New());
  if (!annotations) return nullptr;
  for (Py_ssize_t i = 0; i < definition.count(); ++i) {
    const char* type = definition.annotation_types[i];
    // Parameters without an annotation get no key at all, as on a Python function. The others map
    // to the type's name as a string, not to the type object.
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

// The defaults tuple of the optional parameters, or None.
PyObject* make_defaults(const FunctionDefinition& definition) noexcept {
  // None rather than an empty tuple, as a Python function without defaults reports it.
  if (definition.required() == definition.count()) return Py_NewRef(Py_None);
  Ref defaults(PyTuple_New(definition.count() - definition.required()));
  if (!defaults) return nullptr;
  for (Py_ssize_t i = definition.required(); i < definition.count(); ++i) {
    // The table of defaults starts at the first optional parameter, not at parameter 0: with four
    // parameters of which three are required, i = 3 reads defaults[0]. Each entry selects a member
    // of constants, which must be filled before this runs.
    PyObject* value = constants.*definition.defaults[i - definition.required()];
    PyTuple_SET_ITEM(defaults.get(), i - definition.required(),
                     Py_NewRef(value));
  }
  return defaults.release();
}

}  // namespace

bool add_function(const FunctionDefinition& definition) noexcept {
  // Made once: a retried import reuses it.
  if (!function_type && !(function_type = PyType_FromSpec(&function_spec))) {
    return false;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(function_type);
  // tp_alloc returns zeroed memory, so on any early return below the Ref can destroy the object
  // while its unset members are still null.
  Ref object(type->tp_alloc(type, 0));
  if (!object) return false;
  Function* function = as_function(object.get());
  function->vectorcall = definition.call;
  // Only the address is kept, so the definition must outlive the function object.
  function->definition = &definition;
  function->defaults = make_defaults(definition);
  if (!function->defaults) return false;
  if (!(function->name = PyUnicode_InternFromString(definition.name))) {
    return false;
  }
  // Interning lets find_keyword match the usual interned keyword names by identity. Entries past
  // count() stay null.
  for (Py_ssize_t i = 0; i < definition.count(); ++i) {
    function->parameter_names[i] =
        PyUnicode_InternFromString(definition.parameters[i]);
    if (function->parameter_names[i] == nullptr) return false;
  }
  function->annotations = make_annotations(definition);
  function->code = make_code(definition);
  if (!function->annotations || !function->code) return false;
  // Publishing comes last, so the namespace receives only a complete function. The dictionary
  // takes its own reference and the local one is dropped on return; an existing entry of that name
  // is replaced.
  return PyDict_SetItem(module_namespace, function->name, object.get()) == 0;
}

}  // namespace profiling
