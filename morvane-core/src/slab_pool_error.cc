/*
 * Words a slab pool error as a prefix for its kind plus the text it carries; a new kind needs its
 * own lambda to compile.
 */
#include "morvane-core/src/slab_pool_error.h"

#include <fmt/format.h>

#include "morvane-core/src/overload.h"

namespace morvane_core {

std::string SlabPoolError::message() const {
  return std::visit(Overload{
                        [](const MmapFailed& e) { return fmt::format("mmap failed: {}", e.os_error); },
                        [](const RegisterFailed& e) { return fmt::format("memory registration failed: {}", e.text); },
                    },
                    kind());
}

}  // namespace morvane_core
