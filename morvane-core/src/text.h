// Small text helpers shared by the parsers: trimming, UTF-8 checks and strict numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_core {

// `text` without the characters of the Unicode White_Space property at either end (ASCII
// tab to carriage return and space, NEL, NBSP, the U+2000 spaces, line and paragraph
// separators, ...). Bytes that are not valid UTF-8 are never taken for white space.
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, every invalid sequence (each maximal ill-formed subpart) replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Strict decimal numbers: an optional single leading '+', then one or more ASCII digits,
// nothing else, value within the type. Leading zeros are allowed.
std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// As above, but an optional single leading '+' or '-'.
std::optional<std::int32_t> parse_i32(std::string_view text);

// Hexadecimal without prefix: an optional leading '+', then one or more of 0-9, a-f, A-F.
std::optional<std::uint16_t> parse_hex_u16(std::string_view text);

}  // namespace morvane_core
