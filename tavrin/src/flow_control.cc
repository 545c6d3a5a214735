#include "tavrin/src/flow_control.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "morvane-core/src/saturating.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kAcqRel = std::memory_order_acq_rel;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Credit waiters spin on yields this long before they start sleeping.
constexpr std::chrono::nanoseconds kYieldPhase = 50us;
constexpr std::chrono::nanoseconds kFirstBackoff = 10us;
constexpr std::chrono::nanoseconds kMaxBackoff = 1ms;

constexpr std::int64_t kWindowStep = 262144;

// A credit request unanswered this long is sent again by the next writer that waits (the
// request or its answer may have been lost, or the peer may not answer requests at all).
constexpr std::chrono::nanoseconds kCreditRequestRenewal = 10ms;
// A credit wait whose request is outstanding keeps yielding, not sleeping, for this long: the
// answer comes within a round trip and a pass of the peer's loop, and a sleep lasts far longer
// than that on a thread with the default timer slack. Later it sleeps, at most kAskedPoll.
constexpr std::chrono::nanoseconds kAskedYieldPhase = 1ms;
constexpr std::chrono::nanoseconds kAskedPoll = 20us;

class SystemWaitClock final : public WaitClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void yield() override { std::this_thread::yield(); }
};

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds b) { return std::min(b * 2, kMaxBackoff); }

// Whole milliseconds of a non-negative duration.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d <= 0ns) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}

}  // namespace

WaitClock& system_wait_clock() {
  static SystemWaitClock clock;
  return clock;
}

FlowLimits flow_limits(const NicSettings& s) {
  return FlowLimits{s.initial_peer_credits, s.inflight_initial, s.inflight_min, s.inflight_max, s.credit_timeout};
}

FlowControl::FlowControl(const FlowLimits& limits, NicCounters& counters, WaitClock::time_point created_at,
                         WaitClock& clock)
    : limits_(limits),
      window_max_(to_i64(limits.window_max)),
      created_at_(created_at),
      counters_(counters),
      clock_(clock) {}

// Entries are never removed, so the value found under the read lock stays valid after it
// is released; only a miss takes the write lock (and looks again under it).
FlowControl::Credits& FlowControl::credit_entry(const Gid& gid) {
  const auto get = [](const std::shared_ptr<Credits>& c) { return c.get(); };
  if (const std::optional<Credits*> found = peer_credits_.with(gid, get)) return **found;
  return *peer_credits_.get_or_insert_with(
      gid,
      [&] {
        // Read under the shard's write lock: a concurrent cap_per_peer_credits either sees
        // this entry when it walks the shard or has stored its cap before we read it.
        const std::int64_t cap = peer_credit_cap_.load(kAcquire);
        const std::int64_t full = std::min(cap, to_i64(limits_.initial_peer_credits));
        return std::make_shared<Credits>(full, PeerCredits::chunk_for(full));
      },
      get);
}

PeerWindow& FlowControl::window_entry(const Gid& gid) {
  const auto get = [](const std::shared_ptr<PeerWindow>& w) { return w.get(); };
  if (const std::optional<PeerWindow*> found = peer_windows_.with(gid, get)) return **found;
  return *peer_windows_.get_or_insert_with(
      gid, [&] { return std::make_shared<PeerWindow>(to_i64(limits_.window_initial)); }, get);
}

TavError FlowControl::timeout(const Gid& gid, std::chrono::nanoseconds waited) const {
  return TavError{TavError::CreditWaitTimeout{gid_hex(gid), whole_ms(waited)}};
}

bool FlowControl::take_pooled_credit(Credits& credits) {
  std::int64_t c = credits.pooled.load(kAcquire);
  while (c >= 1) {
    // A lost race reloads c; the loop tests it again.
    if (credits.pooled.compare_exchange_weak(c, c - 1, kAcqRel, kAcquire)) return true;
  }
  return false;
}

void FlowControl::add_to_pool(Credits::pooled_type& pooled, std::uint64_t n, std::int64_t cap) {
  std::int64_t c = pooled.load(kAcquire);
  while (c < cap) {
    const std::int64_t next = std::min(morvane_core::saturating_add(c, n), cap);
    if (pooled.compare_exchange_weak(c, next, kAcqRel, kAcquire)) return;
  }
}

