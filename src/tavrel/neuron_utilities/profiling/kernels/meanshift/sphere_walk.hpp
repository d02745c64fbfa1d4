// The walks over a window's sphere: voxel by voxel in visiting order, and
// row by row in memory order, each row summed here or laid out for the
// window sums. Included only by meanshift.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/checkpoint.hpp"
#include "kernels/image_volume.hpp"
#include "kernels/meanshift/window.hpp"
#include "kernels/meanshift/window_sums.hpp"
#include "kernels/meanshift/workspace.hpp"

namespace profiling::mean_shift {

// A window whose lines could need more table entries than this (one far
// larger than its image) is summed row by row without them.
constexpr size_t kEntriesLimit = size_t{1} << 22;

// Lines longer than this come in pieces, so that checkpoints stay close.
constexpr size_t kLinePiece = size_t{1} << 16;

// Calls line(i, j, d2, first, last) for every line of the window's sphere
// along `inner`: i and j index `outer` and `middle`, taken in ascending
// order, d2 is their part of the squared distance, and the line's positions
// on `inner` are [first, last), a long line's in pieces. The checkpoint is
// passed before each call; once it stops the work, no more calls come.
template <class Line>
void for_each_line(Checkpoint& checkpoint, const Axis& outer,
                   const Axis& middle, const Axis& inner, uint64_t limit,
                   Line&& line) noexcept {
  for (size_t i = 0; i < outer.square.size(); ++i) {
    if (outer.square[i] > limit) continue;
    for (size_t j = 0; j < middle.square.size(); ++j) {
      const uint64_t d2 = outer.square[i] + middle.square[j];
      if (d2 > limit) continue;
      const auto [first, last] = inner.span(limit - d2);
      size_t from = first;
      do {
        const size_t to = std::min(last, from + kLinePiece);
        if (!checkpoint.pass(static_cast<int64_t>(to - from) + 1)) return;
        line(i, j, d2, from, to);
        from = to;
      } while (from < last);
    }
  }
}

// Runs `body(p, d2, X, Y, Z)` for every voxel of the placed window that lies
// within its sphere, in visiting order (X outermost, Z innermost), p being
// the voxel's power.
template <class Power, class Body>
void visit_sphere(const ImageVolume& image, const Window& window, Power& power,
                  Body&& body) noexcept {
  const Axis& az = window.z;
  for_each_line(
      *window.checkpoint, window.x, window.y, az, window.limit,
      [&](size_t ix, size_t iy, uint64_t dxy2, size_t first, size_t last) {
        const int64_t X = window.x.lo + static_cast<int64_t>(ix);
        const int64_t Y = window.y.lo + static_cast<int64_t>(iy);
        for (size_t iz = first; iz < last; ++iz) {
          const int64_t Z = az.lo + static_cast<int64_t>(iz);
          const double p = power.row(Y, Z)(image.at(Z, Y, X), X);
          body(p, dxy2 + az.square[iz], X, Y, Z);
        }
      });
}

// Two sums over the voxels of a row.
struct Pair {
  double u = 0, w = 0;
};

// What the bound on sums taken in memory order needs to know of them: how
// many terms they add, and whether a term may be negative (the bound holds
// for terms >= 0 only).
struct RowSums {
  uint64_t terms = 0;
  bool negative = false;  // some power was below zero
};

// The sum of `term(ix)` over ix in [first, last), in four interleaved lanes
// so that the additions overlap.
template <class Term>
Pair sum_lanes(size_t first, size_t last, Term&& term) noexcept {
  double u0 = 0, u1 = 0, u2 = 0, u3 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  size_t ix = first;
  for (; ix + 4 <= last; ix += 4) {
    const Pair t0 = term(ix), t1 = term(ix + 1), t2 = term(ix + 2),
               t3 = term(ix + 3);
    u0 += t0.u, w0 += t0.w, u1 += t1.u, w1 += t1.w;
    u2 += t2.u, w2 += t2.w, u3 += t3.u, w3 += t3.w;
  }
  for (; ix < last; ++ix) {
    const Pair t = term(ix);
    u0 += t.u, w0 += t.w;
  }
  return {(u0 + u1) + (u2 + u3), (w0 + w1) + (w2 + w3)};
}

// Address of the first voxel of the window's box in row (iz, iy).
inline const char* row_start(const ImageVolume& image, const Window& window,
                             size_t iz, size_t iy) noexcept {
  return image.base +
         (window.z.lo + static_cast<int64_t>(iz)) * image.stride_z +
         (window.y.lo + static_cast<int64_t>(iy)) * image.stride_y +
         window.x.lo * image.stride_x;
}

// Rows lie apart in memory; asking early for the row a few ahead (in this
// plane or the next) keeps its trip to memory under way while the rows
// before it are summed.
inline void prefetch_row_ahead(const ImageVolume& image, const Window& window,
                               size_t iz, size_t iy, size_t first,
                               size_t last) noexcept {
  constexpr size_t kRowsAhead = 4;
  const size_t rows = window.y.offset.size();
  iy += kRowsAhead;
  if (iy >= rows) iy -= rows, ++iz;
  if (iz >= window.z.offset.size() || iy >= rows) return;
  const char* row = row_start(image, window, iz, iy);
  for (size_t ix = first; ix < last; ix += 16) {
    __builtin_prefetch(row + static_cast<std::ptrdiff_t>(ix) * image.stride_x);
  }
}

// Runs `row(Y, Z, sums)` for every row of the window's sphere in memory
// order (Z, then Y, then X), where `sums` adds up `term(p, t, X)` over the
// row's voxels: p is the voxel's power, t its entry in `table` (indexed by
// the squared distance) and X its index as a double.
template <class Power, class Term, class Row>
RowSums sum_rows(const ImageVolume& image, const Window& window, Power& power,
                 const double* table, Term&& term, Row&& row) noexcept {
  RowSums totals;
  const Axis& ax = window.x;
  const uint64_t* squares = ax.square.data();
  for_each_line(
      *window.checkpoint, window.z, window.y, ax, window.limit,
      [&](size_t iz, size_t iy, uint64_t dyz2, size_t first, size_t last) {
        const int64_t Y = window.y.lo + static_cast<int64_t>(iy);
        const int64_t Z = window.z.lo + static_cast<int64_t>(iz);
        const char* line = row_start(image, window, iz, iy);
        prefetch_row_ahead(image, window, iz, iy, first, last);
        totals.terms += last - first;
        const auto at = power.row(Y, Z);
        bool negative = false;
        row(Y, Z, sum_lanes(first, last, [&](size_t ix) {
              const float v = read_float(
                  line + static_cast<std::ptrdiff_t>(ix) * image.stride_x);
              const int64_t X = ax.lo + static_cast<int64_t>(ix);
              const double p = at(v, X);
              negative |= p < 0;
              return term(p, table[dyz2 + squares[ix]], static_cast<double>(X));
            }));
        totals.negative |= negative;
      });
  return totals;
}

// Whether a provider of powers has a form for the window sums.
template <class Power, class = void>
struct HasForm : std::false_type {};
template <class Power>
struct HasForm<Power, decltype(void(Power::form))> : std::true_type {};

// The window's X positions of the line at every dy^2 + dz^2 = limit - rest,
// by rest: the lines' spans change only where the root of rest does.
inline void fill_spans(const Window& window, const double* reaches,
                       LineSpan* spans) noexcept {
  const Axis::Spans x_spans = window.x.spans();
  for (uint64_t rest = 0; rest <= window.limit;) {
    const int64_t reach = static_cast<int64_t>(reaches[rest]);
    const auto [first, last] = x_spans.within(reach);
    const uint64_t next = std::min(
        window.limit + 1, static_cast<uint64_t>((reach + 1) * (reach + 1)));
    for (; rest < next; ++rest) spans[rest] = {first, last};
  }
}

// Copies the entries of `table` along a line at dy^2 + dz^2 = dyz2 into
// `into`; returns where they end.
inline double* copy_entries(const double* table, uint64_t dyz2, const Axis& x,
                            LineSpan span, double* into) noexcept {
  for (size_t ix = span.first; ix < span.last; ++ix) {
    *into++ = table[dyz2 + x.square[ix]];
  }
  return into;
}

// Lays out the lines of the window's sphere in the workspace, each with its
// voxels' entries of `table` (from `shared` where given: lines kept for the
// call, for a limit no smaller than the window's, which `table` covers),
// and counts their voxels; false when a table would be too large or memory
// runs out.
inline bool lay_out_lines(const ImageVolume& image, const Window& window,
                          const double* table, LinesToShare shared,
                          Workspace& work, WindowRows& rows,
                          uint64_t& terms) noexcept {
  const uint64_t limit = window.limit;
  const uint64_t line_limit = shared.lines ? shared.limit : limit;
  const double* reaches = work.reaches.cover(line_limit, [](uint64_t d2) {
    return static_cast<double>(floor_root(d2));
  });
  if (!reaches) return false;
  const Axis &ax = window.x, &ay = window.y, &az = window.z;
  const size_t distances = static_cast<size_t>(limit) + 1;
  const size_t most_lines = ay.offset.size() * az.offset.size();
  const size_t most_entries =
      std::min(distances, most_lines) * ax.offset.size();
  if (most_entries > kEntriesLimit) return false;
  SumRow* const lines = work.rows.room(most_lines);
  double* const entries = work.entries.room(most_entries);
  const double** const entries_of = work.entries_of.room(distances);
  LineSpan* const spans = work.spans.room(distances);
  if (!lines || !entries || !entries_of || !spans) return false;
  SharedLines* lines_kept = shared.lines;
  if (lines_kept && !lines_kept->serve(line_limit, reaches, kEntriesLimit)) {
    lines_kept = nullptr;
  }
  if (!lines_kept) std::fill_n(entries_of, distances, nullptr);
  fill_spans(window, reaches, spans);
  const Axis::Spans y_spans = ay.spans();
  const uint64_t* y_squares = ay.square.data();
  const int64_t x_lo = ax.lo, y_lo = ay.lo;
  const std::ptrdiff_t stride_y = image.stride_y;
  SumRow* line = lines;
  double* unused = entries;
  uint64_t voxels = 0;  // not `terms`, which the lines' stores might alias
  for (size_t iz = 0; iz < az.square.size(); ++iz) {
    const uint64_t dz2 = az.square[iz];
    if (dz2 > limit) continue;
    const double z = static_cast<double>(az.lo + static_cast<int64_t>(iz));
    const auto [y_first, y_last] =
        y_spans.within(static_cast<int64_t>(reaches[limit - dz2]));
    const char* plane = row_start(image, window, iz, 0);
    for (size_t iy = y_first; iy < y_last; ++iy) {
      const uint64_t dyz2 = dz2 + y_squares[iy];
      const LineSpan span = spans[limit - dyz2];
      if (span.first == span.last) continue;
      const int64_t first = static_cast<int64_t>(span.first);
      const double* line_entries;
      if (lines_kept) {
        // Position `first` has offset first_offset + first, or one less
        // past a twice-taken 0, which the shared line holds twice alike.
        const auto reach = static_cast<int64_t>(reaches[line_limit - dyz2]);
        line_entries = lines_kept->line(table, dyz2, reach) +
                       (first + ax.first_offset + reach);
      } else {
        const double*& entries_at = entries_of[dyz2];
        if (!entries_at) {
          entries_at = unused;
          unused = copy_entries(table, dyz2, ax, span, unused);
        }
        line_entries = entries_at;
      }
      *line++ = SumRow{plane + static_cast<std::ptrdiff_t>(iy) * stride_y +
                           first * static_cast<std::ptrdiff_t>(sizeof(float)),
                       line_entries,
                       span.last - span.first,
                       static_cast<double>(x_lo + first),
                       static_cast<double>(y_lo + static_cast<int64_t>(iy)),
                       z};
      voxels += span.last - span.first;
    }
  }
  rows.rows = lines;
  rows.count = static_cast<size_t>(line - lines);
  terms = voxels;
  return true;
}

// The lines of the window's sphere for the window sums, and how many voxels
// they hold; false where the sums do not apply: the image's rows are not
// contiguous, the power has no form for them, or no memory is left.
template <class Power>
bool sphere_rows(const ImageVolume& image, const Window& window,
                 const double* table, LinesToShare shared, Workspace& work,
                 WindowRows& rows, uint64_t& terms) noexcept {
  if constexpr (!HasForm<Power>::value) {
    return false;
  } else {
    rows.power = Power::form;
    return image.stride_x == sizeof(float) &&
           lay_out_lines(image, window, table, shared, work, rows, terms);
  }
}

}  // namespace profiling::mean_shift
