// What a kernel sees of its image: a float32 volume indexed [z][y][x], read
// in place through byte strides, and the checkpoints at which the kernel
// pauses so that its caller can look at the world. Free of Python, so the
// benchmarks' literal kernels read images through the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace profiling {

// The float32 at `address`, which need not be aligned.
inline float read_float(const char* address) noexcept {
  float value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

// Plain addressing data. Sizes come from the acquired buffer, so every index
// below them lies inside the buffer.
struct ImageVolume {
  const char* base = nullptr;
  std::ptrdiff_t stride_z = 0, stride_y = 0, stride_x = 0;
  std::ptrdiff_t size_z = 0, size_y = 0, size_x = 0;

  // No bounds check: callers keep 0 <= z < size_z, 0 <= y < size_y,
  // 0 <= x < size_x.
  float at(std::ptrdiff_t z, std::ptrdiff_t y,
           std::ptrdiff_t x) const noexcept {
    return read_float(base + z * stride_z + y * stride_y + x * stride_x);
  }
};

// The points at which a kernel pauses after a bounded amount of work, for
// its caller to decide whether it may go on reading its view (the caller
// lets signal handlers run there, and they may change the image).
class Checkpoint {
 public:
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // Counts `work` (voxels, roughly) done. False when the kernel must stop
  // reading: its caller then knows why (a handler raised, or the view must
  // be taken again and the unit of work started anew). Stays false until
  // `resume`.
  bool pass(std::int64_t work) noexcept {
    budget_ -= work;
    return budget_ > 0 || check();
  }
  bool stopped() const noexcept { return stopped_; }
  void resume() noexcept {
    stopped_ = false;
    budget_ = kWorkBetweenChecks;
  }

 protected:
  Checkpoint() = default;
  ~Checkpoint() = default;

  // Asked once the budget is spent, never while stopped: whether the kernel
  // may go on reading its view.
  virtual bool may_go_on() noexcept = 0;

 private:
  // Kept out of the kernels' loops, which pass checkpoints often.
  [[gnu::noinline]] bool check() noexcept {
    if (!stopped_) {
      budget_ = kWorkBetweenChecks;
      stopped_ = !may_go_on();
    }
    if (stopped_) budget_ = 0;  // every later pass comes here
    return !stopped_;
  }

  // About 0.1 ms of reads: far below what a person notices, far above the
  // cost of a check.
  static constexpr std::int64_t kWorkBetweenChecks = std::int64_t{1} << 17;

  std::int64_t budget_ = kWorkBetweenChecks;
  bool stopped_ = false;
};

}  // namespace profiling
