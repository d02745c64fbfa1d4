// What a kernel sees of its image: a float32 volume indexed [z][y][x], read
// in place through byte strides. Free of Python, so the benchmarks' literal
// kernels read images through the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace profiling {

// The float32 at `address`, which need not be aligned.
inline float read_float(const char* address) noexcept {
  float value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

// Plain addressing data. Sizes come from the acquired buffer, so every index
// below them lies inside the buffer.
struct ImageVolume {
  const char* base = nullptr;
  std::ptrdiff_t stride_z = 0, stride_y = 0, stride_x = 0;
  std::ptrdiff_t size_z = 0, size_y = 0, size_x = 0;

  // No bounds check: callers keep 0 <= z < size_z, 0 <= y < size_y,
  // 0 <= x < size_x.
  float at(std::ptrdiff_t z, std::ptrdiff_t y,
           std::ptrdiff_t x) const noexcept {
    return read_float(base + z * stride_z + y * stride_y + x * stride_x);
  }
};

}  // namespace profiling
