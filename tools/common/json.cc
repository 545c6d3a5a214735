/*
 * Builds JSON text by appending to a string, with no tree in between. Each add writes the key
 * through key(), which also places the comma, and then the value; strings go through json_quote.
 * The object stays open in text_ and str() closes only a copy, so fields can still be added
 * afterwards. Keys are not checked for duplicates.
 */
#include "tools/common/json.h"

#include <cmath>

#include <fmt/format.h>

namespace tavrin_tools {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall into the control
    // range.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Keep a well-formed multi-byte sequence; escape a stray byte as its Latin-1 code.
      const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
      bool ok = len != 0 && i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (ok) {
        out.append(text.substr(i, len));
        // The loop's own increment steps over the last byte of the sequence.
        i += len - 1;
      } else {
        out += fmt::format("\\u{:04x}", c);
      }
    }
  }
  out += '"';
  return out;
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  // Once an item is written, even an empty one, out is longer than "[", so the size tells whether
  // a comma is due.
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + json_quote(item);
  return out + "]";
}

void JsonObject::key(std::string_view k) {
  // A length of 1 means only the opening brace is there, so the first key gets no comma.
  if (text_.size() > 1) text_ += ',';
  text_ += json_quote(k);
  text_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view value) {
  key(k);
  text_ += json_quote(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::uint64_t value) {
  key(k);
  text_ += fmt::format("\"{}\"", value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::int64_t value) {
  key(k);
  text_ += fmt::format("\"{}\"", value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::uint32_t value) {
  key(k);
  text_ += fmt::format("{}", value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::int32_t value) {
  key(k);
  text_ += fmt::format("{}", value);
  return *this;
}

JsonObject JsonObject::document() {
  JsonObject j;
  // The uint32_t type selects the overload that writes a bare number; a 64-bit one would write a
  // quoted string.
  j.add("format_version", std::uint32_t{kJsonFormatVersion});
  return j;
}

JsonObject& JsonObject::add(std::string_view k, double value) {
  key(k);
  // Keeps six significant digits, so 1234567.0 is written as 1.23457e+06.
  text_ += std::isfinite(value) ? fmt::format("{:.6g}", value) : std::string("null");
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::optional<double> value) {
  if (value) return add(k, *value);
  key(k);
  text_ += "null";
  return *this;
}

// The caller must pass one complete JSON value, since nothing is checked or escaped here.
JsonObject& JsonObject::add_raw(std::string_view k, std::string_view json) {
  key(k);
  text_ += json;
  return *this;
}

}  // namespace tavrin_tools
