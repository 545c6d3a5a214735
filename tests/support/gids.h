// GIDs for tests that need many distinct peer NICs: fe80::<n>, link-local as RoCE GIDs of a
// port's own address are.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin_test {

inline std::array<std::uint8_t, 16> link_local_gid(std::uint16_t n) {
  std::array<std::uint8_t, 16> g{};
  g[0] = 0xfe;
  g[1] = 0x80;
  g[14] = static_cast<std::uint8_t>(n >> 8);
  g[15] = static_cast<std::uint8_t>(n);
  return g;
}

}  // namespace tavrin_test
