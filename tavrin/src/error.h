// TavError: the node-level error, which every export reports and which wraps the errors of
// the RDMA core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "morvane-core/src/context_error.h"
#include "morvane-core/src/dc_error.h"
#include "morvane-core/src/error_frame.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/transport_error.h"
#include "tavrin.h"

namespace tavrin {

struct TavErrorKinds {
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
  // A configuration field larger than the device (or the verbs encoding) can honour.
  struct ConfigExceedsLimit {
    std::string field;
    std::uint64_t value;
    std::uint64_t limit;
    std::string bound;  // what sets the limit
  };
  using Kind = std::variant<ContextFailed, DcFailed, TransportFailed, NoAddresses, DcNotSupported, PeerNotFound,
                            NoNicAvailable, NoDciAvailable, RegistrationFailed, PoolCannotServe, NicKeyMismatch,
                            CreditWaitTimeout, RecvBufTooSmall, ConfigExceedsLimit>;
};

class TavError : public morvane_core::ErrorFrame<TavErrorKinds> {
 public:
  // From one kind: `TavError{TavError::NoDciAvailable{}}`, or
  // `TavError{TavError::ContextFailed{std::move(context_error)}}` to wrap a lower error.
  using ErrorFrame::ErrorFrame;
  std::string message() const;
  // The stable number of this error's kind, as tavrin_last_error_code reports it.
  tavrin_error_code code() const;
};

// The library's result type: a value or a TavError.
template <class T>
using Result = morvane_core::Result<T, TavError>;

}  // namespace tavrin
