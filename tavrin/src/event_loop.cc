#include "tavrin/src/event_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "morvane-core/src/cpu_relax.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/saturating.h"
#include "morvane-core/src/transport.h"
#include "tavrin/src/affinity.h"
#include "tavrin/src/peer_msg.h"

namespace tavrin {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::string_view kTarget = "tavrin::event_loop";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using Clock = std::chrono::steady_clock;

// Completions taken off the receive CQ per drain. The CQ holds at least one entry per receive
// slot and a drain ends polling before any slot goes back, so the bound only sizes the array.
constexpr std::size_t kDrainBatch = 64;

// Consumption the host has acknowledged is granted back without waiting for a full batch
// once no data has arrived for kQuietDelay (the writers may be out of credits), and in any
// case once no grant cycle has run for kMaxGrantDelay. At full rate batches come sooner than
// either, so these grants never add messages there. Checks are kGrantCheckInterval apart.
constexpr auto kQuietDelay = std::chrono::milliseconds(5);
constexpr auto kMaxGrantDelay = std::chrono::milliseconds(20);
constexpr auto kGrantCheckInterval = std::chrono::milliseconds(2);
// After a cycle in which a grant could not be sent (each failure may hold the loop for the
// grant's whole timeout), the next look waits this long, doubling up to kMaxRetryDelay.
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(10);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1000);

// An idle loop sleeps this long between drains. Loop threads run with a timer slack of 1 ns:
// the default 50 us slack would turn each of these sleeps into about 60 us.
constexpr auto kIdleSleep = std::chrono::microseconds(10);
constexpr unsigned long kLoopTimerSlackNs = 1;
// After its last completion a loop keeps draining without sleeping for this long, so that a
// conversation (a write and its notice, a grant and the writes it lets through) is not
// delayed by the sleep at each turn. TAVRIN_LOOP_SPIN_US sets it (0: no spin).
constexpr std::uint64_t kDefaultSpinUs = 100;
constexpr std::uint64_t kMaxSpinUs = 1'000'000;
// How long a spinning loop keeps its core before it lets another thread of that core run.
constexpr auto kSpinYieldInterval = std::chrono::microseconds(2);

// While its loop thread waits for the previous loop of its NIC to end.
constexpr auto kHandoverPoll = std::chrono::microseconds(50);

thread_local bool t_on_loop_thread = false;

