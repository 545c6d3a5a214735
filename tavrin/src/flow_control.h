// Per-NIC flow control towards peer NICs: credits bound the writes with immediate data
// outstanding towards a peer NIC (each uses one of its receive slots), windows bound the
// bytes in flight to it. The receiving half, which turns slots consumed here back into
// credits for the writers, is the grant cycle (grant_cycle.h).
//
// Locking: every map is a ShardedMap. Credit and window waits happen on the entry's atomics
// after the shard lock is released; entries of peer_credits and peer_windows are never
// removed, so a pointer taken under the lock stays valid for the life of the FlowControl.
// A NIC's route to a peer keeps the pointers it got from window_entry and credit_entry, so a
// write works on them through the entry overloads without a lookup; the GID-keyed
// operations do the lookup themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-core/src/result.h"
#include "morvane-core/src/saturating.h"
#include "tavrin/src/error.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tavrin/src/sharded_map.h"
#include "tavrin/src/thread_spares.h"

namespace tavrin {

// The in-flight byte window towards one peer NIC, shared by all writers to it.
// `taken` counts the bytes admitted plus the writers' spares: a writer takes a chunk more
// than its write when it fits, and its next small writes are admitted from its spare and
// released into it, without touching the shared line. The bytes in flight are `taken` less
// the spares. Whatever must see the exact count (a write that does not fit, a decrease, the
// views) collects the spares first, so a spare never admits beyond what the window allowed
// when it was taken, nor beyond a smaller window once it shrank.
// The shared counts and the window, which changes rarely, live on separate cache lines, so
// reading the window does not fetch the line other writers keep changing.
struct PeerWindow {
  explicit PeerWindow(std::int64_t initial) : window(initial) {}

  alignas(64) std::atomic<std::int64_t> taken{0};  // bytes admitted or spare, not yet released
  std::atomic<std::uint64_t> completions{0};       // releases not counted on a spare
  alignas(64) std::atomic<std::int64_t> window;    // current window in bytes
  std::atomic<std::uint64_t> last_decrease_ms{0};  // ms since the NIC opened
  ThreadSpares spares;

  // The chunk a writer takes beyond its write under `window_bytes`: none for small windows,
  // where spares would hide a large part of the room.
  static std::int64_t chunk(std::int64_t window_bytes) {
    const std::int64_t c = std::min<std::int64_t>(window_bytes / 128, 65536);
    return c >= 1024 ? c : 0;
  }
};

// The credits towards one peer NIC, shared by all writers to it. `pooled` holds those in no
// writer's spare: a writer takes a few more than its write needs when the pool has them and
// serves its next writes from its spare, on a line of its own. Whatever changes the count
// against the cap (a grant, a give-back, a lower cap) or needs the spares back (a writer
// that found none) first freezes every spare into the pool, under `exact`: the pool then
// holds every credit, and writers take from it one by one until the spares thaw.
struct PeerCredits {
  PeerCredits(std::int64_t initial, std::int64_t chunk_credits) : pooled(initial), chunk(chunk_credits) {}

  // A spare's amount, when not a count: frozen by the exact path, or being filled by its
  // owner (from the pool, between two steps).
  static constexpr std::int64_t kFrozen = -1;
  static constexpr std::int64_t kFilling = -2;
  // The extra credits a writer takes at once for a cap of `full` credits: none for small
  // caps, where spares would hold a large part of them.
  static std::int64_t chunk_for(std::int64_t full) { return std::min<std::int64_t>(full / 32, 32); }

  // asked_at when no credit request of a waiting writer is outstanding.
  static constexpr std::int64_t kNotAsked = INT64_MIN;

  using pooled_type = std::atomic<std::int64_t>;
  alignas(64) pooled_type pooled;
  std::atomic<std::int64_t> chunk;
  alignas(64) std::atomic<bool> freezing{false};
  // When a waiting writer last asked the peer for credits (the wait clock's nanoseconds); a
  // grant ends the request. Touched by waits and grants only.
  std::atomic<std::int64_t> asked_at{kNotAsked};
  std::mutex exact;
  ThreadSpares spares;
};

// The fixed inputs of flow control, taken from the NIC's effective settings.
struct FlowLimits {
  std::uint64_t initial_peer_credits;
  std::uint64_t window_initial;
  std::uint64_t window_min;
  std::uint64_t window_max;
  std::chrono::nanoseconds credit_timeout;  // 0: fail as soon as nothing is free
};

FlowLimits flow_limits(const NicSettings& settings);

// How waiters read the time and pass it. The default is the monotonic clock and the real
// scheduler; tests substitute a clock that moves only when told to.
class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  virtual void yield() = 0;
};

WaitClock& system_wait_clock();

// How a credit wait asks the peer for the credits of its acknowledged writes: `send` sends
// one request and says whether it went out. No `send`: the wait only polls.
struct CreditRequest {
  bool (*send)(void* context) = nullptr;
  void* context = nullptr;
};

class FlowControl {
 public:
  using Credits = PeerCredits;

