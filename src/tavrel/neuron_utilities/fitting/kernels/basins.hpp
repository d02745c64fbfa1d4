// A watershed of a cross-section's samples: every sample belongs to the
// basin of the brightest peak it drains to, and peaks that stand less than
// a persistence above the pass joining them to a brighter basin are merged
// into it, so noise makes no basins of its own.
#pragma once

#include <vector>

#include "section_samples.hpp"

namespace fitting {

struct Basins {
  std::vector<int> label;    // per sample; -1 outside the image
  std::vector<double> peak;  // per label, its brightest smoothed sample
  double floor = 0.0;        // a low quantile of the smoothed samples
  double top = 0.0;          // the brightest smoothed sample
};

// Basins of the samples after a 3x3 binomial smoothing; `persistence` is a
// fraction of the range from the floor to the top.
Basins find_basins(const SectionSamples& samples, double persistence);

// The label of the inside sample nearest the grid's centre; -1 if none.
int central_basin(const SectionSamples& samples, const Basins& basins);

}  // namespace fitting
