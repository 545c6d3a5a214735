/*
 * Turns a TavError into a line of text and a stable number, each by visiting the variant that
 * kind() yields. Neither method depends on the other having run. A kind that wraps a lower error
 * puts a short prefix before that error's own message, while its number tells only which layer
 * failed.
 */
#include "tavrin/src/error.h"

#include <fmt/format.h>

#include "morvane-core/src/overload.h"

namespace tavrin {

// The text is built anew on each call and returned by value, so it stays valid after the error is
// gone.
std::string TavError::message() const {
  using morvane_core::Overload;
  // std::visit needs the same return type from every lambda, so the fixed texts are wrapped in
  // std::string to match what fmt::format returns. With no catch-all lambda, a kind without a text
  // here does not compile.
  return std::visit(
      Overload{
          [](const ContextFailed& e) { return fmt::format("context error: {}", e.error.message()); },
          [](const DcFailed& e) { return fmt::format("DC error: {}", e.error.message()); },
          [](const TransportFailed& e) { return fmt::format("transport error: {}", e.error.message()); },
          [](const NoAddresses&) { return std::string("no RDMA addresses provided"); },
          [](const DcNotSupported&) { return std::string("DC transport not supported (requires mlx5/ConnectX-4+)"); },
          [](const PeerNotFound& e) { return fmt::format("peer not found: {}", e.peer); },
          [](const NoNicAvailable&) { return std::string("no NIC available"); },
          [](const NoDciAvailable&) { return std::string("no DCI available"); },
          [](const RegistrationFailed& e) { return fmt::format("buffer registration failed: {}", e.text); },
          [](const PoolCannotServe& e) { return fmt::format("buffer pool cannot serve request: {}", e.text); },
          [](const NicKeyMismatch& e) {
            return fmt::format("NIC key mismatch: local NIC {} has no matching remote NIC key", e.local_nic);
          },
          [](const CreditWaitTimeout& e) {
            // wait_ms is printed unconverted, so it must already be in milliseconds: 500 reads
            // "after 500ms".
            return fmt::format("credit wait timeout for peer {} after {}ms", e.peer, e.wait_ms);
          },
          [](const RecvBufTooSmall& e) {
            // Both fields are std::size_t, so swapping them would still compile: configured 16 and
            // header 40 must read "16 is smaller than the 40-byte".
            return fmt::format("recv_buf_size {} is smaller than the {}-byte PeerMsg header", e.configured, e.header);
          },
          [](const ConfigExceedsLimit& e) {
            // The bound closes the sentence as a phrase of its own: value 300 and limit 255 give
            // "300 exceeds 255, " and then the bound.
            return fmt::format("unsupported configuration: {} {} exceeds {}, {}", e.field, e.value, e.limit, e.bound);
          },
      },
      kind());
}

// One entry per kind, so that a new kind does not build until it has its number.
tavrin_error_code TavError::code() const {
  using morvane_core::Overload;
  // The lambdas ignore the payload, so two PeerNotFound errors for different peers share one
  // number; only message() tells them apart.
  return std::visit(Overload{
                        [](const ContextFailed&) { return TAVRIN_ERROR_CONTEXT_FAILED; },
                        [](const DcFailed&) { return TAVRIN_ERROR_DC_FAILED; },
                        [](const TransportFailed&) { return TAVRIN_ERROR_TRANSPORT_FAILED; },
                        [](const NoAddresses&) { return TAVRIN_ERROR_NO_ADDRESSES; },
                        [](const DcNotSupported&) { return TAVRIN_ERROR_DC_NOT_SUPPORTED; },
                        [](const PeerNotFound&) { return TAVRIN_ERROR_PEER_NOT_FOUND; },
                        [](const NoNicAvailable&) { return TAVRIN_ERROR_NO_NIC_AVAILABLE; },
                        [](const NoDciAvailable&) { return TAVRIN_ERROR_NO_DCI_AVAILABLE; },
                        [](const RegistrationFailed&) { return TAVRIN_ERROR_REGISTRATION_FAILED; },
                        [](const PoolCannotServe&) { return TAVRIN_ERROR_POOL_CANNOT_SERVE; },
                        [](const NicKeyMismatch&) { return TAVRIN_ERROR_NIC_KEY_MISMATCH; },
                        [](const CreditWaitTimeout&) { return TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT; },
                        [](const RecvBufTooSmall&) { return TAVRIN_ERROR_RECV_BUF_TOO_SMALL; },
                        [](const ConfigExceedsLimit&) { return TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT; },
                    },
                    kind());
}

}  // namespace tavrin
