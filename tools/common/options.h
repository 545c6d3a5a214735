// Number, list and CPU-list texts of the tools' command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin_tools {

// Decimal or 0x hex, with an optional k, m or g suffix (2^10, 2^20, 2^30; either case).
// Absent for anything else and for values that overflow 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Comma-separated parse_size values, e.g. "64,4k,1m"; absent if any piece is not one.
std::optional<std::vector<std::uint64_t>> parse_size_list(std::string_view text);

// A CPU list as the kernel writes one ("0-3,8,10-11"); absent when malformed.
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text);

}  // namespace tavrin_tools
