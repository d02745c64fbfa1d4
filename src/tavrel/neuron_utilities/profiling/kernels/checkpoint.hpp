// The checkpoints at which a kernel pauses so that its caller can look at
// the world: where a signal may stop it and its view of the image is
// checked again. Free of Python.
#pragma once

#include <cstdint>

namespace profiling {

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