  // `counters` and `clock` must outlive this object. `created_at` is the NIC's opening time,
  // from which window decreases are timed.
  FlowControl(const FlowLimits& limits, NicCounters& counters,
              WaitClock::time_point created_at = system_wait_clock().now(), WaitClock& clock = system_wait_clock());
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  using CreditRequest = tavrin::CreditRequest;

  // Takes one credit towards `gid`, waiting (yields, then sleeps of 10 us doubling up to
  // 1 ms) at most credit_timeout; the timeout error reports the time waited. A wait that
  // begins sends `request` unless one is outstanding for the peer, and again when none has
  // been answered for 10 ms; while a request is outstanding it yields for up to 1 ms, then
  // sleeps at most 20 us between looks, so that it takes the answer soon after it arrives.
  Result<void> acquire_credit(const Gid& gid);
  // Gives back the credit of a write that failed; never above the cap.
  void release_credit(const Gid& gid);
  // Adds a received grant of n credits, saturating at the cap; counts the grant in any case.
  void add_credits(const Gid& gid, std::uint32_t n);
  // Sets the per-peer cap (at least 1) and lowers every counter above it.
  void cap_per_peer_credits(std::int64_t cap);

  // Admits `bytes` into the window towards `gid`: at once when nothing is in flight,
  // otherwise when they fit. Waits with sleeps; the limit restarts whenever another writer
  // releases bytes, and the timeout error reports the configured limit.
  Result<void> acquire_window(const Gid& gid, std::uint64_t bytes);
  // The next three do nothing for a peer that never acquired window room. A release of more
  // than is in flight leaves 0 in flight.
  void release_window(const Gid& gid, std::uint64_t bytes);
  // Grows the window by 256 KiB up to window_max.
  void window_increase(const Gid& gid);
  // Halves the window down to window_min, at most once every 2 ms per peer.
  void window_decrease(const Gid& gid);

  // The entries of one peer NIC, created on first use (credits with min(cap, initial), the
  // window with window_initial) and valid for the life of this object. Only a read lock is
  // taken when the entry exists.
  Credits& credit_entry(const Gid& gid);
  PeerWindow& window_entry(const Gid& gid);
  // The operations above on entries already looked up; `gid` names the peer in the timeout
  // error. They behave exactly like the GID-keyed ones for a peer whose entry exists.
  Result<void> acquire_credit(const Gid& gid, Credits& credits, CreditRequest request = {});
  void release_credit(Credits& credits);
  Result<void> acquire_window(const Gid& gid, PeerWindow& w, std::uint64_t bytes);
  // Releases what this thread's write was admitted with (into the thread's spare when small).
  void release_window(PeerWindow& w, std::uint64_t bytes) { release_window(w, w.spares.mine(), bytes); }
  void release_window(PeerWindow& w, ThreadSpares::Spare* s, std::uint64_t bytes) {
    const std::int64_t window = w.window.load(std::memory_order_acquire);
    const std::int64_t chunk = PeerWindow::chunk(window);
    // Into the spare only while the window is not overfull (after a decrease, or a lone write
    // larger than the window): a spare admits without looking at the window again.
    if (s != nullptr && chunk > 0 && bytes <= static_cast<std::uint64_t>(chunk) &&
        w.taken.load(std::memory_order_acquire) <= window) [[likely]] {
      const auto b = static_cast<std::int64_t>(bytes);
      const std::int64_t spare = s->amount.fetch_add(b, std::memory_order_acq_rel) + b;
      ThreadSpares::count_event(*s);
      if (spare > 2 * chunk) [[unlikely]]
        trim_spare(w, *s, spare, chunk);
      return;
    }
    release_counted(w, bytes);
  }
  void window_increase(PeerWindow& w) {
    const std::int64_t current = w.window.load(std::memory_order_acquire);
    if (current != window_max_) [[unlikely]]
      grow_window(w, current);
  }
  void window_decrease(PeerWindow& w);

  // The cases of acquire_credit and acquire_window that need no wait: one atomic step, no
  // counter, no error. A caller falls back to the full call when they fail.
  static bool try_take_credit(Credits& credits) { return try_take_credit(credits, credits.spares.mine()); }
  // The same with the calling thread's spare of `credits` already looked up.
  static bool try_take_credit(Credits& credits, ThreadSpares::Spare* s) {
    if (s != nullptr && ThreadSpares::take(*s, 1)) [[likely]]
      return true;
    return take_credit_beyond_spare(credits, s);
  }
  // Nothing in flight admits any size, so one write larger than the window still gets
  // through; otherwise the bytes must fit. From the writer's spare when it covers the
  // write; else a chunk more when that fits too; else the write alone. It may refuse while
  // other writers' spares hold room: acquire_window collects them before it waits.
  static bool try_admit(PeerWindow& w, std::uint64_t bytes) { return try_admit(w, w.spares.mine(), bytes); }
  // The same with the calling thread's spare of `w` (w.spares.mine()) already looked up.
  static bool try_admit(PeerWindow& w, ThreadSpares::Spare* s, std::uint64_t bytes) {
    if (s != nullptr && bytes > 0 && bytes <= static_cast<std::uint64_t>(INT64_MAX) &&
        ThreadSpares::take(*s, static_cast<std::int64_t>(bytes))) [[likely]]
      return true;
    return admit_beyond_spare(w, s, bytes);
  }

