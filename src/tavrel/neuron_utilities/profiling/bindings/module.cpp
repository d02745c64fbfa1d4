// Registration: the module's entry points, its function table, and the
// create and exec slots that make it. The one unit that knows the kernels.
//
//   call_neuron_meanshift  entry points
//   call_profile_radius
//   call_meanshift_reach   the block helper, neuron_meanshift._reach
//   functions              the function table
//   exec_steps             the exec step table
//   PyInit_profiling       the module definition
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/meanshift_entry.hpp"
#include "bindings/radius_profiling_entry.hpp"
#include "bindings/traceback_lines.hpp"
#include "frame/function.hpp"
#include "frame/init.hpp"

namespace profiling {
namespace {

using namespace traceback_lines;

// Entry points: bind, convert, test the typed parameters, run the body. A
// failing body gets a second traceback entry at the definition line.

PyObject* call_neuron_meanshift(PyObject* self, PyObject* const* args,
                                size_t nargsf, PyObject* keywords) noexcept {
  PyObject* bound[] = {nullptr, nullptr, constants.default_window_radius,
                       constants.default_order};
  if (!bind_arguments(self, args, nargsf, keywords, bound)) {
    add_traceback("neuron_meanshift", kMeanshift);
    return nullptr;
  }
  if (!check_tree_and_img(bound[0], bound[1])) return nullptr;
  PyObject* result = neuron_meanshift(bound[0], bound[1], bound[2], bound[3]);
  if (result == nullptr) add_traceback("neuron_meanshift", kMeanshift);
  return result;
}

PyObject* call_profile_radius(PyObject* self, PyObject* const* args,
                              size_t nargsf, PyObject* keywords) noexcept {
  PyObject* bound[kMaxParameters] = {};
  double bkg_thr;
  if (!bind_arguments(self, args, nargsf, keywords, bound) ||
      !as_double(bound[3], bkg_thr)) {
    add_traceback("profile_radius", kProfileRadius);
    return nullptr;
  }
  if (!check_tree_and_img(bound[0], bound[1])) return nullptr;
  PyObject* result = profile_radius(bound[0], bound[1], bound[2], bkg_thr);
  if (result == nullptr) add_traceback("profile_radius", kProfileRadius);
  return result;
}

// _reach(positions, block, origin, shape, window_radius, order) with
// origin and shape in array order (z, y, x).
PyObject* call_meanshift_reach(PyObject* args) noexcept {
  PyObject *positions, *block;
  long long origin[3], shape[3];
  int window_radius;
  double order;
  if (!PyArg_ParseTuple(args, "OO(LLL)(LLL)id:_reach", &positions, &block,
                        &origin[0], &origin[1], &origin[2], &shape[0],
                        &shape[1], &shape[2], &window_radius, &order)) {
    return nullptr;
  }
  const int64_t origin_xyz[3] = {origin[2], origin[1], origin[0]};
  const int64_t shape_xyz[3] = {shape[2], shape[1], shape[0]};
  return meanshift_reach(positions, block, origin_xyz, shape_xyz, window_radius,
                         order);
}

// Both docstrings: they differ in their parameters after `img` and in the
// spaces of their blank line.
#define DOCSTRING(blank_line, parameters)                  \
  "\n"                                                     \
  "    profile swc radius based on an image.\n" blank_line \
  "    :param tree: list of swc nodes \n"                  \
  "    :param img: 3D neuronal image\n" parameters         \
  "    :return: \n"                                        \
  "    "

const FunctionDefinition neuron_meanshift_definition = {
    .name = "neuron_meanshift",
    .doc = DOCSTRING(
        "\n",
        "    :param window_radius: the max radius of meanshift window\n"
        "    :param order: the order to scale the intensity\n"),
    .definition_line = kMeanshift,
    .parameters = {"tree", "img", "window_radius", "order"},
    .annotation_types = {"list[tuple]", "np.ndarray", nullptr, nullptr},
    .defaults = {&Constants::default_window_radius, &Constants::default_order},
    .call = call_neuron_meanshift,
    .reach = call_meanshift_reach,
};

const FunctionDefinition profile_radius_definition = {
    .name = "profile_radius",
    .doc = DOCSTRING("    \n",
                     "    :param is2d: 2D radius profiling\n"
                     "    :param bkg_thr: background threshold\n"),
    .definition_line = kProfileRadius,
    .parameters = {"tree", "img", "is2d", "bkg_thr"},
    .annotation_types = {"list[tuple]", "np.ndarray", "bool", "float"},
    .defaults = {},
    .call = call_profile_radius,
};

#undef DOCSTRING

// One row per function of the module, added in this order.
const FunctionDefinition* const functions[] = {
    &neuron_meanshift_definition,
    &profile_radius_definition,
};

bool add_functions() noexcept {
  for (const FunctionDefinition* definition : functions) {
    if (add_function(*definition)) continue;
    add_init_traceback(definition->definition_line);
    return false;
  }
  return true;
}

struct ExecStep {
  bool (*run)() noexcept;
  int traceback_line;  // of the entry for its failure; kInitNone: none
};

// Run in order; the first that fails ends the exec.
const ExecStep exec_steps[] = {
    {import_builtins, kInitNone},
    {set_builtins, kInitNone},
    {warn_on_version_mismatch, kInitNone},
    {create_constants, kInitNone},
    {read_debug_switch, kInitSetup},
    {import_numpy_api, kInitSetup},
    {register_full_name, kInitSetup},
    {look_up_builtins, kInitSetup},
    {create_slice, kInitSetup},
    {import_types, kInitSetup},
    {bind_numpy, kInitImport},
    {add_functions, kInitNone},  // enters the failing function's own line
    {set_test_table, kInitSetup},
};

int exec_module(PyObject* module) noexcept {
  const int adopted = adopt_module(module);
  if (adopted != 0) return adopted > 0 ? 0 : -1;
  for (const ExecStep& step : exec_steps) {
    if (step.run()) continue;
    if (step.traceback_line != kInitNone) {
      add_init_traceback(step.traceback_line);
    }
    forget_module();
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Methods of the module object (its functions are in `functions`).
PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "profiling",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace profiling

PyMODINIT_FUNC PyInit_profiling() {
  return PyModuleDef_Init(&profiling::module_definition);
}
