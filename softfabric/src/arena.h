// This process's arena: the shared file that holds its MR table, DC targets and rings, and
// the allocator of its space (arena.cc). Other processes map it as a peer's arena.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sf {

// Address space reserved for an arena (sparse: pages exist only while objects use them).
constexpr size_t kArenaBytes = 16ull << 30;

struct ArenaHeader;

// An arena as mapped in this process (this process's own, or a peer's).
struct Arena {
  uint8_t* base = nullptr;
  size_t size = 0;
  ArenaHeader* hdr() const { return reinterpret_cast<ArenaHeader*>(base); }
  template <class T>
  T* at(uint64_t off) const {
    return reinterpret_cast<T*>(base + off);
  }
  uint64_t off(const void* p) const { return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - base); }
};

// An arena for a process outside the shared fabric: over a memory file, so that freed pages
// are given back as in the shared case. False when it cannot be made.
bool arena_map_private(Arena* out, int* fd);
// Writes the header of this process's new arena (mapped, zeroed).
void arena_stamp(const Arena& a, uint32_t pid, uint32_t gen);

// Allocation inside this process's arena (zeroed); 0 on exhaustion. Freed blocks merge with
// free neighbours and their whole pages go back to the system.
uint64_t arena_alloc(size_t bytes);
void arena_free(uint64_t off, size_t bytes);
// Gives the pages of [off, off+len) of this process's arena back (they read as zero after).
void arena_release(uint64_t off, uint64_t len);
size_t arena_resident_bytes();

}  // namespace sf
