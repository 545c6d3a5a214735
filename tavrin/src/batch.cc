// Batched writes. The operations of one target go through one initiator in order, as chains
// of work requests of which only some are signalled; the last one carries the target's
// notification, so the initiator's ordering puts it behind every other byte of that target.
#include "tavrin/src/batch.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane-core/src/log.h"
#include "morvane-core/src/transport.h"
#include "tavrin/src/peer_msg.h"
#include "tavrin/src/transfer.h"

namespace tavrin {

using morvane_core::ChainWrite;
using morvane_core::SendCompletion;
using morvane_core::Transport;
using morvane_core::TransportError;

namespace {

constexpr const char* kTarget = "tavrin::transfer";

// Work requests per doorbell, and how often within a chain one is signalled so that
// completions free window bytes before the chain's end.
constexpr std::size_t kChain = 64;
constexpr std::size_t kSignalEvery = 32;

// Up to this many targets are told apart by a linear scan; beyond, by a map on their ids.
constexpr std::size_t kLinearTargets = 16;

// One buffer, whichever copy of its descriptor names it.
bool same_target(const tavrin_buffer_desc& a, const tavrin_buffer_desc& b) {
  return &a == &b || (a.id == b.id && a.addr == b.addr && a.nic_count == b.nic_count &&
                      std::memcmp(&a.keys[0], &b.keys[0], sizeof a.keys[0]) == 0);
}

struct Group {
  const tavrin_buffer_desc* target;
  std::vector<std::size_t> ops;  // indices into the batch, ascending
};

std::vector<Group> group_by_target(std::span<const tavrin_write_op> ops) {
  std::vector<Group> groups;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_id;  // used past kLinearTargets
  std::size_t last = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const tavrin_buffer_desc& t = *ops[i].target;
    if (!groups.empty() && same_target(*groups[last].target, t)) {
      groups[last].ops.push_back(i);
      continue;
    }
    std::optional<std::size_t> found;
    if (groups.size() <= kLinearTargets) {
      for (std::size_t g = 0; g < groups.size() && !found; ++g) {
        if (same_target(*groups[g].target, t)) found = g;
      }
    } else {
      for (std::size_t g : by_id[t.id]) {
        if (same_target(*groups[g].target, t)) {
          found = g;
          break;
        }
      }
    }
    if (!found) {
      found = groups.size();
      groups.push_back(Group{&t, {}});
      if (groups.size() == kLinearTargets + 1) {
        for (std::size_t g = 0; g < groups.size(); ++g) by_id[groups[g].target->id].push_back(g);
      } else if (groups.size() > kLinearTargets + 1) {
        by_id[t.id].push_back(*found);
      }
    }
    last = *found;
    groups[last].ops.push_back(i);
  }
  return groups;
}

void keep_lowest(std::optional<BatchFailure>& worst, std::optional<BatchFailure> f) {
  if (f && (!worst || f->index < worst->index)) worst = std::move(f);
}

// The operations of one target on one initiator of one NIC.
class GroupRun {
 public:
  GroupRun(NicContext& nic, Route& route, const tavrin_nic_key& entry, std::span<const tavrin_write_op> ops,
           const Group& group, bool notify, std::uint64_t dc_key, std::span<std::uint32_t> status)
      : nic_(nic),
        flow_(nic.flow()),
        route_(route),
        entry_{entry.dctn, entry.rkey, group.target->addr},
        ops_(ops),
        group_(group),
        notify_(notify),
        dc_key_(dc_key),
        status_(status),
        window_(route.window(flow_)),
        spare_(window_.spares.mine()),
        writes_(nic.counters().writer()),
        depth_(std::max<std::size_t>(
            1, std::min<std::size_t>(nic.settings().dci_send_queue_depth, nic.settings().cq_depth))),
        lkeys_(group.ops.size()),
        attempts_(group.ops.size(), 0) {}

