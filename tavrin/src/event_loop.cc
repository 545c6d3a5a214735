#include "tavrin/src/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "tavrin/src/affinity.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/saturating.h"
#include "tavrin/src/peer_msg.h"

namespace tavrin {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::string_view kTarget = "tavrin::event_loop";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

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
    ibv_cq_ex* cq = nic_.dct().recv_cq().get();
    while (shared_.running->load(std::memory_order_relaxed)) {
      ibv_poll_cq_attr attr{};
      if (verbs::start_poll(cq, &attr) != 0) {
        // Empty (ENOENT) or failing alike: nothing to do this pass.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
        continue;
      }
      // Everything present is handled in this pass, however much it is.
      do {
        handle(cq);
      } while (verbs::next_poll(cq) == 0);
      verbs::end_poll(cq);
    }
  }

 private:
  void pin() {
    const auto node = rdma_device_numa_node(nic_.device().device_name());
    if (!node) return;
    const std::vector<std::uint64_t> cpus = cpus_for_numa_node(*node);
    pin_current_thread(cpus);
  }

  static RecvCompletion decode(ibv_cq_ex* cq) {
    RecvCompletion c{};
    c.slot = cq->wr_id;
    c.ok = cq->status == IBV_WC_SUCCESS;
    c.status = static_cast<int>(cq->status);
    if (!c.ok) {
      c.vendor_err = verbs::wc_read_vendor_err(cq);
      return c;
    }
    const ibv_wc_opcode opcode = verbs::wc_read_opcode(cq);
    c.raw_opcode = static_cast<int>(opcode);
    switch (opcode) {
      case IBV_WC_RECV:
        c.opcode = RecvCompletion::Opcode::Recv;
        c.byte_len = verbs::wc_read_byte_len(cq);
        break;
      case IBV_WC_RECV_RDMA_WITH_IMM:
        c.opcode = RecvCompletion::Opcode::RecvWithImm;
        // Travels in host byte order: nothing is swapped on either side.
        c.imm = static_cast<std::uint32_t>(verbs::wc_read_imm_data(cq));
        break;
      default:
        c.opcode = RecvCompletion::Opcode::Other;
        break;
    }
    return c;
  }

  void handle(ibv_cq_ex* cq) { dispatch(decode(cq)); }

 public:
  void dispatch(const RecvCompletion& c) {
    NicCounters& counters = nic_.counters();
    const std::size_t k = nic_.nic_index();
    NicCounters::bump(counters.recv_completions);
    if (c.slot >= nic_.recv_slot_count()) {
      // Never one of the slots this NIC posted: nothing to read, nothing to give back.
      morvane_core::log::debug(kTarget, "tavrin NIC{} recv completion for unknown slot {}; ignoring", k, c.slot);
      return;
    }
    const auto slot = static_cast<std::uint32_t>(c.slot);

    if (!c.ok) {
      NicCounters::bump(counters.recv_errors);
      morvane_core::log::debug(kTarget, "tavrin NIC{} recv CQ error: status={} vendor_err={} slot={}",
                               k, c.status, c.vendor_err, slot);
      auto reposted = repost(slot);
      if (!reposted) {
        morvane_core::log::debug(kTarget,
                                 "tavrin NIC{} failed to repost recv slot {} after CQ error: {}", k,
                                 slot, reposted.error().message());
      }
      return;
    }

    switch (c.opcode) {
      case RecvCompletion::Opcode::Recv:
        on_peer_msg(slot, c.byte_len);
        repost_or_log(slot);
        return;
      case RecvCompletion::Opcode::RecvWithImm:
        on_data(slot, c.imm);
        return;
      case RecvCompletion::Opcode::Other:
        morvane_core::log::debug(kTarget, "tavrin NIC{} unexpected recv opcode: {}", k, c.raw_opcode);
        repost_or_log(slot);
        return;
    }
  }

 private:
  void on_peer_msg(std::uint32_t slot, std::uint32_t byte_len) {
    const std::size_t k = nic_.nic_index();
    if (byte_len < kPeerMsgSize) {
      morvane_core::log::debug(kTarget, "tavrin NIC{} undersized SEND ({} < {} bytes); ignoring", k,
                               byte_len, kPeerMsgSize);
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

  void on_data(std::uint32_t slot, std::uint32_t imm) {
    const std::size_t k = nic_.nic_index();
    shared_.arrival_nic->insert_or_assign(imm, k);
    if (repost_or_log(slot)) grant_accounting();
    // The host hears of the write after the library's own bookkeeping, even when the slot
    // could not go back.
    const tavrin_receive_cb cb = shared_.receive_cb->load(std::memory_order_relaxed);
    if (cb != nullptr) cb(imm, k);
  }

  Result<void> repost(std::uint32_t slot) {
    auto posted = nic_.post_recv_slot(slot);
    if (posted) NicCounters::bump(nic_.counters().recv_reposts);
    return posted;
  }

  bool repost_or_log(std::uint32_t slot) {
    auto reposted = repost(slot);
    if (reposted) return true;
    morvane_core::log::debug(kTarget, "tavrin NIC{} failed to repost recv slot {}: {}",
                             nic_.nic_index(), slot, reposted.error().message());
    return false;
  }

  // The configured batch, but never more than the per-peer credit cap: with many peers the
  // cap falls below the batch (960 for 8 peers and the defaults), and a writer holding at
  // most `cap` credits could otherwise never make its receiver reach the batch, so both would
  // wait for each other for good. Nodes of one deployment register the same peers, so this
  // node's cap is what its writers hold for it.
  std::uint32_t grant_batch() const {
    const std::int64_t cap = std::max<std::int64_t>(1, nic_.flow().peer_credit_cap());
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(nic_.settings().credit_grant_batch, cap));
  }

  void grant_accounting() {
    std::atomic<std::uint32_t>& counter = nic_.reposts_since_grant();
    std::uint32_t n = counter.load(std::memory_order_relaxed);
    while (true) {
      const std::uint32_t next = n == kU32Max ? n : n + 1;
      if (counter.compare_exchange_weak(n, next, std::memory_order_acq_rel)) {
        n = next;
        break;
      }
    }
    if (n < grant_batch()) return;
    std::uint32_t expected = n;
    if (!counter.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    grant(n);
  }

  // One grant cycle of budget n: shares by recorded consumption (evenly without any), one
  // CreditGrant per peer with a share, and whatever is not delivered back into the budget.
  void grant(std::uint32_t n) {
    PeerRegistry& peers = *shared_.peers;
    std::size_t peer_count = 0;
    peers.for_each([&](const std::string&, const PeerInfo& info) {
      if (!info.nics.empty()) ++peer_count;
    });
    if (peer_count == 0) return;  // nobody to grant to: the budget is dropped

    FlowControl& flow = nic_.flow();
    const std::vector<std::pair<std::string, std::uint64_t>> consumed = flow.take_peer_consumption();
    std::vector<std::uint64_t> counts;
    counts.reserve(consumed.size());
    for (const auto& [id, c] : consumed) counts.push_back(c);
    const bool even = std::all_of(counts.begin(), counts.end(), [](std::uint64_t c) { return c == 0; });

    std::vector<std::uint64_t> even_split;
    std::unordered_map<std::string_view, std::uint64_t> by_peer;
    if (even) {
      even_split = even_shares(n, peer_count);
    } else {
      const std::vector<std::uint64_t> shares = proportional_shares(n, counts);
      for (std::size_t i = 0; i < consumed.size(); ++i) {
        const auto& [id, c] = consumed[i];
        // Consumption the share does not cover waits for the next cycle.
        if (c > shares[i]) flow.refund_peer_consumed(id, c - shares[i]);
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
      auto delivered = post_peer_msg(nic_, info.entry_for(k), msg, shared_.dc_access_key,
                                     kGrantWrId, kGrantTimeout);
      NicCounters& counters = nic_.counters();
      if (delivered) {
        NicCounters::bump(counters.peer_msgs_sent);
        NicCounters::bump(counters.grants_sent);
        sent = morvane_core::saturating_add(sent, g);
      } else {
        NicCounters::bump(counters.grant_failures);
        flow.refund_peer_consumed(id, g);
        morvane_core::log::debug(kTarget, "tavrin NIC{} grant broadcast to peer '{}' failed: {}", k,
                                 id, delivered.error().message());
        failed = morvane_core::saturating_add(failed, g);
      }
    });

    // Undelivered grants and shares of peers that vanished from the walk are offered again.
    const std::uint64_t unsent = n > sent ? n - sent : 0;
    const std::uint64_t leftover = morvane_core::saturating_add(failed, unsent > failed ? unsent - failed : 0);
    if (leftover == 0) return;
    std::atomic<std::uint32_t>& counter = nic_.reposts_since_grant();
    std::uint32_t cur = counter.load(std::memory_order_relaxed);
    while (true) {
      const std::uint64_t sum = static_cast<std::uint64_t>(cur) + leftover;
      const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32Max));
      if (counter.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) break;
    }
  }

  NicContext& nic_;
  const LoopShared& shared_;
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
  Loop(nic, shared).dispatch(completion);
}