bool FlowControl::take_credit_beyond_spare(Credits& credits, ThreadSpares::Spare* s) {
  const std::int64_t chunk = credits.chunk.load(std::memory_order_relaxed);
  std::int64_t empty = 0;
  // Sequentially consistent with the freezer's announcement: either it finds this spare
  // filling and waits, or this sees it freezing and backs off.
  if (s != nullptr && chunk > 0 && s->amount.compare_exchange_strong(empty, PeerCredits::kFilling)) {
    std::int64_t c = credits.pooled.load(kAcquire);
    while (!credits.freezing.load() && c >= 1 + chunk) {
      if (credits.pooled.compare_exchange_weak(c, c - 1 - chunk, kAcqRel, kAcquire)) {
        s->amount.store(chunk, kRelease);
        return true;
      }
    }
    s->amount.store(0, kRelease);
  }
  return take_pooled_credit(credits);
}

template <typename F>
void FlowControl::with_exact_credits(Credits& credits, F&& change) {
  std::lock_guard<std::mutex> lock(credits.exact);
  credits.freezing.store(true);
  credits.spares.for_each_made([&](ThreadSpares::Spare& s) {
    std::int64_t v = s.amount.load();
    for (int tries = 0;; ++tries) {
      if (v == PeerCredits::kFilling) {
        // Its owner is between two steps; it finishes or backs off at once.
        if (tries > 64) std::this_thread::yield();
        v = s.amount.load();
        continue;
      }
      if (s.amount.compare_exchange_weak(v, PeerCredits::kFrozen)) break;
    }
    if (v > 0) credits.pooled.fetch_add(v, kAcqRel);
  });
  change(credits.pooled);
  credits.spares.for_each_made([](ThreadSpares::Spare& s) {
    std::int64_t frozen = PeerCredits::kFrozen;
    s.amount.compare_exchange_strong(frozen, 0);
  });
  credits.freezing.store(false);
}

std::int64_t FlowControl::credits_held(const Credits& credits) {
  // Spares first: credits moving into a spare meanwhile then count twice rather than not at
  // all. Exact once no writer is taking.
  const std::int64_t spare = credits.spares.held_counts();
  return credits.pooled.load(kAcquire) + spare;
}

Result<void> FlowControl::acquire_credit(const Gid& gid) { return acquire_credit(gid, credit_entry(gid)); }

bool FlowControl::ask_for_credits(Credits& credits, const CreditRequest& request, WaitClock::time_point now) {
  if (request.send == nullptr) return false;
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t last = credits.asked_at.load(kAcquire);
  if (last != PeerCredits::kNotAsked && at - last < kCreditRequestRenewal.count()) return true;
  // One request per peer however many writers wait: the one that marks it sends it.
  if (!credits.asked_at.compare_exchange_strong(last, at, kAcqRel, kAcquire)) return true;
  // A grant adds its credits before it clears the mark, so credits that came since this
  // writer last looked show here, and a request for them would ask for credits already
  // granted: the mark goes back and the writer takes them.
  if (credits.pooled.load(kAcquire) > 0) {
    std::int64_t mine = at;
    credits.asked_at.compare_exchange_strong(mine, last, kAcqRel, kAcquire);
    return true;
  }
  if (request.send(request.context)) {
    if (last != PeerCredits::kNotAsked) NicCounters::bump(counters_.credit_requests_renewed);
    return true;
  }
  // Not sent: the next writer that waits tries again.
  std::int64_t mine = at;
  credits.asked_at.compare_exchange_strong(mine, PeerCredits::kNotAsked, kAcqRel, kAcquire);
  return false;
}

Result<void> FlowControl::acquire_credit(const Gid& gid, Credits& credits, CreditRequest request) {
  if (try_take_credit(credits)) return {};
  // Other writers' spares may hold what this one needs.
  with_exact_credits(credits, [](Credits::pooled_type&) {});
  if (try_take_credit(credits)) return {};

  NicCounters::bump(counters_.flow_waits);
  NicCounters::bump(counters_.flow_stalls);
  const WaitClock::time_point start = clock_.now();
  bool asked = ask_for_credits(credits, request, start);
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (;;) {
    if (try_take_credit(credits)) return {};
    const WaitClock::time_point now = clock_.now();
    const std::chrono::nanoseconds elapsed = now - start;
    if (elapsed > limits_.credit_timeout) return morvane_core::fail(timeout(gid, elapsed));
    with_exact_credits(credits, [](Credits::pooled_type&) {});
    if (elapsed < (asked ? kAskedYieldPhase : kYieldPhase)) {
      clock_.yield();
      continue;
    }
    if (request.send != nullptr) asked = ask_for_credits(credits, request, now);
    clock_.sleep_for(asked ? std::min(backoff, kAskedPoll) : backoff);
    backoff = next_backoff(backoff);
  }
}

void FlowControl::release_credit(const Gid& gid) { release_credit(credit_entry(gid)); }

