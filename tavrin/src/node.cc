// TavNode construction from a list of addresses, and its teardown.
#include "tavrin/src/node.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morvane-core/src/log.h"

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
  for (const NicRef& nic : nics) sum += nic->counters().writes_in_flight.load(std::memory_order_relaxed);
  return sum;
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
    morvane_core::log::debug(kTarget, "TavNode initialized with {} NIC(s): {}", nics.size(),
                             nic_summaries(nics));
  }
  return std::unique_ptr<TavNode>(new TavNode(std::move(nics), config.dc_access_key));
}

TavNode::TavNode(NicList nics_in, std::uint64_t dc_access_key)
    : nics(std::move(nics_in)),
      peers(std::make_shared<PeerRegistry>()),
      arrival_nic(std::make_shared<ArrivalMap>()),
      dc_access_key_(dc_access_key),
      receive_cb(std::make_shared<std::atomic<tavrin_receive_cb>>(nullptr)),
      completion_cb(std::make_shared<std::atomic<tavrin_completion_cb>>(nullptr)),
      running(std::make_shared<std::atomic<bool>>(false)) {}

TavNode::~TavNode() {
  // 1. Give writes with immediate still in flight up to 2 s; the drain only waits.
  if (!nics.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (writes_in_flight(nics) > 0 && std::chrono::steady_clock::now() <= deadline) {
      std::this_thread::sleep_for(kDrainPoll);
    }
    const std::int64_t left = writes_in_flight(nics);
    if (left > 0) {
      morvane_core::log::debug(kTarget, "TavNode::drop: {} WRITE_WITH_IMM(s) still in flight after 2s drain",
                               left);
    }
  }

  // 2. Stop and join the loops. A destructor must not throw: an internal failure here is
  // reported like one at the boundary and the release goes on.
  try {
    stop_event_loops();
  } catch (...) {
    frame_detail::record_panic();
  }

  // 3. Release the fields in their fixed order. A NIC context outlives this only while a
  // send pool or a loop still holds it.
  for (NicRef& nic : nics) nic.reset();
  nics.clear();
  peers.reset();
  arrival_nic.reset();
  receive_cb.reset();
  completion_cb.reset();
  running.reset();
  // Left only when the node is shut down from a callback: those loops hold what they use
  // and end as their callbacks return.
  for (LoopThread& t : stopped_loops) {
    if (t.thread.joinable()) t.thread.detach();
  }
  stopped_loops.clear();
  loop_threads.clear();
  buffers.clear();
  delete buffer_pool.exchange(nullptr, std::memory_order_acq_rel);
  std::vector<std::shared_ptr<SendPool>> pools;
  {
    std::lock_guard<std::mutex> lock(send_pools_mutex);
    pools.swap(send_pools);
  }
  for (auto& pool : pools) pool.reset();
}

}  // namespace tavrin