  // Read-only views, for statistics and tests.
  struct WindowView {
    std::int64_t in_flight;
    std::int64_t window;
    std::uint64_t completions;
    std::uint64_t last_decrease_ms;
  };
  std::optional<std::int64_t> credits(const Gid& gid) const;
  std::optional<WindowView> window(const Gid& gid) const;
  // The state towards every peer NIC with an entry of either kind, ordered by GID; each map
  // is read shard by shard, so the list is no snapshot of both.
  struct PeerFlow {
    Gid gid;
    std::optional<std::int64_t> credits;
    std::optional<WindowView> window;
  };
  std::vector<PeerFlow> peer_flows() const;
  std::int64_t peer_credit_cap() const { return peer_credit_cap_.load(std::memory_order_acquire); }
  // Whether `gid` has a credit entry (this NIC wrote to it or took a grant from it), and how
  // many entries there are.
  bool has_credit_entry(const Gid& gid) const { return peer_credits_.contains(gid); }
  std::size_t credit_entries() const { return peer_credits_.size(); }

  // The end-of-run balance of a NIC, for tests of long runs. Settled means that every peer
  // NIC's counter holds at least what it started with (no credit lost or still out), that no
  // window byte is in flight, and that no receive slot consumed here waits to be granted back
  // (NicContext::flow_balance adds that count).
  struct Balance {
    std::int64_t credits_short = 0;  // over peers: min(cap, initial) minus a counter below it
    std::int64_t bytes_in_flight = 0;
    std::uint64_t slots_not_granted = 0;
    bool settled() const { return credits_short == 0 && bytes_in_flight == 0 && slots_not_granted == 0; }
  };
  Balance balance() const;
  const FlowLimits& limits() const { return limits_; }
  WaitClock::time_point created_at() const { return created_at_; }

 private:
  TavError timeout(const Gid& gid, std::chrono::nanoseconds waited) const;
  // Sends `request` at `now` unless another is outstanding; true while one is.
  bool ask_for_credits(Credits& credits, const CreditRequest& request, WaitClock::time_point now);
  // The admission rule on the shared count alone.
  static bool admit_shared(PeerWindow& w, std::uint64_t bytes) {
    const std::int64_t window = w.window.load(std::memory_order_acquire);
    std::int64_t f = w.taken.load(std::memory_order_acquire);
    for (;;) {
      const bool fits = f < 1 || static_cast<__int128>(f) + bytes <= window;
      if (!fits) return false;
      if (w.taken.compare_exchange_weak(f, morvane_core::saturating_add(f, bytes), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return true;
      }
    }
  }
  // try_take_credit when the writer's spare is empty: a chunk more when the pool has it,
  // else one credit from the pool.
  static bool take_credit_beyond_spare(Credits& credits, ThreadSpares::Spare* s);
  static bool take_pooled_credit(Credits& credits);
  // Adds n to the pool, saturating at `cap` (a pool already at or above it stays).
  static void add_to_pool(Credits::pooled_type& pooled, std::uint64_t n, std::int64_t cap);
  // Runs `change` on the pool with every spare frozen into it, so that the pool is the whole
  // count, then thaws the spares.
  template <typename F>
  static void with_exact_credits(Credits& credits, F&& change);
  static std::int64_t credits_held(const Credits& credits);
  // try_admit when the writer's spare does not cover the write: a chunk more when it fits,
  // else the write alone.
  static bool admit_beyond_spare(PeerWindow& w, ThreadSpares::Spare* s, std::uint64_t bytes);
  // Moves every spare back to the shared count, which is then the count in flight (but for
  // spares refilled meanwhile), and tries the write on it.
  static void collect_spares(PeerWindow& w);
  static bool try_admit_exact(PeerWindow& w, std::uint64_t bytes);
  // A spare of more than two chunks gives all but one back, so a writer that stops holds
  // little.
  static void trim_spare(PeerWindow& w, ThreadSpares::Spare& s, std::int64_t spare, std::int64_t chunk);
  // A release on the shared count, counted there.
  static void release_counted(PeerWindow& w, std::uint64_t bytes);
  void grow_window(PeerWindow& w, std::int64_t current);
  // Subtracts from the shared count, never below 0.
  static void release_shared(PeerWindow& w, std::int64_t bytes);
  static std::int64_t in_flight(const PeerWindow& w);
  static std::uint64_t completions(const PeerWindow& w);

  const FlowLimits limits_;
  const std::int64_t window_max_;  // limits_.window_max, as the window's type
  const WaitClock::time_point created_at_;
  NicCounters& counters_;
  WaitClock& clock_;

  // Looked up on every write: WordPairHash, one multiply per lookup.
  ShardedMap<Gid, std::shared_ptr<Credits>, WordPairHash> peer_credits_;
  ShardedMap<Gid, std::shared_ptr<PeerWindow>, WordPairHash> peer_windows_;
  std::atomic<std::int64_t> peer_credit_cap_{INT64_MAX};
};

}  // namespace tavrin
