// The buffer pool (buffers registered in advance, lent by tavrin_allocate_buffer once the
// pool exists) and send pools (slabs of one registered mapping on the node's first NIC,
// listed as one send region).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "morvane-core/src/memory.h"
#include "morvane-core/src/mpmc_queue.h"
#include "morvane-core/src/result.h"
#include "tavrin.h"
#include "tavrin/src/buffer.h"
#include "tavrin/src/error.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/sharded_map.h"

namespace tavrin {

class BufferPool {
 public:
  static Result<std::unique_ptr<BufferPool>> create(const NicList& nics, std::size_t count, std::size_t buf_size);
  // Lends a buffer for a request of `size` bytes under the new id `id`: PoolCannotServe when
  // size > buf_size ("request {} > pool buf_size {}") or none is free ("all pool slots in use").
  // The buffer moves into `buffers` as a Pooled entry; the descriptor copy is returned.
  Result<tavrin_buffer_desc> lend(std::uint64_t id, std::size_t size, BufferMap& buffers);
  // Gives a lent buffer back; when the queue is full the buffer is released instead.
  void put(PooledBuffer buffer);
  std::size_t buf_size() const { return buf_size_; }

 private:
  BufferPool(std::unique_ptr<morvane_core::MpmcQueue<PooledBuffer>> free, std::size_t buf_size);
  std::unique_ptr<morvane_core::MpmcQueue<PooledBuffer>> free_;
  std::size_t buf_size_;
};

class SendPool {
 public:
  static Result<std::shared_ptr<SendPool>> create(const NicRef& nic, std::size_t slab_count, std::size_t slab_size);
  SendPool(const SendPool&) = delete;
  // Removes its send-region entry, releases the slabs (registration, then mapping), then the
  // NIC reference.
  ~SendPool();
  morvane_core::SlabPool& slabs() { return slabs_; }

 private:
  SendPool(NicRef nic, morvane_core::SlabPool slabs);
  NicRef nic_;  // declared first: released last
  morvane_core::SlabPool slabs_;
};

// Builds the buffer pool and installs it in `slot`, which holds it from then on (the node
// deletes it at teardown). Concurrent callers may each build a pool; the first to install
// it wins and a later one is refused ("buffer pool already initialized").
Result<void> init_buffer_pool(std::atomic<BufferPool*>& slot, const NicList& nics, std::size_t count,
                              std::size_t buf_size);

// Registers [addr, addr + len) as a send region on every NIC and lists it there; the
// registrations stay in `buffers` under a fresh id from `ids` (taken once every NIC holds
// its region) until the node goes. Returns the first NIC's lkey.
Result<std::uint32_t> register_send_region(const NicList& nics, BufferMap& buffers, RequestIds& ids, void* addr,
                                           std::size_t len);
// The same on NIC `nic` alone (NoNicAvailable when there is no such NIC).
Result<std::uint32_t> register_send_region_on_nic(const NicList& nics, BufferMap& buffers, RequestIds& ids, void* addr,
                                                  std::size_t len, std::size_t nic);

}  // namespace tavrin

// What a send-pool handle points at: the host's reference to the pool, given up by
// tavrin_destroy_send_pool.
struct tavrin_send_pool {
  std::shared_ptr<tavrin::SendPool> pool;
};
