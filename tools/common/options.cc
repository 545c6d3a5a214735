/*
 * Parses numbers and comma-separated lists from option text. Both list parsers cut off one piece
 * at a time and hand it to parse_size, and one bad piece rejects the whole list.
 */
#include "tools/common/options.h"

#include <limits>

namespace tavrin_tools {

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t scale = 1;
  switch (text.back()) {
    case 'k':
    case 'K':
      scale = 1ULL << 10;
      break;
    case 'm':
    case 'M':
      scale = 1ULL << 20;
      break;
    case 'g':
    case 'G':
      scale = 1ULL << 30;
      break;
    default:
      break;
  }
  if (scale != 1) text.remove_suffix(1);
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Tests before multiplying, because unsigned overflow would wrap silently.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  // The suffix can overflow too: 17179869183g still fits, 17179869184g is refused.
  if (value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
  return value * scale;
}

std::optional<std::vector<std::uint64_t>> parse_size_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma this takes the rest of the text. Empty pieces fail, so "1,,2" and "1," are
    // refused.
    const auto v = parse_size(text.substr(0, comma));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text) {
  std::vector<unsigned> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    const std::size_t dash = piece.find('-');
    const auto lo = parse_size(piece.substr(0, dash));
    const auto hi = dash == std::string_view::npos ? lo : parse_size(piece.substr(dash + 1));
    // The upper bound of 65535 also limits how far a range can grow the list. "0-3,8" gives 0, 1,
    // 2, 3, 8; order and duplicates are kept as written.
    if (!lo || !hi || *lo > *hi || *hi >= 1u << 16) return std::nullopt;
    for (std::uint64_t c = *lo; c <= *hi; ++c) out.push_back(static_cast<unsigned>(c));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace tavrin_tools
