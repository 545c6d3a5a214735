// Batched writes. The operations of one target go through one initiator in order, as chains
// of work requests of which only some are signalled; the last one carries the target's
// notification, so the initiator's ordering puts it behind every other byte of that target.
#include "tavrin/src/batch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

// A thread keeps the per-operation arrays of its batches up to this many operations; a
// larger batch gives them back when it ends.
constexpr std::size_t kKeptOps = std::size_t{1} << 16;

// The end of a target's list of operations.
constexpr std::size_t kNone = SIZE_MAX;

// One buffer, whichever copy of its descriptor names it.
bool same_target(const tavrin_buffer_desc& a, const tavrin_buffer_desc& b) {
  return &a == &b || (a.id == b.id && a.addr == b.addr && a.nic_count == b.nic_count &&
                      std::memcmp(&a.keys[0], &b.keys[0], sizeof a.keys[0]) == 0);
}

// The operations of one target, in batch order: a list threaded through Scratch::next.
struct Group {
  const tavrin_buffer_desc* target;
  std::size_t first;
  std::size_t last;
};

// What a batch needs per operation and per target, kept by its thread so that a warm batch
// allocates nothing. Nothing a batch calls runs a callback, so a thread never uses its
// scratch twice at once.
struct Scratch {
  std::vector<Group> groups;
  std::vector<std::size_t> next;     // per operation: the next one of its target, or kNone
  std::vector<std::uint32_t> lkeys;  // per operation, resolved on its target's NIC
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_id;  // used past kLinearTargets
  std::vector<std::size_t> ring;     // the run under way: its operations in flight, in order
  std::array<ChainWrite, kChain> chain;  // the run under way: the chain being built

  // Sized for `n` operations; only growth allocates.
  void prepare(std::size_t n) {
    groups.clear();
    by_id.clear();
    if (next.size() < n) {
      next.resize(n);
      lkeys.resize(n);
    }
  }
  void release_if_large() {
    if (next.size() <= kKeptOps) return;
    std::vector<std::size_t>().swap(next);
    std::vector<std::uint32_t>().swap(lkeys);
  }
};

// Held through a pointer: the library's thread-local block must stay small, since a library
// loaded at run time (as Python loads it) gets its block from a small static reserve.
Scratch& scratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();
  return *s;
}

// The group of target `t`, made (starting at operation `op`) when it has none yet.
std::size_t find_group(Scratch& s, const tavrin_buffer_desc& t, std::size_t op) {
  std::vector<Group>& groups = s.groups;
  if (groups.size() <= kLinearTargets) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (same_target(*groups[g].target, t)) return g;
    }
  } else {
    for (std::size_t g : s.by_id[t.id]) {
      if (same_target(*groups[g].target, t)) return g;
    }
  }
  const std::size_t made = groups.size();
  groups.push_back(Group{&t, op, op});
  if (groups.size() == kLinearTargets + 1) {
    for (std::size_t g = 0; g < groups.size(); ++g) s.by_id[groups[g].target->id].push_back(g);
  } else if (groups.size() > kLinearTargets + 1) {
    s.by_id[t.id].push_back(made);
  }
  return made;
}

// Refuses, before anything is taken or posted, an operation that no work request can carry
// or a target without key entries; on the way, lists the operations of each target.
std::optional<BatchFailure> check_and_group(std::span<const tavrin_write_op> ops, Scratch& s) {
  std::size_t* const next = s.next.data();
  // The group operations joined last, held in locals while they keep joining it.
  const tavrin_buffer_desc* current = nullptr;
  std::size_t current_group = 0;
  std::size_t current_last = 0;
  std::uint64_t room = 0;  // the largest offset the current target takes without wrapping
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const tavrin_write_op& op = ops[i];
    next[i] = kNone;
    if (op.target != current) [[unlikely]] {
      const tavrin_buffer_desc& t = *op.target;
      if (t.nic_count == 0) return BatchFailure{i, TavError{TavError::NicKeyMismatch{0}}};
      if (current != nullptr) s.groups[current_group].last = current_last;
      if (current == nullptr || !same_target(*current, t)) {
        current_group = find_group(s, t, i);
        current_last = s.groups[current_group].last;
      }
      current = &t;
      room = UINT64_MAX - t.addr;
    }
    if (op.len > kMaxWriteLen || op.remote_offset > room) [[unlikely]] {
      return BatchFailure{i, *refuse_extent(current->addr, op.len, op.remote_offset)};
    }
    if (current_last != i) next[current_last] = i;
    current_last = i;
  }
  if (current != nullptr) s.groups[current_group].last = current_last;
  return std::nullopt;
}

