// Errors of slab pool creation.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane_core {

class SlabPoolError {
 public:
  struct MmapFailed {
    std::string os_error;  // the system's text for the mmap errno
  };
  struct RegisterFailed {
    std::string text;  // the device-context error's message
  };
  using Kind = std::variant<MmapFailed, RegisterFailed>;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  SlabPoolError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace morvane_core
