#include "basins.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// A key whose unsigned order is the descending order of the values (+0.0
// and -0.0 alike).
std::uint64_t descending_key(double value) noexcept {
  const double canonical = value + 0.0;  // -0.0 becomes +0.0
  std::uint64_t bits;
  std::memcpy(&bits, &canonical, sizeof bits);
  const std::uint64_t ascending =
      bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

// The inside samples, brightest first, equal values by index: a radix sort
// by bytes from the lowest, which keeps the order of equal keys.
std::vector<int> brightest_first(const SectionSamples& samples,
                                 const std::vector<double>& value) {
  std::vector<std::uint64_t> keys;
  std::vector<int> order;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (!samples.inside[k]) continue;
    keys.push_back(descending_key(value[k]));
    order.push_back(static_cast<int>(k));
  }
  constexpr int kBytes = 8, kBuckets = 256;
  std::vector<int> counts(kBytes * kBuckets, 0);
  for (std::uint64_t key : keys) {
    for (int byte = 0; byte < kBytes; ++byte) {
      ++counts[byte * kBuckets + ((key >> (8 * byte)) & 0xff)];
    }
  }
  std::vector<std::uint64_t> next_keys(keys.size());
  std::vector<int> next_order(order.size());
  for (int byte = 0; byte < kBytes; ++byte) {
    int* count = counts.data() + byte * kBuckets;
    if (*std::max_element(count, count + kBuckets) ==
        static_cast<int>(keys.size())) {
      continue;  // one byte for all: the order stays
    }
    for (int bucket = 0, start = 0; bucket < kBuckets; ++bucket) {
      const int here = count[bucket];
      count[bucket] = start;
      start += here;
    }
    for (std::size_t r = 0; r < keys.size(); ++r) {
      const int to = count[(keys[r] >> (8 * byte)) & 0xff]++;
      next_keys[to] = keys[r];
      next_order[to] = order[r];
    }
    keys.swap(next_keys);
    order.swap(next_order);
  }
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
  const int around[8] = {-pitch - 1, -pitch, -pitch + 1, -1,
                         1,          pitch - 1, pitch, pitch + 1};
  for (int k : order) {
    const int here = grid.at(k % side, k / side);
    int given[8];
    for (int n = 0; n < 8; ++n) given[n] = owner[here + around[n]];
    // Mostly all the neighbours given any were given the same peak.
    const int highest = *std::max_element(given, given + 8);
    bool one = true;
    for (int g : given) one &= g < 0 || g == highest;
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