void keep_lowest(std::optional<BatchFailure>& worst, std::optional<BatchFailure> f) {
  if (f && (!worst || f->index < worst->index)) worst = std::move(f);
}

// The operations of one target on one initiator of one NIC.
class GroupRun {
 public:
  GroupRun(NicContext& nic, Route& route, const tavrin_nic_key& entry, std::span<const tavrin_write_op> ops,
           const Group& group, bool notify, std::uint64_t dc_key, std::uint32_t* status, Scratch& scratch)
      : nic_(nic),
        flow_(nic.flow()),
        route_(route),
        dctn_(entry.dctn),
        rkey_(entry.rkey),
        addr_(group.target->addr),
        imm_data_(static_cast<std::uint32_t>(group.target->id)),
        ops_(ops.data()),
        group_(group),
        notify_(notify),
        dc_key_(dc_key),
        status_(status),
        next_(scratch.next.data()),
        lkeys_(scratch.lkeys.data()),
        chain_(scratch.chain.data()),
        scratch_(scratch),
        window_(route.window(flow_)),
        spare_(window_.spares.mine()),
        writes_(nic.counters().writer()),
        depth_(std::max<std::size_t>(
            1, std::min<std::size_t>(nic.settings().dci_send_queue_depth, nic.settings().cq_depth))) {}

  std::optional<BatchFailure> run() {
    resolve_sources();
    if (cursor_ == kNone) return std::move(failure_);

    std::optional<morvane_core::DciGuard> guard = nic_.dci_pool().acquire();
    if (!guard) {
      fail(cursor_, TavError{TavError::NoDciAvailable{}});
      return std::move(failure_);
    }
    dci_ = &guard->dci();
    if (scratch_.ring.size() < depth_) scratch_.ring.resize(depth_);
    ring_ = scratch_.ring.data();

    while ((!stopped_ && has_pending()) || in_flight_ != 0) {
      std::size_t posted = 0;
      if (!stopped_ && has_pending() && in_flight_ < depth_) posted = post_chain();
      const bool must_wait = posted == 0 || in_flight_ >= depth_ || stopped_ || !has_pending();
      reap(must_wait);
    }
    // A credit is spent only by a notification that went out, or may have.
    if (credit_ != nullptr && !credit_spent_ && !credit_maybe_used_) flow_.release_credit(*credit_);
    return std::move(failure_);
  }

 private:
  void set_status(std::size_t op, tavrin_op_status s) {
    if (status_ != nullptr) status_[op] = s;
  }

  void fail(std::size_t op, TavError error) {
    set_status(op, TAVRIN_OP_FAILED);
    group_failed_ = true;
    keep_lowest(failure_, BatchFailure{op, std::move(error)});
  }

  // Local keys for every source of the target, before anything is posted. One lookup serves
  // every source in the region it found; a source that cannot be resolved fails and leaves
  // the list, so posting never meets it.
  void resolve_sources() {
    // [0, 0] covers no source: none is null or empty.
    std::uint64_t region_start = 0;
    std::uint64_t region_end = 0;
    std::uint32_t region_lkey = 0;
    std::size_t* link = &cursor_;
    for (std::size_t i = group_.first; i != kNone; i = next_[i]) {
      const tavrin_write_op& op = ops_[i];
      const auto start = reinterpret_cast<std::uint64_t>(op.src);
      if (start - region_start <= region_end - region_start && op.len <= region_end - start) [[likely]] {
        lkeys_[i] = region_lkey;
      } else if (std::optional<SendRegion> region = start <= UINT64_MAX - op.len
                                                         ? nic_.find_send_region_bounds(start, op.len)
                                                         : std::nullopt) {
        region_start = region->start;
        region_end = region->end;
        region_lkey = region->lkey;
        lkeys_[i] = region_lkey;
      } else {
        auto key = resolve_local_lkey(nic_, op.src, op.len);
        if (!key.ok()) {
          fail(i, std::move(key).error());
          continue;
        }
        lkeys_[i] = key->lkey;
        if (key->temporary) registered_.push_back(std::move(key->temporary));
      }
      *link = i;
      link = &next_[i];
    }
    *link = kNone;
  }

