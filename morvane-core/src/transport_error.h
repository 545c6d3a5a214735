// Errors of posting work requests, polling completions and creating address handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane_core {

class TransportError {
 public:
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

  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  TransportError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  std::string message() const;

 private:
  Kind kind_;
};

// The identifier of `status` in enum ibv_wc_status, or "IBV_WC_UNKNOWN".
std::string_view wc_status_name(std::uint32_t status);

// A duration in its largest unit that fits, with a decimal fraction when needed: "5s",
// "200ms", "1.5s", "250µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace morvane_core
