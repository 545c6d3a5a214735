// A fixed-size slab allocator over one mapping registered once on one device: slabs are
// handed out and taken back without system calls or registrations, and every slab can be
// the local side of an RDMA operation with the pool's one local key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "morvane-core/src/context.h"
#include "morvane-core/src/mapping.h"
#include "morvane-core/src/mpmc_queue.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/slab_pool_error.h"
#include "morvane-core/src/verbs_owners.h"

namespace morvane_core {

struct Slab {
  std::size_t index = 0;
  void* addr = nullptr;  // first byte of the slab
  std::size_t len = 0;   // the pool's slab size
};

class SlabPool {
 public:
  // Maps slab_count * slab_size bytes (huge pages first when asked, regular pages if that
  // fails) and registers them on `device`. Zero counts or sizes, and products that overflow,
  // are refused as a failed mapping.
  static Result<SlabPool, SlabPoolError> create(const DeviceContext& device, std::size_t slab_count,
                                                std::size_t slab_size, bool use_hugepages);

  SlabPool(SlabPool&&) noexcept = default;
  // Releases this pool's registration, then its mapping, before taking the other's.
  SlabPool& operator=(SlabPool&& other) noexcept;
  ~SlabPool() = default;

  // The next free slab (ascending at first, then in the order slabs came back), or absent
  // when every slab is handed out.
  std::optional<Slab> alloc();

  // Misuse (out of range, double free, foreign or misaligned address) is logged at debug
  // level and ignored; the pool is unchanged.
  void free_index(std::size_t index);
  void free_ptr(const void* addr);

  // Only a moved-from pool has no registration; asking one is a programming fault (throws).
  std::uint32_t lkey() const;

  void* base() const { return mapping_.data(); }
  std::size_t total_len() const { return total_len_; }
  std::size_t slab_size() const { return slab_size_; }
  std::size_t slab_count() const { return slab_count_; }

 private:
  SlabPool(Mapping mapping, std::size_t total_len, std::size_t slab_size, std::size_t slab_count, MrRef mr,
           std::unique_ptr<MpmcQueue<std::size_t>> free_slabs, std::unique_ptr<std::atomic<bool>[]> in_use);

  // Declared before the registration so that the registration is released first and the
  // mapping unmapped after it. Its size is as mapped (rounded up to the huge page size for
  // huge pages).
  Mapping mapping_;
  std::size_t total_len_;
  std::size_t slab_size_;
  std::size_t slab_count_;
  MrRef mr_;
  std::unique_ptr<MpmcQueue<std::size_t>> free_slabs_;
  // in_use_[i] is true while slab i is handed out; a compare-and-swap on it lets exactly one
  // of two racing frees return the slab, so an index is never queued twice.
  std::unique_ptr<std::atomic<bool>[]> in_use_;
};

}  // namespace morvane_core
