// TavError: the node-level error, which every export reports and which wraps the errors of
// the RDMA core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "morvane-core/src/context_error.h"
#include "morvane-core/src/dc_error.h"
#include "morvane-core/src/transport_error.h"

namespace tavrin {

class TavError {
 public:
  struct ContextFailed {
    morvane_core::ContextError error;
  };
  struct DcFailed {
    morvane_core::DcError error;
  };
  struct TransportFailed {
    morvane_core::TransportError error;
  };
  struct NoAddresses {};
  struct DcNotSupported {};
  struct PeerNotFound {
    std::string peer;
  };
  struct NoNicAvailable {};
  struct NoDciAvailable {};
  struct RegistrationFailed {
    std::string text;
  };
  struct PoolCannotServe {
    std::string text;
  };
  struct NicKeyMismatch {
    std::size_t local_nic;
  };
  struct CreditWaitTimeout {
    std::string peer;
    std::uint64_t wait_ms;
  };
  struct RecvBufTooSmall {
    std::size_t configured;
    std::size_t header;
  };
  using Kind = std::variant<ContextFailed, DcFailed, TransportFailed, NoAddresses, DcNotSupported,
                            PeerNotFound, NoNicAvailable, NoDciAvailable, RegistrationFailed,
                            PoolCannotServe, NicKeyMismatch, CreditWaitTimeout, RecvBufTooSmall>;

  // From one kind: `TavError{TavError::NoDciAvailable{}}`, or
  // `TavError{TavError::ContextFailed{std::move(context_error)}}` to wrap a lower error.
  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  TavError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace tavrin