// TAVRIN_LOOP_SPIN_US, read once per process: decimal microseconds up to 10^6; anything
// else keeps the default and says so in a debug record.
std::chrono::microseconds loop_spin() {
  static const std::chrono::microseconds spin = [] {
    const char* text = std::getenv("TAVRIN_LOOP_SPIN_US");
    if (text == nullptr) return std::chrono::microseconds(kDefaultSpinUs);
    std::uint64_t v = 0;
    bool ok = *text != '\0';
    for (const char* c = text; ok && *c != '\0'; ++c) {
      ok = *c >= '0' && *c <= '9' && v <= kMaxSpinUs;
      v = v * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (!ok || v > kMaxSpinUs) {
      morvane_core::log::debug(kTarget,
                               "TAVRIN_LOOP_SPIN_US=\"{}\" is not a number of microseconds up to {}; "
                               "the loops spin {} us",
                               text, kMaxSpinUs, kDefaultSpinUs);
      return std::chrono::microseconds(kDefaultSpinUs);
    }
    return std::chrono::microseconds(v);
  }();
  return spin;
}

// What a loop does when a drain found nothing: within `spin` of its last completion it pauses
// and drains again, giving its core away for a scheduling turn every kSpinYieldInterval;
// later it sleeps kIdleSleep. The spin yields because the host thread that waits for what a
// callback did (a write's notice, a reply to send) may share the loop's core (a process
// confined to one CPU, a loaded machine): a spin that kept the core would hold that thread
// off for the whole spin, or for a scheduler time slice when the spin is long. It does not
// yield at every turn because a yield is a system call (about 1 us in a virtual machine), and
// an arrival during it waits for it.
class IdleWait {
 public:
  explicit IdleWait(std::chrono::microseconds spin) : spin_(spin), last_busy_(Clock::now()) {}

  void busy(Clock::time_point now) { last_busy_ = now; }

  void wait(Clock::time_point now) {
    if (now - last_busy_ < spin_) {
      if (now - last_yield_ >= kSpinYieldInterval) {
        (void)sched_yield();
        last_yield_ = Clock::now();
      } else {
        morvane_core::cpu_relax();
      }
    } else {
      std::this_thread::sleep_for(kIdleSleep);
    }
  }

 private:
  std::chrono::microseconds spin_;
  Clock::time_point last_busy_;
  Clock::time_point last_yield_{};
};

// pthread names hold 15 bytes; a longer one is cut rather than refused.
void name_thread(std::thread& t, std::size_t nic_index) {
  std::string name = fmt::format("tavrin-nic{}", nic_index);
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(t.native_handle(), name.c_str());
}

// One NIC's receive processing. Lives on the loop's stack; everything it refers to is shared.
class Loop {
 public:
  Loop(NicContext& nic, const LoopShared& shared) : nic_(nic), shared_(shared) {}

  void run() {
    pin();
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop started", nic_.nic_index());
    std::array<morvane_core::RecvCompletion, kDrainBatch> batch;
    std::array<RecvCompletion, kDrainBatch> decoded;
    (void)prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs, 0, 0, 0);
    IdleWait idle(loop_spin());
    last_arrival_ = last_cycle_ = last_check_ = Clock::now();
    while (shared_.running->load(std::memory_order_acquire)) {
      // The device learns that these entries are consumed before any of their slots is
      // reposted, so arrivals admitted by the reposts always find room in the CQ.
      const std::size_t n = morvane_core::Transport::drain_receives(nic_.dct(), batch);
      // One reading of the clock per pass: the time of this batch's arrivals, of the grant
      // checks and of the idle step.
      now_ = Clock::now();
      for (std::size_t i = 0; i < n; ++i) decoded[i] = decode(batch[i]);
      dispatch(std::span<const RecvCompletion>(decoded.data(), n));
      grant_acknowledged();
      if (n > 0) {
        idle.busy(now_);
      } else {
        idle.wait(now_);
      }
    }
  }

 private:
  void pin() {
    const auto node = rdma_device_numa_node(nic_.device().device_name());
    if (!node) return;
    const std::vector<std::uint64_t> cpus = cpus_for_numa_node(*node);
    pin_current_thread(cpus);
  }

  // The library's view of a completion the core decoded.
  static RecvCompletion decode(const morvane_core::RecvCompletion& c) {
    RecvCompletion r{};
    r.slot = c.wr_id;
    r.ok = c.ok();
    r.status = static_cast<int>(c.status);
    r.vendor_err = c.vendor_err;
    switch (c.opcode) {
      case morvane_core::RecvOpcode::Send:
        r.opcode = RecvCompletion::Opcode::Recv;
        break;
      case morvane_core::RecvOpcode::WriteWithImm:
        r.opcode = RecvCompletion::Opcode::RecvWithImm;
        break;
      case morvane_core::RecvOpcode::Other:
        r.opcode = RecvCompletion::Opcode::Other;
        break;
    }
    r.raw_opcode = static_cast<int>(c.raw_opcode);
    r.byte_len = c.byte_len;
    r.imm = c.imm;
    return r;
  }

 public:
  // One pass over a drained batch, in three steps: each completion's own work that must come
  // before its slot goes back (control messages acted on, errors recorded); every slot of the
  // batch posted again as one chain; then, in completion order, for each write its arrival
  // record, grant accounting if its slot went back, and the host's callback. Grant cycles
  // grant reposted slots only, so none is granted before it is posted. A completion notice
  // ends the chain before it, so the host's callbacks keep the order of the completions.
  void dispatch(std::span<const RecvCompletion> completions) {
    NicCounters& counters = nic_.counters();
    const std::size_t k = nic_.nic_index();
    std::size_t pending = 0;  // entries of slots_/kinds_ filled
    for (std::size_t i = 0; i < completions.size(); ++i) {
      const RecvCompletion& c = completions[i];
      NicCounters::bump_by_loop(counters.recv_completions);
      if (c.slot >= nic_.recv_slot_count()) {
        // Never one of the slots this NIC posted: nothing to read, nothing to give back.
        morvane_core::log::debug(kTarget, "tavrin NIC{} recv completion for unknown slot {}; ignoring", k, c.slot);
        continue;
      }
      Kind kind = Kind::Plain;
      if (!c.ok) {
        NicCounters::bump_by_loop(counters.recv_errors);
        morvane_core::log::debug(kTarget, "tavrin NIC{} recv CQ error: status={} vendor_err={} slot={}", k, c.status,
                                 c.vendor_err, c.slot);
        kind = Kind::Error;
      } else {
        switch (c.opcode) {
          case RecvCompletion::Opcode::Recv:
            // A completion notice reaches the host after every earlier write of the batch,
            // as the completions came, and before its own slot goes back.
            if (pending > 0 && is_completion_notice(static_cast<std::uint32_t>(c.slot), c.byte_len)) {
              finish(pending);
              pending = 0;
            }
            on_peer_msg(static_cast<std::uint32_t>(c.slot), c.byte_len);
            break;
          case RecvCompletion::Opcode::RecvWithImm:
            last_arrival_ = now_;
            kind = Kind::Data;
            break;
          case RecvCompletion::Opcode::Other:
            morvane_core::log::debug(kTarget, "tavrin NIC{} unexpected recv opcode: {}", k, c.raw_opcode);
            break;
        }
      }
      slots_[pending] = c.slot;
      kinds_[pending] = kind;
      imms_[pending] = c.imm;
      ++pending;
      if (pending == kDrainBatch) {
        finish(pending);
        pending = 0;
      }
    }
    if (pending > 0) finish(pending);
  }

 private:
  // What a slot awaiting its repost came from.
  enum class Kind : std::uint8_t { Plain, Data, Error };

  // Reposts the first n pending slots, then does what follows each repost, in order.
  void finish(std::size_t n) {
    const std::size_t k = nic_.nic_index();
    NicContext::SlotsPosted chain = nic_.post_recv_slots(std::span<const std::uint64_t>(slots_.data(), n));
    // The chain stopped at a slot that could not go back: that slot has the chain's error, and
    // those after it are posted one at a time, each with its own outcome.
    for (std::size_t i = 0; i < n; ++i) {
      if (i < chain.posted) {
        reposted_[i] = true;
        NicCounters::bump_by_loop(nic_.counters().recv_reposts);
        continue;
      }
      std::optional<TavError> failure;
      if (i == chain.posted && chain.error) {
        failure = std::move(chain.error);
      } else if (i > chain.posted) {
        if (auto posted = nic_.post_recv_slot(slots_[i]); !posted) failure = std::move(posted).error();
      }
      reposted_[i] = !failure;
      if (!failure) {
        NicCounters::bump_by_loop(nic_.counters().recv_reposts);
      } else if (kinds_[i] == Kind::Error) {
        morvane_core::log::debug(kTarget, "tavrin NIC{} failed to repost recv slot {} after CQ error: {}", k, slots_[i],
                                 failure->message());
      } else {
        morvane_core::log::debug(kTarget, "tavrin NIC{} failed to repost recv slot {}: {}", k, slots_[i],
                                 failure->message());
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (kinds_[i] != Kind::Data) continue;
      // Recorded just before the callback, not with the batch: the host's completion notice
      // takes the record, and writes of one batch may carry the same immediate, each of
      // which must find its own record.
      shared_.arrival_nic->insert_or_assign(imms_[i], k);
      if (reposted_[i]) grant_accounting();
      // The host hears of the write after the library's own bookkeeping, even when the slot
      // could not go back.
      const tavrin_receive_cb cb = shared_.receive_cb->load(std::memory_order_relaxed);
      if (cb != nullptr) cb(imms_[i], k);
    }
  }

  bool is_completion_notice(std::uint32_t slot, std::uint32_t byte_len) const {
    return byte_len >= kPeerMsgSize &&
           decode_peer_msg(nic_.recv_slot(slot)).kind == static_cast<std::uint32_t>(PeerMsgKind::Completion);
  }

  void on_peer_msg(std::uint32_t slot, std::uint32_t byte_len) {
    const std::size_t k = nic_.nic_index();
    if (byte_len < kPeerMsgSize) {
      morvane_core::log::debug(kTarget, "tavrin NIC{} undersized SEND ({} < {} bytes); ignoring", k, byte_len,
                               kPeerMsgSize);
      return;
    }
    const PeerMsg msg = decode_peer_msg(nic_.recv_slot(slot));
    switch (msg.kind) {
      case static_cast<std::uint32_t>(PeerMsgKind::Completion): {
        const tavrin_completion_cb cb = shared_.completion_cb->load(std::memory_order_acquire);
        if (cb != nullptr) cb(msg.req_id, msg.status, k);
        return;
      }
      case static_cast<std::uint32_t>(PeerMsgKind::CreditGrant):
        nic_.flow().add_credits(msg.sender_gid, msg.credits);
        return;
      default:
        morvane_core::log::debug(kTarget, "tavrin NIC{} unknown PeerMsg kind: {}", k, msg.kind);
        return;
    }
  }

  // The configured batch, but never more than the per-peer credit cap: with many peers the
  // cap falls below the batch (960 for 8 peers and the defaults), and a writer holding at
  // most `cap` credits could otherwise never make its receiver reach the batch, so both would
  // wait for each other for good. Nodes of one deployment register the same peers, so this
  // node's cap is what its writers hold for it.
  std::uint32_t grant_batch() const {
    const std::int64_t cap = std::max<std::int64_t>(1, nic_.flow().peer_credit_cap());
    return static_cast<std::uint32_t>(std::min<std::int64_t>(nic_.settings().credit_grant_batch, cap));
  }

  void grant_accounting() {
    // Only the NIC's running loop changes the count (at most one runs per NIC): a load and a
    // store, as a locked instruction would first wait for the repost's stores to drain.
    std::atomic<std::uint32_t>& counter = nic_.reposts_since_grant();
    std::uint32_t n = counter.load(std::memory_order_relaxed);
    if (n != kU32Max) ++n;
    if (n < grant_batch()) {
      counter.store(n, std::memory_order_release);
      return;
    }
    counter.store(0, std::memory_order_release);
    last_cycle_ = now_;
    if (registered_peers() == 0) return;  // nobody to grant to: the budget is dropped
    after_cycle(distribute(n, nic_.flow().take_peer_consumption()));
  }

  // Between batches: once the writers have gone quiet (perhaps for want of credits), or no
  // cycle has run for a while, grant what the host has acknowledged and no cycle has covered
  // yet. A grant that failed is offered again here too, with no new arrival needed. The
  // budget is at most what the host has acknowledged and at most the slots consumed since the
  // last cycle, split by the acknowledgements as a batch is.
  void grant_acknowledged() {
    const Clock::time_point now = now_;
    if (now - last_check_ < kGrantCheckInterval || now < retry_after_) return;
    if (now - last_arrival_ < kQuietDelay && now - last_cycle_ < kMaxGrantDelay) return;
    last_check_ = now;
    std::atomic<std::uint32_t>& counter = nic_.reposts_since_grant();
    // Acknowledgements that no budget covers (their slots were granted ahead to a peer by an
    // earlier cycle) are granted once the NIC is quiet, up to what was granted ahead.
    std::atomic<std::uint64_t>& ahead = nic_.slots_granted_ahead();
    const bool quiet = now - last_arrival_ >= kQuietDelay;
    const bool may_advance = quiet && ahead.load(std::memory_order_relaxed) > 0;
    if (counter.load(std::memory_order_relaxed) == 0 && !may_advance) return;

    FlowControl& flow = nic_.flow();
    std::vector<std::pair<std::string, std::uint64_t>> consumed = flow.take_peer_consumption();
    std::uint64_t total = 0;
    for (const auto& entry : consumed) total = morvane_core::saturating_add(total, entry.second);
    if (total == 0) return;
    // Take the budget out of the counter; what the cycle does not deliver goes back.
    std::uint32_t budget = counter.load(std::memory_order_relaxed);
    std::uint32_t n = 0;
    while (budget > 0) {
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, total));
      if (counter.compare_exchange_weak(budget, budget - take, std::memory_order_acq_rel)) {
        n = take;
        break;
      }
    }
    if (may_advance && n < total) {
      const std::uint64_t extra =
          std::min({total - n, ahead.load(std::memory_order_relaxed), std::uint64_t{kU32Max - n}});
      ahead.fetch_sub(extra, std::memory_order_relaxed);
      nic_.slots_granted_from_advance().fetch_add(extra, std::memory_order_relaxed);
      n += static_cast<std::uint32_t>(extra);
    }
    if (n == 0) {
      for (const auto& [id, c] : consumed) flow.refund_peer_consumed(id, c);
      return;
    }
    last_cycle_ = now;
    after_cycle(distribute(n, std::move(consumed)));
  }

  void after_cycle(bool delivered) {
    if (delivered) {
      retry_delay_ = std::chrono::milliseconds::zero();
      return;
    }
    retry_delay_ = std::clamp(retry_delay_ * 2, kFirstRetryDelay, kMaxRetryDelay);
    retry_after_ = Clock::now() + retry_delay_;
  }

  std::size_t registered_peers() const {
    std::size_t count = 0;
    shared_.peers->for_each([&](const std::string&, const PeerInfo& info) {
      if (!info.nics.empty()) ++count;
    });
    return count;
  }

  // One grant cycle of budget n over the consumption taken for it: shares by recorded
  // consumption (evenly without any), one CreditGrant per peer with a share, and whatever is
  // not delivered back into the budget. False when a grant could not be sent.
  bool distribute(std::uint32_t n, std::vector<std::pair<std::string, std::uint64_t>> consumed) {
    PeerRegistry& peers = *shared_.peers;
    FlowControl& flow = nic_.flow();
    std::vector<std::uint64_t> counts;
    counts.reserve(consumed.size());
    for (const auto& [id, c] : consumed) counts.push_back(c);
    const bool even = std::all_of(counts.begin(), counts.end(), [](std::uint64_t c) { return c == 0; });

    std::vector<std::uint64_t> even_split;
    std::unordered_map<std::string_view, std::uint64_t> by_peer;
    std::unordered_map<std::string_view, std::uint64_t> surplus;  // share beyond consumption
    if (even) {
      even_split = even_shares(n, registered_peers());
    } else {
      const std::vector<std::uint64_t> shares = proportional_shares(n, counts);
      for (std::size_t i = 0; i < consumed.size(); ++i) {
        const auto& [id, c] = consumed[i];
        // Consumption the share does not cover waits for the next cycle.
        if (c > shares[i]) flow.refund_peer_consumed(id, c - shares[i]);
        if (shares[i] > c) surplus[id] = shares[i] - c;
        by_peer[id] = shares[i];
      }
    }

    const std::size_t k = nic_.nic_index();
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::size_t position = 0;
    peers.for_each([&](const std::string& id, const PeerInfo& info) {
      if (info.nics.empty()) return;
      std::uint64_t g = 0;
      if (even) {
        // The registry may have grown since it was counted; latecomers get nothing.
        if (position < even_split.size()) g = even_split[position];
      } else if (auto it = by_peer.find(id); it != by_peer.end()) {
        g = it->second;
      }
      ++position;
      if (g == 0) return;
      const PeerMsg msg = credit_grant_msg(static_cast<std::uint32_t>(g), nic_.gid());
      auto delivered = post_peer_msg(nic_, info.entry_for(k), msg, shared_.dc_access_key, kGrantTimeout);
      NicCounters& counters = nic_.counters();
      if (delivered) {
        NicCounters::bump(counters.peer_msgs_sent);
        NicCounters::bump(counters.grants_sent);
        sent = morvane_core::saturating_add(sent, g);
        if (even) {
          nic_.slots_granted_ahead().fetch_add(g, std::memory_order_relaxed);
        } else if (auto it = surplus.find(id); it != surplus.end()) {
          nic_.slots_granted_ahead().fetch_add(it->second, std::memory_order_relaxed);
        }
      } else {
        NicCounters::bump(counters.grant_failures);
        flow.refund_peer_consumed(id, g);
        morvane_core::log::debug(kTarget, "tavrin NIC{} grant broadcast to peer '{}' failed: {}", k, id,
                                 delivered.error().message());
        failed = morvane_core::saturating_add(failed, g);
      }
    });

    // Undelivered grants and shares of peers that vanished from the walk are offered again.
    const std::uint64_t unsent = n > sent ? n - sent : 0;
    const std::uint64_t leftover = morvane_core::saturating_add(failed, unsent > failed ? unsent - failed : 0);
    if (leftover == 0) return true;
    std::atomic<std::uint32_t>& counter = nic_.reposts_since_grant();
    std::uint32_t cur = counter.load(std::memory_order_relaxed);
    while (true) {
      const std::uint64_t sum = static_cast<std::uint64_t>(cur) + leftover;
      const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32Max));
      if (counter.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) break;
    }
    return failed == 0;
  }

  NicContext& nic_;
  const LoopShared& shared_;
  Clock::time_point now_ = Clock::now();  // read once per pass of the loop
  Clock::time_point last_arrival_;        // last write with immediate data
  Clock::time_point last_cycle_;          // last grant cycle that took a budget
  Clock::time_point last_check_;          // last look for acknowledged consumption
  Clock::time_point retry_after_{};       // no look before this after a failed grant
  std::chrono::milliseconds retry_delay_{0};
  // The slots of one pass awaiting their repost, what each came from, its immediate, and
  // whether it went back.
  std::array<std::uint64_t, kDrainBatch> slots_{};
  std::array<Kind, kDrainBatch> kinds_{};
  std::array<std::uint32_t, kDrainBatch> imms_{};
  std::array<bool, kDrainBatch> reposted_{};
};

}  // namespace