  // Operations to post come from those set aside for another attempt first (all before the
  // cursor in batch order), then from the cursor on.
  bool has_pending() const { return retry_head_ < retry_.size() || cursor_ != kNone; }
  void consume(std::size_t n) {
    for (; n > 0; --n) {
      if (retry_head_ < retry_.size()) {
        ++retry_head_;
      } else {
        cursor_ = next_[cursor_];
      }
    }
  }

  // Builds and posts one chain from the head of the pending operations, as far as the send
  // queue, the window and the chain length allow. Waits for window room or a credit only
  // when nothing of this run is in flight, so the run never waits on its own bytes.
  std::size_t post_chain() {
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    std::size_t r = retry_head_;
    std::size_t c = cursor_;
    const std::size_t retries = retry_.size();
    const std::size_t room = std::min(kChain, depth_ - in_flight_);
    // The chain's operations go straight into the ring, behind those in flight. What every
    // write takes is held in locals: stores through `w` could otherwise alias the members.
    std::size_t slot = ring_slot(in_flight_);
    const tavrin_write_op* const ops = ops_;
    const std::size_t* const next = next_;
    const std::uint32_t* const lkeys = lkeys_;
    std::size_t* const ring = ring_;
    ChainWrite* const chain = chain_;
    const std::size_t depth = depth_;
    const std::uint64_t addr = addr_;
    const std::uint32_t rkey = rkey_;
    const std::uint32_t imm_data = imm_data_;
    while (n < room) {
      std::size_t op_index;
      if (r < retries) [[unlikely]] {
        op_index = retry_[r++];
      } else if (c != kNone) {
        op_index = c;
        c = next[c];
      } else {
        break;
      }
      const tavrin_write_op& op = ops[op_index];
      ChainWrite& w = chain[n];
      w.local_addr = reinterpret_cast<std::uint64_t>(op.src);
      w.lkey = lkeys[op_index];
      w.length = static_cast<std::uint32_t>(op.len);
      w.remote_addr = addr + op.remote_offset;
      w.rkey = rkey;
      w.imm = imm_data;
      w.with_imm = false;
      w.signaled = n % kSignalEvery == kSignalEvery - 1;
      ring[slot] = op_index;
      if (++slot == depth) slot = 0;
      bytes += op.len;
      ++n;
    }
    if (n == 0) return 0;
    // The whole chain at once when each of its operations would have been admitted in turn
    // (the window holds their sum), else one by one up to the first that does not fit.
    if (bytes > static_cast<std::uint64_t>(window_.window.load(std::memory_order_acquire)) ||
        !FlowControl::try_admit(window_, spare_, bytes)) [[unlikely]] {
      const std::size_t fit = admit_one_by_one(n, bytes);
      if (fit == 0) return 0;
      if (fit != n) {
        n = fit;
        r = kNone;  // the cursor moves on below, as far as was taken
      }
    }
    const bool imm = notify_ && !group_failed_ && chain_op(n - 1) == group_.last;
    if (imm && credit_ == nullptr && !take_credit()) {
      const std::size_t op_index = chain_op(n - 1);
      flow_.release_window(window_, spare_, ops_[op_index].len);
      bytes -= ops_[op_index].len;
      stopped_ = true;
      take(n, r, c);
      fail(op_index, std::move(*credit_error_));
      if (--n == 0) return 0;
      return post(n, bytes, false);
    }
    take(n, r, c);
    return post(n, bytes, imm);
  }

