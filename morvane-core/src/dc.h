// DC endpoints of one NIC: the single DC target (with its shared receive queue and receive
// CQ) and the pool of DC initiators that all senders share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/cq_events.h"
#include "morvane-core/src/dc_error.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/verbs_owners.h"
#include "verbs/loader.h"

namespace morvane_core {

// The DC target: receives every incoming SEND and WRITE WITH IMMEDIATE of the NIC into the
// slots of its shared receive queue; their completions land on recv_cq(), whose completion
// channel (recv_events()) wakes a poller that waits for them. Created in RTR and left there
// (a target never goes to RTS).
class DctEndpoint {
 public:
  static Result<DctEndpoint, DcError> create(const DeviceContext& device, std::uint32_t cq_depth,
                                             std::uint32_t recv_slot_count, std::uint64_t dc_access_key,
                                             std::uint8_t min_rnr_timer, std::uint8_t service_level,
                                             std::uint8_t hop_limit, std::uint8_t traffic_class);

  DctEndpoint(DctEndpoint&&) noexcept = default;
  // Releases this endpoint's objects in teardown order before taking the other's.
  DctEndpoint& operator=(DctEndpoint&& other) noexcept;
  ~DctEndpoint() = default;

  // The target's QP number, which peers address as their remote DCT number. Only a
  // moved-from endpoint has no target; asking one is a programming fault (throws).
  std::uint32_t dctn() const;

  ibv_qp* qp() const { return dct_.get(); }
  ibv_srq* srq() const { return srq_.get(); }
  const CqRef& recv_cq() const { return recv_cq_; }
  // For the receive CQ's one poller only.
  CqEvents& recv_events() const { return *recv_events_; }

 private:
  DctEndpoint(PdRef pd, CqRef send_cq, CqRef recv_cq, std::unique_ptr<CqEvents> recv_events, SrqOwner srq, QpOwner dct);

  // Declared in dependency order, so the target goes first, then the SRQ, then the events
  // taken (acknowledged), then the CQs, then the receive CQ's channel (held by its CQ).
  PdRef pd_;
  CqRef send_cq_;  // one entry; a target's send queue never completes anything
  CqRef recv_cq_;
  std::unique_ptr<CqEvents> recv_events_;  // on the heap: its user holds it across moves
  SrqOwner srq_;
  QpOwner dct_;
};

// What it takes to bring an initiator from RESET to RTS, kept for recovery.
struct DciAttrs {
  std::uint32_t mtu = 0;  // verbs MTU code of the port
  Gid gid{};              // the NIC's own GID
  std::uint8_t port = 0;
  std::uint8_t gid_index = 0;
  std::uint8_t timeout = 0;  // local ACK timeout exponent
  std::uint8_t retry_count = 0;
  std::uint8_t max_rd_atomic = 0;
};

// One DC initiator with its own send CQ: completions of its operations land only there, so
// whoever holds the initiator polls it undisturbed.
class Dci {
 public:
  ibv_qp* qp() const { return qp_.get(); }
  ibv_qp_ex* qp_ex() const { return qp_ex_; }
  mlx5dv_qp_ex* dv_qp_ex() const { return dv_qp_ex_; }
  ibv_cq_ex* cq() const { return cq_.get(); }

  // A work-request id no earlier post of this initiator carried, so a completion is matched
  // to its own request (holder only: the pool lock guards the sequence).
  std::uint64_t next_wr_id() { return ++wr_seq_; }
  // The first of `n` consecutive such ids, for a chain posted at once.
  std::uint64_t next_wr_ids(std::uint64_t n) {
    const std::uint64_t first = wr_seq_ + 1;
    wr_seq_ += n;
    return first;
  }

  Dci(Dci&&) noexcept = default;
  Dci& operator=(Dci&&) = delete;

 private:
  friend class DciPool;
  Dci(CqRef send_cq, CqRef recv_cq, QpOwner qp, ibv_qp_ex* qp_ex, mlx5dv_qp_ex* dv_qp_ex);

  // Set while the last recovery failed: the QP may still be in the error state, where every
  // post is flushed. Holder only, like wr_seq_.
  bool needs_recovery_ = false;

