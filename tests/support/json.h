// A small JSON reader for tests that check what the tools print: objects, arrays, strings
// (with \uXXXX escapes below 0x80 and \" \\ \/ \n \t), numbers, true, false and null.
// Malformed text makes parse() return an absent value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin_test {

// Turns JSON text into a tree of variant values that tests can walk without checks. parse()
// descends through parse_value() and parse_string(), which share one position and move it past
// what they consumed; an absent value from a nested call makes the whole parse absent. The
// accessors give a fallback for a value of another type, so j["a"]["b"].num() works even when a
// key is missing. Arrays and objects sit behind shared_ptr, as Json is still incomplete inside its
// own variant; copies of a Json therefore share them.
struct Json {
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_number() const { return std::holds_alternative<double>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(v); }
  bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(v); }
  // The fallback makes a comparison with the expected figure fail instead of throwing.
  double num() const { return is_number() ? std::get<double>(v) : -1e300; }
  // A 64-bit value as the tools write it, a string of decimal digits (with a sign for i64);
  // anything else reads as the type's largest (u64) or smallest (i64) value.
  std::uint64_t u64() const {
    // str() is empty for a non-string, so a bare JSON number such as 5 is refused too. Digits too
    // large for 64 bits also give UINT64_MAX, since strtoull saturates.
    const std::string t = str();
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
    return std::strtoull(t.c_str(), nullptr, 10);
  }
  std::int64_t i64() const {
    const std::string t = str();
    // Index of the first digit: 1 for "-5", so the size test below rejects a lone "-" (1 == 1) as
    // well as an empty string (0 == 0). Out-of-range values saturate in strtoll.
    const std::size_t digits = !t.empty() && t[0] == '-' ? 1 : 0;
    if (t.size() == digits || t.find_first_not_of("0123456789", digits) != std::string::npos) return INT64_MIN;
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  bool boolean() const { return is_bool() && std::get<bool>(v); }
  std::string str() const { return is_string() ? std::get<std::string>(v) : std::string(); }
  const Array& arr() const {
    // Static, because the returned reference has to outlive the call; a loop over a value that is
    // no array then runs zero times.
    static const Array empty;
    return is_array() ? *std::get<std::shared_ptr<Array>>(v) : empty;
  }
  bool has(const std::string& key) const {
    return is_object() && std::get<std::shared_ptr<Object>>(v)->count(key) != 0;
  }
  // A null value for a missing key or a non-object.
  const Json& operator[](const std::string& key) const {
    static const Json null_value{};
    if (!is_object()) return null_value;
    const auto& o = *std::get<std::shared_ptr<Object>>(v);
    const auto it = o.find(key);
    return it == o.end() ? null_value : it->second;
  }

  static std::optional<Json> parse(std::string_view text) {
    std::size_t pos = 0;
    auto value = parse_value(text, pos);
    skip_space(text, pos);
    // Text left over after the first value is malformed: "1 2" stops at the 2 and is refused.
    if (!value || pos != text.size()) return std::nullopt;
    return value;
  }

 private:
  static void skip_space(std::string_view t, std::size_t& p) {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p;
  }
  // Expects p at the opening quote and, on success, leaves it just after the closing one.
  static std::optional<std::string> parse_string(std::string_view t, std::size_t& p) {
    if (p >= t.size() || t[p] != '"') return std::nullopt;
    std::string out;
    for (++p; p < t.size(); ++p) {
      const char c = t[p];
      if (c == '"') {
        ++p;
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++p >= t.size()) return std::nullopt;
      switch (t[p]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // p is at the u and p + 4 at the last of the four digits, which must exist. p then moves
          // to that digit and the loop's ++p steps past it.
          if (p + 4 >= t.size()) return std::nullopt;
          out += static_cast<char>(std::strtol(std::string(t.substr(p + 1, 4)).c_str(), nullptr, 16));
          p += 4;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  static std::optional<Json> parse_value(std::string_view t, std::size_t& p) {
    skip_space(t, p);
    if (p >= t.size()) return std::nullopt;
    const char c = t[p];
    if (c == '{') {
      auto obj = std::make_shared<Object>();
      ++p;
      skip_space(t, p);
      if (p < t.size() && t[p] == '}') {
        ++p;
        return Json{obj};
      }
      // After a comma the loop demands another key, so {"a":1,} is refused. A repeated key keeps
      // its last value.
      while (true) {
        skip_space(t, p);
        auto key = parse_string(t, p);
        skip_space(t, p);
        if (!key || p >= t.size() || t[p] != ':') return std::nullopt;
        ++p;
        auto value = parse_value(t, p);
        if (!value) return std::nullopt;
        (*obj)[*key] = std::move(*value);
        skip_space(t, p);
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        if (p < t.size() && t[p] == '}') {
          ++p;
          return Json{obj};
        }
        return std::nullopt;
      }
    }
    if (c == '[') {
      auto arr = std::make_shared<Array>();
      ++p;
      skip_space(t, p);
      if (p < t.size() && t[p] == ']') {
        ++p;
        return Json{arr};
      }
      while (true) {
        // Also rejects a trailing comma: in [1,] the ] starts no value.
        auto value = parse_value(t, p);
        if (!value) return std::nullopt;
        arr->push_back(std::move(*value));
        skip_space(t, p);
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        if (p < t.size() && t[p] == ']') {
          ++p;
          return Json{arr};
        }
        return std::nullopt;
      }
    }
    if (c == '"') {
      auto s = parse_string(t, p);
      if (!s) return std::nullopt;
      return Json{std::move(*s)};
    }
    // Compares a prefix, so trueish gives true and leaves ish, which the caller then refuses.
    for (const auto& [word, value] :
         {std::pair<std::string_view, Json>{"true", Json{true}}, {"false", Json{false}}, {"null", Json{nullptr}}}) {
      if (t.substr(p, word.size()) == word) {
        p += word.size();
        return value;
      }
    }
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    // Given "-12.5," it stops at the comma and p moves by 5; if it converts nothing, the text is
    // malformed.
    const std::string rest(t.substr(p, 64));
    char* end = nullptr;
    const double d = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    p += static_cast<std::size_t>(end - rest.c_str());
    return Json{d};
  }
};

}  // namespace tavrin_test