  // Takes the first `n` of the chain off the pending operations: `r` and `c` are where the
  // whole chain ended, unless `r` is kNone.
  void take(std::size_t n, std::size_t r, std::size_t c) {
    if (r == kNone) {
      consume(n);
      return;
    }
    retry_head_ = r;
    cursor_ = c;
  }

  // The chain of `n` (`bytes` in all) did not fit at once: admits its operations in turn up to
  // the first that does not fit, and returns how many it admitted (and `bytes` for them).
  // With nothing in flight it waits for room for the first; a wait that fails fails that
  // operation and ends posting.
  std::size_t admit_one_by_one(std::size_t n, std::uint64_t& bytes) {
    bytes = 0;
    std::size_t fit = 0;
    while (fit < n && FlowControl::try_admit(window_, spare_, chain_[fit].length)) {
      bytes += chain_[fit].length;
      ++fit;
    }
    if (fit != 0 || in_flight_ != 0) return fit;
    const std::size_t op_index = chain_op(0);
    if (auto admitted = flow_.acquire_window(route_.gid(), window_, chain_[0].length); !admitted.ok()) {
      consume(1);
      fail(op_index, std::move(admitted).error());
      stopped_ = true;
      return 0;
    }
    bytes = chain_[0].length;
    return 1;
  }

  // The target's credit for its notification; on a failure, the reason is kept.
  bool take_credit() {
    FlowControl::Credits& credits = route_.credits(flow_);
    if (!FlowControl::try_take_credit(credits)) {
      CreditAsker asker(nic_, route_.ah(), dctn_, dc_key_);
      if (auto taken = flow_.acquire_credit(route_.gid(), credits, asker.request()); !taken.ok()) {
        credit_error_ = std::move(taken).error();
        return false;
      }
    }
    credit_ = &credits;
    return true;
  }

  // Posts the first `n` writes of chain_ (`bytes` admitted for them), the last one with
  // immediate data when `imm`.
  std::size_t post(std::size_t n, std::uint64_t bytes, bool imm) {
    // Every kSignalEvery-th request of the chain is signalled (so it was built), and its last.
    chain_[n - 1].with_imm = imm;
    chain_[n - 1].signaled = true;
    const std::uint64_t first = dci_->next_wr_ids(n);
    auto posted = Transport::post_dc_write_chain(*dci_, route_.ah(), dctn_, dc_key_, first,
                                                 std::span<const ChainWrite>(chain_, n));
    if (!posted.ok()) [[unlikely]] {
      (void)nic_.dci_pool().recover(*dci_);
      flow_.release_window(window_, spare_, bytes);
      // Nothing of the chain went out: its first operation failed, the rest were not tried.
      fail(chain_op(0), TavError{TavError::TransportFailed{std::move(posted).error()}});
      stopped_ = true;
      return 0;
    }
    if (imm) {
      writes_.posted();
      imm_wr_id_ = first + n - 1;
    }
    // Ids are consecutive over the run (its initiator is held throughout, and nothing is
    // posted after a refused chain), so the oldest request's id names every one in flight.
    if (in_flight_ == 0) front_wr_id_ = first;
    in_flight_ += n;
    return n;
  }

  // The ring's slot of the `i`-th request from the oldest in flight (i < depth_).
  std::size_t ring_slot(std::size_t i) const {
    const std::size_t slot = ring_head_ + i;
    return slot < depth_ ? slot : slot - depth_;
  }
  // The operation of write k of the chain being built.
  std::size_t chain_op(std::size_t k) const { return ring_[ring_slot(in_flight_ + k)]; }

  // The oldest request in flight, taken off.
  std::size_t pop_front() {
    const std::size_t op = ring_[ring_head_];
    if (++ring_head_ == depth_) ring_head_ = 0;
    --in_flight_;
    ++front_wr_id_;
    return op;
  }
  bool front_is_imm() const { return front_wr_id_ == imm_wr_id_; }

