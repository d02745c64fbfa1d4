#include "basins.hpp"

#include <algorithm>

namespace fitting {
namespace {

constexpr double kFloorQuantile = 0.2;

// The samples on a grid with a border of one empty point around it, so
// that every point of the grid has all eight neighbours.
struct Bordered {
  int pitch;
  explicit Bordered(int side) : pitch(side + 2) {}
  int at(int i, int j) const noexcept { return (j + 1) * pitch + i + 1; }
  int size() const noexcept { return pitch * pitch; }
};

// A 3x3 binomial smoothing over the inside samples. The border and the
// samples outside the image weigh 0, so every point adds its nine terms in
// the same order without a test.
std::vector<double> smoothed(const SectionSamples& samples,
                             const Bordered& grid) {
  const int side = samples.side();
  std::vector<double> value(grid.size(), 0.0), weight(grid.size(), 0.0);
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      if (!samples.inside[k]) continue;
      value[grid.at(i, j)] = samples.values[k];
      weight[grid.at(i, j)] = 1.0;
    }
  }
  std::vector<double> out(samples.values.size(), 0.0);
  const double weights[3] = {1.0, 2.0, 1.0};
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      double sum = 0.0, total = 0.0;
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          const int n = grid.at(i + di, j + dj);
          const double w = weights[di + 1] * weights[dj + 1] * weight[n];
          sum += w * value[n];
          total += w;
        }
      }
      out[k] = total > 0.0 ? sum / total : 0.0;
    }
  }
  return out;
}

// The inside samples, brightest first, equal values by index. Mostly a
// bucket sort: buckets evenly over the range of the values, in the order of
// the values, and an insertion sort within each (a few samples), which
// keeps equal values in the order of their indices. The sort moves the
// values with their indices, so it compares without reading `value`.
std::vector<int> brightest_first(const SectionSamples& samples,
                                 const std::vector<double>& value) {
  struct Entry {
    double value;
    int index, bucket;
  };
  std::vector<Entry> inside;
  inside.reserve(value.size());
  double top = 0.0, bottom = 0.0;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (!samples.inside[k]) continue;
    const double v = value[k];
    top = inside.empty() || v > top ? v : top;
    bottom = inside.empty() || v < bottom ? v : bottom;
    inside.push_back({v, static_cast<int>(k), 0});
  }
  std::vector<int> order(inside.size());
  if (inside.empty()) return order;
  // The values are finite (sample_section sees to it), and so is their
  // range; bucket (top - v) * scale never decreases as v decreases.
  const double range = top - bottom;
  const int buckets = static_cast<int>(inside.size());
  const double scale = range > 0.0 ? (buckets - 1) / range : 0.0;
  std::vector<int> start(static_cast<std::size_t>(buckets) + 1, 0);
  for (Entry& e : inside) {
    e.bucket = std::min(static_cast<int>((top - e.value) * scale), buckets - 1);
    ++start[e.bucket + 1];
  }
  for (int b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<Entry> sorted(inside.size());
  for (const Entry& e : inside) sorted[start[e.bucket]++] = e;
  for (std::size_t r = 1; r < sorted.size(); ++r) {
    const Entry e = sorted[r];
    std::size_t to = r;
    for (; to > 0 && e.value > sorted[to - 1].value; --to)
      sorted[to] = sorted[to - 1];
    sorted[to] = e;
  }
  for (std::size_t r = 0; r < sorted.size(); ++r) order[r] = sorted[r].index;
  return order;
}

int find_root(std::vector<int>& parent, int k) {
  while (parent[k] != k) {
    parent[k] = parent[parent[k]];
    k = parent[k];
  }
  return k;
}

}  // namespace

Basins find_basins(const SectionSamples& samples, double persistence) {
  const int side = samples.side();
  const int count = side * side;
  const Bordered grid(side);
  const std::vector<double> value = smoothed(samples, grid);
  const std::vector<int> order = brightest_first(samples, value);
  Basins basins;
  basins.label.assign(count, -1);
  if (order.empty()) return basins;
  basins.top = value[order.front()];
  basins.floor = value[order[static_cast<std::size_t>(
      kFloorQuantile * static_cast<double>(order.size() - 1))]];
  const double merge_below = persistence * (basins.top - basins.floor);

  std::vector<int> parent(count, -1);  // union-find over peak samples
  std::vector<double> peak(count, 0.0);
  // The peak each grid point was given to, -1 for none (and the border).
  std::vector<int> owner(grid.size(), -1);
  const int pitch = grid.pitch;
  const int around[8] = {-pitch - 1, -pitch,    -pitch + 1, -1,
                         1,          pitch - 1, pitch,      pitch + 1};
  std::vector<int> bordered(count);  // each sample's place on the grid
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) bordered[k] = grid.at(i, j);
  }
  for (int k : order) {
    const int here = bordered[k];
    int given[8];
    for (int n = 0; n < 8; ++n) given[n] = owner[here + around[n]];
    // Mostly all the neighbours given any were given the same peak.
    int highest = given[0];
    for (int g : given) highest = std::max(highest, g);
    bool one = true;
    for (int g : given) one &= (g < 0) | (g == highest);
    if (highest >= 0 && one) {
      owner[here] = find_root(parent, highest);
      continue;
    }
    int best = -1;
    int roots[8];
    int found = 0;
    for (int g : given) {
      if (g < 0) continue;
      const int root = find_root(parent, g);
      if (std::find(roots, roots + found, root) != roots + found) continue;
      roots[found++] = root;
      if (best < 0 || peak[root] > peak[best] ||
          (peak[root] == peak[best] && root < best)) {
        best = root;
      }
    }
    if (best < 0) {  // a new peak
      parent[k] = k;
      peak[k] = value[k];
      owner[here] = k;
      continue;
    }
    for (int r = 0; r < found; ++r) {
      if (roots[r] != best && peak[roots[r]] - value[k] < merge_below) {
        parent[roots[r]] = best;
      }
    }
    owner[here] = best;
  }
  // Number the surviving peaks in sample order.
  std::vector<int> number(count, -1);
  for (int j = 0, k = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i, ++k) {
      const int given = owner[grid.at(i, j)];
      if (given < 0) continue;
      const int root = find_root(parent, given);
      if (number[root] < 0) {
        number[root] = static_cast<int>(basins.peak.size());
        basins.peak.push_back(peak[root]);
      }
      basins.label[k] = number[root];
    }
  }
  return basins;
}

int central_basin(const SectionSamples& samples, const Basins& basins) {
  const int count = samples.side() * samples.side();
  int best = -1;
  double nearest = 0.0;
  for (int k = 0; k < count; ++k) {
    if (basins.label[k] < 0) continue;
    const double distance =
        samples.u(k) * samples.u(k) + samples.v(k) * samples.v(k);
    if (best < 0 || distance < nearest) {
      best = k;
      nearest = distance;
    }
  }
  return best < 0 ? -1 : basins.label[best];
}

}  // namespace fitting
