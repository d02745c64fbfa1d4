// Radius profiling. The estimators grow shells of whole-voxel radius around a
// node and stop at the first shell that leaves the image or whose running
// background ratio exceeds 0.001. They give the literal shell walk's result
// while reading far fewer voxels:
// - a shell leaves the image exactly when one of its axis extremes does
//   (indices are monotone in the offset), and the step's result is its radius
//   whichever event comes first, so such a step reads nothing;
// - the search remembers the radius up to which no shell stops it and only
//   ever reads beyond it;
// - short shells, whose rows are too short for row scans to pay, are walked
//   from precomputed offset tables (short_shells.hpp); up to radius 4
//   (15 in the plane) any background on the shell stops the search, as the
//   step's first 999 positions hold its whole cube (square); shell 1, where
//   most nodes of thin neurites stop, is read straight from the node's axis
//   neighbours;
// - a shell free of background cannot stop the search, so balls of growing
//   reach are taken at once (ball.hpp): a ball whose diameter fits a
//   64-bit mask is read slice by slice in visiting order, each shell's
//   background voxels counted as they come; a larger one is gathered or
//   tested first, and in one that may hold background the first shell that
//   can stop the search is the one holding the nearest background voxel
//   (nearest.hpp);
// - that shell's positions in one row (dz, dy) form at most two runs of dx,
//   found with integer square roots; a position's running count follows
//   from its offsets, so only runs holding background are walked position
//   by position (shell_walk.hpp).
// The stages share the node's neighbourhood, probe.hpp.
#include "kernels/radius/radius_profiling.hpp"

#include "kernels/radius/ball.hpp"
#include "kernels/radius/nearest.hpp"
#include "kernels/radius/probe.hpp"
#include "kernels/radius/shell_walk.hpp"
#include "kernels/radius/short_shells.hpp"

namespace profiling {
namespace {

using namespace radius_search;

// The largest radius a search tries; below 1 the image has no shell.
Index largest_radius(const ImageVolume& image, bool planar) noexcept {
  const Index max_r = std::min(image.size_x / 2, image.size_y / 2);
  return planar ? max_r : std::min(max_r, image.size_z / 2);
}

// The first stage of every search, on a probe whose floors are not taken
// yet: max_r below 1, or 1 where shell 1 leaves the image or holds
// background (any does, as on every short shell); -1 when the search goes
// on, with the floors taken.
double first_shell_result(Probe& probe, Index max_r) noexcept {
  if (max_r < 1) return static_cast<double>(max_r);
  if (!probe.shell_inside(1)) return 1.0;
  probe.take_floors();
  if (max_r == 1 || first_shell_holds_background(probe)) return 1.0;
  return -1.0;
}

// The checkpoint of a stage that reads too little to pass one.
class NoCheckpoint final : public Checkpoint {
  bool may_go_on() noexcept override { return true; }
};

// One search: the stages in the order they are taken. `settled` is the
// radius up to which no shell stops the search. The first short shells are
// walked for every node; beyond them balls whose rows fit a bit mask are
// judged whole, the first reaching kFirstReach, their span growing
// threefold past a later one whose rows held no background at all.
// Larger balls (or rows not contiguous) are gathered, or given the cheap
// test and, where they may hold background, the other short shells are
// walked or the nearest background voxel is searched for and its shell
// walked. The first shell leaving the image, or max_r, bounds the result, so
// shells from there on are never read.
class Search {
 public:
  Search(const ImageVolume& image, float x, float y, float z, double thr,
         bool planar, const RowScans& scans, Checkpoint& checkpoint) noexcept
      : probe_(image, x, y, z, float_limit(thr), planar, scans, checkpoint),
        short_shells_(probe_),
        tally_(probe_),
        ball_(probe_) {}

  // The result; the first stage is taken unless it already went on.
  double radius(bool past_first_shell) noexcept {
    const Index max_r = largest_radius(probe_.image, probe_.planar);
    if (past_first_shell) {
      probe_.take_floors();
    } else if (const double first = first_shell_result(probe_, max_r);
               first >= 0.0) {
      return first;
    }
    const Index short_result = short_shells_.radius(2, first_short(), max_r);
    if (short_result > 0) return static_cast<double>(short_result);
    return static_cast<double>(beyond_first_short(max_r));
  }

