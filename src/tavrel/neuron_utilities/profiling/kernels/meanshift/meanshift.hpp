// The mean-shift kernel, free of Python: its two phases, which the entry
// point (meanshift_entry.cpp) runs per node with the prefactor between them.
//
//   ImageSource    what the kernel reads its image through
//   Reach          the block a kernel may read, and what its windows covered
//   Workspace      per-call working memory (new_workspace)
//   Scale          what the first phase hands the second
//   first_phase    the adaptive radius from the first window
//   second_phase   the mean-shift loop
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"

namespace profiling {

// The kernel's view of its image, which its owner may take anew when a
// checkpoint finds that the image may have changed.
class ImageSource {
 public:
  virtual const ImageVolume& volume() const noexcept = 0;
  // The checkpoint to pass while reading volume().
  virtual Checkpoint& checkpoint() noexcept = 0;
  // After the checkpoint stopped a unit of work: true when volume() may be
  // read again (the unit then starts anew), false when the kernel must give
  // up.
  virtual bool renew() noexcept = 0;

 protected:
  ~ImageSource() = default;
};

// For a kernel that holds only a block of the image: the block's index
// ranges, and the box of every window placed for the current node, which
// is every voxel whose value the node's result may depend on. A window
// that leaves the block is recorded but not read, so the result of such a
// node is void and the caller computes it again on a larger block.
struct Reach {
  int64_t first[3], end[3];  // the block: [first, end) along x, y, z
  int64_t lo[3], hi[3];      // union of the windows, inclusive

  void start_node() noexcept {
    for (int axis = 0; axis < 3; ++axis) lo[axis] = INT64_MAX, hi[axis] = -1;
  }

  // Records the window [lo, hi) per axis; true if the block holds it.
  bool admit(const int64_t (&from)[3], const int64_t (&to)[3]) noexcept {
    bool inside = true;
    for (int axis = 0; axis < 3; ++axis) {
      lo[axis] = std::min(lo[axis], from[axis]);
      hi[axis] = std::max(hi[axis], to[axis] - 1);
      inside &= from[axis] >= first[axis] && to[axis] <= end[axis];
    }
    return inside;
  }
};

struct Workspace;
struct WorkspaceDelete {
  void operator()(Workspace* work) const noexcept;
};
using WorkspacePtr = std::unique_ptr<Workspace, WorkspaceDelete>;

// Working memory for the nodes of one call, its windows kept inside `block`
// when that is given; nullptr without memory.
WorkspacePtr new_workspace(Reach* block = nullptr) noexcept;
// Whether memory ran out while a window was placed, which left it empty:
// the results then mean nothing.
bool out_of_memory(const Workspace& work) noexcept;

// Adaptive radius and width of the weighting function.
struct Scale {
  int wr_t = 1;
  double s = 0.25, s2 = 0.0625;
};

// The adaptive radius around c from the window of `window_radius`, its
// voxels raised to `order`. False when the image source gave up.
bool first_phase(ImageSource& image, const float (&c)[3], int window_radius,
                 double order, Workspace& work, Scale& scale) noexcept;

// Moves c by the mean-shift loop from the first phase's scale, the weights
// scaled by `prefactor`. False when the image source gave up (c then means
// nothing).
bool second_phase(ImageSource& image, float (&c)[3], const Scale& scale,
                  double prefactor, double order, Workspace& work) noexcept;

}  // namespace profiling
