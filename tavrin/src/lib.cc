// Exports that belong to no node: the last error, the default configuration and the version.
#include <algorithm>
#include <cstring>

#include "tavrin.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/nic_config.h"

// Two steps are needed because # turns its argument into text unexpanded. The outer macro expands
// TAVRIN_VERSION_MAJOR first, so a major of 1 becomes "1" and not the macro's name.
#define TAVRIN_TEXT_(x) #x
#define TAVRIN_TEXT(x) TAVRIN_TEXT_(x)

namespace {
// The header's numbers, which the build holds to the project's version.
constexpr const char kVersionText[] =
    TAVRIN_TEXT(TAVRIN_VERSION_MAJOR) "." TAVRIN_TEXT(TAVRIN_VERSION_MINOR) "." TAVRIN_TEXT(TAVRIN_VERSION_PATCH);
}  // namespace

extern "C" size_t tavrin_last_error(char* buf, size_t len) {
  using namespace tavrin;
  return guarded<size_t>(Export{"tavrin_last_error"}, [&]() -> size_t {
    const std::string& text = last_error();
    // A NULL buffer or zero length makes the call a pure size query. The len test also keeps len -
    // 1 below from wrapping around.
    if (buf != nullptr && len > 0) {
      // One byte is kept for the terminator: a 20-byte text with len 8 copies 7 bytes and ends at
      // buf[7].
      size_t n = std::min(len - 1, text.size());
      std::memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    // The full length without the terminator, so a result of len or more tells the host its copy
    // was cut.
    return text.size();
  });
}

extern "C" uint32_t tavrin_last_error_code(void) {
  using namespace tavrin;
  return guarded<uint32_t>(Export{"tavrin_last_error_code"},
                           []() -> uint32_t { return static_cast<uint32_t>(last_error_code()); });
}

extern "C" int32_t tavrin_default_config(tavrin_config* out) {
  using namespace tavrin;
  if (out == nullptr) return -1;
  return guarded<int32_t>(Export{"tavrin_default_config"}, [&]() -> int32_t {
    *out = default_config();
    return 0;
  });
}

extern "C" const char* tavrin_version(uint32_t* major, uint32_t* minor, uint32_t* patch) {
  using namespace tavrin;
  return guarded<const char*>(Export{"tavrin_version"}, [&]() -> const char* {
    if (major != nullptr) *major = TAVRIN_VERSION_MAJOR;
    if (minor != nullptr) *minor = TAVRIN_VERSION_MINOR;
    if (patch != nullptr) *patch = TAVRIN_VERSION_PATCH;
    return kVersionText;
  });
}
