// The steps that make the module's shared state, one concern each, for the
// module's create and exec slots (module.cpp) to run in order. Each returns
// false with an exception set on failure.
#pragma once

#include "frame/module_frame.hpp"

namespace profiling {

// The create slot: a new module for `spec`, or the one already made.
PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept;

// Exec slot, first step: 1 if `module` already is the module (nothing left
// to do), 0 once it is made the module, -1 with RuntimeError for any other.
int adopt_module(PyObject* module) noexcept;
// Undoes adopt_module after a failed exec.
void forget_module() noexcept;

bool import_builtins() noexcept;
bool set_builtins() noexcept;
bool warn_on_version_mismatch() noexcept;
bool create_constants() noexcept;
bool read_debug_switch() noexcept;
bool import_numpy_api() noexcept;
bool register_full_name() noexcept;
bool look_up_builtins() noexcept;
bool create_slice() noexcept;
bool import_types() noexcept;
bool bind_numpy() noexcept;
bool set_test_table() noexcept;

}  // namespace profiling
