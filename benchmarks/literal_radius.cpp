// Literal transcription of the radius estimators, the yardstick of the
// benchmark: every position of every (2ir+1)^3 cube (or square) is counted
// and its distance taken, exactly as the shell walk is described. Loaded
// through ctypes; compiled with the module's floating-point flags.
#include <cmath>
#include <cstdint>

#include "kernels/image_volume.hpp"

namespace {

using Image = profiling::ImageVolume;

// Truncation toward zero; sums that are not finite or beyond the 64-bit
// range give -1, so they count as outside the image.
std::int64_t to_index(double value) {
  if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return -1;
  }
  return static_cast<std::int64_t>(value);
}

double marker_radius_orvane(float x, float y, float z, const Image& img,
                            double thr) {
  const std::int64_t sz0 = img.size_x, sz1 = img.size_y, sz2 = img.size_z;
  double max_r = static_cast<double>(sz0 / 2);
  if (max_r > static_cast<double>(sz1 / 2)) max_r = sz1 / 2;
  if (max_r > static_cast<double>(sz2 / 2)) max_r = sz2 / 2;
  const int stop = static_cast<int>(max_r + 1);
  for (int ir_int = 1; ir_int < stop; ++ir_int) {
    const double ir = ir_int;
    double total_num = 0, background_num = 0;
    const double zlower = -ir, zupper = ir;
    for (int dz_int = static_cast<int>(zlower);
         dz_int < static_cast<int>(zupper) + 1; ++dz_int) {
      const double dz = dz_int;
      for (int dy_int = -ir_int; dy_int < ir_int + 1; ++dy_int) {
        const double dy = dy_int;
        for (int dx_int = -ir_int; dx_int < ir_int + 1; ++dx_int) {
          const double dx = dx_int;
          total_num += 1;
          const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
          if (!(r > ir - 1 && r <= ir)) continue;
          const std::int64_t i = to_index(x + dx);
          if (i < 0 || i >= sz0) return ir;
          const std::int64_t j = to_index(y + dy);
          if (j < 0 || j >= sz1) return ir;
          const std::int64_t k = to_index(z + dz);
          if (k < 0 || k >= sz2) return ir;
          if (img.at(k, j, i) <= thr) {
            background_num += 1;
            if (background_num / total_num > 0.001) return ir;
          }
        }
      }
    }
  }
  return max_r;
}

double marker_radius_orvane_xy(float x, float y, float z, const Image& img,
                               double thr) {
  const std::int64_t sz0 = img.size_x, sz1 = img.size_y;
  double max_r = static_cast<double>(sz0 / 2);
  if (max_r > static_cast<double>(sz1 / 2)) max_r = sz1 / 2;
  const std::int64_t k = to_index(z);
  const int stop = static_cast<int>(max_r + 1);
  for (int ir_int = 1; ir_int < stop; ++ir_int) {
    const double ir = ir_int;
    double total_num = 0, background_num = 0;
    for (int dy_int = -ir_int; dy_int < ir_int + 1; ++dy_int) {
      const double dy = dy_int;
      for (int dx_int = -ir_int; dx_int < ir_int + 1; ++dx_int) {
        const double dx = dx_int;
        total_num += 1;
        const double r = std::sqrt(dx * dx + dy * dy);
        if (!(r > ir - 1 && r <= ir)) continue;
        const std::int64_t i = to_index(x + dx);
        if (i < 0 || i >= sz0) return ir;
        const std::int64_t j = to_index(y + dy);
        if (j < 0 || j >= sz1) return ir;
        // A plane outside the image is never read: its first ring stops.
        if (k < 0 || k >= img.size_z) return ir;
        if (img.at(k, j, i) <= thr) {
          background_num += 1;
          if (background_num / total_num > 0.001) return ir;
        }
      }
    }
  }
  return max_r;
}

}  // namespace

// Radius of every node; `positions` holds x, y, z per node.
extern "C" void literal_profile_radius(const char* base,
                                       const std::int64_t* sizes,
                                       const std::int64_t* strides,
                                       const float* positions,
                                       std::int64_t count, int is2d, double thr,
                                       double* radii) {
  const Image img{base,     strides[0], strides[1], strides[2],
                  sizes[0], sizes[1],   sizes[2]};
  for (std::int64_t n = 0; n < count; ++n) {
    const float* p = positions + 3 * n;
    radii[n] = is2d ? marker_radius_orvane_xy(p[0], p[1], p[2], img, thr)
                    : marker_radius_orvane(p[0], p[1], p[2], img, thr);
  }
}
