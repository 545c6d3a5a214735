#include "tavrin/src/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace tavrin {

bool debug_value_enables(const char* value) {
  if (value == nullptr) return false;
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0 || std::strcmp(value, "true") == 0;
}

bool debug_enabled() {
  static std::once_flag once;
  static bool enabled = false;  // written once under `once`, read only after it
  // The library never changes its environment.
  std::call_once(once, [] {
    enabled = debug_value_enables(std::getenv("TAVRIN_DEBUG"));  // NOLINT(concurrency-mt-unsafe)
  });
  return enabled;
}

void debug_echo(std::string_view text) {
  std::string line = fmt::format("[tavrin] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavrin
