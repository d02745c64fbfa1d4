#include "basins.hpp"

#include <algorithm>
#include <utility>

namespace fitting {
namespace {

constexpr double kFloorQuantile = 0.2;

std::vector<double> smoothed(const SectionSamples& samples) {
  const int side = samples.side();
  std::vector<double> out(samples.values.size(), 0.0);
  const double weights[3] = {1.0, 2.0, 1.0};
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      double sum = 0.0, total = 0.0;
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          const int y = j + dj, x = i + di;
          if (x < 0 || y < 0 || x >= side || y >= side) continue;
          const std::size_t k = static_cast<std::size_t>(y) * side + x;
          if (!samples.inside[k]) continue;
          const double w = weights[di + 1] * weights[dj + 1];
          sum += w * samples.values[k];
          total += w;
        }
      }
      out[static_cast<std::size_t>(j) * side + i] =
          total > 0.0 ? sum / total : 0.0;
    }
  }
  return out;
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
  const std::vector<double> value = smoothed(samples);
  std::vector<std::pair<double, int>> ranked;  // (-value, index)
  for (int k = 0; k < count; ++k) {
    if (samples.inside[k]) ranked.emplace_back(-value[k], k);
  }
  Basins basins;
  basins.label.assign(count, -1);
  if (ranked.empty()) return basins;
  // Brightest first; equal values by index, so the result is one order.
  std::sort(ranked.begin(), ranked.end());
  std::vector<int> order(ranked.size());
  for (std::size_t r = 0; r < ranked.size(); ++r) order[r] = ranked[r].second;
  basins.top = value[order.front()];
  basins.floor = value[order[static_cast<std::size_t>(
      kFloorQuantile * static_cast<double>(order.size() - 1))]];
  const double merge_below = persistence * (basins.top - basins.floor);

  std::vector<int> parent(count, -1);  // union-find over peak samples
  std::vector<double> peak(count, 0.0);
  std::vector<int> owner(count, -1);  // the peak a sample was given to
  for (int k : order) {
    const int i = k % side, j = k / side;
    int best = -1;
    int roots[8];
    int found = 0;
    for (int dj = -1; dj <= 1; ++dj) {
      for (int di = -1; di <= 1; ++di) {
        const int x = i + di, y = j + dj;
        if ((di == 0 && dj == 0) || x < 0 || y < 0 || x >= side || y >= side) {
          continue;
        }
        const int n = y * side + x;
        if (owner[n] < 0) continue;
        const int root = find_root(parent, owner[n]);
        if (std::find(roots, roots + found, root) != roots + found) continue;
        roots[found++] = root;
        if (best < 0 || peak[root] > peak[best] ||
            (peak[root] == peak[best] && root < best)) {
          best = root;
        }
      }
    }
    if (best < 0) {  // a new peak
      parent[k] = k;
      peak[k] = value[k];
      owner[k] = k;
      continue;
    }
    for (int r = 0; r < found; ++r) {
      if (roots[r] != best && peak[roots[r]] - value[k] < merge_below) {
        parent[roots[r]] = best;
      }
    }
    owner[k] = best;
  }
  // Number the surviving peaks in sample order.
  std::vector<int> number(count, -1);
  for (int k = 0; k < count; ++k) {
    if (owner[k] < 0) continue;
    const int root = find_root(parent, owner[k]);
    if (number[root] < 0) {
      number[root] = static_cast<int>(basins.peak.size());
      basins.peak.push_back(peak[root]);
    }
    basins.label[k] = number[root];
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
