// The handles the C interface gives out, and the descriptor blocks it lends.
//
// Node, write-stream and send-pool handles are not addresses: each is a generation-counted
// entry of one process-wide table, encoded as kind (top byte), entry index and generation.
// Releasing a handle empties its entry and the entry is reused only under a new generation,
// so a handle used after its release names no live entry and is refused, without the
// library ever reading memory through it. A lookup is two acquire loads and a compare, with
// no lock: the write path checks its handles this way. Handing out and releasing take a
// mutex (the free list).
//
// Descriptor blocks are addresses (the host reads them), carved from memory the node owns
// and never reused while the node lives; the state of each block is kept beside it, so a
// second release of a block finds it released, never another owner's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrin.h"

namespace tavrin {

// The kind of a handle, named by the tag word it was checked by before: "TAVRNODE",
// "TAVRXFER" and "TAVRPOOL" as big-endian numbers. The bad-handle record shows them.
inline constexpr std::uint64_t kNodeMagic = 0x544156524E4F4445;
inline constexpr std::uint64_t kStreamMagic = 0x5441565258464552;
inline constexpr std::uint64_t kSendPoolMagic = 0x54415652504F4F4C;

namespace handles {

namespace detail {
// Layout of a handle: tag byte (0xA0 | kind), 24-bit entry index, 32-bit generation (never 0).
// The tag byte makes every handle a non-canonical address, so a host that dereferences one
// faults at once instead of reading someone's memory.
inline constexpr unsigned kIndexBits = 24;
inline constexpr std::uint32_t kMaxEntries = 1u << kIndexBits;
inline constexpr std::uint32_t kChunkEntries = 4096;
inline constexpr std::uint32_t kChunks = kMaxEntries / kChunkEntries;

constexpr std::uint64_t tag_of(std::uint64_t magic) noexcept {
  return magic == kNodeMagic ? 0xA1 : magic == kStreamMagic ? 0xA2 : magic == kSendPoolMagic ? 0xA3 : 0;
}
constexpr std::uint32_t index_of(std::uint64_t handle) noexcept {
  return static_cast<std::uint32_t>(handle >> 32) & (kMaxEntries - 1);
}

struct Entry {
  std::atomic<std::uint64_t> word{0};  // the live handle naming this entry, 0 when free
  std::atomic<void*> object{nullptr};
  std::uint32_t generation = 0;  // of the last handle issued here; guarded by the table's mutex
};

// The table's chunks, made on demand and never freed (handles may be checked by threads that
// outlive static destruction). Read here without a lock; written by handles.cc.
inline constinit std::atomic<Entry*> chunks[kChunks] = {};

inline Entry* live_entry(std::uint64_t handle) noexcept {
  if (handle == 0) return nullptr;
  const std::uint32_t index = index_of(handle);
  Entry* chunk = chunks[index / kChunkEntries].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  Entry* e = &chunk[index % kChunkEntries];
  return e->word.load(std::memory_order_acquire) == handle ? e : nullptr;
}
}  // namespace detail

// A new handle of kind `magic` naming `object`; never 0. Throws std::bad_alloc when the
// table is full (2^24 live handles).
std::uint64_t insert(std::uint64_t magic, void* object);

// The object of `handle` when it is a live handle of kind `magic`, else NULL. Lock-free, and
// inline: every export checks its handles this way.
inline void* find(std::uint64_t handle, std::uint64_t magic) noexcept {
  if (handle >> 56 != detail::tag_of(magic)) return nullptr;
  detail::Entry* e = detail::live_entry(handle);
  return e != nullptr ? e->object.load(std::memory_order_relaxed) : nullptr;
}

// The tag word of the live entry `handle` names (its kind's magic), or 0 when it names none
// (released, never handed out, or not a handle at all).
std::uint64_t kind_of(std::uint64_t handle) noexcept;

// Empties the entry of a live handle of kind `magic` and returns its object; NULL when the
// handle is not live (already released, or of another kind). Of two racing releases one
// gets the object.
void* release(std::uint64_t handle, std::uint64_t magic);

template <class P>
std::uint64_t value_of(P* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}
template <class P>
P* as_pointer(std::uint64_t handle) {
  return reinterpret_cast<P*>(static_cast<std::uintptr_t>(handle));
}

}  // namespace handles

// The descriptor blocks of one node: 256-byte blocks in chunks the node owns, each live from
// its hand-out to its release and then never handed out again while the node lives.
class DescriptorBlocks {
 public:
  DescriptorBlocks() = default;
  DescriptorBlocks(const DescriptorBlocks&) = delete;
  DescriptorBlocks& operator=(const DescriptorBlocks&) = delete;

  // A new block holding a copy of `desc`. Throws std::bad_alloc when memory runs out.
  tavrin_buffer_desc* issue(const tavrin_buffer_desc& desc);

  // When `block` is a live block of this node: copies it to `*out`, zeroes it (a stale copy
  // of the pointer then reads an empty descriptor), marks it released and returns true.
  // Otherwise (released already, another node's, not a block) changes nothing and returns false.
  bool release(const tavrin_buffer_desc* block, tavrin_buffer_desc* out);

  std::size_t live() const;

  static constexpr std::size_t kBlocksPerChunk = 256;

 private:
  enum State : std::uint8_t { kUnused, kLive, kReleased };
  struct Chunk {
    std::unique_ptr<tavrin_buffer_desc[]> blocks;
    std::unique_ptr<State[]> state;
  };

  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;  // guarded by mutex_
  std::size_t next_ = 0;       // index of the next unused block of the last chunk; guarded by mutex_
  std::size_t live_ = 0;       // guarded by mutex_
};

}  // namespace tavrin
