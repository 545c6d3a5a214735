// The peer registry: registration and the per-peer credit caps it sets on every NIC.
#include "tavrin/src/peer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

std::int64_t per_peer_credit_cap(std::uint32_t recv_slot_count, std::size_t peers) {
  // Hold back a sixteenth of the slots, at least 64, so that many peers never get every slot
  // promised away; share the rest equally.
  const std::uint32_t reserve = std::min(recv_slot_count, std::max<std::uint32_t>(64, recv_slot_count / 16));
  const std::size_t p = std::max<std::size_t>(peers, 1);
  return static_cast<std::int64_t>((recv_slot_count - reserve) / p);
}

void register_peer(PeerRegistry& peers, const NicList& nics, std::string_view node_id, const tavrin_peer_nic* nics_in,
                   std::size_t count) {
  PeerInfo info;
  info.node_id = std::string(node_id);
  info.nics.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PeerNic entry{};
    std::memcpy(entry.gid.data(), nics_in[i].gid, entry.gid.size());
    entry.dctn = nics_in[i].dctn;
    entry.lid = nics_in[i].lid;
    info.nics.push_back(entry);
  }
  // A replaced PeerInfo comes back here and is released after the shard lock is dropped.
  std::optional<PeerInfo> replaced = peers.insert_or_assign(std::string(node_id), std::move(info));
  replaced.reset();

  const std::size_t registered = peers.size();
  for (const NicRef& nic : nics) {
    nic->flow().cap_per_peer_credits(per_peer_credit_cap(nic->recv_slot_count(), registered));
  }
}

}  // namespace tavrin
