// Placeholder until the profile_radius body lands; keeps the module linkable.
#include "radius_profiling.hpp"

#include "module_frame.hpp"

namespace profiling {

PyObject* profile_radius(PyObject*, PyObject*, PyObject*, double) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "profile_radius is not built yet");
  return nullptr;
}

}  // namespace profiling
