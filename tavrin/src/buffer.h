// Buffers a node lends to peers: library-mapped or host memory registered on the node's
// first (up to 8) NICs, described to the host by a tavrin_buffer_desc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvane-core/src/result.h"
#include "morvane-core/src/verbs_owners.h"
#include "tavrin.h"
#include "tavrin/src/error.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/sharded_map.h"

namespace tavrin {

// The request ids of one node, from 1: buffers, send regions and writes each take the next.
class RequestIds {
 public:
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// A descriptor carries at most this many per-NIC entries.
inline constexpr std::size_t kMaxDescNics = 8;

// Releases regions one by one in NIC order (a vector's own destruction order is not ours to
// rely on) and leaves `regions` empty.
void release_in_order(std::vector<morvane_core::MrRef>& regions) noexcept;

// Keeps one buffer registered. Releasing it releases the regions (in NIC order), then unmaps
// the range when the library mapped it. Host memory is never unmapped.
class BufferRegistration {
 public:
  // Host memory at [addr, addr + len).
  BufferRegistration(std::vector<morvane_core::MrRef> regions, void* addr, std::size_t len) noexcept;
  // Memory the library mapped; the registration owns the mapping from here on.
  BufferRegistration(std::vector<morvane_core::MrRef> regions, Mapping mapping) noexcept;
  BufferRegistration(BufferRegistration&& other) noexcept;
  BufferRegistration& operator=(BufferRegistration&& other) noexcept;
  BufferRegistration(const BufferRegistration&) = delete;
  ~BufferRegistration();

  void* addr() const { return addr_; }
  std::size_t len() const { return len_; }
  bool owned() const { return static_cast<bool>(mapping_); }
  const std::vector<morvane_core::MrRef>& regions() const { return regions_; }

 private:
  void release() noexcept;
  std::vector<morvane_core::MrRef> regions_;
  Mapping mapping_;  // empty for host memory
  void* addr_ = nullptr;
  std::size_t len_ = 0;
};

// A buffer of the buffer pool: its registration and its descriptor (addr, nic_count and keys
// fixed when made; id and len rewritten each time it is lent).
struct PooledBuffer {
  BufferRegistration registration;
  tavrin_buffer_desc desc;
};

// Value of the node's `buffers` map.
struct BufferEntry {
  std::variant<BufferRegistration, PooledBuffer> value;  // Registered or Pooled
  // The registration of a send region, kept here under an id never handed out. Freeing
  // by id leaves it alone: the NICs' send-region lists still name its keys.
  bool send_region = false;
};

// A node's buffers by id: what tavrin_allocate_buffer and tavrin_register_buffer handed out,
// and the registrations of send regions.
using BufferMap = ShardedMap<std::uint64_t, BufferEntry>;

struct Registered {
  tavrin_buffer_desc desc;
  std::vector<morvane_core::MrRef> regions;
};

// Registers [addr, addr + len) on the first 8 NICs in order, filling one descriptor entry per
// NIC; on a failure the regions made so far are released and the failure returned.
Result<Registered> register_with_all_nics(const NicList& nics, void* addr, std::size_t len, std::uint64_t id);

// Maps `size` fresh bytes (plain pages) and registers them as above. When the mapping fails
// the error is RegistrationFailed with `mmap_text`; when the registration fails nothing stays
// mapped.
Result<std::pair<tavrin_buffer_desc, BufferRegistration>> allocate_and_register(
    const NicList& nics, std::size_t size, std::uint64_t id, std::string_view mmap_text = "mmap failed");

// A fresh mapping of `size` bytes registered as above, listed in `buffers` under `id`.
Result<tavrin_buffer_desc> allocate_buffer(const NicList& nics, BufferMap& buffers, std::uint64_t id, std::size_t size);

// Host memory [addr, addr + len) registered as above, listed in `buffers` under `id`.
Result<tavrin_buffer_desc> register_buffer(const NicList& nics, BufferMap& buffers, std::uint64_t id, void* addr,
                                           std::size_t len);

// Takes buffer `id` out of `buffers` and releases it; a pooled buffer is handed back instead,
// for its pool. Unknown ids and send regions (which stay until shutdown) are left alone.
std::optional<PooledBuffer> free_buffer(BufferMap& buffers, std::uint64_t id);

}  // namespace tavrin