std::vector<std::uint64_t> even_shares(std::uint64_t n, std::size_t peers) {
  std::vector<std::uint64_t> shares(peers, 0);
  if (peers == 0) return shares;
  const std::uint64_t base = n / peers;
  std::uint64_t extra = n % peers;
  for (std::uint64_t& s : shares) {
    s = base;
    if (extra > 0) {
      ++s;
      --extra;
    }
  }
  return shares;
}

std::vector<std::uint64_t> proportional_shares(std::uint64_t n, const std::vector<std::uint64_t>& counts) {
  std::vector<std::uint64_t> shares(counts.size(), 0);
  u128 total = 0;
  for (std::uint64_t c : counts) total += c;
  if (total == 0) return shares;  // nothing to be proportional to

  std::vector<u128> remainders(counts.size());
  u128 given = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const u128 product = static_cast<u128>(n) * counts[i];
    shares[i] = static_cast<std::uint64_t>(product / total);
    remainders[i] = product % total;
    given += shares[i];
  }
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  const u128 left = given < n ? static_cast<u128>(n) - given : 0;
  const std::size_t extra = left < order.size() ? static_cast<std::size_t>(left) : order.size();
  for (std::size_t i = 0; i < extra; ++i) ++shares[order[i]];
  return shares;
}

void dispatch_recv_completion(NicContext& nic, const LoopShared& shared, const RecvCompletion& completion) {
  Loop(nic, shared).dispatch(std::span<const RecvCompletion>(&completion, 1));
}

