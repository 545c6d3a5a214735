// The statistics counters of one NIC, in the order tavrin_nic_stats reports them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "tavrin.h"
#include "tavrin/src/thread_slot.h"

namespace tavrin {

// Counters are bumped with relaxed ordering: they order nothing, readers only want a value.
// The writes-in-flight gauge is what shutdown waits on to reach 0, so it moves with
// acquire-release ordering and is signed, so that a stray extra decrement shows as negative
// rather than as a huge count.
//
// What every notified write changes (posted, completed, in flight) is kept per writer
// thread, one cache line per thread slot and one for threads without a slot, and read as
// the sum of the lines: writers on different cores never take a line from each other. The
// sums are not one snapshot; each includes every change made before the read began. The
// rest move with the event loop, control messages and retries, on a line of their own.
struct NicCounters {
  struct alignas(64) WriteCounts {
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::int64_t> in_flight{0};
  };
  std::array<WriteCounts, kThreadSlots + 1> per_thread{};

  alignas(64) std::atomic<std::uint64_t> flow_stalls{0};
  std::atomic<std::uint64_t> peer_msgs_sent{0};
  std::atomic<std::uint64_t> recv_completions{0};
  std::atomic<std::uint64_t> recv_errors{0};
  std::atomic<std::uint64_t> recv_reposts{0};
  std::atomic<std::uint64_t> lkey_registrations{0};
  std::atomic<std::uint64_t> grants_sent{0};
  std::atomic<std::uint64_t> grants_received{0};
  std::atomic<std::uint64_t> flow_waits{0};
  std::atomic<std::uint64_t> grant_failures{0};
  // Not reported by tavrin_nic_stats: credit requests this NIC's writers sent (of them those
  // sent again because the last one went unanswered too long), and those its loop took from
  // registered peers.
  std::atomic<std::uint64_t> credit_requests_sent{0};
  std::atomic<std::uint64_t> credit_requests_renewed{0};
  std::atomic<std::uint64_t> credit_requests_received{0};

  // One more event of a counter.
  static void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  // The same for a counter only the NIC's event loop changes (at most one runs per NIC): a
  // load and a store, as a locked instruction would first wait for the loop's earlier
  // stores (the slot it just reposted) to drain.
  static void bump_by_loop(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The calling thread's line of the per-write counts, looked up once per write. A line
  // without an owner is shared by the threads without a slot.
  class Writer {
   public:
    // A notified write waits for its completion from its post on: the writes-in-flight gauge.
    void posted() {
      add(w_.posted, std::uint64_t{1});
      add(w_.in_flight, std::int64_t{1});
    }
    void wait_ended() { add(w_.in_flight, std::int64_t{-1}); }
    void completed() { add(w_.completed, std::uint64_t{1}); }
    void wait_began() { add(w_.in_flight, std::int64_t{1}); }
    WriteCounts& line() { return w_; }

   private:
    friend struct NicCounters;
    Writer(WriteCounts& w, bool owned) : w_(w), owned_(owned) {}
    // Only its owner writes an owned line, so a load and a store do; a locked instruction
    // would wait for the writer's earlier stores (the posted work request) to drain.
    template <typename T>
    void add(std::atomic<T>& a, T d) {
      if (owned_) {
        a.store(static_cast<T>(a.load(std::memory_order_relaxed) + d), std::memory_order_release);
      } else {
        a.fetch_add(d, std::memory_order_acq_rel);
      }
    }
    WriteCounts& w_;
    bool owned_;
  };
  Writer writer() {
    const std::size_t slot = thread_slot();
    if (slot < kThreadSlots) [[likely]]
      return Writer(per_thread[slot], true);
    return Writer(per_thread[kThreadSlots], false);
  }
  void write_wait_began() { writer().wait_began(); }
  void write_wait_ended() { writer().wait_ended(); }

  std::uint64_t writes_posted() const { return sum(&WriteCounts::posted, std::memory_order_relaxed); }
  std::uint64_t writes_completed() const { return sum(&WriteCounts::completed, std::memory_order_relaxed); }
  std::int64_t in_flight() const { return sum(&WriteCounts::in_flight, std::memory_order_acquire); }

 private:
  // Unsigned sums wrap like the single counter they stand for; a signed gauge's lines may be
  // negative one by one while their sum is not.
  template <typename T>
  T sum(std::atomic<T> WriteCounts::*field, std::memory_order order) const {
    T total = 0;
    const std::size_t used = std::min(thread_slots_used(), kThreadSlots);
    for (std::size_t i = 0; i < used; ++i) total += (per_thread[i].*field).load(order);
    return total + (per_thread[kThreadSlots].*field).load(order);
  }
};

// Each field read on its own, not one snapshot. A negative gauge (a bug elsewhere) reads 0.
inline tavrin_stats stats_of(const NicCounters& c) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const std::int64_t in_flight = c.in_flight();
  tavrin_stats s{};
  s.writes_posted = c.writes_posted();
  s.writes_completed = c.writes_completed();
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
