// Errors of posting work requests, polling completions and creating address handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-core/src/error_frame.h"

namespace morvane_core {

struct TransportErrorKinds {
  struct PostFailed {
    std::string text;
  };
  struct CompletionError {
    std::uint32_t status;  // enum ibv_wc_status value
    std::uint32_t vendor_err;
  };
  struct PollTimeout {
    std::chrono::nanoseconds timeout;  // the limit that expired
  };
  struct AhFailed {
    std::string text;
  };
  using Kind = std::variant<PostFailed, CompletionError, PollTimeout, AhFailed>;
};

class TransportError : public ErrorFrame<TransportErrorKinds> {
 public:
  using ErrorFrame::ErrorFrame;
  std::string message() const;
  // Whether the same operation may succeed if posted again: its completion did not come in
  // time, or the NIC ran out of transport or receiver-not-ready retries (the peer did not
  // answer, or had no receive ready). Every other failure repeats itself.
  bool retryable() const;
};

// The identifier of `status` in enum ibv_wc_status, or "IBV_WC_UNKNOWN".
std::string_view wc_status_name(std::uint32_t status);

// A duration in its largest unit that fits, with a decimal fraction when needed: "5s",
// "200ms", "1.5s", "250µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace morvane_core
