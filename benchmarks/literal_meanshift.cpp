// The mean-shift kernel written out step by step, with no shortcut: every
// voxel of every window box is visited in X, Y, Z order and pays its own
// sqrt, pow and exp. The benchmark times the extension against it and checks
// that both give identical coordinates.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/image_volume.hpp"

namespace {

using Image = profiling::ImageVolume;

bool fits_int32(double value) {
  return value > -2147483649.0 && value < 2147483648.0;
}

// Indices [lo, hi) of one axis of the window; false when a bound does not fit
// its integer type, which leaves the window empty.
bool axis_range(float c, long n, int r, long& lo, long& hi) {
  const double up = static_cast<double>(c) + 0.5 + r;
  const double down = static_cast<double>(c) + 0.5 - r;
  if (up < static_cast<double>(n - 1)) {
    if (!fits_int32(up)) return false;
    hi = static_cast<int32_t>(up);
  } else {
    hi = n - 1;
  }
  if (down < 0) {
    lo = 0;
  } else {
    if (!fits_int32(down)) return false;
    lo = static_cast<int32_t>(down);
  }
  return true;
}

// trunc(index - c) of the exact difference: the rounded difference plus its
// rounding error (two-sum) decides on which side of an integer it lies.
int64_t offset(long index, float c) {
  const double a = static_cast<double>(index), b = -static_cast<double>(c);
  const double sum = a + b;
  const double b_part = sum - a;
  const double error = (a - (sum - b_part)) + (b - b_part);
  const double whole = std::trunc(sum);
  int64_t result = static_cast<int64_t>(whole);
  if (whole == sum && error != 0.0) {
    if (sum > 0 && error < 0) result -= 1;
    if (sum < 0 && error > 0) result += 1;
  }
  return result;
}

bool fits_offset(int64_t d) { return d >= INT32_MIN && d <= INT32_MAX; }

struct Box {
  long lo[3], hi[3];  // x, y, z
};

bool window(const Image& img, const float (&c)[3], int r, Box& box) {
  const long sizes[3] = {img.size_x, img.size_y, img.size_z};
  for (int axis = 0; axis < 3; ++axis) {
    if (!axis_range(c[axis], sizes[axis], r, box.lo[axis], box.hi[axis])) {
      return false;
    }
    if (box.lo[axis] < box.hi[axis] &&
        !(fits_offset(offset(box.lo[axis], c[axis])) &&
          fits_offset(offset(box.hi[axis] - 1, c[axis])))) {
      return false;
    }
  }
  return true;
}

double distance(long X, long Y, long Z, const float (&c)[3]) {
  const int64_t dX = offset(X, c[0]), dY = offset(Y, c[1]),
                dZ = offset(Z, c[2]);
  const uint64_t d2 = static_cast<uint64_t>(dX * dX) +
                      static_cast<uint64_t>(dY * dY) +
                      static_cast<uint64_t>(dZ * dZ);
  return std::sqrt(static_cast<double>(d2));
}

void meanshift_one(float* xyz, const Image& img, int window_radius,
                   double order, double pi) {
  float c[3] = {xyz[0], xyz[1], xyz[2]};
  double mean = 0, count = 0;
  Box box;
  if (window(img, c, window_radius, box)) {
    for (long X = box.lo[0]; X < box.hi[0]; ++X) {
      for (long Y = box.lo[1]; Y < box.hi[1]; ++Y) {
        for (long Z = box.lo[2]; Z < box.hi[2]; ++Z) {
          const double dist = distance(X, Y, Z, c);
          if (dist > window_radius) continue;
          const double w = std::pow(img.at(Z, Y, X), order);
          mean += w * dist;
          count += w;
        }
      }
    }
  }
  mean = mean / (count + 1e-05);
  int wr_t = 1;
  double s = 0.25, s2 = 0.0625;
  if (mean > 1) {
    wr_t = mean < 2147483648.0 ? static_cast<int32_t>(mean) : INT32_MAX;
    s = wr_t * 0.25;
    s2 = s * s;
  }
  const double prefactor = 1.0 / std::pow((2.0 * pi) * s2, 1.5);
  float seen[3] = {c[0], c[1], c[2]};
  int seen_wr_t = wr_t;
  long steps = 0, lap = 1;
  while (true) {
    double tot_x = 0, tot_y = 0, tot_z = 0, sum_v = 0;
    if (window(img, c, wr_t, box)) {
      for (long X = box.lo[0]; X < box.hi[0]; ++X) {
        for (long Y = box.lo[1]; Y < box.hi[1]; ++Y) {
          for (long Z = box.lo[2]; Z < box.hi[2]; ++Z) {
            const double dist = distance(X, Y, Z, c);
            if (dist > wr_t) continue;
            const double w = (std::pow(img.at(Z, Y, X), order) * prefactor) *
                             std::exp(-dist / (2 * s2));
            tot_x += w * static_cast<double>(X);
            tot_y += w * static_cast<double>(Y);
            tot_z += w * static_cast<double>(Z);
            sum_v += w;
          }
        }
      }
    }
    if (sum_v < 1e-05) break;
    const double x_ = tot_x / sum_v, y_ = tot_y / sum_v, z_ = tot_z / sum_v;
    const double center_dist =
        std::sqrt((c[0] - x_) * (c[0] - x_) + (c[1] - y_) * (c[1] - y_) +
                  (c[2] - z_) * (c[2] - z_));
    c[0] = static_cast<float>(x_);
    c[1] = static_cast<float>(y_);
    c[2] = static_cast<float>(z_);
    wr_t = wr_t - static_cast<int32_t>(s);
    if (center_dist < 1) break;
    // A state seen before would repeat forever: stop there (Brent).
    if (c[0] == seen[0] && c[1] == seen[1] && c[2] == seen[2] &&
        wr_t == seen_wr_t) {
      break;
    }
    if (++steps == lap) {
      std::memcpy(seen, c, sizeof c);
      seen_wr_t = wr_t;
      lap *= 2;
      steps = 0;
    }
  }
  xyz[0] = c[0];
  xyz[1] = c[1];
  xyz[2] = c[2];
}

}  // namespace

// Refines `count` positions (x, y, z triples, in place) against a float32
// image given by its base address, byte strides and sizes.
extern "C" void literal_meanshift(float* positions, long count,
                                  const char* base, long stride_z,
                                  long stride_y, long stride_x, long size_z,
                                  long size_y, long size_x, int window_radius,
                                  double order, double pi) {
  const Image img{base, stride_z, stride_y, stride_x, size_z, size_y, size_x};
  for (long i = 0; i < count; ++i) {
    meanshift_one(positions + 3 * i, img, window_radius, order, pi);
  }
}

// The pow calls alone for `count` values: the least a node costs when each of
// its voxels needs its own power.
extern "C" double literal_powers(const float* values, long count,
                                 double order) {
  double total = 0;
  for (long i = 0; i < count; ++i) total += std::pow(values[i], order);
  return total;
}
