// The peer registry: for every peer node, what a DC send to each of its NICs needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin.h"
#include "tavrin/src/arrival_map.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/sharded_map.h"

namespace tavrin {

// One NIC of a peer, copied from the host's tavrin_peer_nic (reserved bytes dropped).
struct PeerNic {
  Gid gid;
  std::uint32_t dctn;
  std::uint16_t lid;
};

struct PeerInfo {
  std::string node_id;
  std::vector<PeerNic> nics;  // in the order the host gave them

  // The entry used by local NIC k: k mod the number of entries (the caller checks that there
  // are entries).
  const PeerNic& entry_for(std::size_t local_nic) const { return nics[local_nic % nics.size()]; }
};

// Node id (exact bytes) -> PeerInfo. Entries are added or replaced, never removed.
using PeerRegistry = ShardedMap<std::string, PeerInfo>;

// Inserts or replaces the peer `node_id` with the `count` NICs the host gave, then recomputes
// every NIC's per-peer credit cap for the new number of peers.
void register_peer(PeerRegistry& peers, const NicList& nics, std::string_view node_id, const tavrin_peer_nic* nics_in,
                   std::size_t count);

// Per-peer credit cap of a NIC with `recv_slot_count` slots when `peers` peers are registered
// (at least 1): a reserve of max(64, S / 16) slots (at most S) is held back, the rest shared.
std::int64_t per_peer_credit_cap(std::uint32_t recv_slot_count, std::size_t peers);

}  // namespace tavrin
