// Machine-wide (per user) registry of processes and DC targets, in shared memory.
#pragma once

#include <cstring>

#include "softfabric/src/fabric.h"

namespace sf {

constexpr uint32_t kMaxDcts = 16384;
constexpr uint32_t kRegGids = 16;

struct RegProc {
  std::atomic<uint32_t> pid;  // 0: free
  std::atomic<uint32_t> gen;
  // Locked for the life of the process by its sf-events thread: the kernel marks a robust
  // mutex owner-dead when its owner dies, so liveness is one load of its futex word.
  ShmLock alive;
};

struct RegDct {
  std::atomic<uint32_t> state;  // 0 never used, 1 live, 2 removed
  std::atomic<uint32_t> gen;    // bumped on every change
  std::atomic<uint32_t> dctn;
  std::atomic<uint32_t> proc;  // process slot
  std::atomic<uint32_t> proc_gen;
  std::atomic<uint32_t> ib;
  std::atomic<uint32_t> lid;
  std::atomic<uint32_t> port_state;
  std::atomic<uint32_t> ngids;
  std::atomic<uint64_t> target_off;
  std::atomic<uint64_t> gids[kRegGids][2];
};

struct Registry {
  uint64_t magic;
  ShmLock lock;
  std::atomic<uint32_t> next_qpn;
  std::atomic<uint32_t> next_gen;
  RegProc procs[kMaxProcs];
  RegDct dcts[kMaxDcts];
};

inline Registry& registry() { return *here().reg; }

// A process's arena as mapped in this process (own arena: identity addresses).
struct Peer {
  uint32_t slot = 0, gen = 0;
  bool self = false;
  Arena arena;
  int lock_fd = -1;
  std::atomic<uint64_t> next_check_ns{0};  // next lock-file check (fallback)
  std::atomic<bool> dead{false};
  std::mutex mu;                                     // extent mappings
  std::vector<std::pair<uint32_t, uint8_t*>> files;  // file id -> mapping; guarded by mu
  Peer* retired = nullptr;                           // the older generation this one replaced, kept for in-flight users
};

// The peer for a process slot and generation; nullptr when it cannot be reached.
Peer* peer_for(uint32_t slot, uint32_t gen);
// Copies between `local` and [hva, hva+len) of the peer's address space (to the peer when
// `to_peer`); false when part of the range is on no shared extent of the peer.
bool peer_copy_shared(Peer* p, uint64_t hva, uint8_t* local, uint64_t len, bool to_peer);
// Where [hva, hva + *n) of the peer's address space begins as mapped here, *n cut to the
// bytes mapped contiguously from there; nullptr when hva is on no shared extent of the peer.
uint8_t* peer_span(Peer* p, uint64_t hva, uint64_t* n);
inline bool peer_copy(Peer* p, uint64_t hva, uint8_t* local, uint64_t len, bool to_peer) {
  if (!p->self) return peer_copy_shared(p, hva, local, len, to_peer);
  if (to_peer)
    std::memmove(reinterpret_cast<void*>(hva), local, len);
  else
    std::memmove(local, reinterpret_cast<void*>(hva), len);
  return true;
}
bool peer_alive(Peer* p);
// Whether the process of that slot and generation lives (this process included).
bool proc_alive(uint32_t slot, uint32_t gen);

}  // namespace sf