  std::optional<BatchFailure> run() {
    const std::size_t n = group_.ops.size();
    std::vector<morvane_core::MrRef> registered;  // held until every request has ended
    for (std::size_t pos = 0; pos < n; ++pos) {
      const tavrin_write_op& op = op_at(pos);
      auto key = resolve_local_lkey(nic_, op.src, op.len);
      if (!key.ok()) {
        fail(pos, std::move(key).error());
        continue;
      }
      lkeys_[pos] = key->lkey;
      if (key->temporary) registered.push_back(std::move(key->temporary));
      pending_.push_back(pos);
    }
    if (pending_.empty()) return std::move(failure_);

    std::optional<morvane_core::DciGuard> guard = nic_.dci_pool().acquire();
    if (!guard) {
      fail(pending_.front(), TavError{TavError::NoDciAvailable{}});
      return std::move(failure_);
    }
    dci_ = &guard->dci();

    while ((!stopped_ && !pending_.empty()) || !outstanding_.empty()) {
      std::size_t posted = 0;
      if (!stopped_ && !pending_.empty() && outstanding_.size() < depth_) posted = post_chain();
      const bool must_wait = posted == 0 || outstanding_.size() >= depth_ || stopped_ || pending_.empty();
      reap(must_wait);
    }
    // A credit is spent only by a notification that went out, or may have.
    if (credit_ != nullptr && !credit_spent_ && !credit_maybe_used_) flow_.release_credit(*credit_);
    return std::move(failure_);
  }

 private:
  // The target's key entry and address, as every request of the run uses them.
  struct Entry {
    std::uint32_t dctn;
    std::uint32_t rkey;
    std::uint64_t addr;
    std::uint64_t remote_addr_of(const tavrin_write_op& op) const { return addr + op.remote_offset; }
  };
  struct Posted {
    std::size_t pos;
    std::uint64_t wr_id;
    std::uint64_t len;
    bool imm;
  };

  const tavrin_write_op& op_at(std::size_t pos) const { return ops_[group_.ops[pos]]; }
  void set_status(std::size_t pos, tavrin_op_status s) {
    if (!status_.empty()) status_[group_.ops[pos]] = s;
  }

  void fail(std::size_t pos, TavError error) {
    set_status(pos, TAVRIN_OP_FAILED);
    group_failed_ = true;
    keep_lowest(failure_, BatchFailure{group_.ops[pos], std::move(error)});
  }

  // Builds and posts one chain from the head of the pending operations, as far as the send
  // queue, the window and the chain length allow. Waits for window room or a credit only
  // when nothing of this run is in flight, so the run never waits on its own bytes.
  std::size_t post_chain() {
    chain_.clear();
    std::vector<Posted>& posting = posting_;
    posting.clear();
    const Gid& gid = route_.gid();
    while (!pending_.empty() && outstanding_.size() + chain_.size() < depth_ && chain_.size() < kChain) {
      const std::size_t pos = pending_.front();
      const tavrin_write_op& op = op_at(pos);
      if (!FlowControl::try_admit(window_, spare_, op.len)) {
        if (!outstanding_.empty() || !chain_.empty()) break;
        if (auto admitted = flow_.acquire_window(gid, window_, op.len); !admitted.ok()) {
          pending_.pop_front();
          fail(pos, std::move(admitted).error());
          stopped_ = true;
          break;
        }
      }
      const bool imm = notify_ && !group_failed_ && pos + 1 == group_.ops.size();
      if (imm && credit_ == nullptr) {
        FlowControl::Credits& credits = route_.credits(flow_);
        if (!FlowControl::try_take_credit(credits)) {
          CreditAsker asker(nic_, route_.ah(), entry_.dctn, dc_key_);
          if (auto taken = flow_.acquire_credit(gid, credits, asker.request()); !taken.ok()) {
            flow_.release_window(window_, spare_, op.len);
            pending_.pop_front();
            fail(pos, std::move(taken).error());
            stopped_ = true;
            break;
          }
        }
        credit_ = &credits;
      }
      pending_.pop_front();
      const std::uint64_t wr_id = dci_->next_wr_id();
      const bool signaled = ++since_signal_ >= kSignalEvery;
      if (signaled) since_signal_ = 0;
      chain_.push_back(ChainWrite{reinterpret_cast<std::uint64_t>(op.src), lkeys_[pos],
                                  static_cast<std::uint32_t>(op.len), entry_.remote_addr_of(op), entry_.rkey, wr_id,
                                  static_cast<std::uint32_t>(op.target->id), imm, signaled});
      posting.push_back(Posted{pos, wr_id, op.len, imm});
    }
    if (chain_.empty()) return 0;
    if (!chain_.back().signaled) {
      chain_.back().signaled = true;
      since_signal_ = 0;
    }
    auto posted = Transport::post_dc_write_chain(*dci_, route_.ah(), entry_.dctn, dc_key_, chain_);
    if (!posted.ok()) {
      (void)nic_.dci_pool().recover(*dci_);
      for (const Posted& p : posting) flow_.release_window(window_, spare_, p.len);
      // Nothing of the chain went out: its first operation failed, the rest were not tried.
      fail(posting.front().pos, TavError{TavError::TransportFailed{std::move(posted).error()}});
      stopped_ = true;
      return 0;
    }
    for (const Posted& p : posting) {
      if (p.imm) writes_.posted();
      outstanding_.push_back(p);
    }
    return posting.size();
  }

