// What the fitting kernels see of an image: float32 voxels indexed
// [z][y][x] through element strides, and the physical size of a voxel.
#pragma once

#include <cstddef>

namespace fitting {

struct Volume {
  const float* data = nullptr;
  std::ptrdiff_t size[3] = {};        // x, y, z
  std::ptrdiff_t stride[3] = {};      // x, y, z, in elements
  double voxel[3] = {1.0, 1.0, 1.0};  // physical size along x, y, z

  float at(std::ptrdiff_t x, std::ptrdiff_t y,
           std::ptrdiff_t z) const noexcept {
    return data[x * stride[0] + y * stride[1] + z * stride[2]];
  }
};

}  // namespace fitting