void FlowControl::release_credit(Credits& credits) {
  const std::int64_t cap = peer_credit_cap_.load(kAcquire);
  with_exact_credits(credits, [cap](Credits::pooled_type& pooled) { add_to_pool(pooled, 1, cap); });
}

void FlowControl::add_credits(const Gid& gid, std::uint32_t n) {
  Credits& credits = credit_entry(gid);
  const std::int64_t cap = peer_credit_cap_.load(kAcquire);
  if (n > 0) {
    with_exact_credits(credits, [cap, n](Credits::pooled_type& pooled) { add_to_pool(pooled, n, cap); });
    // Whatever a waiting writer asked for, this is the answer; a writer still short asks
    // again.
    credits.asked_at.store(PeerCredits::kNotAsked, kRelease);
  }
  NicCounters::bump(counters_.grants_received);
}

void FlowControl::cap_per_peer_credits(std::int64_t cap) {
  cap = std::max<std::int64_t>(cap, 1);
  peer_credit_cap_.store(cap, kRelease);
  const std::int64_t chunk = PeerCredits::chunk_for(std::min(cap, to_i64(limits_.initial_peer_credits)));
  peer_credits_.for_each([cap, chunk](const Gid&, const std::shared_ptr<Credits>& credits) {
    with_exact_credits(*credits, [cap](Credits::pooled_type& pooled) {
      std::int64_t c = pooled.load(kAcquire);
      while (c > cap && !pooled.compare_exchange_weak(c, cap, kAcqRel, kAcquire)) {
      }
    });
    credits->chunk.store(chunk, std::memory_order_relaxed);
  });
}

Result<void> FlowControl::acquire_window(const Gid& gid, std::uint64_t bytes) {
  return acquire_window(gid, window_entry(gid), bytes);
}

bool FlowControl::admit_beyond_spare(PeerWindow& w, ThreadSpares::Spare* s, std::uint64_t bytes) {
  const std::int64_t window = w.window.load(kAcquire);
  const std::int64_t chunk = PeerWindow::chunk(window);
  if (s != nullptr && chunk > 0 && bytes <= static_cast<std::uint64_t>(chunk)) {
    const std::int64_t want = static_cast<std::int64_t>(bytes) + chunk;
    std::int64_t f = w.taken.load(kAcquire);
    while (f <= window - want) {
      if (w.taken.compare_exchange_weak(f, f + want, kAcqRel, kAcquire)) {
        s->amount.fetch_add(chunk, kAcqRel);
        return true;
      }
    }
  }
  return admit_shared(w, bytes);
}

void FlowControl::collect_spares(PeerWindow& w) {
  const std::int64_t spare = w.spares.collect();
  if (spare != 0) w.taken.fetch_sub(spare, kAcqRel);
}

bool FlowControl::try_admit_exact(PeerWindow& w, std::uint64_t bytes) {
  collect_spares(w);
  return admit_shared(w, bytes);
}

std::int64_t FlowControl::in_flight(const PeerWindow& w) {
  // Spares first: a spare refilled between the two reads then shows as in flight rather
  // than a write admitted from one showing as below 0.
  const std::int64_t spare = w.spares.held();
  return std::max<std::int64_t>(w.taken.load(kAcquire) - spare, 0);
}

std::uint64_t FlowControl::completions(const PeerWindow& w) { return w.completions.load(kAcquire) + w.spares.events(); }

Result<void> FlowControl::acquire_window(const Gid& gid, PeerWindow& w, std::uint64_t bytes) {
  if (try_admit(w, bytes) || try_admit_exact(w, bytes)) return {};

  NicCounters::bump(counters_.flow_waits);
  std::uint64_t seen = completions(w);
  WaitClock::time_point deadline = clock_.now() + limits_.credit_timeout;
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (;;) {
    if (try_admit_exact(w, bytes)) return {};
    const std::uint64_t c = completions(w);
    const WaitClock::time_point now = clock_.now();
    if (c != seen) {
      // Another writer finished: the peer is making progress, so the limit starts over.
      seen = c;
      deadline = now + limits_.credit_timeout;
    } else if (now > deadline) {
      return morvane_core::fail(timeout(gid, limits_.credit_timeout));
    }
    clock_.sleep_for(backoff);
    backoff = next_backoff(backoff);
  }
}

void FlowControl::release_window(const Gid& gid, std::uint64_t bytes) {
  peer_windows_.with(gid, [&](const std::shared_ptr<PeerWindow>& w) {
    collect_spares(*w);
    release_shared(*w, to_i64(bytes));
    w->completions.fetch_add(1, kAcqRel);
  });
}

