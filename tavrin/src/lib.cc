// Exports that belong to no node: the last-error text.
#include <algorithm>
#include <cstring>

#include "tavrin.h"
#include "tavrin/src/frame.h"

extern "C" size_t tavrin_last_error(char* buf, size_t len) {
  using namespace tavrin;
  return guarded<size_t>(Export{"tavrin_last_error"}, [&]() -> size_t {
    const std::string& text = last_error();
    if (buf != nullptr && len > 0) {
      // One byte is kept for the terminator: with len 4 and a 7-byte text, 3 bytes are copied and
      // the return value is still 7.
      size_t n = std::min(len - 1, text.size());
      std::memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    return text.size();
  });
}
