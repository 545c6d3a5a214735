// One JSON object written field by field, for the tools' --json output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_tools {

// A JSON string literal of `text` (quotes included), with control characters and invalid
// UTF-8 bytes escaped.
std::string json_quote(std::string_view text);

// A JSON array of strings.
std::string json_string_array(const std::vector<std::string>& items);

// The version of the tools' JSON, carried by every object they print as "format_version";
// raised whenever a field changes its name, its type or its meaning.
inline constexpr unsigned kJsonFormatVersion = 2;

class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value);
  JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  JsonObject& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
  JsonObject& add(std::string_view key, bool value);
  // 64-bit values are written as decimal strings: a reader that keeps numbers as doubles
  // (jq, JavaScript) would round those above 2^53. Narrower ones are numbers.
  JsonObject& add(std::string_view key, std::uint64_t value);
  JsonObject& add(std::string_view key, std::int64_t value);
  JsonObject& add(std::string_view key, std::uint32_t value);
  JsonObject& add(std::string_view key, std::int32_t value);
  // Non-finite values and absent ones are written as null.
  JsonObject& add(std::string_view key, double value);
  JsonObject& add(std::string_view key, std::optional<double> value);
  // `json` is inserted as it is (an array or object built elsewhere).
  JsonObject& add_raw(std::string_view key, std::string_view json);

  std::string str() const { return text_ + "}"; }

  // An object printed on its own: it starts with "format_version".
  static JsonObject document();

 private:
  void key(std::string_view k);
  std::string text_ = "{";
};

}  // namespace tavrin_tools
