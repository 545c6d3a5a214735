// Errors of slab pool creation.
#pragma once

#include <string>
#include <variant>

#include "morvane-core/src/error_frame.h"

namespace morvane_core {

struct SlabPoolErrorKinds {
  struct MmapFailed {
    std::string os_error;  // the system's text for the mmap errno
  };
  struct RegisterFailed {
    std::string text;  // the device-context error's message
  };
  using Kind = std::variant<MmapFailed, RegisterFailed>;
};

class SlabPoolError : public ErrorFrame<SlabPoolErrorKinds> {
 public:
  using ErrorFrame::ErrorFrame;
  std::string message() const;
};

}  // namespace morvane_core
