// The 16-byte GID by which per-NIC state keys a peer NIC, and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrin {

using Gid = std::array<std::uint8_t, 16>;

// 32 lowercase hexadecimal digits, two per byte in byte order, no separators: the form every
// message that names a peer NIC uses.
inline std::string gid_hex(const Gid& gid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * gid.size(), '0');
  for (std::size_t i = 0; i < gid.size(); ++i) {
    out[2 * i] = kDigits[gid[i] >> 4];
    out[2 * i + 1] = kDigits[gid[i] & 0x0f];
  }
  return out;
}

}  // namespace tavrin