  // Takes the completions that are there; with `must_wait`, waits for one first.
  void reap(bool must_wait) {
    const auto timeout = nic_.settings().completion_timeout;
    while (!outstanding_.empty()) {
      std::optional<SendCompletion> c = Transport::try_send_completion(dci_->cq());
      if (!c) {
        if (!must_wait) return;
        auto waited = Transport::next_send_completion(dci_->cq(), timeout);
        if (!waited.ok()) {
          timed_out(std::move(waited).error());
          return;
        }
        c = std::move(waited).value();
      }
      must_wait = false;
      handle(std::move(*c));
    }
  }

  bool mine(std::uint64_t wr_id) const {
    if (!outstanding_.empty() && wr_id >= outstanding_.front().wr_id && wr_id <= outstanding_.back().wr_id) {
      return true;
    }
    morvane_core::log::debug(kTarget, "write_batch: discarded a stale completion: wr_id={}", wr_id);
    return false;
  }

  // Every request up to and including `wr_id` completed (the unsignalled ones before it did
  // too: an initiator completes in order).
  void complete_through(std::uint64_t wr_id) {
    while (!outstanding_.empty() && outstanding_.front().wr_id <= wr_id) {
      const Posted p = outstanding_.front();
      outstanding_.pop_front();
      flow_.release_window(window_, spare_, p.len);
      if (p.imm) {
        writes_.wait_ended();
        writes_.completed();
        credit_spent_ = true;
      }
      set_status(p.pos, TAVRIN_OP_COMPLETED);
    }
    flow_.window_increase(window_);
  }

  // A request that will be posted again: it holds nothing meanwhile but its credit.
  void set_aside(const Posted& p, std::vector<std::size_t>& again) {
    flow_.release_window(window_, spare_, p.len);
    if (p.imm) writes_.wait_ended();
    again.push_back(p.pos);
  }

  void handle(SendCompletion c) {
    if (!mine(c.wr_id)) return;
    if (!c.error) {
      complete_through(c.wr_id);
      return;
    }
    if (outstanding_.front().wr_id < c.wr_id) complete_through(c.wr_id - 1);
    const Posted failed = outstanding_.front();
    outstanding_.pop_front();
    flow_.release_window(window_, spare_, failed.len);
    if (failed.imm) writes_.wait_ended();

    // Everything behind the failure comes back flushed; those are posted again once the
    // initiator is re-armed.
    std::vector<std::size_t> again;
    const auto timeout = nic_.settings().completion_timeout;
    while (!outstanding_.empty()) {
      auto next = Transport::next_send_completion(dci_->cq(), timeout);
      if (!next.ok()) break;
      if (!mine(next->wr_id)) continue;
      if (!next->error) {
        complete_through(next->wr_id);
        continue;
      }
      if (outstanding_.front().wr_id < next->wr_id) complete_through(next->wr_id - 1);
      set_aside(outstanding_.front(), again);
      outstanding_.pop_front();
    }
    for (const Posted& p : outstanding_) set_aside(p, again);
    outstanding_.clear();
    (void)nic_.dci_pool().recover(*dci_);
    settle(failed, std::move(*c.error), /*timed_out=*/false, again);
  }

  // No completion within the limit: the oldest request is taken to have timed out, and the
  // initiator is re-armed, which drops whatever it still held.
  void timed_out(TransportError error) {
    const Posted failed = outstanding_.front();
    outstanding_.pop_front();
    flow_.release_window(window_, spare_, failed.len);
    if (failed.imm) writes_.wait_ended();
    std::vector<std::size_t> again;
    for (const Posted& p : outstanding_) set_aside(p, again);
    outstanding_.clear();
    (void)nic_.dci_pool().recover(*dci_);
    settle(failed, std::move(error), /*timed_out=*/true, again);
  }

