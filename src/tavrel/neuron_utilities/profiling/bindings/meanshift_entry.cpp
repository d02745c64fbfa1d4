// Mean-shift refinement on Python objects: the entry point that runs the
// kernel per node, and the boundary between the kernel's two phases, where
// the prefactor is formed by Python arithmetic and the image's view is
// checked again, since that Python code may have changed the image.
//
//   KernelImage       the kernel's image source: views taken anew as needed
//   form_prefactor    1 / (2 pi s2)^1.5, with Python's arithmetic
//   marker_meanshift  one node: first phase, prefactor, second phase
//   meanshift_reach   the block helper
//   neuron_meanshift  the entry point's body
#include "bindings/meanshift_entry.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "bindings/image_view.hpp"
#include "bindings/traceback_lines.hpp"
#include "frame/module_frame.hpp"
#include "kernels/meanshift/meanshift.hpp"

namespace profiling {
namespace {

using namespace traceback_lines;

// Where a block lies in the image it was cut from: the mean-shift reach
// helper runs the kernel on the block as if it were the whole image.
struct BlockFrame {
  int64_t origin[3];
  int64_t shape[3];
};

// The block `view` as if it were the whole image: sizes of the image, and a
// base from which the image's own indices address the block's voxels. Only
// indices inside the block may be read (Reach keeps them so).
ImageVolume image_frame(const ImageVolume& block, const int64_t (&origin)[3],
                        const int64_t (&shape)[3]) noexcept {
  ImageVolume frame = block;
  const std::ptrdiff_t shift =
      static_cast<std::ptrdiff_t>(origin[0]) * block.stride_x +
      static_cast<std::ptrdiff_t>(origin[1]) * block.stride_y +
      static_cast<std::ptrdiff_t>(origin[2]) * block.stride_z;
  frame.base = reinterpret_cast<const char*>(
      reinterpret_cast<uintptr_t>(block.base) - static_cast<uintptr_t>(shift));
  frame.size_x = shape[0];
  frame.size_y = shape[1];
  frame.size_z = shape[2];
  return frame;
}

// The kernel's view of its image. Python code that runs between or inside
// the phases (the prefactor's arithmetic, signal handlers at checkpoints)
// may change the array: afterwards the view is taken again unless the array
// provably kept the layout it was taken of.
class KernelImage final : public ImageSource {
 public:
  explicit KernelImage(PyObject* array,
                       const BlockFrame* frame = nullptr) noexcept
      : array_(array), frame_(frame), checkpoint_(array, layout_) {}

  bool take() noexcept {
    if (!view_.acquire(array_)) return false;
    layout_ = ArrayLayout(array_);
    volume_ = frame_ == nullptr
                  ? view_.volume()
                  : image_frame(view_.volume(), frame_->origin, frame_->shape);
    return true;
  }
  // The array as its buffer exports it, before any frame.
  const ImageVolume& exported() const noexcept { return view_.volume(); }
  // After Python code ran.
  bool refresh() noexcept { return layout_.holds_for(array_) || take(); }
  void release() noexcept { view_.release(); }

  const ImageVolume& volume() const noexcept override { return volume_; }
  Checkpoint& checkpoint() noexcept override { return checkpoint_; }
  // A signal handler raised, or the image may have changed: then a new view.
  bool renew() noexcept override {
    if (PyErr_Occurred()) return false;
    view_lost_ = !take();
    return !view_lost_;
  }

  // The line at which to enter a phase's failure: `phase_line` when a signal
  // handler raised, the view's line when no view is left.
  int failure_line(int phase_line) const noexcept {
    return view_lost_ ? kMarkerMeanshiftView : phase_line;
  }