void event_loop_thread(NicRef nic, LoopShared shared) {
  try {
    Loop(*nic, shared).run();
  } catch (const std::exception& e) {
    // An internal fault ends this loop alone; the host keeps the others and its node.
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop ended by an internal failure: {}",
                             nic->nic_index(), e.what());
  } catch (...) {
    morvane_core::log::debug(kTarget, "tavrin NIC{} event loop ended by an internal failure",
                             nic->nic_index());
  }
}

std::vector<std::thread> start_event_loops(const NicList& nics, const LoopShared& shared) {
  std::vector<std::thread> threads;
  threads.reserve(nics.size());
  for (const NicRef& nic : nics) {
    try {
      threads.emplace_back(event_loop_thread, nic, shared);
    } catch (const std::system_error&) {
      // The loops already spawned keep running, unrecorded.
      for (std::thread& t : threads) t.detach();
      throw std::runtime_error("failed to spawn event loop thread");
    }
    name_thread(threads.back(), nic->nic_index());
  }
  return threads;
}

void TavNode::start_event_loops() {
  // Start and stop serialise on the thread list, so a start cannot revive loops that a
  // concurrent stop is about to join.
  std::lock_guard lock(loop_threads_mutex);
  bool expected = false;
  if (!running->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  LoopShared shared{peers, dc_access_key(), receive_cb, completion_cb, running, arrival_nic};
  std::vector<std::thread> threads = tavrin::start_event_loops(nics, shared);
  for (std::thread& t : loop_threads) {
    if (t.joinable()) t.detach();
  }
  loop_threads = std::move(threads);
}

void TavNode::stop_event_loops() {
  std::lock_guard lock(loop_threads_mutex);
  running->store(false, std::memory_order_relaxed);
  std::vector<std::thread> threads = std::move(loop_threads);
  loop_threads.clear();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tavrin
