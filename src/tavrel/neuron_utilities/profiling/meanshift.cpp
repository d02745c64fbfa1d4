// Placeholder until the neuron_meanshift body lands; keeps the module linkable.
#include "meanshift.hpp"

#include "module_frame.hpp"

namespace profiling {

PyObject* neuron_meanshift(PyObject*, PyObject*, PyObject*,
                           PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError,
                  "neuron_meanshift is not built yet");
  return nullptr;
}

}  // namespace profiling
