// TavNode: construction from a list of addresses, teardown, and the methods that hand each
// request to the unit that serves it.
#include "tavrin/src/node.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morvane-core/src/log.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/transfer.h"

namespace tavrin {

namespace {

constexpr std::string_view kTarget = "tavrin::node";
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

// "NIC{} gid={} dctn={}" per NIC, joined with ", ".
std::string nic_summaries(const NicList& nics) {
  std::vector<std::string> parts;
  parts.reserve(nics.size());
  for (const NicRef& nic : nics) {
    parts.push_back(fmt::format("NIC{} gid={} dctn={}", nic->nic_index(), gid_hex(nic->gid()), nic->dctn()));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Writes with immediate posted and not yet completed, over all NICs. The gauge is signed:
// a sum of 0 or less means nothing is outstanding.
std::int64_t writes_in_flight(const NicList& nics) {
  std::int64_t sum = 0;
  for (const NicRef& nic : nics) sum += nic->counters().in_flight();
  return sum;
}

// The receive slots of each NIC, which bound its arrival records.
std::vector<std::uint32_t> recv_slot_counts(const NicList& nics) {
  std::vector<std::uint32_t> slots;
  slots.reserve(nics.size());
  for (const NicRef& nic : nics) slots.push_back(nic->recv_slot_count());
  return slots;
}

}  // namespace

Result<std::unique_ptr<TavNode>> TavNode::create(const std::vector<std::string>& addresses,
                                                 const tavrin_config& config) {
  if (addresses.empty()) return morvane_core::fail(TavError{TavError::NoAddresses{}});

  NicList nics;
  nics.reserve(addresses.size());
  for (std::size_t j = 0; j < addresses.size(); ++j) {
    auto nic = NicContext::open(addresses[j], j, config);
    if (!nic.ok()) {
      // Release what was opened, oldest first, before reporting this address's failure.
      for (NicRef& opened : nics) opened.reset();
      return morvane_core::fail(std::move(nic).error());
    }
    nics.push_back(std::move(nic).value());
  }

  // Only format the per-NIC summaries when a sink will take them.
  if (morvane_core::log::enabled()) {
    morvane_core::log::debug(kTarget, "TavNode initialized with {} NIC(s): {}", nics.size(), nic_summaries(nics));
  }
  std::unique_ptr<TavNode> node(new TavNode(std::move(nics), config.dc_access_key));
  node->telemetry_ = TelemetryRegistration::join(node->nics_);
  return node;
}

TavNode::TavNode(NicList nics, std::uint64_t dc_access_key)
    : nics_(std::move(nics)),
      peers_(std::make_shared<PeerRegistry>()),
      arrival_nic_(std::make_shared<ArrivalMap>(recv_slot_counts(nics_))),
      dc_access_key_(dc_access_key),
      receive_cb_(std::make_shared<std::atomic<tavrin_receive_cb>>(nullptr)),
      completion_cb_(std::make_shared<std::atomic<tavrin_completion_cb>>(nullptr)) {}

TavNode::~TavNode() {
  // 1. Give writes with immediate still in flight up to 2 s; the drain only waits.
  if (!nics_.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (writes_in_flight(nics_) > 0 && std::chrono::steady_clock::now() <= deadline) {
      std::this_thread::sleep_for(kDrainPoll);
    }
    const std::int64_t left = writes_in_flight(nics_);
    if (left > 0) {
      morvane_core::log::debug(kTarget, "TavNode::drop: {} WRITE_WITH_IMM(s) still in flight after 2s drain", left);
    }
  }

  // 2. Stop and join the loops. A destructor must not throw: an internal failure here is
  // reported like one at the boundary and the release goes on.
  try {
    stop_event_loops();
  } catch (...) {
    frame_detail::record_panic();
  }

  telemetry_.reset();

  // 3. Release the fields in their fixed order. A NIC context outlives this only while a
  // send pool or a loop still holds it.
  for (NicRef& nic : nics_) nic.reset();
  nics_.clear();
  peers_.reset();
  arrival_nic_.reset();
  receive_cb_.reset();
  completion_cb_.reset();
  // Left only when the node is shut down from a callback.
  loops_.detach_stopped();
  buffers_.clear();
  delete buffer_pool_.exchange(nullptr, std::memory_order_acq_rel);
  std::vector<std::shared_ptr<SendPool>> pools;
  {
    std::lock_guard<std::mutex> lock(send_pools_mutex_);
    pools.swap(send_pools_);
  }
  for (auto& pool : pools) pool.reset();
}

void TavNode::start_event_loops() {
  // The loops' flag of this start is set by LoopThreads::start.
  loops_.start(nics_, LoopShared{peers_, dc_access_key_, receive_cb_, completion_cb_, nullptr, arrival_nic_});
}

void TavNode::stop_event_loops() { loops_.stop(); }

void TavNode::register_peer(std::string_view node_id, const tavrin_peer_nic* nics_in, std::size_t count) {
  tavrin::register_peer(*peers_, nics_, node_id, nics_in, count);
}

Result<tavrin_buffer_desc> TavNode::allocate_buffer(std::size_t size) {
  // Taken first: a failed allocation still consumes its id.
  const std::uint64_t id = next_request_id();
  if (BufferPool* pool = buffer_pool_.load(std::memory_order_acquire)) return pool->lend(id, size, buffers_);
  return tavrin::allocate_buffer(nics_, buffers_, id, size);
}

Result<tavrin_buffer_desc> TavNode::register_buffer(void* addr, std::size_t len) {
  return tavrin::register_buffer(nics_, buffers_, next_request_id(), addr, len);
}

void TavNode::free_buffer(std::uint64_t id) {
  std::optional<PooledBuffer> pooled = tavrin::free_buffer(buffers_, id);
  if (!pooled) return;
  // Without a pool the buffer is released here, like a registration.
  if (BufferPool* pool = buffer_pool_.load(std::memory_order_acquire)) pool->put(std::move(*pooled));
}

Result<void> TavNode::init_buffer_pool(std::size_t count, std::size_t buf_size) {
  return tavrin::init_buffer_pool(buffer_pool_, nics_, count, buf_size);
}

Result<std::shared_ptr<SendPool>> TavNode::create_send_pool(std::size_t slab_count, std::size_t slab_size) {
  if (nics_.empty()) return morvane_core::fail(TavError{TavError::NoNicAvailable{}});
  MORVANE_ASSIGN_OR_RETURN(std::shared_ptr<SendPool> pool, SendPool::create(nics_.front(), slab_count, slab_size));
  {
    std::lock_guard<std::mutex> lock(send_pools_mutex_);
    send_pools_.push_back(pool);
  }
  return pool;
}

Result<std::uint32_t> TavNode::register_send_region(void* addr, std::size_t len) {
  return tavrin::register_send_region(nics_, buffers_, request_ids_, addr, len);
}

Result<std::uint32_t> TavNode::register_send_region_on_nic(void* addr, std::size_t len, std::size_t nic) {
  return tavrin::register_send_region_on_nic(nics_, buffers_, request_ids_, addr, len, nic);
}

Result<void> TavNode::send_completion(std::string_view peer_id, std::uint64_t req_id, std::uint32_t status) {
  return tavrin::send_completion(nics_, *peers_, *arrival_nic_, peer_id, req_id, status, dc_access_key_);
}

}  // namespace tavrin
