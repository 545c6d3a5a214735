// DC endpoints of one NIC: the single DC target (with its shared receive queue and receive
// CQ) and the pool of DC initiators that all senders share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc_error.h"
#include "verbs/loader.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/verbs_owners.h"

namespace morvane_core {

// The DC target: receives every incoming SEND and WRITE WITH IMMEDIATE of the NIC into the
// slots of its shared receive queue; their completions land on recv_cq(). Created in RTR and
// left there (a target never goes to RTS).
class DctEndpoint {
 public:
  static Result<DctEndpoint, DcError> create(const DeviceContext& device, std::uint32_t cq_depth,
                                             std::uint32_t recv_slot_count,
                                             std::uint64_t dc_access_key,
                                             std::uint8_t min_rnr_timer,
                                             std::uint8_t service_level, std::uint8_t hop_limit,
                                             std::uint8_t traffic_class);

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

 private:
  DctEndpoint(PdRef pd, CqRef send_cq, CqRef recv_cq, SrqOwner srq, QpOwner dct);

  // Declared in dependency order, so the target goes first, then the SRQ, then the CQs.
  PdRef pd_;
  CqRef send_cq_;  // one entry; a target's send queue never completes anything
  CqRef recv_cq_;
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

  Dci(Dci&&) noexcept = default;
  Dci& operator=(Dci&&) = delete;

 private:
  friend class DciPool;
  Dci(CqRef send_cq, CqRef recv_cq, QpOwner qp, ibv_qp_ex* qp_ex, mlx5dv_qp_ex* dv_qp_ex);

  // The QP is declared last so it is destroyed before the CQs it completes into.
  CqRef send_cq_;
  CqRef recv_cq_;  // one entry, never used; the QP needs one
  CqRef cq_;       // a second reference to send_cq_, the queue the holder polls
  QpOwner qp_;
  ibv_qp_ex* qp_ex_;        // views of qp_, valid while it lives
  mlx5dv_qp_ex* dv_qp_ex_;
  std::uint64_t wr_seq_ = 0;
};

// RESET -> INIT -> RTR -> RTS with `attrs`; shared by creation and recovery.
Result<void, DcError> transition_dci_to_rts(ibv_qp* qp, const DciAttrs& attrs);

class DciPool;

// A held initiator: its index in the pool and exclusive use of it until destruction.
class DciGuard {
 public:
  DciGuard(DciGuard&&) noexcept = default;
  DciGuard& operator=(DciGuard&&) noexcept = default;

  std::size_t index() const { return index_; }
  Dci& dci() const { return *dci_; }
  Dci* operator->() const { return dci_; }
  Dci& operator*() const { return *dci_; }

 private:
  friend class DciPool;
  DciGuard(std::size_t index, Dci* dci, std::unique_lock<std::mutex> lock)
      : index_(index), dci_(dci), lock_(std::move(lock)) {}

  std::size_t index_;
  Dci* dci_;
  std::unique_lock<std::mutex> lock_;
};

// The NIC's initiators, fixed in number for its lifetime and shared by every sender. Each
// initiator sits behind its own mutex; that mutex is the pool's only lock.
class DciPool {
 public:
  static Result<DciPool, DcError> create(const DeviceContext& device, std::uint64_t dci_count,
                                         std::uint32_t cq_depth, std::uint32_t send_queue_depth,
                                         std::uint8_t timeout, std::uint8_t retry_count,
                                         std::uint8_t max_rd_atomic);

  DciPool(DciPool&&) noexcept = default;
  // Destroys this pool's initiators before taking the other's.
  DciPool& operator=(DciPool&& other) noexcept;
  ~DciPool() = default;

  std::size_t size() const { return slots_.size(); }
  const DciAttrs& attrs() const { return attrs_; }

  // Round robin from a shared cursor: the first free initiator at or after the cursor's
  // position, else a wait for the one at that position. Absent only for an empty pool.
  std::optional<DciGuard> acquire();

  // The initiator at `index`, waiting for it; absent when `index` >= size().
  std::optional<DciGuard> acquire_at(std::size_t index);

  // Re-arms an initiator its caller holds (after a failed post or completion): RESET, then
  // INIT, RTR and RTS with the creation attributes.
  Result<void, DcError> recover(Dci& dci) const;

 private:
  struct Slot {
    explicit Slot(Dci d) : dci(std::move(d)) {}
    std::mutex mutex;
    Dci dci;  // guarded by mutex
  };

  DciPool(PdRef pd, DciAttrs attrs, std::vector<std::unique_ptr<Slot>> slots);

  PdRef pd_;
  DciAttrs attrs_;
  // Slots are heap-allocated so their mutexes keep their addresses when the pool moves.
  std::vector<std::unique_ptr<Slot>> slots_;
  // Round-robin cursor; only its value modulo size() matters, so wrapping is harmless.
  std::unique_ptr<std::atomic<std::uint64_t>> next_;
};

}  // namespace morvane_core
