// Traceback entries: a frame of an empty code object named after the
// function, added to the pending exception's traceback.
//
//   add_traceback       entry for a function of the module
//   add_init_traceback  entry for the module's initialisation
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdio>

#include "frame/module_frame.hpp"

namespace profiling {
namespace {

constexpr const char* kInitName = "init tavrel.neuron_utilities.profiling";

void add_named_traceback(const char* full_name, int line) noexcept {
  Ref frame;
  {
    PendingError pending;
    Ref code(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kSourceFile, full_name, line)));
    if (code && module_namespace) {
      frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
          module_namespace, nullptr)));
    }
    PyErr_Clear();
  }
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace

void add_traceback(const char* function, int line) noexcept {
  char full_name[128];
  std::snprintf(full_name, sizeof full_name, "%s.%s", kModuleName, function);
  add_named_traceback(full_name, line);
}

void add_init_traceback(int line) noexcept {
  add_named_traceback(kInitName, line);
}

}  // namespace profiling
