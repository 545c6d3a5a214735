#include "morvane-core/src/text.h"

#include <limits>

namespace morvane_core {

namespace {

// The UTF-8 sequence at the start of a non-empty `s` (Unicode table 3-7). A well-formed
// one gives its length and code point; an ill-formed one the length of its maximal
// ill-formed subpart (the lead byte plus the continuation bytes still acceptable when the
// sequence broke), which is what one U+FFFD replaces.
struct Sequence {
  std::size_t len;
  bool ok;
  char32_t cp;
};

Sequence next_sequence(std::string_view s) {
  auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {1, true, c0};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    len = 2;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    len = 3;
    if (c0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (c0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    len = 4;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {1, false, 0};
  }
  char32_t v = c0 & (0xff >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false, 0};
    auto c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xbf)) return {i, false, 0};
    v = (v << 6) | (c & 0x3f);
  }
  return {len, true, v};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  for (char ch : text) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return static_cast<T>(v);
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    Sequence q = next_sequence(text);
    if (!q.ok || !is_white_space(q.cp)) break;
    text.remove_prefix(q.len);
  }
  // Trailing: a white-space character is 1 to 3 bytes; find the start of the last
  // sequence and require that it decodes to exactly the rest of the text.
  for (;;) {
    bool removed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      std::string_view tail = text.substr(text.size() - n);
      Sequence q = next_sequence(tail);
      if (q.ok && q.len == n && is_white_space(q.cp)) {
        text.remove_suffix(n);
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    Sequence q = next_sequence(text);
    if (!q.ok) return false;
    text.remove_prefix(q.len);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Sequence q = next_sequence(bytes);
    if (q.ok) {
      out.append(bytes.substr(0, q.len));
    } else {
      out.append("\xef\xbf\xbd");
    }
    bytes.remove_prefix(q.len);
  }
  return out;
}

std::optional<std::uint8_t> parse_u8(std::string_view t) { return parse_unsigned<std::uint8_t>(t, 10); }
std::optional<std::uint16_t> parse_u16(std::string_view t) { return parse_unsigned<std::uint16_t>(t, 10); }
std::optional<std::uint32_t> parse_u32(std::string_view t) { return parse_unsigned<std::uint32_t>(t, 10); }
std::optional<std::uint64_t> parse_u64(std::string_view t) { return parse_unsigned<std::uint64_t>(t, 10); }
std::optional<std::uint16_t> parse_hex_u16(std::string_view t) { return parse_unsigned<std::uint16_t>(t, 16); }

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude must not carry a sign of its own ("+-1", "--1").
  if (!text.empty() && text.front() == '+') return std::nullopt;
  auto magnitude = parse_unsigned<std::uint32_t>(text, 10);
  if (!magnitude) return std::nullopt;
  std::int64_t v = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace morvane_core
