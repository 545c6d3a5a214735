/*
 * Keeps two registries: one process-wide table that gives objects numeric handles, and storage for
 * descriptor blocks. Inserting picks a free or new entry, raises its generation and publishes the
 * word that lock-free lookups compare with; releasing clears that word first and only then queues
 * the index for reuse. The free list and the count of entries change under the table's mutex,
 * while the word is swapped atomically. Descriptor blocks move one way, from unused to live to
 * released, under a mutex of their own.
 */
#include "tavrin/src/handles.h"

#include <cstring>
#include <deque>
#include <new>

namespace tavrin {

namespace handles {
namespace {

using detail::Entry;
using detail::kChunkEntries;
using detail::kMaxEntries;

std::uint64_t magic_of_tag(std::uint64_t tag) noexcept {
  switch (tag) {
    case 0xA1:
      return kNodeMagic;
    case 0xA2:
      return kStreamMagic;
    case 0xA3:
      return kSendPoolMagic;
    default:
      return 0;
  }
}

class Table {
 public:
  std::uint64_t insert(std::uint64_t magic, void* object) {
    const std::uint64_t tag = detail::tag_of(magic);
    // An unknown kind has tag 0 and fails the same way as a full table.
    if (tag == 0) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t index;
    if (!free_.empty()) {
      // Oldest first: a released handle's entry comes back as late as possible.
      index = free_.front();
      free_.pop_front();
    } else {
      if (high_ == kMaxEntries) throw std::bad_alloc();
      index = high_;
      if (index % kChunkEntries == 0) {
        detail::chunks[index / kChunkEntries].store(new Entry[kChunkEntries], std::memory_order_release);
      }
      // Raised only once the chunk exists, so a failed allocation leaves the table as it was.
      ++high_;
    }
    Entry& e = *entry(index);
    // Generation 0 is skipped on wrap-around: after 0xFFFFFFFF comes 1.
    if (++e.generation == 0) e.generation = 1;
    // Tag 0xA1, index 5 and generation 1 give 0xA100000500000001.
    const std::uint64_t handle = tag << 56 | std::uint64_t{index} << 32 | e.generation;
    e.object.store(object, std::memory_order_relaxed);
    // Stored last, with release order, so a lookup that sees this handle also sees its object.
    e.word.store(handle, std::memory_order_release);
    return handle;
  }

  // Entries below high_ exist.
  Entry* entry(std::uint32_t index) const noexcept {
    return &detail::chunks[index / kChunkEntries].load(std::memory_order_relaxed)[index % kChunkEntries];
  }

  void* release(std::uint64_t handle) {
    Entry* e = detail::live_entry(handle);
    if (e == nullptr) return nullptr;
    void* object = e->object.load(std::memory_order_relaxed);
    std::uint64_t expected = handle;
    // Of two racing releases only one swaps the word; the other leaves here, so the index is not
    // queued twice.
    if (!e->word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(detail::index_of(handle));
    return object;
  }

 private:
  std::mutex mutex_;
  std::deque<std::uint32_t> free_;  // guarded by mutex_
  std::uint32_t high_ = 0;          // entries made so far; guarded by mutex_
};

// Never destroyed: handles may be checked from threads that outlive static destruction.
Table& table() {
  static Table* t = new Table();
  return *t;
}

}  // namespace

std::uint64_t insert(std::uint64_t magic, void* object) { return table().insert(magic, object); }

std::uint64_t kind_of(std::uint64_t handle) noexcept {
  const std::uint64_t magic = magic_of_tag(handle >> 56);
  if (magic == 0) return 0;
  return detail::live_entry(handle) != nullptr ? magic : 0;
}

void* release(std::uint64_t handle, std::uint64_t magic) {
  if (handle >> 56 != detail::tag_of(magic)) return nullptr;
  return table().release(handle);
}

}  // namespace handles

tavrin_buffer_desc* DescriptorBlocks::issue(const tavrin_buffer_desc& desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunks_.empty() || next_ == kBlocksPerChunk) {
    Chunk chunk{std::make_unique<tavrin_buffer_desc[]>(kBlocksPerChunk), std::make_unique<State[]>(kBlocksPerChunk)};
    for (std::size_t i = 0; i < kBlocksPerChunk; ++i) chunk.state[i] = kUnused;
    chunks_.push_back(std::move(chunk));
    next_ = 0;
  }
  Chunk& chunk = chunks_.back();
  tavrin_buffer_desc* block = &chunk.blocks[next_];
  *block = desc;
  chunk.state[next_] = kLive;
  ++next_;
  ++live_;
  return block;
}

bool DescriptorBlocks::release(const tavrin_buffer_desc* block, tavrin_buffer_desc* out) {
  // Compared as integers, because ordering pointers into unrelated arrays is unspecified and
  // `block` may point anywhere.
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Chunk& chunk : chunks_) {
    const auto base = reinterpret_cast<std::uintptr_t>(chunk.blocks.get());
    if (address < base || address >= base + kBlocksPerChunk * sizeof(tavrin_buffer_desc)) continue;
    // With 256-byte blocks, base + 512 is block 2, while base + 100 falls inside block 0 and is
    // refused.
    if ((address - base) % sizeof(tavrin_buffer_desc) != 0) return false;
    const std::size_t i = (address - base) / sizeof(tavrin_buffer_desc);
    if (chunk.state[i] != kLive) return false;
    *out = chunk.blocks[i];
    chunk.blocks[i] = tavrin_buffer_desc{};
    chunk.state[i] = kReleased;
    --live_;
    return true;
  }
  return false;
}

std::size_t DescriptorBlocks::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

}  // namespace tavrin
