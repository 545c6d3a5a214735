// One-sided writes into a peer's buffer, one-shot or as a stream of chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane-core/src/result.h"
#include "morvane-core/src/verbs_owners.h"
#include "tavrin.h"
#include "tavrin/src/error.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"

namespace tavrin {

// The state behind a stream handle: NIC, initiator, destination and request id, fixed at
// begin. Holds no lock, credit, window or registration.
struct WriteStream {
  std::size_t nic_index;
  std::size_t dci_index;
  std::uint64_t req_id;
  std::size_t key_index;
  Route* route;  // the NIC's, valid as long as it
  std::uint32_t dctn;
  std::uint32_t rkey;
  std::uint64_t remote_addr;
};

// The key entry of `target` that local NIC `nic_index` with GID `local` writes through.
std::size_t select_key_entry(const Gid& local, std::size_t nic_index, const tavrin_buffer_desc& target);

// The pause before attempt `attempt` + 1 of a failed write: 2, 4, 8, 16, 32, then 50 ms.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);

// The GID of a descriptor's key entry, the key of that peer NIC's credits and window.
Gid gid_of(const tavrin_nic_key& key);

// One scatter entry carries the whole write, and its length field is 32 bits.
inline constexpr std::uint64_t kMaxWriteLen = 0xFFFFFFFFull;

// Length and destination checks shared by one-shot writes, chunks and batches: a length that
// would be cut to 32 bits, or a destination address that wraps around 2^64. Checked inline on
// every write; the error is built only for a write that fails them.
inline bool extent_ok(std::uint64_t remote_addr, std::size_t len, std::uint64_t remote_offset) {
  return static_cast<std::uint64_t>(len) <= kMaxWriteLen && remote_offset <= UINT64_MAX - remote_addr;
}

// Why a write of `len` bytes at `remote_addr` + `remote_offset` cannot be one work request (a
// length beyond 32 bits, a destination that wraps around 2^64); absent when it can.
std::optional<TavError> refuse_extent(std::uint64_t remote_addr, std::size_t len, std::uint64_t remote_offset);

struct LocalKey {
  std::uint32_t lkey;
  morvane_core::MrRef temporary;  // set when registered on the fly; held until the write returns
};
Result<LocalKey> resolve_local_lkey(NicContext& nic, const void* ptr, std::size_t len);

Result<void> write_one_on_nic(const NicList& nics, std::size_t nic_index, const tavrin_buffer_desc& target,
                              const void* local, std::size_t len, std::uint64_t remote_offset, bool notify,
                              std::uint64_t dc_key);
Result<WriteStream> write_begin_on_nic(const NicList& nics, std::size_t nic_index, const tavrin_buffer_desc& target);
Result<void> write_chunk(const NicList& nics, WriteStream& stream, const void* local, std::size_t len,
                         std::uint64_t remote_offset, bool notify, std::uint64_t dc_key);

// Sends peer `peer_id` the completion notice of request `req_id` with `status`, through the
// NIC its write arrived on (NIC 0 when the arrival is not recorded); PeerNotFound when the peer
// is not registered or has no NICs.
Result<void> send_completion(const NicList& nics, PeerRegistry& peers, ArrivalMap& arrival_nic,
                             std::string_view peer_id, std::uint64_t req_id, std::uint32_t status,
                             std::uint64_t dc_key);

}  // namespace tavrin
