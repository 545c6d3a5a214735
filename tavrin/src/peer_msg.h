// The control messages nodes exchange (DC SENDs into the peer NIC's shared receive queue),
// and sending one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "morvane-core/src/result.h"
#include "tavrin/src/error.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"

namespace tavrin {

enum class PeerMsgKind : std::uint32_t { Completion = 0, CreditGrant = 1 };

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

}  // namespace tavrin
