// Argument binding: positional and keyword arguments to parameters, with
// the interpreter's messages for what does not bind. The error builders are
// cold, off the path of a call that binds.
//
//   bind_arguments      binds a call's arguments
//   check_tree_and_img  the type tests of the annotated parameters
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "frame/function.hpp"

namespace profiling {
namespace {

// The count named depends on the side that was missed. With four parameters of which three are
// required, five positional arguments give "at most 4 ... (5 given)" and two give "at least 3 ...
// (2 given)"; without optional parameters both cases say "exactly". The %.1s prints the plural
// "s", or nothing when the number is 1.
[[gnu::cold]] void raise_count_error(const FunctionDefinition& definition,
                                     bool too_many, Py_ssize_t given) noexcept {
  const bool exact = definition.required() == definition.count();
  const char* word = exact ? "exactly" : too_many ? "at most" : "at least";
  const Py_ssize_t number =
      exact || too_many ? definition.count() : definition.required();
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               definition.name, word, number, number == 1 ? "" : "s", given);
}

bool same_name(PyObject* keyword, PyObject* parameter) noexcept {
  // The type test comes first because the length macro and the comparison need a str. A keyword
  // that is not a string thus simply fails to match, and raise_keyword_error reports it later.
  return PyUnicode_Check(keyword) &&
         PyUnicode_GET_LENGTH(keyword) == PyUnicode_GET_LENGTH(parameter) &&
         PyUnicode_Compare(keyword, parameter) == 0;
}

// Index of `parameter` among the keyword names: identity first, then
// string equality. -1 if absent.
Py_ssize_t find_keyword(PyObject* keywords, PyObject* parameter) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(keywords);
  // Keyword names are normally interned, as the parameter names are, so this pass usually settles
  // the search by pointer alone. The second pass catches equal strings that are distinct objects.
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
  const Py_ssize_t count = function.definition->count();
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
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keywords); ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(keywords, i);
    // A keyword that names a parameter beyond the positional ones did bind, so it is not at fault.
    // Searching again from 0 below separates a parameter already filled by position from a name
    // that does not exist.
    if (find_parameter(function, keyword, positional) >= 0) continue;
    // Tested before the other messages because their %U format needs a str.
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

// Walks the parameters rather than the keywords, and counts matches so that leftover keywords show
// up at the end. The keyword values follow the positional ones in args, in the order of the names.
// For parameters a, b, c, one positional argument and keywords (c, b), b is found at index 1 and
// takes args[2], then c at index 0 takes args[1].
bool bind_keywords(const Function& function, PyObject* const* args,
                   Py_ssize_t positional, PyObject* keywords,
                   PyObject** bound) noexcept {
  const FunctionDefinition& definition = *function.definition;
  PyObject* const* values = args + positional;
  const Py_ssize_t keyword_count = PyTuple_GET_SIZE(keywords);
  Py_ssize_t matched = 0;
  for (Py_ssize_t i = positional; i < definition.count(); ++i) {
    const bool required = i < definition.required();
    // Once each keyword is used up, the remaining optional parameters keep their presets. A
    // required parameter does not stop the loop, since its absence has to be reported.
    if (!required && matched == keyword_count) break;
    const Py_ssize_t found =
        find_keyword(keywords, function.parameter_names[i]);
    if (found >= 0) {
      bound[i] = values[found];
      ++matched;
    } else if (required) {
      // The parameters before i are all filled, so i serves as the number given; keywords for
      // later parameters are not counted. This error takes precedence over an unexpected keyword.
      raise_count_error(definition, false, i);
      return false;
    }
  }
  if (matched < keyword_count) {
    raise_keyword_error(function, keywords, positional);
    return false;
  }
  return true;
}

[[gnu::cold]] bool raise_argument_type(const char* parameter,
                                       const char* expected,
                                       PyObject* argument) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got "
               "%.200s)",
               parameter, expected, Py_TYPE(argument)->tp_name);
  return false;
}

}  // namespace

// The entries written to bound are borrowed from args, so they are valid only while the caller's
// arguments are. On failure an exception is set and bound may be partly filled.
bool bind_arguments(PyObject* self, PyObject* const* args, size_t nargsf,
                    PyObject* keywords, PyObject** bound) noexcept {
  const Function& function = *as_function(self);
  const FunctionDefinition& definition = *function.definition;
  // The raw nargsf may carry the vectorcall offset flag in its top bit, which this macro strips.
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  // Must precede the copy below, which would otherwise write past the entries for the parameters.
  if (positional > definition.count()) {
    raise_count_error(definition, true, positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];
  if (keywords == nullptr || PyTuple_GET_SIZE(keywords) == 0) {
    if (positional >= definition.required()) return true;
    raise_count_error(definition, false, positional);
    return false;
  }
  return bind_keywords(function, args, positional, keywords, bound);
}

bool check_tree_and_img(PyObject* tree, PyObject* img) noexcept {
  // A subclass of list is refused here, while the test of img also accepts subclasses of ndarray.
  if (!PyList_CheckExact(tree)) {
    return raise_argument_type("tree", "list", tree);
  }
  if (!is_ndarray(img)) {
    return raise_argument_type("img", ndarray_type->tp_name, img);
  }
  return true;
}

}  // namespace profiling
