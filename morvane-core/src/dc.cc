/*
 * Builds the DC target and the pool of DC initiators on mlx5 queue pairs, and lends initiators out
 * to one holder at a time. Both creators make the queues first, then the QP that refers to them,
 * then walk it through its states with modify(), which turns a failed step into a DcError.
 * Initiators share one walk: recover() resets the QP and runs transition_dci_to_rts() again with
 * the attributes saved in the pool. When acquire() cannot reuse a thread's last initiator,
 * acquire_round_robin() finds one; needs_recovery_ carries a failed recovery over to the next
 * holder, under the slot's lock.
 */
#include "morvane-core/src/dc.h"

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "morvane-core/src/os_error.h"

namespace morvane_core {

namespace {

constexpr int kRemoteAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// ibv_modify_qp returns the errno value of its failure (and sets errno); the returned value
// is taken when it is one, errno otherwise. `step` names the transition.
Result<void, DcError> modify(ibv_qp* qp, ibv_qp_attr& attr, int mask, std::string_view step) {
  // Cleared first, so a negative return that sets no errno cannot report a leftover from an
  // earlier call.
  errno = 0;
  const int rc = verbs::api().modify_qp(qp, &attr, mask);
  if (rc == 0) return {};
  const int err = rc > 0 ? rc : errno;
  return fail(DcError::Transition{fmt::format("{}: {}", step, os_error_text(err))});
}

// A global-route address vector towards the NIC itself: a DC QP's own path, since the real
// destination of each operation comes with its work request.
ibv_ah_attr self_av(const Gid& gid, std::uint8_t gid_index, std::uint8_t port, std::uint8_t hop_limit,
                    std::uint8_t traffic_class, std::uint8_t service_level) {
  ibv_ah_attr av{};
  av.is_global = 1;
  std::memcpy(av.grh.dgid.raw, gid.data(), sizeof(av.grh.dgid.raw));
  av.grh.flow_label = 0;
  av.grh.sgid_index = gid_index;
  av.grh.hop_limit = hop_limit;
  av.grh.traffic_class = traffic_class;
  av.dlid = 0;
  av.sl = service_level;
  av.src_path_bits = 0;
  av.static_rate = 0;
  av.port_num = port;
  return av;
}

Result<CqRef, DcError> make_cq(const DeviceContext& device, int cqe) {
  auto cq = device.create_cq(cqe);
  if (!cq) return fail(DcError::CreateCq{cq.error().message()});
  return std::move(cq).value();
}

}  // namespace

// ---- DctEndpoint ----

DctEndpoint::DctEndpoint(PdRef pd, CqRef send_cq, CqRef recv_cq, std::unique_ptr<CqEvents> recv_events, SrqOwner srq,
                         QpOwner dct)
    : pd_(std::move(pd)),
      send_cq_(std::move(send_cq)),
      recv_cq_(std::move(recv_cq)),
      recv_events_(std::move(recv_events)),
      srq_(std::move(srq)),
      dct_(std::move(dct)) {}

// The SRQ and both CQs come before the target because its init attributes point at them; an early
// return drops the owners made so far.
Result<DctEndpoint, DcError> DctEndpoint::create(const DeviceContext& device, std::uint32_t cq_depth,
                                                 std::uint32_t recv_slot_count, std::uint64_t dc_access_key,
                                                 std::uint8_t min_rnr_timer, std::uint8_t service_level,
                                                 std::uint8_t hop_limit, std::uint8_t traffic_class) {
  const verbs::Table& v = verbs::api();
  PdRef pd = device.pd();

  ibv_srq_init_attr srq_attr{};
  srq_attr.attr.max_wr = recv_slot_count;
  srq_attr.attr.max_sge = 1;
  srq_attr.attr.srq_limit = 0;
  SrqOwner srq(v.create_srq(pd.get(), &srq_attr));
  if (!srq) return fail(DcError::CreateSrq{os_error_text(errno)});

  auto send_cq = make_cq(device, 1);
  MORVANE_RETURN_IF_ERROR(send_cq);
  // Every posted receive can complete before the loop polls (loops stopped, a slow host
  // callback): a receive CQ smaller than the SRQ would overrun, which breaks the target for
  // good. So it holds at least one entry per receive slot.
  const std::uint64_t recv_cqe = std::max<std::uint64_t>(cq_depth, recv_slot_count);
  // Its own channel, so that a loop which waits for its receives can sleep on it.
  ibv_comp_channel* raw_channel = v.create_comp_channel(device.context().get());
  if (raw_channel == nullptr) {
    return fail(DcError::CreateCq{fmt::format("ibv_create_comp_channel failed: {}", os_error_text(errno))});
  }
  ChannelRef channel = adopt_channel(raw_channel, device.context());
  // With cq_depth 1024 and 4096 receive slots the queue gets 4096 entries. The cap keeps a larger
  // count from turning negative in the cast to int.
  auto recv_cq = device.create_cq(static_cast<int>(std::min<std::uint64_t>(recv_cqe, INT32_MAX)), channel);
  if (!recv_cq) return fail(DcError::CreateCq{recv_cq.error().message()});
  auto recv_events = CqEvents::create(std::move(channel), *recv_cq);
  MORVANE_RETURN_IF_ERROR(recv_events);

  ibv_qp_init_attr_ex init{};
  // The driver type leaves the choice to the mlx5dv attributes: dc_type makes this a target, and
  // initiators must present the same access key to reach it.
  init.qp_type = IBV_QPT_DRIVER;
  init.comp_mask = IBV_QP_INIT_ATTR_PD;
  init.pd = pd.get();
  init.send_cq = ibv_cq_ex_to_cq(send_cq->get());
  init.recv_cq = ibv_cq_ex_to_cq(recv_cq->get());
  init.srq = srq.get();
  init.cap.max_send_wr = 0;
  init.cap.max_send_sge = 0;
  init.cap.max_recv_sge = 1;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
  dv.dc_init_attr.dct_access_key = dc_access_key;
  QpOwner dct(v.dv_create_qp(pd->context, &init, &dv));
  if (!dct) {
    return fail(DcError::CreateDct{fmt::format("mlx5dv_create_qp failed: {}", os_error_text(errno))});
  }

  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.qp_access_flags = kRemoteAccess;
  attr.pkey_index = 0;
  attr.port_num = device.port();
  auto r = modify(dct.get(), attr, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT, "DCT INIT");
  MORVANE_RETURN_IF_ERROR(r);

  attr = {};
  attr.qp_state = IBV_QPS_RTR;
  attr.path_mtu = static_cast<ibv_mtu>(device.active_mtu());
  attr.ah_attr = self_av(device.gid(), device.gid_index(), device.port(), hop_limit, traffic_class, service_level);
  attr.min_rnr_timer = min_rnr_timer;
  r = modify(dct.get(), attr, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER, "DCT RTR");
  MORVANE_RETURN_IF_ERROR(r);

  return DctEndpoint(std::move(pd), std::move(send_cq).value(), std::move(recv_cq).value(),
                     std::make_unique<CqEvents>(std::move(recv_events).value()), std::move(srq), std::move(dct));
}

DctEndpoint& DctEndpoint::operator=(DctEndpoint&& other) noexcept {
  if (this != &other) {
    // Users go before what they use: the target, the SRQ, then the taken events, whose
    // acknowledgement the CQ's destruction waits for. Assigning in declaration order without these
    // resets would give up this endpoint's hold on the old PD while its QP and SRQ still belong to
    // it.
    dct_.reset();
    srq_.reset();
    recv_events_.reset();
    recv_cq_.reset();
    send_cq_.reset();
    pd_ = std::move(other.pd_);
    send_cq_ = std::move(other.send_cq_);
    recv_cq_ = std::move(other.recv_cq_);
    recv_events_ = std::move(other.recv_events_);
    srq_ = std::move(other.srq_);
    dct_ = std::move(other.dct_);
  }
  return *this;
}

std::uint32_t DctEndpoint::dctn() const {
  if (!dct_) throw std::logic_error("DctEndpoint dropped");
  return dct_->qp_num;
}

// ---- Dci and DciPool ----

Dci::Dci(CqRef send_cq, CqRef recv_cq, QpOwner qp, ibv_qp_ex* qp_ex, mlx5dv_qp_ex* dv_qp_ex)
    : send_cq_(std::move(send_cq)),
      recv_cq_(std::move(recv_cq)),
      cq_(send_cq_),
      qp_(std::move(qp)),
      qp_ex_(qp_ex),
      dv_qp_ex_(dv_qp_ex) {}

// The QP must be in RESET: fresh from creation, or put there by recover(). The first failing step
// returns at once and leaves the later ones undone.
Result<void, DcError> transition_dci_to_rts(ibv_qp* qp, const DciAttrs& attrs) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = attrs.port;
  auto r = modify(qp, attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT, "DCI INIT");
  if (!r) return r;

