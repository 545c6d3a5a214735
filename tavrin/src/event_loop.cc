#include "tavrin/src/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "morvane-core/src/cpu_relax.h"
#include "morvane-core/src/cq_events.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/transport.h"
#include "tavrin/src/affinity.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/grant_cycle.h"
#include "tavrin/src/peer_msg.h"

namespace tavrin {

namespace {

constexpr std::string_view kTarget = "tavrin::event_loop";

using Clock = std::chrono::steady_clock;

// Completions taken off the receive CQ per drain. The CQ holds at least one entry per receive
// slot and a drain ends polling before any slot goes back, so the bound only sizes the array.
constexpr std::size_t kDrainBatch = 64;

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

// In Block mode a loop sleeps on its receive CQ once no data or message has arrived for
// this long. A conversation's turns (a write, its callback, the notice back) come within
// tens of microseconds and a request that follows a reply usually within a millisecond, so
// these keep the spin's latency; a quiet millisecond costs what the spin and the short
// sleeps cost in it (a few hundred microseconds of CPU), so a loop woken at most once a
// millisecond still leaves most of its core free, and an idle one wakes for nothing.
// TAVRIN_LOOP_QUIET_US sets it.
constexpr std::uint64_t kDefaultQuietUs = 1000;

// While its loop thread waits for the previous loop of its NIC to end.
constexpr auto kHandoverPoll = std::chrono::microseconds(50);

thread_local bool t_on_loop_thread = false;

// A number of microseconds up to kMaxSpinUs: `text`, the value of the environment variable
// `name`; anything else keeps `fallback` and says so in a debug record.
std::chrono::microseconds env_microseconds(const char* text, std::string_view name, std::uint64_t fallback,
                                           std::string_view what) {
  if (text == nullptr) return std::chrono::microseconds(fallback);
  std::uint64_t v = 0;
  bool ok = *text != '\0';
  for (const char* c = text; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9' && v <= kMaxSpinUs;
    v = v * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (!ok || v > kMaxSpinUs) {
    morvane_core::log::debug(kTarget, "{}=\"{}\" is not a number of microseconds up to {}; the loops {} {} us", name,
                             text, kMaxSpinUs, what, fallback);
    return std::chrono::microseconds(fallback);
  }
  return std::chrono::microseconds(v);
}

// TAVRIN_LOOP_SPIN_US, read once per process.
std::chrono::microseconds loop_spin() {
  static const std::chrono::microseconds spin =
      env_microseconds(std::getenv("TAVRIN_LOOP_SPIN_US"), "TAVRIN_LOOP_SPIN_US", kDefaultSpinUs, "spin");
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
  bool quiet_for(Clock::time_point now, std::chrono::microseconds d) const { return now - last_busy_ >= d; }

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
  Loop(NicContext& nic, const LoopShared& shared)
      : nic_(nic), shared_(shared), grants_(grant_parts(nic, shared), Clock::now()) {}

  void run() {
    pin();
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop started", nic_.nic_index());
    std::array<morvane_core::RecvCompletion, kDrainBatch> batch;
    std::array<RecvCompletion, kDrainBatch> decoded;
    (void)prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs, 0, 0, 0);
    IdleWait idle(loop_spin());
    const bool may_sleep = shared_.idle == LoopIdle::Block && sleep_possible();
    const std::chrono::microseconds quiet = loop_quiet();
    // Set from the arming of the receive CQ until the loop has slept or something arrived.
    bool armed = false;
    while (shared_.running->load(std::memory_order_acquire)) {
      // The device learns that these entries are consumed before any of their slots is
      // reposted, so arrivals admitted by the reposts always find room in the CQ.
      const std::size_t n = morvane_core::Transport::drain_receives(nic_.dct(), batch);
      // One reading of the clock per pass: the time of this batch's arrivals, of the grant
      // checks and of the idle step.
      now_ = Clock::now();
      for (std::size_t i = 0; i < n; ++i) decoded[i] = decode(batch[i]);
      dispatch(std::span<const RecvCompletion>(decoded.data(), n));
      grants_.on_tick(now_);
      if (n > 0) {
        idle.busy(now_);
        if (armed) nic_.loop_wake().awake();
        armed = false;
      } else if (!may_sleep || !idle.quiet_for(now_, quiet)) {
        idle.wait(now_);
      } else if (!armed) {
        // A completion that came before the arming raises no event, so the pass after it
        // polls once more before the loop sleeps.
        nic_.loop_wake().sleeping();
        armed = nic_.dct().recv_events().arm();
        if (!armed) {
          nic_.loop_wake().awake();
          idle.wait(now_);
        }
      } else {
        sleep();
        armed = false;
      }
    }
    if (armed) nic_.loop_wake().awake();
  }

 private:
  void pin() {
    const auto node = rdma_device_numa_node(nic_.device().device_name());
    if (!node) return;
    const std::vector<std::uint64_t> cpus = cpus_for_numa_node(*node);
    pin_current_thread(cpus);
  }

  bool sleep_possible() const {
    if (nic_.loop_wake().usable()) return true;
    morvane_core::log::debug(kTarget, "tavrin NIC{} has no eventfd; its loop does not sleep on its receive CQ",
                             nic_.nic_index());
    return false;
  }

  // After the arming and a pass that found nothing: sleeps until the receive CQ's channel
  // has an event, the loop is woken (stop, an acknowledgement), or the grant cycle may have
  // something to grant.
  void sleep() {
    LoopWake& wake = nic_.loop_wake();
    morvane_core::CqEvents& events = nic_.dct().recv_events();
    timespec limit{};
    timespec* until = nullptr;
    if (const std::optional<Clock::time_point> due = grants_.next_tick()) {
      const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      until = &limit;
    }
    std::array<pollfd, 2> fds{pollfd{events.fd(), POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
    wake.count_sleep();
    (void)ppoll(fds.data(), fds.size(), until, nullptr);
    wake.awake();
    if (fds[1].revents != 0) wake.clear();
    if (fds[0].revents != 0) (void)events.take();
  }

  // The NIC's grant cycle, its grants sent as control messages through the NIC.
  static GrantCycle::Parts grant_parts(NicContext& nic, const LoopShared& shared) {
    const std::uint64_t key = shared.dc_access_key;
    auto send = [&nic, key](const std::string&, const PeerNic& to, std::uint32_t credits) {
      return post_peer_msg(nic, to, credit_grant_msg(credits, nic.gid()), key, kGrantTimeout);
    };
    return GrantCycle::Parts{
        nic.grants(),    nic.flow(),      nic.counters(),     *shared.peers, nic.settings().credit_grant_batch,
        nic.nic_index(), std::move(send), system_wait_clock()};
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
            if (const std::optional<PeerMsg> msg = read_peer_msg(c)) {
              // A completion notice reaches the host after every earlier write of the batch,
              // as the completions came, and before its own slot goes back.
              if (pending > 0 && msg->kind == static_cast<std::uint32_t>(PeerMsgKind::Completion)) {
                finish(pending);
                pending = 0;
              }
              on_peer_msg(*msg);
            }
            break;
          case RecvCompletion::Opcode::RecvWithImm:
            grants_.on_arrival(now_);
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
      // takes the record, so it must be there when the host hears of the write.
      shared_.arrival_nic->record(imms_[i], k);
      if (reposted_[i]) grants_.on_repost(now_);
      // The host hears of the write after the library's own bookkeeping, even when the slot
      // could not go back.
      const tavrin_receive_cb cb = shared_.receive_cb->load(std::memory_order_relaxed);
      if (cb != nullptr) cb(imms_[i], k);
    }
  }

  // The control message in a received slot, decoded once; an undersized one is recorded and
  // ignored.
  std::optional<PeerMsg> read_peer_msg(const RecvCompletion& c) const {
    if (c.byte_len < kPeerMsgSize) {
      morvane_core::log::debug(kTarget, "tavrin NIC{} undersized SEND ({} < {} bytes); ignoring", nic_.nic_index(),
                               c.byte_len, kPeerMsgSize);
      return std::nullopt;
    }
    return decode_peer_msg(nic_.recv_slot(c.slot));
  }

  // Grants count only from a NIC this one has written to or that a registered peer has: a
  // grant from any other GID would make a credit entry that is never removed, so a flood of
  // them would grow the table without bound.
  bool grant_sender_known(const Gid& gid) const {
    if (nic_.flow().has_credit_entry(gid)) return true;
    bool found = false;
    shared_.peers->for_each([&](const std::string&, const PeerInfo& info) {
      found = found || std::any_of(info.nics.begin(), info.nics.end(), [&](const PeerNic& n) { return n.gid == gid; });
    });
    return found;
  }

  void on_peer_msg(const PeerMsg& msg) {
    const std::size_t k = nic_.nic_index();
    switch (msg.kind) {
      case static_cast<std::uint32_t>(PeerMsgKind::Completion): {
        const tavrin_completion_cb cb = shared_.completion_cb->load(std::memory_order_acquire);
        if (cb != nullptr) cb(msg.req_id, msg.status, k);
        return;
      }
      case static_cast<std::uint32_t>(PeerMsgKind::CreditGrant):
        if (!grant_sender_known(msg.sender_gid)) {
          morvane_core::log::debug(kTarget, "tavrin NIC{} credit grant from unknown GID {}; dropping", k,
                                   gid_hex(msg.sender_gid));
          return;
        }
        nic_.flow().add_credits(msg.sender_gid, msg.credits);
        return;
      case static_cast<std::uint32_t>(PeerMsgKind::CreditRequest):
        // Answered at the end of this pass, once its writes' slots are back.
        if (!grants_.on_request(msg.sender_gid)) {
          morvane_core::log::debug(kTarget, "tavrin NIC{} credit request from unknown GID {}; ignoring", k,
                                   gid_hex(msg.sender_gid));
        }
        return;
      default:
        morvane_core::log::debug(kTarget, "tavrin NIC{} unknown PeerMsg kind: {}", k, msg.kind);
        return;
    }
  }

  NicContext& nic_;
  const LoopShared& shared_;
  Clock::time_point now_ = Clock::now();  // read once per pass of the loop
  GrantCycle grants_;
  // The slots of one pass awaiting their repost, what each came from, its immediate, and
  // whether it went back.
  std::array<std::uint64_t, kDrainBatch> slots_{};
  std::array<Kind, kDrainBatch> kinds_{};
  std::array<std::uint32_t, kDrainBatch> imms_{};
  std::array<bool, kDrainBatch> reposted_{};
};

}  // namespace

void dispatch_recv_completion(NicContext& nic, const LoopShared& shared, const RecvCompletion& completion) {
  Loop(nic, shared).dispatch(std::span<const RecvCompletion>(&completion, 1));
}

void dispatch_recv_batch(NicContext& nic, const LoopShared& shared, std::span<const RecvCompletion> completions) {
  Loop(nic, shared).dispatch(completions);
}

bool on_event_loop_thread() { return t_on_loop_thread; }

LoopIdle default_loop_idle() {
  static const LoopIdle idle = [] {
    const char* text = std::getenv("TAVRIN_LOOP_IDLE");
    if (text == nullptr) return LoopIdle::Spin;
    const std::string_view v(text);
    if (v == "block") return LoopIdle::Block;
    if (v != "spin") {
      morvane_core::log::debug(kTarget, "TAVRIN_LOOP_IDLE=\"{}\" is neither \"spin\" nor \"block\"; the loops spin",
                               text);
    }
    return LoopIdle::Spin;
  }();
  return idle;
}

std::chrono::microseconds loop_quiet() {
  static const std::chrono::microseconds quiet =
      env_microseconds(std::getenv("TAVRIN_LOOP_QUIET_US"), "TAVRIN_LOOP_QUIET_US", kDefaultQuietUs, "stay awake");
  return quiet;
}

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
