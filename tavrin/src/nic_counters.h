// The statistics counters of one NIC, in the order tavrin_nic_stats reports them.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// Counters are bumped with relaxed ordering: they order nothing, readers only want a value.
// writes_in_flight is a gauge that shutdown waits on to reach 0, so it moves with
// acquire-release ordering and is signed, so that a stray extra decrement shows as negative
// rather than as a huge count.
//
// The first four move with every write and the rest with the event loop and control
// messages: each group has its own cache line, so writers and the loop do not take one line
// from each other.
struct NicCounters {
  alignas(64) std::atomic<std::uint64_t> writes_posted{0};
  std::atomic<std::uint64_t> writes_completed{0};
  std::atomic<std::uint64_t> flow_stalls{0};
  std::atomic<std::int64_t> writes_in_flight{0};
  alignas(64) std::atomic<std::uint64_t> peer_msgs_sent{0};
  std::atomic<std::uint64_t> recv_completions{0};
  std::atomic<std::uint64_t> recv_errors{0};
  std::atomic<std::uint64_t> recv_reposts{0};
  std::atomic<std::uint64_t> lkey_registrations{0};
  std::atomic<std::uint64_t> grants_sent{0};
  std::atomic<std::uint64_t> grants_received{0};
  std::atomic<std::uint64_t> flow_waits{0};
  std::atomic<std::uint64_t> grant_failures{0};

  // One more event of a counter.
  static void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  // A notified write waits for its completion from its post on: the writes_in_flight gauge.
  void write_wait_began() { writes_in_flight.fetch_add(1, std::memory_order_acq_rel); }
  void write_wait_ended() { writes_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
  std::int64_t in_flight() const { return writes_in_flight.load(std::memory_order_acquire); }
};

// Each field read on its own, not one snapshot. A negative gauge (a bug elsewhere) reads 0.
inline tavrin_stats stats_of(const NicCounters& c) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const std::int64_t in_flight = c.in_flight();
  tavrin_stats s{};
  s.writes_posted = c.writes_posted.load(relaxed);
  s.writes_completed = c.writes_completed.load(relaxed);
  s.flow_stalls = c.flow_stalls.load(relaxed);
  s.writes_in_flight = in_flight > 0 ? static_cast<std::uint64_t>(in_flight) : 0;
  s.peer_msgs_sent = c.peer_msgs_sent.load(relaxed);
  s.recv_completions = c.recv_completions.load(relaxed);
  s.recv_errors = c.recv_errors.load(relaxed);
  s.recv_reposts = c.recv_reposts.load(relaxed);
  s.lkey_registrations = c.lkey_registrations.load(relaxed);
  s.grants_sent = c.grants_sent.load(relaxed);
  s.grants_received = c.grants_received.load(relaxed);
  s.flow_waits = c.flow_waits.load(relaxed);
  s.grant_failures = c.grant_failures.load(relaxed);
  return s;
}

}  // namespace tavrin