 private:
  PyObject* array_;
  const BlockFrame* frame_;
  ImageView view_;
  ImageVolume volume_{};
  ArrayLayout layout_;
  ImageCheckpoint checkpoint_;
  bool view_lost_ = false;
};

// 1 / (2 pi s2)^1.5, with the product formed by Python arithmetic on the
// module global `np`'s `pi`, so a replaced `np` takes effect.
bool form_prefactor(double s2, double& prefactor) noexcept {
  Ref np(lookup_global(constants.name_np));
  if (!np) return false;
  Ref pi(PyObject_GetAttr(np.get(), constants.name_pi));
  if (!pi) return false;
  Ref two_pi(PyNumber_Multiply(constants.int_two, pi.get()));
  if (!two_pi) return false;
  Ref s2_object(PyFloat_FromDouble(s2));
  if (!s2_object) return false;
  Ref product(PyNumber_Multiply(two_pi.get(), s2_object.get()));
  double value;
  if (!product || !as_double(product.get(), value)) return false;
  prefactor = 1.0 / std::pow(value, 1.5);
  return true;
}

// Moves c from the first phase to the second across the prefactor. 0, or
// the line at which to enter the failure.
int refine(KernelImage& image, float (&c)[3], int window_radius, double order,
           Workspace& work) noexcept {
  Scale scale;
  if (!first_phase(image, c, window_radius, order, work, scale)) {
    return image.failure_line(kMarkerMeanshiftFirstPhase);
  }
  double prefactor;
  if (!form_prefactor(scale.s2, prefactor)) return kMarkerMeanshiftPrefactor;
  if (!image.refresh()) return kMarkerMeanshiftView;
  if (!second_phase(image, c, scale, prefactor, order, work)) {
    return image.failure_line(kMarkerMeanshiftLoop);
  }
  return 0;
}

// Refines (x, y, z) in place; on failure leaves them unchanged with an
// exception pending.
void marker_meanshift(float& x, float& y, float& z, PyObject* img,
                      int window_radius, double order,
                      Workspace& work) noexcept {
  KernelImage image(img);
  if (!image.take()) {
    add_traceback("marker_meanshift", kMarkerMeanshiftView);
    return;
  }
  float c[3] = {x, y, z};
  if (const int failed = refine(image, c, window_radius, order, work)) {
    image.release();
    add_traceback("marker_meanshift", failed);
    return;
  }
  if (out_of_memory(work)) {
    PyErr_NoMemory();
    return;
  }
  x = c[0];
  y = c[1];
  z = c[2];
}

// record[2:5] = (x, y, z) as Python floats.
bool store_position(PyObject* record, float x, float y, float z) noexcept {
  Ref position(Py_BuildValue("(ddd)", static_cast<double>(x),
                             static_cast<double>(y), static_cast<double>(z)));
  return position && PyObject_SetItem(record, constants.slice_position,
                                      position.get()) == 0;
}

// The block's index ranges in `reach`, from its view; false with ValueError
// unless the block lies in the image.
bool start_reach(const ImageVolume& held, const BlockFrame& frame,
                 Reach& reach) noexcept {
  const int64_t sizes[3] = {held.size_x, held.size_y, held.size_z};
  for (int axis = 0; axis < 3; ++axis) {
    reach.first[axis] = frame.origin[axis];
    reach.end[axis] = frame.origin[axis] + sizes[axis];
    if (frame.origin[axis] < 0 ||
        sizes[axis] > frame.shape[axis] - frame.origin[axis]) {
      PyErr_SetString(PyExc_ValueError, "the block does not lie in the image");
      return false;
    }
  }
  return true;
}

// An item of the reach helper's positions, in single precision as the entry
// point takes coordinates.
bool read_position(PyObject* item, float (&c)[3]) noexcept {
  double position[3];
  Ref fields(PySequence_Tuple(item));
  if (!fields || !PyArg_ParseTuple(fields.get(), "ddd", &position[0],
                                   &position[1], &position[2])) {
    return false;
  }
  for (int axis = 0; axis < 3; ++axis)
    c[axis] = static_cast<float>(position[axis]);
  return true;
}

// (x, y, z, lo, hi) of a node refined by the reach helper. New reference.
PyObject* reach_entry(const float (&c)[3], const Reach& reach) noexcept {
  return Py_BuildValue(
      "(ddd(LLL)(LLL))", static_cast<double>(c[0]), static_cast<double>(c[1]),
      static_cast<double>(c[2]), static_cast<long long>(reach.lo[0]),
      static_cast<long long>(reach.lo[1]), static_cast<long long>(reach.lo[2]),
      static_cast<long long>(reach.hi[0]), static_cast<long long>(reach.hi[1]),
      static_cast<long long>(reach.hi[2]));
}

}  // namespace

PyObject* meanshift_reach(PyObject* positions, PyObject* block,
                          const int64_t (&origin)[3], const int64_t (&shape)[3],
                          int window_radius, double order) noexcept {
  const BlockFrame frame{{origin[0], origin[1], origin[2]},
                         {shape[0], shape[1], shape[2]}};
  KernelImage image(block, &frame);
  Reach reach;
  if (!image.take() || !start_reach(image.exported(), frame, reach)) {
    return nullptr;
  }
  Ref items(PySequence_Fast(positions, "positions must be a sequence"));
  if (!items) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  Ref result(PyList_New(count));
  if (!result) return nullptr;
  WorkspacePtr work = new_workspace(&reach);
  if (!work) return PyErr_NoMemory();
  for (Py_ssize_t i = 0; i < count; ++i) {
    float c[3];
    if (!read_position(PySequence_Fast_GET_ITEM(items.get(), i), c)) {
      return nullptr;
    }
    reach.start_node();
    if (refine(image, c, window_radius, order, *work) != 0) return nullptr;
    if (out_of_memory(*work)) return PyErr_NoMemory();
    PyObject* entry = reach_entry(c, reach);
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), i, entry);
  }
  return result.release();
}

PyObject* neuron_meanshift(PyObject* tree, PyObject* img,
                           PyObject* window_radius, PyObject* order) noexcept {
  ImageView view;
  const auto fail = [&view](int line) -> PyObject* {
    view.release();
    add_traceback("neuron_meanshift", line);
    return nullptr;
  };
  if (assertions_enabled && ndarray_ndim(img) != 3) {
    PyErr_SetNone(builtin_assertion_error);
    return fail(kMeanshiftAssert);
  }
  WorkingCopy records;
  if (!copy_records(tree, false, records)) return fail(kMeanshiftCopy);
  Ref image(astype_float32(img));
  if (!image || !view.acquire(image.get())) return fail(kMeanshiftImage);
  WorkspacePtr work = new_workspace();
  if (!work) return PyErr_NoMemory();
  // Python code runs at every node (conversions, the prefactor, signal
  // handlers) and may reach the working records through the collector: the
  // list's length is read anew, and the record is held.
  NodeWalk node(records);
  while (const int more = node.next()) {
    if (more < 0) return fail(kMeanshiftUnpack);
    int radius;
    double exponent;
    if (!as_int32(window_radius, radius) || !as_double(order, exponent)) {
      return fail(kMeanshiftNode);
    }
    marker_meanshift(node.x, node.y, node.z, image.get(), radius, exponent,
                     *work);
    if (PyErr_Occurred()) return fail(kMeanshiftNode);
    if (!store_position(node.record.object.get(), node.x, node.y, node.z)) {
      return fail(kMeanshiftStore);
    }
    if (!node.finish()) return fail(kMeanshiftResult);
  }
  return records.release();
}

}  // namespace profiling