  attr = {};
  attr.qp_state = IBV_QPS_RTR;
  attr.path_mtu = static_cast<ibv_mtu>(attrs.mtu);
  // These three values are fixed for initiators; the target takes its own from the arguments of
  // DctEndpoint::create().
  attr.ah_attr = self_av(attrs.gid, attrs.gid_index, attrs.port, /*hop_limit=*/64,
                         /*traffic_class=*/0, /*service_level=*/0);
  r = modify(qp, attr, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU, "DCI RTR");
  if (!r) return r;

  attr = {};
  attr.qp_state = IBV_QPS_RTS;
  // An exponent: the wait is about 4.096 us times 2^timeout, so 14 gives roughly 67 ms before a
  // retry, and retry_cnt bounds the retries.
  attr.timeout = attrs.timeout;
  attr.retry_cnt = attrs.retry_count;
  attr.rnr_retry = 7;  // retry without limit
  attr.sq_psn = 0;
  attr.max_rd_atomic = attrs.max_rd_atomic;
  return modify(
      qp, attr,
      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC,
      "DCI RTS");
}

namespace {

// Pool ids start at 1, so a zeroed memory entry names no pool.
std::atomic<std::uint64_t> g_next_pool_id{1};

}  // namespace

thread_local DciPool::LastInitiator DciPool::t_last_[DciPool::kRemembered] = {};