  // Takes the completions that are there; with `must_wait`, waits for one first.
  void reap(bool must_wait) {
    const auto timeout = nic_.settings().completion_timeout;
    while (in_flight_ != 0) {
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
    if (in_flight_ != 0 && wr_id - front_wr_id_ < in_flight_) return true;
    morvane_core::log::debug(kTarget, "write_batch: discarded a stale completion: wr_id={}", wr_id);
    return false;
  }

  // Every request up to and including `wr_id` completed (the unsignalled ones before it did
  // too: an initiator completes in order).
  void complete_through(std::uint64_t wr_id) {
    if (wr_id < front_wr_id_) return;
    const std::size_t n = std::min<std::uint64_t>(wr_id - front_wr_id_ + 1, in_flight_);
    if (imm_wr_id_ - front_wr_id_ < n) [[unlikely]] {
      writes_.wait_ended();
      writes_.completed();
      credit_spent_ = true;
    }
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t op = ring_[ring_head_];
      if (++ring_head_ == depth_) ring_head_ = 0;
      bytes += ops_[op].len;
      set_status(op, TAVRIN_OP_COMPLETED);
    }
    in_flight_ -= n;
    front_wr_id_ += n;
    if (bytes != 0) flow_.release_window(window_, spare_, bytes);
    flow_.window_increase(window_);
  }

  // The oldest request, to be posted again: it holds nothing meanwhile but its credit.
  void set_aside_front(std::vector<std::size_t>& again) {
    if (front_is_imm()) writes_.wait_ended();
    const std::size_t op = pop_front();
    flow_.release_window(window_, spare_, ops_[op].len);
    again.push_back(op);
  }

  // The oldest request, failed: returns its operation and whether it carried the
  // notification.
  std::pair<std::size_t, bool> take_failed() {
    const bool imm = front_is_imm();
    if (imm) writes_.wait_ended();
    const std::size_t op = pop_front();
    flow_.release_window(window_, spare_, ops_[op].len);
    return {op, imm};
  }

  void handle(SendCompletion c) {
    if (!mine(c.wr_id)) return;
    if (!c.error) [[likely]] {
      complete_through(c.wr_id);
      return;
    }
    if (front_wr_id_ < c.wr_id) complete_through(c.wr_id - 1);
    const auto [failed, imm] = take_failed();

    // Everything behind the failure comes back flushed; those are posted again once the
    // initiator is re-armed.
    std::vector<std::size_t> again;
    const auto timeout = nic_.settings().completion_timeout;
    while (in_flight_ != 0) {
      auto next = Transport::next_send_completion(dci_->cq(), timeout);
      if (!next.ok()) break;
      if (!mine(next->wr_id)) continue;
      if (!next->error) {
        complete_through(next->wr_id);
        continue;
      }
      if (front_wr_id_ < next->wr_id) complete_through(next->wr_id - 1);
      set_aside_front(again);
    }
    while (in_flight_ != 0) set_aside_front(again);
    (void)nic_.dci_pool().recover(*dci_);
    settle(failed, imm, std::move(*c.error), /*timed_out=*/false, again);
  }

  // No completion within the limit: the oldest request is taken to have timed out, and the
  // initiator is re-armed, which drops whatever it still held.
  void timed_out(TransportError error) {
    const auto [failed, imm] = take_failed();
    std::vector<std::size_t> again;
    while (in_flight_ != 0) set_aside_front(again);
    (void)nic_.dci_pool().recover(*dci_);
    settle(failed, imm, std::move(error), /*timed_out=*/true, again);
  }

  // Retries the failed request as a single write would be retried, or fails its operation;
  // either way the requests set aside go back to the head of the queue, in order.
  void settle(std::size_t failed, bool imm, TransportError error, bool timed_out, std::vector<std::size_t>& again) {
    NicCounters& counters = nic_.counters();
    const std::uint32_t attempt = ++attempts_[failed];
    const bool retry = error.retryable() && attempt - 1 < nic_.settings().max_write_retries;
    for (std::size_t i = 0; i < again.size(); ++i) NicCounters::bump(counters.flow_stalls);
    if (retry) {
      flow_.window_decrease(window_);
      NicCounters::bump(counters.flow_stalls);
      std::this_thread::sleep_for(retry_backoff(attempt));
      again.insert(again.begin(), failed);
    } else {
      // A notification that timed out may have reached its peer and used its slot.
      if (imm && timed_out) credit_maybe_used_ = true;
      fail(failed, TavError{TavError::TransportFailed{std::move(error)}});
    }
    again.insert(again.end(), retry_.begin() + static_cast<std::ptrdiff_t>(retry_head_), retry_.end());
    retry_ = std::move(again);
    retry_head_ = 0;
  }

