// TavNode: the object behind a node handle. It owns one NIC context per local address, the
// peer registry, the arrival map, the buffers, the optional buffer pool, the send pools, the
// request-id counter, the host callbacks and the event-loop threads.
//
// Its operations are implemented next to what they work on: construction, teardown and
// queries in node.cc, peers in peer.cc, buffers in buffer.cc, pools and send regions in
// pool.cc, event loops in event_loop.cc, completion notices in transfer.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrin/src/buffer.h"
#include "tavrin/src/error.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/handles.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"
#include "tavrin/src/pool.h"
#include "morvane-core/src/result.h"
#include "tavrin/src/sharded_map.h"
#include "tavrin.h"

namespace tavrin {

// Low 32 bits of a request id (the immediate of a received write) -> local NIC index.
using ArrivalMap = ShardedMap<std::uint32_t, std::size_t>;
using BufferMap = ShardedMap<std::uint64_t, BufferEntry>;

// Shared by the node and every running event loop; each is destroyed by its last holder.
using ReceiveCbWord = std::shared_ptr<std::atomic<tavrin_receive_cb>>;
using CompletionCbWord = std::shared_ptr<std::atomic<tavrin_completion_cb>>;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// One event-loop thread and the flag it sets as its last act, so that others can tell a
// thread that is about to exit (cheap to join) from one still running a callback.
struct LoopThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

class alignas(128) TavNode {
 public:
  // Opens one NIC per address, in order; the first failure releases the NICs opened so far
  // and is returned unchanged. An empty list is NoAddresses. The node is heap-allocated with
  // 128-byte alignment. The event loops are not started.
  static Result<std::unique_ptr<TavNode>> create(const std::vector<std::string>& addresses,
                                                 const tavrin_config& config);
  TavNode(const TavNode&) = delete;
  TavNode& operator=(const TavNode&) = delete;
  // Teardown: drain writes in flight (up to 2 s), stop the loops, release the fields in
  // their fixed order.
  ~TavNode();

  // Queries.
  std::size_t nic_count() const { return nics.size(); }
  std::uint64_t next_request_id() { return next_request_id_.fetch_add(1, std::memory_order_relaxed); }
  // The round-robin NIC of exports that pick one themselves (caller checks nic_count > 0).
  std::size_t next_nic_index() {
    return static_cast<std::size_t>(next_nic_.fetch_add(1, std::memory_order_relaxed) % nics.size());
  }
  std::uint64_t dc_access_key() const { return dc_access_key_; }

  // Callbacks: relaxed stores, picked up by the loops on their next event.
  void set_receive_callback(tavrin_receive_cb cb) { receive_cb->store(cb, std::memory_order_relaxed); }
  void set_completion_callback(tavrin_completion_cb cb) {
    completion_cb->store(cb, std::memory_order_relaxed);
  }

  // Event loops (event_loop.cc).
  void start_event_loops();
  void stop_event_loops();

  // Peers (peer.cc): inserts or replaces the peer and recomputes every NIC's credit cap.
  void register_peer(std::string_view node_id, const tavrin_peer_nic* nics_in, std::size_t count);

  // Buffers (buffer.cc).
  Result<tavrin_buffer_desc> allocate_buffer(std::size_t size);
  Result<tavrin_buffer_desc> register_buffer(void* addr, std::size_t len);
  void free_buffer(std::uint64_t id);

  // Pools and send regions (pool.cc).
  Result<void> init_buffer_pool(std::size_t count, std::size_t buf_size);
  Result<std::shared_ptr<SendPool>> create_send_pool(std::size_t slab_count, std::size_t slab_size);
  Result<std::uint32_t> register_send_region(void* addr, std::size_t len);
  Result<std::uint32_t> register_send_region_on_nic(void* addr, std::size_t len, std::size_t nic);

  // Completion notices (transfer.cc).
  Result<void> send_completion(std::string_view peer_id, std::uint64_t req_id, std::uint32_t status);

 private:
  TavNode(NicList nics, std::uint64_t dc_access_key);

 public:
  // Fields, in the order of release at teardown (after the drain and the stop of the loops).
  NicList nics;
  std::shared_ptr<PeerRegistry> peers;
  std::shared_ptr<ArrivalMap> arrival_nic;

 private:
  std::atomic<std::uint64_t> next_nic_{0};
  std::atomic<std::uint64_t> next_request_id_{1};
  const std::uint64_t dc_access_key_;

 public:
  ReceiveCbWord receive_cb;
  CompletionCbWord completion_cb;
  RunningFlag running;  // set while the loops are started
  std::mutex loop_threads_mutex;
  std::vector<LoopThread> loop_threads;   // the running loops; guarded by loop_threads_mutex
  RunningFlag loop_generation;            // what the running loops watch; guarded likewise
  std::vector<LoopThread> stopped_loops;  // stopped, not yet joined; guarded likewise

  BufferMap buffers;
  // Set once by init_buffer_pool (the winner of a race installs its pool; never replaced).
  std::atomic<BufferPool*> buffer_pool{nullptr};
  std::mutex send_pools_mutex;
  std::vector<std::shared_ptr<SendPool>> send_pools;  // guarded by send_pools_mutex
  // The blocks of tavrin_allocate_buffer and tavrin_register_buffer; they go with the node.
  DescriptorBlocks descriptor_blocks;
};

}  // namespace tavrin