DciPool::DciPool(PdRef pd, DciAttrs attrs, std::vector<std::unique_ptr<Slot>> slots)
    : pd_(std::move(pd)),
      attrs_(attrs),
      slots_(std::move(slots)),
      next_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      id_(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)) {}

DciPool& DciPool::operator=(DciPool&& other) noexcept {
  if (this != &other) {
    // The old initiators are destroyed while pd_ still holds their domain. `other` keeps its id
    // but loses its slots, so a thread that remembers one of them fails acquire()'s index check
    // there and finds it again here under the same id.
    slots_.clear();
    pd_ = std::move(other.pd_);
    attrs_ = other.attrs_;
    slots_ = std::move(other.slots_);
    next_ = std::move(other.next_);
    id_ = other.id_;
  }
  return *this;
}

Result<DciPool, DcError> DciPool::create(const DeviceContext& device, std::uint64_t dci_count, std::uint32_t cq_depth,
                                         std::uint32_t send_queue_depth, std::uint8_t timeout, std::uint8_t retry_count,
                                         std::uint8_t max_rd_atomic) {
  const verbs::Table& v = verbs::api();
  PdRef pd = device.pd();
  DciAttrs attrs;
  attrs.mtu = device.active_mtu();
  attrs.gid = device.gid();
  attrs.port = device.port();
  attrs.gid_index = device.gid_index();
  attrs.timeout = timeout;
  attrs.retry_count = retry_count;
  attrs.max_rd_atomic = max_rd_atomic;

  // On any failure below, `slots` takes the initiators made so far with it.
  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(dci_count);
  for (std::uint64_t i = 0; i < dci_count; ++i) {
    auto send_cq = make_cq(device, static_cast<int>(cq_depth));
    MORVANE_RETURN_IF_ERROR(send_cq);
    auto recv_cq = make_cq(device, 1);
    MORVANE_RETURN_IF_ERROR(recv_cq);

    ibv_qp_init_attr_ex init{};
    init.qp_type = IBV_QPT_DRIVER;
    // The send-ops flag is what lets the QP be posted to through the extended interface taken from
    // it below; only the three operations listed may be posted that way.
    init.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    init.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_RDMA_READ;
    init.pd = pd.get();
    init.send_cq = ibv_cq_ex_to_cq(send_cq->get());
    init.recv_cq = ibv_cq_ex_to_cq(recv_cq->get());
    init.cap.max_send_wr = send_queue_depth;
    init.cap.max_send_sge = 1;
    init.cap.max_recv_wr = 0;
    init.cap.max_recv_sge = 0;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
    QpOwner qp(v.dv_create_qp(pd->context, &init, &dv));
    if (!qp) {
      return fail(DcError::CreateDci{fmt::format("mlx5dv_create_qp failed: {}", os_error_text(errno))});
    }
    ibv_qp_ex* qp_ex = v.qp_to_qp_ex(qp.get());
    if (!qp_ex) return fail(DcError::CreateDci{"ibv_qp_to_qp_ex failed"});
    mlx5dv_qp_ex* dv_qp_ex = v.dv_qp_ex_from_ibv_qp_ex(qp_ex);
    if (!dv_qp_ex) return fail(DcError::CreateDci{"mlx5dv_qp_ex_from_ibv_qp_ex failed"});

    auto r = transition_dci_to_rts(qp.get(), attrs);
    MORVANE_RETURN_IF_ERROR(r);

    slots.push_back(std::make_unique<Slot>(
        Dci(std::move(send_cq).value(), std::move(recv_cq).value(), std::move(qp), qp_ex, dv_qp_ex)));
  }
  return DciPool(std::move(pd), attrs, std::move(slots));
}

