/*
 * Converts control messages to and from a fixed 40-byte layout, and sends one by borrowing an
 * initiator, encoding into the scratch slot of its index, posting the send and polling its
 * completion queue. The initiator guard is held through all of these steps and through recovery
 * after a failure, so slot and queue stay with one sender at a time. Credit requests take the same
 * path, using the address handle their asker already holds.
 */
#include "tavrin/src/peer_msg.h"

#include <cstring>
#include <optional>
#include <utility>

#include "morvane-core/src/log.h"
#include "morvane-core/src/transport.h"

namespace tavrin {

namespace {

// Field offsets of the wire layout; written out so that the format does not depend on how a
// compiler lays out the struct.
constexpr std::size_t kKindAt = 0;
constexpr std::size_t kReservedAt = 4;
constexpr std::size_t kReqIdAt = 8;
constexpr std::size_t kStatusAt = 16;
constexpr std::size_t kCreditsAt = 20;
constexpr std::size_t kGidAt = 24;
// The last field must end exactly at the message size: 24 + 16 = 40. A changed Gid or a moved
// offset stops the build here.
static_assert(kGidAt + sizeof(Gid) == kPeerMsgSize);

// Copies through memcpy because `bytes` need not be aligned for T. Nothing checks bounds, so at +
// sizeof(T) must lie within the buffer.
template <class T>
T load_at(const std::uint8_t* bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

template <class T>
void store_at(std::uint8_t* out, std::size_t at, const T& v) {
  std::memcpy(out + at, &v, sizeof v);
}

}  // namespace

PeerMsg decode_peer_msg(const std::uint8_t* bytes) {
  PeerMsg msg;
  msg.kind = load_at<std::uint32_t>(bytes, kKindAt);
  msg.reserved = load_at<std::uint32_t>(bytes, kReservedAt);
  msg.req_id = load_at<std::uint64_t>(bytes, kReqIdAt);
  msg.status = load_at<std::uint32_t>(bytes, kStatusAt);
  msg.credits = load_at<std::uint32_t>(bytes, kCreditsAt);
  msg.sender_gid = load_at<Gid>(bytes, kGidAt);
  return msg;
}

void encode_peer_msg(const PeerMsg& msg, std::uint8_t* out) {
  store_at(out, kKindAt, msg.kind);
  store_at(out, kReservedAt, msg.reserved);
  store_at(out, kReqIdAt, msg.req_id);
  store_at(out, kStatusAt, msg.status);
  store_at(out, kCreditsAt, msg.credits);
  store_at(out, kGidAt, msg.sender_gid);
}

Result<void> post_peer_msg(NicContext& nic, const PeerNic& peer_nic, const PeerMsg& msg, std::uint64_t dc_key,
                           std::chrono::nanoseconds timeout) {
  // The handle is looked up before an initiator is taken, so a failure here leaves the pool
  // untouched.
  auto ah = nic.get_or_create_ah(peer_nic.gid, peer_nic.lid);
  MORVANE_RETURN_IF_ERROR(ah);
  return post_peer_msg(nic, *ah, peer_nic.dctn, msg, dc_key, timeout);
}

Result<void> post_peer_msg(NicContext& nic, morvane_core::AddressHandle ah, std::uint32_t dctn, const PeerMsg& msg,
                           std::uint64_t dc_key, std::chrono::nanoseconds timeout) {
  using morvane_core::fail;
  using morvane_core::Transport;

  std::optional<morvane_core::DciGuard> guard = nic.dci_pool().acquire();
  if (!guard) return fail(TavError{TavError::NoDciAvailable{}});

  // The slot belongs to the initiator we hold, so nobody else writes it until we let go.
  std::uint8_t* slot = nic.scratch_slot(guard->index());
  encode_peer_msg(msg, slot);

  morvane_core::Dci& dci = guard->dci();
  // The id is drawn before posting because the poll below waits for this same id.
  const std::uint64_t wr_id = dci.next_wr_id();
  // Holds the error of whichever step failed, so that post and completion failures share one
  // recovery path.
  std::optional<morvane_core::TransportError> failed;
  auto posted = Transport::post_dc_send(dci, ah, dctn, dc_key, reinterpret_cast<std::uint64_t>(slot),
                                        nic.scratch_lkey(), static_cast<std::uint32_t>(kPeerMsgSize), wr_id);
  if (!posted) {
    failed.emplace(std::move(posted).error());
  } else {
    auto done = Transport::poll_completion(dci.cq(), wr_id, timeout);
    if (!done) failed.emplace(std::move(done).error());
  }
  if (!failed) return {};

  // A failed post or completion may leave the initiator in the error state; re-arm it before
  // anyone else takes it.
  auto recovered = nic.dci_pool().recover(guard->dci());
  // A failed recovery is only logged; the caller still gets the original transport error.
  if (!recovered) {
    morvane_core::log::trace("tavrin::transfer", "post_peer_msg: DCI recover failed: {}", recovered.error().message());
  }
  return fail(TavError{TavError::TransportFailed{std::move(*failed)}});
}

// Static with a `void*` so that it fits the plain callback in FlowControl::CreditRequest; `self`
// must be the CreditAsker that request() passed.
bool CreditAsker::send(void* self) {
  auto& asker = *static_cast<CreditAsker*>(self);
  NicContext& nic = asker.nic_;
  auto sent =
      post_peer_msg(nic, asker.ah_, asker.dctn_, credit_request_msg(nic.gid()), asker.dc_key_, kCreditRequestTimeout);
  if (!sent) {
    morvane_core::log::trace("tavrin::transfer", "credit request to DCT {:#x} failed: {}", asker.dctn_,
                             sent.error().message());
    return false;
  }
  // Reached only after the send has completed, so failed requests are not counted. A request
  // counts both as a peer message and as a credit request.
  NicCounters::bump(nic.counters().peer_msgs_sent);
  NicCounters::bump(nic.counters().credit_requests_sent);
  return true;
}

}  // namespace tavrin
