// The function type of the module's entry points and their argument
// binding.
//
//   FunctionDefinition  what a table row says of one function
//   Function            the callable made from it
//   add_function        makes one and binds it in the module (function_type)
//   bind_arguments      binds a call's arguments like a Python function's
//   check_tree_and_img  the type tests of the annotated parameters (binding)
#pragma once

#include "frame/module_frame.hpp"

namespace profiling {

constexpr Py_ssize_t kMaxParameters = 4;

struct FunctionDefinition {
  const char* name;
  const char* doc;
  int definition_line;
  const char* parameters[kMaxParameters];        // nullptr after the last
  const char* annotation_types[kMaxParameters];  // nullptr: not annotated
  // The defaults of the optional parameters, which come last, in order.
  PyObject* Constants::* defaults[kMaxParameters];
  vectorcallfunc call;
  // The private block helper behind the method `_reach(*args)`, if any.
  PyObject* (*reach)(PyObject* args) = nullptr;

  Py_ssize_t count() const noexcept { return listed(parameters); }
  // The parameters without a default.
  Py_ssize_t required() const noexcept { return count() - listed(defaults); }

 private:
  template <class Entry>
  static Py_ssize_t listed(const Entry (&entries)[kMaxParameters]) noexcept {
    Py_ssize_t n = 0;
    while (n < kMaxParameters && entries[n] != nullptr) ++n;
    return n;
  }
};

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDefinition* definition;
  PyObject* name;
  PyObject* parameter_names[kMaxParameters];  // interned
  PyObject* defaults;                         // introspection only
  PyObject* annotations;
  PyObject* code;
};

inline Function* as_function(PyObject* self) noexcept {
  return reinterpret_cast<Function*>(self);
}

// A new function object for `definition`, bound in the module namespace
// under its name.
bool add_function(const FunctionDefinition& definition) noexcept;

// Binds positional and keyword arguments to the parameters; unbound optional
// parameters stay as the caller preset them.
bool bind_arguments(PyObject* self, PyObject* const* args, size_t nargsf,
                    PyObject* keywords, PyObject** bound) noexcept;

// TypeError unless `tree` is a list and `img` an ndarray.
bool check_tree_and_img(PyObject* tree, PyObject* img) noexcept;

}  // namespace profiling