// Pools 1 and 9 share entry 1 of the 8, so the later take overwrites the earlier one. The stored
// id lets acquire() notice that and fall back to round robin instead of using another pool's
// index.
void DciPool::remember(std::size_t index) const { t_last_[id_ % kRemembered] = LastInitiator{id_, index}; }

std::optional<DciGuard> DciPool::acquire_round_robin() {
  const std::size_t n = slots_.size();
  // Tested before the modulo, which would divide by zero, and before next_ is read, since a
  // moved-from pool has no slots and a null cursor.
  if (n == 0) return std::nullopt;
  // With 4 initiators and a cursor at 6 the scan starts at 2 and tries 2, 3, 0, 1; the next caller
  // starts at 3.
  const std::size_t start = next_->fetch_add(1, std::memory_order_relaxed) % n;
  // A try-lock pass first: a busy initiator is skipped, never waited for.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = (start + i) % n;
    Slot& slot = *slots_[index];
    if (!slot.lock.try_lock()) continue;
    // The flag is read only under the lock. If recovery fails again the slot is unlocked and
    // skipped, still flagged for whoever takes it next.
    if (slot.dci.needs_recovery_ && !rearmed(slot.dci)) {
      slot.lock.unlock();
      continue;
    }
    remember(index);
    return take(index);
  }
  // All busy: wait on the initiator at the cursor's position, not on whichever frees first.
  Slot& slot = *slots_[start];
  slot.lock.lock();
  // The result is dropped: the caller gets the initiator even if recovery failed, and the flag
  // stays set, so the next acquire tries again.
  if (slot.dci.needs_recovery_) (void)rearmed(slot.dci);
  remember(start);
  return take(start);
}

// Leaves the thread's remembered initiator alone, so a later acquire() still goes for the one it
// took itself. The lock is not recursive: a thread that already holds this slot would wait for
// itself.
std::optional<DciGuard> DciPool::acquire_at(std::size_t index) {
  if (index >= slots_.size()) return std::nullopt;
  Slot& slot = *slots_[index];
  slot.lock.lock();
  if (slot.dci.needs_recovery_) (void)rearmed(slot.dci);
  return take(index);
}

bool DciPool::rearmed(Dci& dci) const { return recover(dci).ok(); }

Result<void, DcError> DciPool::recover(Dci& dci) const {
  // Set before the first step, so each early return leaves the initiator marked; only a complete
  // walk back to RTS clears it. Work-request ids are not restarted: wr_seq_ runs on, so a
  // completion from before the reset cannot match a new request.
  dci.needs_recovery_ = true;
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RESET;
  auto r = modify(dci.qp(), attr, IBV_QP_STATE, "DCI RESET");
  if (!r) return r;
  r = transition_dci_to_rts(dci.qp(), attrs_);
  if (r) dci.needs_recovery_ = false;
  return r;
}

}  // namespace morvane_core
