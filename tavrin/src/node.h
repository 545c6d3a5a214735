// TavNode: the object behind a node handle. It owns one NIC context per local address, the
// peer registry, the arrival map, the buffers, the optional buffer pool, the send pools, the
// request ids, the host callbacks and the event-loop threads.
//
// Its methods are short: each hands the parts it concerns to the unit that does the work
// (peer.h, buffer.h, pool.h, transfer.h, loop_threads.h), none of which knows the node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-core/src/result.h"
#include "tavrin.h"
#include "tavrin/src/buffer.h"
#include "tavrin/src/error.h"
#include "tavrin/src/event_loop.h"
#include "tavrin/src/handles.h"
#include "tavrin/src/loop_threads.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"
#include "tavrin/src/pool.h"
#include "tavrin/src/telemetry.h"

namespace tavrin_test {
struct NodeInternals;  // the test kit's narrow view of the fields below
}  // namespace tavrin_test

namespace tavrin {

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
  const NicList& nics() const { return nics_; }
  std::size_t nic_count() const { return nics_.size(); }
  std::uint64_t next_request_id() { return request_ids_.next(); }
  // The round-robin NIC of exports that pick one themselves (caller checks nic_count > 0).
  std::size_t next_nic_index() {
    // One NIC needs no turn: the shared counter would be written by every writer thread.
    if (nics_.size() == 1) return 0;
    return static_cast<std::size_t>(next_nic_.fetch_add(1, std::memory_order_relaxed) % nics_.size());
  }
  std::uint64_t dc_access_key() const { return dc_access_key_; }

  // Callbacks: relaxed stores, picked up by the loops on their next event.
  void set_receive_callback(tavrin_receive_cb cb) { receive_cb_->store(cb, std::memory_order_relaxed); }
  void set_completion_callback(tavrin_completion_cb cb) { completion_cb_->store(cb, std::memory_order_relaxed); }

  // Event loops.
  void start_event_loops();
  void stop_event_loops();
  // What the loops do once their NIC is quiet, from their next start; false while they run.
  bool set_loop_idle(LoopIdle idle) { return loops_.set_idle(idle); }
  LoopIdle loop_idle() const { return loops_.idle(); }

  // Peers: inserts or replaces the peer and recomputes every NIC's credit cap.
  void register_peer(std::string_view node_id, const tavrin_peer_nic* nics_in, std::size_t count);

  // Buffers.
  Result<tavrin_buffer_desc> allocate_buffer(std::size_t size);
  Result<tavrin_buffer_desc> register_buffer(void* addr, std::size_t len);
  void free_buffer(std::uint64_t id);

  // Pools and send regions.
  Result<void> init_buffer_pool(std::size_t count, std::size_t buf_size);
  Result<std::shared_ptr<SendPool>> create_send_pool(std::size_t slab_count, std::size_t slab_size);
  Result<std::uint32_t> register_send_region(void* addr, std::size_t len);
  Result<std::uint32_t> register_send_region_on_nic(void* addr, std::size_t len, std::size_t nic);

  // Completion notices.
  Result<void> send_completion(std::string_view peer_id, std::uint64_t req_id, std::uint32_t status);

  // The blocks of tavrin_allocate_buffer and tavrin_register_buffer; they go with the node.
  DescriptorBlocks& descriptor_blocks() { return descriptor_blocks_; }

 private:
  friend struct tavrin_test::NodeInternals;

  TavNode(NicList nics, std::uint64_t dc_access_key);

  // Fields, in the order of release at teardown (after the drain and the stop of the loops).
  // Those without a guard named are fixed at construction, atomic, or locked inside.
  NicList nics_;                             // fixed at construction
  std::shared_ptr<PeerRegistry> peers_;      // shared with the loops; locked per shard inside
  std::shared_ptr<ArrivalMap> arrival_nic_;  // likewise
  std::atomic<std::uint64_t> next_nic_{0};
  RequestIds request_ids_;
  const std::uint64_t dc_access_key_;
  ReceiveCbWord receive_cb_;        // shared with the loops
  CompletionCbWord completion_cb_;  // shared with the loops
  LoopThreads loops_;               // its own mutex guards its thread lists
  BufferMap buffers_;               // locked per shard inside
  // Set once by init_buffer_pool (the winner of a race installs its pool; never replaced).
  std::atomic<BufferPool*> buffer_pool_{nullptr};
  std::mutex send_pools_mutex_;
  std::vector<std::shared_ptr<SendPool>> send_pools_;  // guarded by send_pools_mutex_
  DescriptorBlocks descriptor_blocks_;                 // its own mutex guards the blocks
  // Left before the fields above are released (the publisher reads the NICs).
  TelemetryRegistration telemetry_;
};

}  // namespace tavrin