 private:
  Index first_short() const noexcept {
    return probe_.planar ? kFirstPlane : kFirstVolume;
  }
  // The first ball's reach, where the tables leave off a few shells short:
  // its rows fit two groups of lanes, and they hold the smaller shells' rows.
  static constexpr Index kFirstReach = 7;

  Index last_short() const noexcept {
    return probe_.planar ? kShortPlane : kShortVolume;
  }

  // The result once the first short shells are settled; 0 once the
  // checkpoint stops the search.
  Index beyond_first_short(Index max_r) noexcept {
    Checkpoint& checkpoint = probe_.checkpoint;
    Index settled = first_short();
    Index span = std::max<Index>(kFirstReach - settled, 4);
    while (!checkpoint.stopped()) {
      const auto [reach, bound] =
          next_ball(probe_, settled, tally_.span_from(settled, span), max_r);
      if (reach > settled && tally_.fits(reach)) {
        const Index fired = tally_.first_firing(settled, reach);
        if (checkpoint.stopped()) break;
        if (fired > 0) return fired;
        if (bound > 0) return bound;
        // The first ball's rows are too few to tell that the neighbourhood
        // holds no background: nodes that go on past it mostly stop soon
        // after. Only later balls without any make the span grow.
        if (!tally_.seen() && settled > first_short()) span *= 3;
        settled = reach;
        continue;
      }
      if (settled >= last_short() && reach > settled &&
          ball_.gather(settled * settled, reach * reach)) {
        const Index fired = ball_.first_firing(settled + 1, reach);
        if (fired > 0) return fired;
        if (bound > 0) return bound;
        if (ball_.empty()) span *= 4;
        settled = reach;
        continue;
      }
      if (checkpoint.stopped()) break;
      const bool may_hold =
          reach > settled && ball_may_hold_background(probe_, reach);
      if (may_hold && settled < last_short()) {
        const Index result =
            short_shells_.radius(settled + 1, last_short(), max_r);
        if (result > 0) return result;
        settled = last_short();
        continue;
      }
      const Index nearest =
          may_hold
              ? nearest_background(probe_, settled * settled, reach * reach)
              : 0;
      if (nearest == 0) {
        if (bound > 0) return bound;
        settled = reach;
        span *= 4;
        continue;
      }
      const Index shell = shell_holding(nearest);
      if (shell_fires(probe_, shell)) return shell;
      settled = shell;
      span = 1;
    }
    return 0;
  }

  Probe probe_;
  ShortShellWalk short_shells_;
  MaskTally tally_;
  BallGather ball_;
};

}  // namespace

FirstShellBounds::FirstShellBounds(const ImageVolume& image,
                                   double thr) noexcept
    : limit(float_limit(thr)),
      largest_radius{profiling::largest_radius(image, false),
                     profiling::largest_radius(image, true)} {}

double radius_at_first_shell(const ImageVolume& image,
                             const FirstShellBounds& bounds, float x, float y,
                             float z, bool planar) noexcept {
  NoCheckpoint unused;
  // Shell 1 is read voxel by voxel: any build of the row scans serves.
  Probe probe(image, x, y, z, bounds.limit, planar, portable_row_scans, unused);
  return first_shell_result(probe, bounds.largest_radius[planar]);
}

double radius_in_volume(const ImageVolume& image, float x, float y, float z,
                        double thr, bool past_first_shell,
                        const RowScans& scans,
                        Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, false, scans, checkpoint)
      .radius(past_first_shell);
}

double radius_in_plane(const ImageVolume& image, float x, float y, float z,
                       double thr, bool past_first_shell, const RowScans& scans,
                       Checkpoint& checkpoint) noexcept {
  return Search(image, x, y, z, thr, true, scans, checkpoint)
      .radius(past_first_shell);
}

}  // namespace profiling
