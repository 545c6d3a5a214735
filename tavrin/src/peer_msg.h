// The control messages nodes exchange (DC SENDs into the peer NIC's shared receive queue),
// and sending one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "morvane-core/src/result.h"
#include "tavrin/src/error.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"

namespace tavrin {

// A credit request asks the receiving NIC for the credits of acknowledged writes at once: its
// sender has none left towards it. Receivers that do not know a kind ignore it, so a writer
// facing one that does not answer requests still gets the grants sent between batches.
enum class PeerMsgKind : std::uint32_t { Completion = 0, CreditGrant = 1, CreditRequest = 2 };

// 40 bytes on the wire, in host byte order; senders write every byte, receivers read the
// fields of the kind they decode.
struct PeerMsg {
  std::uint32_t kind;
  std::uint32_t reserved;
  std::uint64_t req_id;
  std::uint32_t status;
  std::uint32_t credits;
  Gid sender_gid;
};
static_assert(sizeof(PeerMsg) == kPeerMsgSize);

inline PeerMsg completion_msg(std::uint64_t req_id, std::uint32_t status) {
  return PeerMsg{static_cast<std::uint32_t>(PeerMsgKind::Completion), 0, req_id, status, 0, Gid{}};
}
inline PeerMsg credit_grant_msg(std::uint32_t credits, const Gid& sender) {
  return PeerMsg{static_cast<std::uint32_t>(PeerMsgKind::CreditGrant), 0, 0, 0, credits, sender};
}
// `sender` is the GID of the NIC whose credits ran out.
inline PeerMsg credit_request_msg(const Gid& sender) {
  return PeerMsg{static_cast<std::uint32_t>(PeerMsgKind::CreditRequest), 0, 0, 0, 0, sender};
}

// The first 40 bytes at `bytes` (the caller checked the length).
PeerMsg decode_peer_msg(const std::uint8_t* bytes);
void encode_peer_msg(const PeerMsg& msg, std::uint8_t* out);

inline constexpr std::chrono::milliseconds kGrantTimeout{200};
inline constexpr std::chrono::seconds kCompletionNoticeTimeout{30};

// Sends one message from `nic` to `peer_nic` out of the scratch slot of the initiator it
// takes, and waits for the send's completion up to `timeout`. NoDciAvailable without
// initiators; TransportFailed (initiator recovered before it is released) otherwise. The send
// carries a work-request id of its own initiator's sequence.
Result<void> post_peer_msg(NicContext& nic, const PeerNic& peer_nic, const PeerMsg& msg, std::uint64_t dc_key,
                           std::chrono::nanoseconds timeout);
// The same towards DC target `dctn` through an address handle the caller already holds (a
// writer's route).
Result<void> post_peer_msg(NicContext& nic, morvane_core::AddressHandle ah, std::uint32_t dctn, const PeerMsg& msg,
                           std::uint64_t dc_key, std::chrono::nanoseconds timeout);

inline constexpr std::chrono::milliseconds kCreditRequestTimeout{200};

// What a writer's credit wait sends from `nic`: a credit request to the DC target `dctn`
// behind `ah`, the peer NIC whose credits ran out. Lives on the writer's stack for the wait.
class CreditAsker {
 public:
  CreditAsker(NicContext& nic, morvane_core::AddressHandle ah, std::uint32_t dctn, std::uint64_t dc_key)
      : nic_(nic), ah_(ah), dctn_(dctn), dc_key_(dc_key) {}
  FlowControl::CreditRequest request() { return FlowControl::CreditRequest{&CreditAsker::send, this}; }

 private:
  static bool send(void* self);

  NicContext& nic_;
  morvane_core::AddressHandle ah_;
  std::uint32_t dctn_;
  std::uint64_t dc_key_;
};

}  // namespace tavrin