  // The QP is declared last so it is destroyed before the CQs it completes into.
  CqRef send_cq_;
  CqRef recv_cq_;  // one entry, never used; the QP needs one
  CqRef cq_;       // a second reference to send_cq_, the queue the holder polls
  QpOwner qp_;
  ibv_qp_ex* qp_ex_;  // views of qp_, valid while it lives
  mlx5dv_qp_ex* dv_qp_ex_;
  std::uint64_t wr_seq_ = 0;
};

// RESET -> INIT -> RTR -> RTS with `attrs`; shared by creation and recovery.
Result<void, DcError> transition_dci_to_rts(ibv_qp* qp, const DciAttrs& attrs);

class DciPool;

// The lock of one initiator: an atomic word (0 free, 1 held, 2 held with waiters), so taking
// a free initiator is one compare-and-swap and only a contended release wakes anyone.
class DciLock {
 public:
  bool try_lock() {
    std::uint32_t expected = 0;
    // A plain load first: a busy initiator's cache line is not taken away from its holder.
    return state_.load(std::memory_order_relaxed) == 0 &&
           state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() {
    if (try_lock()) return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<std::uint32_t> state_{0};
};

// A held initiator: its index in the pool and exclusive use of it until destruction.
class DciGuard {
 public:
  DciGuard(DciGuard&& other) noexcept
      : index_(other.index_), dci_(other.dci_), lock_(std::exchange(other.lock_, nullptr)) {}
  DciGuard& operator=(DciGuard&& other) noexcept {
    if (this != &other) {
      release();
      index_ = other.index_;
      dci_ = other.dci_;
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~DciGuard() { release(); }

  std::size_t index() const { return index_; }
  Dci& dci() const { return *dci_; }
  Dci* operator->() const { return dci_; }
  Dci& operator*() const { return *dci_; }

 private:
  friend class DciPool;
  DciGuard(std::size_t index, Dci* dci, DciLock* held) : index_(index), dci_(dci), lock_(held) {}
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }

  std::size_t index_;
  Dci* dci_;
  DciLock* lock_;  // null once moved from
};

// The NIC's initiators, fixed in number for its lifetime and shared by every sender. Each
// initiator sits behind its own DciLock; those are the pool's only locks.
class DciPool {
 public:
  static Result<DciPool, DcError> create(const DeviceContext& device, std::uint64_t dci_count, std::uint32_t cq_depth,
                                         std::uint32_t send_queue_depth, std::uint8_t timeout, std::uint8_t retry_count,
                                         std::uint8_t max_rd_atomic);

  DciPool(DciPool&&) noexcept = default;
  // Destroys this pool's initiators before taking the other's.
  DciPool& operator=(DciPool&& other) noexcept;
  ~DciPool() = default;

  std::size_t size() const { return slots_.size(); }
  const DciAttrs& attrs() const { return attrs_; }

  // The initiator this thread last took from this pool with acquire(), when it is free (its
  // state is still warm in this core's cache); otherwise round robin from a shared cursor:
  // the first free initiator at or after the cursor's position, else a wait for the one at
  // that position, so waiters spread over the pool. An initiator whose last recovery failed
  // is recovered again before it is handed out, and skipped while that fails; only the one
  // waited for is handed out whatever its recovery gives, since every other was busy.
  // Absent only for an empty pool. Always inline: every write takes one, and the call costs
  // more than the warm case.
  [[gnu::always_inline]] std::optional<DciGuard> acquire() {
    const LastInitiator& last = t_last_[id_ % kRemembered];
    if (last.pool_id == id_ && last.index < slots_.size()) {
      Slot& slot = *slots_[last.index];
      if (slot.lock.try_lock()) {
        if (!slot.dci.needs_recovery_ || rearmed(slot.dci)) return take(last.index);
        slot.lock.unlock();
      }
    }
    return acquire_round_robin();
  }

  // The initiator at `index`, waiting for it (and recovering it first when its last recovery
  // failed); absent when `index` >= size().
  std::optional<DciGuard> acquire_at(std::size_t index);

  // Re-arms an initiator its caller holds (after a failed post or completion): RESET, then
  // INIT, RTR and RTS with the creation attributes. A failure is remembered with the
  // initiator, so the pool recovers it again before its next use.
  Result<void, DcError> recover(Dci& dci) const;

 private:
  // One initiator per cache line pair, so holders of neighbouring initiators do not share one.
  struct alignas(128) Slot {
    explicit Slot(Dci d) : dci(std::move(d)) {}
    DciLock lock;
    Dci dci;  // guarded by lock
  };

  DciPool(PdRef pd, DciAttrs attrs, std::vector<std::unique_ptr<Slot>> slots);
  // What a thread remembers of the initiators it took last: one entry per pool id modulo the
  // table size, so a thread that writes through a few NICs keeps one for each.
  struct LastInitiator {
    std::uint64_t pool_id;
    std::size_t index;
  };
  static constexpr std::size_t kRemembered = 8;
  // Initial-exec: read without a call into the dynamic loader; 128 bytes fit the static TLS
  // room that the loader keeps even for a library opened later.
  static thread_local LastInitiator t_last_[kRemembered] __attribute__((tls_model("initial-exec")));

  DciGuard take(std::size_t index) {  // after its lock was taken
    Slot& slot = *slots_[index];
    return DciGuard(index, &slot.dci, &slot.lock);
  }
  void remember(std::size_t index) const;
  std::optional<DciGuard> acquire_round_robin();
  // Recovers a held initiator whose last recovery failed; true when it is usable now.
  bool rearmed(Dci& dci) const;

  PdRef pd_;
  DciAttrs attrs_;
  // Slots are heap-allocated so their locks keep their addresses when the pool moves.
  std::vector<std::unique_ptr<Slot>> slots_;
  // Round-robin cursor; only its value modulo size() matters, so wrapping is harmless.
  std::unique_ptr<std::atomic<std::uint64_t>> next_;
  // Names this pool in the threads' memory of their last initiator; never reused.
  std::uint64_t id_;
};

}  // namespace morvane_core