  // Sources registered for this run alone, held until every request has ended.
  std::vector<morvane_core::MrRef> registered_;
  NicContext& nic_;
  FlowControl& flow_;
  Route& route_;
  // The target's key entry, address and notification, as every request of the run uses them.
  const std::uint32_t dctn_;
  const std::uint32_t rkey_;
  const std::uint64_t addr_;
  const std::uint32_t imm_data_;
  const tavrin_write_op* const ops_;  // the whole batch
  const Group& group_;
  const bool notify_;
  const std::uint64_t dc_key_;
  std::uint32_t* const status_;  // one per operation of the batch, or none
  std::size_t* const next_;      // the batch's lists of operations per target
  std::uint32_t* const lkeys_;   // per operation of the batch
  ChainWrite* const chain_;  // kChain writes
  Scratch& scratch_;
  PeerWindow& window_;
  ThreadSpares::Spare* spare_;
  NicCounters::Writer writes_;
  const std::size_t depth_;  // requests in flight: at most the send queue and the CQ hold

  morvane_core::Dci* dci_ = nullptr;
  std::size_t cursor_ = kNone;      // the next operation never posted, in the target's list
  std::vector<std::size_t> retry_;  // operations to post again, ascending, from retry_head_
  std::size_t retry_head_ = 0;
  std::unordered_map<std::size_t, std::uint32_t> attempts_;  // failures so far, per operation
  std::size_t* ring_ = nullptr;     // depth_ slots: the operations in flight, oldest at ring_head_
  std::size_t ring_head_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t front_wr_id_ = 0;  // the id of the oldest request in flight
  std::uint64_t imm_wr_id_ = 0;    // the id of the notification, once posted (ids start at 1)
  bool stopped_ = false;       // a failure that ends posting: the rest is not attempted
  bool group_failed_ = false;  // an operation failed: the target is not announced
  FlowControl::Credits* credit_ = nullptr;
  std::optional<TavError> credit_error_;
  bool credit_spent_ = false;
  bool credit_maybe_used_ = false;
  std::optional<BatchFailure> failure_;
};

}  // namespace

std::optional<BatchFailure> write_batch(const NicList& nics, std::span<const tavrin_write_op> ops, bool notify,
                                        std::uint64_t dc_key, std::span<std::uint32_t> status,
                                        std::size_t (*next_nic)(void*), void* context) {
  Scratch& s = scratch();
  s.prepare(ops.size());
  if (std::optional<BatchFailure> refused = check_and_group(ops, s)) return refused;
  if (nics.empty()) return BatchFailure{0, TavError{TavError::NoNicAvailable{}}};
  std::uint32_t* const statuses = status.empty() ? nullptr : status.data();
  std::optional<BatchFailure> worst;
  for (const Group& group : s.groups) {
    const std::size_t nic_index = next_nic(context) % nics.size();
    NicContext& nic = *nics[nic_index];
    const tavrin_buffer_desc& target = *group.target;
    const tavrin_nic_key& entry = target.keys[select_key_entry(nic.gid(), nic_index, target)];
    auto route = nic.route_to(gid_of(entry), entry.lid);
    if (!route.ok()) {
      keep_lowest(worst, BatchFailure{group.first, std::move(route).error()});
      if (statuses != nullptr) statuses[group.first] = TAVRIN_OP_FAILED;
      continue;
    }
    GroupRun run(nic, **route, entry, ops, group, notify, dc_key, statuses, s);
    keep_lowest(worst, run.run());
  }
  s.release_if_large();
  return worst;
}

}  // namespace tavrin