void FlowControl::release_shared(PeerWindow& w, std::int64_t b) {
  // One subtraction that cannot fail and retry, however many writers release at once. Bytes
  // that were admitted are always counted, so it goes below 0 only for a release of more
  // than is counted; that release then takes back what it overshot by, which leaves the
  // same count as flooring at 0 in one step would have (bytes others took in between stay
  // counted).
  const std::int64_t before = w.taken.fetch_sub(b, kAcqRel);
  if (before < b) w.taken.fetch_add(b - std::max<std::int64_t>(before, 0), kAcqRel);
}

void FlowControl::trim_spare(PeerWindow& w, ThreadSpares::Spare& s, std::int64_t spare, std::int64_t chunk) {
  // A collector may have taken the spare meanwhile, and then there is nothing to give.
  while (spare > 2 * chunk) {
    if (s.amount.compare_exchange_weak(spare, chunk, kAcqRel, kAcquire)) {
      release_shared(w, spare - chunk);
      return;
    }
  }
}

void FlowControl::release_counted(PeerWindow& w, std::uint64_t bytes) {
  release_shared(w, to_i64(bytes));
  w.completions.fetch_add(1, kAcqRel);
}

void FlowControl::window_increase(const Gid& gid) {
  peer_windows_.with(gid, [this](const std::shared_ptr<PeerWindow>& w) { window_increase(*w); });
}

void FlowControl::grow_window(PeerWindow& w, std::int64_t current) {
  const std::int64_t target = std::min(window_max_, morvane_core::saturating_add(current, kWindowStep));
  if (target != current) w.window.store(target, kRelease);
}

void FlowControl::window_decrease(const Gid& gid) {
  peer_windows_.with(gid, [this](const std::shared_ptr<PeerWindow>& w) { window_decrease(*w); });
}

void FlowControl::window_decrease(PeerWindow& w) {
  const std::int64_t min = to_i64(limits_.window_min);
  const std::uint64_t now_ms = whole_ms(clock_.now() - created_at_);
  std::uint64_t last = w.last_decrease_ms.load(kAcquire);
  if ((now_ms > last ? now_ms - last : 0) < 2) return;
  // Strong: a spurious failure would skip a decrease that nobody else makes.
  if (!w.last_decrease_ms.compare_exchange_strong(last, now_ms, kAcqRel, kAcquire)) return;
  const std::int64_t current = w.window.load(kAcquire);
  w.window.store(std::max(min, current / 2), kRelease);
  // Spares taken under the larger window must not admit beyond the smaller one.
  collect_spares(w);
}

FlowControl::Balance FlowControl::balance() const {
  Balance b;
  const std::int64_t full = std::min(peer_credit_cap(), to_i64(limits_.initial_peer_credits));
  peer_credits_.for_each([&](const Gid&, const std::shared_ptr<Credits>& c) {
    const std::int64_t held = credits_held(*c);
    if (held < full) b.credits_short += full - held;
  });
  peer_windows_.for_each([&](const Gid&, const std::shared_ptr<PeerWindow>& w) { b.bytes_in_flight += in_flight(*w); });
  return b;
}

std::vector<FlowControl::PeerFlow> FlowControl::peer_flows() const {
  std::vector<PeerFlow> flows;
  auto entry = [&flows](const Gid& gid) -> PeerFlow& {
    const auto at = std::lower_bound(flows.begin(), flows.end(), gid,
                                     [](const PeerFlow& f, const Gid& g) { return f.gid < g; });
    if (at != flows.end() && at->gid == gid) return *at;
    return *flows.insert(at, PeerFlow{gid, std::nullopt, std::nullopt});
  };
  peer_credits_.for_each([&](const Gid& gid, const std::shared_ptr<Credits>& c) { entry(gid).credits = credits_held(*c); });
  peer_windows_.for_each([&](const Gid& gid, const std::shared_ptr<PeerWindow>& w) {
    entry(gid).window =
        WindowView{in_flight(*w), w->window.load(kAcquire), completions(*w), w->last_decrease_ms.load(kAcquire)};
  });
  return flows;
}

std::optional<std::int64_t> FlowControl::credits(const Gid& gid) const {
  return peer_credits_.with(gid, [](const std::shared_ptr<Credits>& c) { return credits_held(*c); });
}

std::optional<FlowControl::WindowView> FlowControl::window(const Gid& gid) const {
  return peer_windows_.with(gid, [](const std::shared_ptr<PeerWindow>& w) {
    return WindowView{in_flight(*w), w->window.load(kAcquire), completions(*w), w->last_decrease_ms.load(kAcquire)};
  });
}

}  // namespace tavrin