void dispatch_recv_batch(NicContext& nic, const LoopShared& shared, std::span<const RecvCompletion> completions) {
  Loop(nic, shared).dispatch(completions);
}

bool on_event_loop_thread() { return t_on_loop_thread; }

void event_loop_thread(NicRef nic, LoopShared shared, std::shared_ptr<std::atomic<bool>> ended) {
  t_on_loop_thread = true;
  try {
    // One loop per NIC at a time: a loop started while its predecessor still finishes a
    // callback (stopped from that callback) takes over only once the predecessor is gone.
    std::unique_lock<std::mutex> turn(nic->loop_mutex(), std::defer_lock);
    while (!turn.try_lock()) {
      if (!shared.running->load(std::memory_order_acquire)) break;
      std::this_thread::sleep_for(kHandoverPoll);
    }
    if (turn.owns_lock()) Loop(*nic, shared).run();
  } catch (const std::exception& e) {
    // An internal fault ends this loop alone; the host keeps the others and its node.
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop ended by an internal failure: {}", nic->nic_index(),
                             e.what());
  } catch (...) {
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop ended by an internal failure", nic->nic_index());
  }
  ended->store(true, std::memory_order_release);
}

std::vector<LoopThread> start_event_loops(const NicList& nics, const LoopShared& shared) {
  std::vector<LoopThread> threads;
  threads.reserve(nics.size());
  for (const NicRef& nic : nics) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
      threads.push_back(LoopThread{std::thread(event_loop_thread, nic, shared, ended), ended});
    } catch (const std::system_error&) {
      // The loops already spawned keep running, unrecorded.
      for (LoopThread& t : threads) t.thread.detach();
      throw std::runtime_error("failed to spawn event loop thread");
    }
    name_thread(threads.back().thread, nic->nic_index());
  }
  return threads;
}

}  // namespace tavrin
