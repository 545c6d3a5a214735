// What the data path needs of this process, reached with one load (set up in shm.cc).
#pragma once

#include <atomic>
#include <cstdint>

#include "softfabric/src/arena.h"

namespace sf {

struct Registry;
struct Peer;

// Set at the first verbs call, then never changed.
struct Here {
  Arena arena;
  int arena_fd = -1;  // the file under `arena`: its freed pages are given back through it
  Registry* reg = nullptr;
  Peer* self = nullptr;
  uint32_t slot = 0, gen = 0;
  uint64_t lock_id = 0;  // a ring lock held by this process: gen << 32 | (slot + 1)
  bool shared = false;   // in the shared fabric (else in-process only)
  int join_error = 0;    // errno of a failed join: the process lists no devices
};
extern std::atomic<Here*> g_here;
Here& here_init();
inline Here& here() {
  Here* h = g_here.load(std::memory_order_acquire);
  return __builtin_expect(h != nullptr, 1) ? *h : here_init();
}

inline Arena& my_arena() { return here().arena; }
inline uint32_t my_slot() { return here().slot; }
inline uint32_t my_gen() { return here().gen; }
inline bool fabric_shared() { return here().shared; }

}  // namespace sf