  // Retries the failed request as a single write would be retried, or fails its operation;
  // either way the requests set aside go back to the head of the queue, in order.
  void settle(const Posted& failed, TransportError error, bool timed_out, std::vector<std::size_t>& again) {
    NicCounters& counters = nic_.counters();
    const std::uint32_t attempt = ++attempts_[failed.pos];
    const bool retry = error.retryable() && attempt - 1 < nic_.settings().max_write_retries;
    for (std::size_t i = 0; i < again.size(); ++i) NicCounters::bump(counters.flow_stalls);
    if (retry) {
      flow_.window_decrease(window_);
      NicCounters::bump(counters.flow_stalls);
      std::this_thread::sleep_for(retry_backoff(attempt));
      again.insert(again.begin(), failed.pos);
    } else {
      // A notification that timed out may have reached its peer and used its slot.
      if (failed.imm && timed_out) credit_maybe_used_ = true;
      fail(failed.pos, TavError{TavError::TransportFailed{std::move(error)}});
    }
    pending_.insert(pending_.begin(), again.begin(), again.end());
  }

  NicContext& nic_;
  FlowControl& flow_;
  Route& route_;
  const Entry entry_;
  std::span<const tavrin_write_op> ops_;
  const Group& group_;
  const bool notify_;
  const std::uint64_t dc_key_;
  std::span<std::uint32_t> status_;
  PeerWindow& window_;
  ThreadSpares::Spare* spare_;
  NicCounters::Writer writes_;
  const std::size_t depth_;  // requests in flight: at most the send queue and the CQ hold
  std::vector<std::uint32_t> lkeys_;
  std::vector<std::uint32_t> attempts_;  // failures so far, per position

  morvane_core::Dci* dci_ = nullptr;
  std::deque<std::size_t> pending_;  // positions not yet posted (or to post again), ascending
  std::deque<Posted> outstanding_;   // posted, not yet ended, in posting order
  std::vector<ChainWrite> chain_;
  std::vector<Posted> posting_;
  std::size_t since_signal_ = 0;
  bool stopped_ = false;       // a failure that ends posting: the rest is not attempted
  bool group_failed_ = false;  // an operation failed: the target is not announced
  FlowControl::Credits* credit_ = nullptr;
  bool credit_spent_ = false;
  bool credit_maybe_used_ = false;
  std::optional<BatchFailure> failure_;
};

}  // namespace

std::optional<BatchFailure> check_batch(std::span<const tavrin_write_op> ops) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const tavrin_write_op& op = ops[i];
    if (op.target->nic_count == 0) return BatchFailure{i, TavError{TavError::NicKeyMismatch{0}}};
    if (auto refused = refuse_extent(op.target->addr, op.len, op.remote_offset)) {
      return BatchFailure{i, std::move(*refused)};
    }
  }
  return std::nullopt;
}

std::optional<BatchFailure> write_batch(const NicList& nics, std::span<const tavrin_write_op> ops, bool notify,
                                        std::uint64_t dc_key, std::span<std::uint32_t> status,
                                        std::size_t (*next_nic)(void*), void* context) {
  std::fill(status.begin(), status.end(), TAVRIN_OP_NOT_ATTEMPTED);
  if (nics.empty()) return BatchFailure{0, TavError{TavError::NoNicAvailable{}}};
  std::optional<BatchFailure> worst;
  for (const Group& group : group_by_target(ops)) {
    const std::size_t nic_index = next_nic(context) % nics.size();
    NicContext& nic = *nics[nic_index];
    const tavrin_buffer_desc& target = *group.target;
    const tavrin_nic_key& entry = target.keys[select_key_entry(nic.gid(), nic_index, target)];
    auto route = nic.route_to(gid_of(entry), entry.lid);
    if (!route.ok()) {
      keep_lowest(worst, BatchFailure{group.ops.front(), std::move(route).error()});
      if (!status.empty()) status[group.ops.front()] = TAVRIN_OP_FAILED;
      continue;
    }
    GroupRun run(nic, **route, entry, ops, group, notify, dc_key, status);
    keep_lowest(worst, run.run());
  }
  return worst;
}

}  // namespace tavrin
