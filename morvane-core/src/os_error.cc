#include "morvane-core/src/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace morvane_core {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf; thread-safe.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace morvane_core
