// The short shells of the radius search, read offset by offset from tables
// made at compile time: their rows are too short for row scans to pay.
// Included only by radius_profiling.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "kernels/radius/probe.hpp"

namespace profiling::radius_search {

// The first short shells are read for every node; the later ones once a
// ball test finds they may hold background. In 3-D a node searching beyond
// the first ones reads shell 4 in its first ball, whose rows hold it anyway.
constexpr int kFirstVolume = 3, kShortVolume = 8;
constexpr int kFirstPlane = 8, kShortPlane = 15;
constexpr int kShortMost = std::max(kShortVolume, kShortPlane);

// An offset of a short shell, each component plus kShortMost.
struct Offset {
  std::uint8_t z, y, x;
};

constexpr bool on_shell(int s, int ir) {
  return (ir - 1) * (ir - 1) < s && s <= ir * ir;
}

constexpr int offsets_up_to(bool planar, int radius) {
  int count = 0;
  const int reach_z = planar ? 0 : radius;
  for (int dz = -reach_z; dz <= reach_z; ++dz) {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        const int s = dz * dz + dy * dy + dx * dx;
        count += 0 < s && s <= radius * radius;
      }
    }
  }
  return count;
}

// The offsets of the shells of radius 1 to `Radius`, shell after shell,
// each shell's in visiting order.
template <bool Planar, int Radius>
struct ShortShells {
  std::array<Offset, offsets_up_to(Planar, Radius)> offsets{};
  std::array<int, Radius + 2> start{};  // shell ir is [start[ir], start[ir+1])

  constexpr ShortShells() {
    int n = 0;
    for (int ir = 1; ir <= Radius; ++ir) {
      start[ir] = n;
      const int reach_z = Planar ? 0 : ir;
      for (int dz = -reach_z; dz <= reach_z; ++dz) {
        for (int dy = -ir; dy <= ir; ++dy) {
          for (int dx = -ir; dx <= ir; ++dx) {
            if (on_shell(dz * dz + dy * dy + dx * dx, ir)) {
              offsets[n++] = {static_cast<std::uint8_t>(dz + kShortMost),
                              static_cast<std::uint8_t>(dy + kShortMost),
                              static_cast<std::uint8_t>(dx + kShortMost)};
            }
          }
        }
      }
    }
    start[Radius + 1] = n;
  }
};

constexpr ShortShells<false, kShortVolume> kVolumeShells;
constexpr ShortShells<true, kShortPlane> kPlaneShells;

// Whether a neighbour of the node along an axis (within its plane if
// planar) is background: shell 1, where most nodes of thin neurites stop,
// without the tables.
inline bool first_shell_holds_background(const Probe& probe) noexcept {
  const char* row = probe.row_at(0, 0);
  return probe.is_background(row, -1) || probe.is_background(row, 1) ||
         probe.is_background(probe.row_at(0, -1), 0) ||
         probe.is_background(probe.row_at(0, 1), 0) ||
         (!probe.planar && (probe.is_background(probe.row_at(-1, 0), 0) ||
                            probe.is_background(probe.row_at(1, 0), 0)));
}

// Invariant: a shell is read only once every smaller one is settled and it
// lies inside the image, so every table offset addresses a voxel of it.
class ShortShellWalk {
 public:
  explicit ShortShellWalk(const Probe& probe) noexcept : probe_(probe) {}

  // Takes the short shells from `first` to `last` one by one: the result if
  // one of them gives it, otherwise 0 with all of them settled.
  Index radius(Index first, Index last, Index max_r) noexcept {
    return probe_.planar ? walk(kPlaneShells, first, last, max_r)
                         : walk(kVolumeShells, first, last, max_r);
  }

 private:
  template <class Shells>
  Index walk(const Shells& shells, Index first, Index last,
             Index max_r) noexcept {
    for (Index ir = first; ir <= last; ++ir) {
      // From max_r on the result is max_r whatever the shell holds.
      if (ir >= max_r) return max_r;
      if (!probe_.shell_inside(ir)) return ir;
      know_bytes_up_to(ir);
      if (fires(shells, static_cast<int>(ir))) return ir;
    }
    return 0;
  }

  static std::ptrdiff_t bytes_at(Index floor, Index d,
                                 std::ptrdiff_t stride) noexcept {
    return std::max<Index>(floor + d, 0) * stride;
  }

  // Sets the byte offsets of the offsets up to `reach` along each axis.
  void know_bytes_up_to(Index reach) noexcept {
    const ImageVolume& image = probe_.image;
    for (; bytes_known_ < reach; ++bytes_known_) {
      for (const Index d : {-bytes_known_ - 1, bytes_known_ + 1}) {
        x_bytes_[d + kShortMost] = bytes_at(probe_.x_floor, d, image.stride_x);
        y_bytes_[d + kShortMost] = bytes_at(probe_.y_floor, d, image.stride_y);
        z_bytes_[d + kShortMost] =
            probe_.planar ? 0 : bytes_at(probe_.z_floor, d, image.stride_z);
      }
    }
  }

  // Walks short shell ir in visiting order with the running counts; true
  // when the ratio test fires (see the shell walk).
  template <class Shells>
  bool fires(const Shells& shells, int ir) const noexcept {
    const ImageVolume& image = probe_.image;
    const char* node =
        image.base + (probe_.planar ? probe_.z_floor * image.stride_z : 0);
    const Index width = 2 * ir + 1;
    Index background = 0;
    for (int n = shells.start[ir]; n < shells.start[ir + 1]; ++n) {
      const Offset offset = shells.offsets[n];
      float value;
      std::memcpy(
          &value,
          node + z_bytes_[offset.z] + y_bytes_[offset.y] + x_bytes_[offset.x],
          sizeof value);
      if (!(value <= probe_.limit)) continue;
      const Index corner = kShortMost - ir;  // the cube's first offset
      const Index plane = probe_.planar ? 0 : offset.z - corner;
      const Index number =
          (plane * width + offset.y - corner) * width + offset.x - corner + 1;
      if (1000 * ++background > number) return true;
    }
    return false;
  }

  const Probe& probe_;
  // Byte offsets of the indices at offsets -kShortMost..kShortMost along
  // each axis, filled as the shells are taken (left unset until then:
  // clearing them would cost more than a first shell's reads).
  std::array<std::ptrdiff_t, 2 * kShortMost + 1> x_bytes_, y_bytes_, z_bytes_;
  Index bytes_known_ = -1;  // the entries for offsets up to this are set
};

}  // namespace profiling::radius_search
