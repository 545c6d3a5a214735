// DC queue pairs: creation, state machine, attributes, destruction, legacy posting.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "softfabric/src/net.h"
#include "softfabric/src/registry.h"

namespace sf {

namespace {

// T is only the return type, so it can't be deduced and each caller names it, as in
// fail_null<ibv_qp>(EINVAL).
template <class T>
T* fail_null(int e) {
  errno = e;
  return nullptr;
}

// Linear search by port number. An unknown number gives nullptr, which the callers turn into
// EINVAL.
const Port* port_of(Ctx* c, uint32_t num) {
  for (const Port& p : c->ds->topo->ports)
    if (p.num == num) return &p;
  return nullptr;
}

// This process's DCTs, for the events that other processes leave (receive CQ overruns).
// Never destroyed: the sf-events thread may look at it while the process exits.
std::mutex g_dct_mu;
// A DCT enters once its target block and receive CQ are set and leaves before that block is freed,
// so whoever holds the mutex can follow both pointers.
std::vector<Qp*>& g_dcts = *new std::vector<Qp*>;  // guarded by g_dct_mu

// A DCT's state lives in its target block, where the data path (of any process) moves it to
// ERR; a DCI's in the QP.
int state_of(Qp* qp) {
  // The acquire load pairs with the release store in modify_qp. For a DCT, qp->st may lag behind
  // the block and is not consulted.
  return qp->dct ? static_cast<int>(qp->target->state.load(std::memory_order_acquire)) : qp->st.load();
}

// Atomic operations are not in the set, so asking for them in send_ops_flags fails with
// EOPNOTSUPP.
constexpr uint64_t kSendOpsOk = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM | IBV_QP_EX_WITH_SEND |
                                IBV_QP_EX_WITH_SEND_WITH_IMM | IBV_QP_EX_WITH_RDMA_READ;

}  // namespace

ibv_qp* create_dc_qp(ibv_context* c, ibv_qp_init_attr_ex* a, mlx5dv_qp_init_attr* dv) {
  Ctx* ctx = ctx_of(c);
  const Device& d = *ctx->ds->topo;
  if (!d.dc) return fail_null<ibv_qp>(EOPNOTSUPP);
  if (!a || !dv) return fail_null<ibv_qp>(EINVAL);
  if (a->qp_type != IBV_QPT_DRIVER) return fail_null<ibv_qp>(EOPNOTSUPP);
  // A DCT is checked as mlx5's DCT creation checks it: nothing beyond a PD in the shared
  // attributes, a DC type and create flags in the driver's, and of these flags only the one
  // that turns scatter to CQE off; anything else is EINVAL (a DCT has no streams).
  const bool dct = (dv->comp_mask & MLX5DV_QP_INIT_ATTR_MASK_DC) && dv->dc_init_attr.dc_type == MLX5DV_DCTYPE_DCT;
  if (dct) {
    const uint64_t dv_dct_ok = MLX5DV_QP_INIT_ATTR_MASK_DC | MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS;
    if ((a->comp_mask & ~uint32_t{IBV_QP_INIT_ATTR_PD}) || (dv->comp_mask & ~dv_dct_ok))
      return fail_null<ibv_qp>(EINVAL);
    if ((dv->comp_mask & MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS) &&
        (dv->create_flags & ~uint32_t{MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE}))
      return fail_null<ibv_qp>(EINVAL);
  }
  const uint32_t mask_ok = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  if (a->comp_mask & ~mask_ok) return fail_null<ibv_qp>(EOPNOTSUPP);
  if (!(a->comp_mask & IBV_QP_INIT_ATTR_PD) || !a->pd) return fail_null<ibv_qp>(EINVAL);
  const uint64_t dv_ok = MLX5DV_QP_INIT_ATTR_MASK_DC | MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS;
  if (dv->comp_mask & ~dv_ok) return fail_null<ibv_qp>(EOPNOTSUPP);
  if (!(dv->comp_mask & MLX5DV_QP_INIT_ATTR_MASK_DC)) return fail_null<ibv_qp>(EINVAL);
  // Scattering small payloads into the CQE is a placement choice of the hardware; both requests
  // are accepted, as mlx5 accepts them for a DCI.
  const uint32_t create_ok = MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE | MLX5DV_QP_CREATE_ALLOW_SCATTER_TO_CQE;
  if ((dv->comp_mask & MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS) && (dv->create_flags & ~create_ok))
    return fail_null<ibv_qp>(EOPNOTSUPP);
  if (!dct && dv->dc_init_attr.dc_type != MLX5DV_DCTYPE_DCI) return fail_null<ibv_qp>(EINVAL);
  if (a->pd->context != c) return fail_null<ibv_qp>(EINVAL);
  uint64_t ops = 0;
  if (a->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) {
    ops = a->send_ops_flags;
    if (ops & ~kSendOpsOk) return fail_null<ibv_qp>(EOPNOTSUPP);
  }
  // As mlx5 does: a DCT has no send queue and ignores the capabilities asked for it; a DCI has
  // no receive queue and ignores an SRQ or receive capabilities named in shared attributes.
  if (dct) {
    if (!a->srq || !a->recv_cq) return fail_null<ibv_qp>(EINVAL);
    if (reinterpret_cast<Srq*>(a->srq)->magic != kSrqMagic || a->srq->context != c) return fail_null<ibv_qp>(EINVAL);
  } else {
    if (!a->send_cq) return fail_null<ibv_qp>(EINVAL);
    if (a->cap.max_send_wr > d.max_qp_wr || a->cap.max_send_sge > d.max_sge || a->cap.max_inline_data > kMaxInline)
      return fail_null<ibv_qp>(EINVAL);
  }
  for (ibv_cq* q : {a->send_cq, a->recv_cq})
    if (q && (cq_of(q)->magic != kCqMagic || q->context != c)) return fail_null<ibv_qp>(EINVAL);
  int err;
  if (fault_due(SF_OP_CREATE_QP, &err)) return fail_null<ibv_qp>(err);
  auto* qp = new (std::nothrow) Qp;
  if (!qp) return fail_null<ibv_qp>(ENOMEM);
  std::memset(&qp->qpx, 0, sizeof(qp->qpx));
  std::memset(&qp->dv, 0, sizeof(qp->dv));
  qp->magic = kQpMagic;
  qp->ctx = ctx;
  qp->pd = reinterpret_cast<Pd*>(a->pd);
  qp->scq = a->send_cq ? cq_of(a->send_cq) : nullptr;
  qp->rcq = a->recv_cq ? cq_of(a->recv_cq) : nullptr;
  qp->srq = dct ? reinterpret_cast<Srq*>(a->srq) : nullptr;
  qp->dct = dct;
  qp->has_qpx = (a->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) != 0;
  qp->send_ops = ops;
  qp->max_send_wr = dct ? 0 : a->cap.max_send_wr;
  qp->max_send_sge = dct ? 0 : a->cap.max_send_sge;
  qp->max_inline = dct ? 0 : a->cap.max_inline_data;
  ibv_qp& b = qp->qpx.qp_base;
  b.context = c;
  b.qp_context = a->qp_context;
  b.pd = a->pd;
  b.send_cq = a->send_cq;
  b.recv_cq = a->recv_cq;
  b.srq = dct ? a->srq : nullptr;
  b.qp_num = alloc_qpn();
  b.handle = b.qp_num;
  b.state = IBV_QPS_RESET;
  b.qp_type = IBV_QPT_DRIVER;
  pthread_mutex_init(&b.mutex, nullptr);
  pthread_cond_init(&b.cond, nullptr);
  init_qp_ops(qp);
  // Request entries and queue slots are made as the poster needs them (transport.cc).
  if (!dct) qp->queue.init(qp->max_send_wr);
  if (dct) {
    qp->dc_key = dv->dc_init_attr.dct_access_key;
    TargetBlock* t = target_alloc(&qp->target_off);
    if (!t) {
      delete qp;
      return fail_null<ibv_qp>(ENOMEM);
    }
    qp->target = t;
    t->dc_key = qp->dc_key;
    t->dctn = b.qp_num;
    t->dev = ctx->ds->index;
    t->pd = qp->pd->id;
    t->srq_off = qp->srq->ring_off;
    t->rcq_off = qp->rcq->ring_off;
    qp->srq->users.fetch_add(1);
    std::lock_guard<std::mutex> g(g_dct_mu);
    g_dcts.push_back(qp);
  }
  if (qp->scq) qp->scq->users.fetch_add(1);
  if (qp->scq && !dct) cq_attach_sender(qp->scq, qp);
  if (qp->rcq) qp->rcq->users.fetch_add(1);
  qp->pd->children.fetch_add(1);
  ctx_adopt(ctx, SF_OBJ_QP, &b);
  count_obj(SF_OBJ_QP, 1);
  return &b;
}

namespace {

// A driver-type QP gets EINVAL, as the type exists but this entry point is the wrong one; other
// types and null attributes get EOPNOTSUPP.
ibv_qp* op_create_qp_ex_impl(ibv_context*, ibv_qp_init_attr_ex* a) {
  // Only DC queue pairs exist here, and they are created through mlx5dv_create_qp.
  return fail_null<ibv_qp>(a && a->qp_type == IBV_QPT_DRIVER ? EINVAL : EOPNOTSUPP);
}

// True when all bits of req are present and none lies outside req | opt. With req 0x01 and opt
// 0x30, mask 0x11 passes, 0x10 lacks a required bit and 0x09 carries a foreign one.
bool valid_mask(int mask, int req, int opt) { return (mask & req) == req && !(mask & ~(req | opt)); }

// Each line is one permitted transition with its required and optional attributes; a pair that
// matches none is refused, RTR to RTR for example. The caller has already stripped
// IBV_QP_CUR_STATE. No transition takes access flags, which belong to DCTs.
bool dci_mask_ok(int cur, int next, int mask) {
  int req = IBV_QP_STATE, opt = 0;
  if (next == IBV_QPS_RESET) return valid_mask(mask, req, opt);
  if (cur == IBV_QPS_RESET && next == IBV_QPS_INIT) return valid_mask(mask, req | IBV_QP_PKEY_INDEX | IBV_QP_PORT, 0);
  if (cur == IBV_QPS_INIT && next == IBV_QPS_INIT) return valid_mask(mask, req, IBV_QP_PKEY_INDEX | IBV_QP_PORT);
  if (cur == IBV_QPS_INIT && next == IBV_QPS_RTR)
    return valid_mask(mask, req | IBV_QP_PATH_MTU, IBV_QP_PKEY_INDEX | IBV_QP_AV);
  if (cur == IBV_QPS_RTR && next == IBV_QPS_RTS)
    return valid_mask(
        mask, req | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_SQ_PSN,
        IBV_QP_MIN_RNR_TIMER);
  if (cur == IBV_QPS_RTS && next == IBV_QPS_RTS) return valid_mask(mask, req, IBV_QP_MIN_RNR_TIMER);
  // ERR to ERR is accepted, but a QP in RESET cannot go to ERR.
  if (cur != IBV_QPS_RESET && next == IBV_QPS_ERR) return valid_mask(mask, req, 0);
  return false;
}

// A DCT's path ends at RTR: there is no RTS, and INIT cannot be repeated to change attributes.
// Unlike a DCI, it must bring its access flags at INIT and its address vector at RTR.
bool dct_mask_ok(int cur, int next, int mask) {
  int req = IBV_QP_STATE;
  if (next == IBV_QPS_RESET || next == IBV_QPS_ERR)
    return valid_mask(mask, req, 0) && (next == IBV_QPS_RESET || cur != IBV_QPS_RESET);
  if (cur == IBV_QPS_RESET && next == IBV_QPS_INIT)
    return valid_mask(mask, req | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT, 0);
  if (cur == IBV_QPS_INIT && next == IBV_QPS_RTR)
    return valid_mask(mask, req | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER, 0);
  return false;
}

// A port number of 0 in the address vector falls back to port_num. An address without a GRH is
// accepted only on an ib port, and a global one must name a GID index that the port has.
int check_av(Qp* qp, const ibv_ah_attr& av, uint8_t port_num) {
  const Port* p = port_of(qp->ctx, av.port_num ? av.port_num : port_num);
  if (!p) return EINVAL;
  if (!p->ib && !av.is_global) return EINVAL;
  if (av.is_global && !p->gids.count(av.grh.sgid_index)) return EINVAL;
  return 0;
}

}  // namespace

ibv_qp* op_create_qp_ex(ibv_context* c, ibv_qp_init_attr_ex* a) { return op_create_qp_ex_impl(c, a); }

// Changes only qp->st, which is where state_of looks for a DCI; queued requests are not flushed
// here.
void qp_set_error(Qp* qp) { qp->st.store(IBV_QPS_ERR); }

// Runs on the sf-events thread each time round its doorbell loop. The error mark is not cleared
// here but by a move to RESET, so a marked DCT is reported again on later rounds. Holding the
// mutex throughout keeps ibv_destroy_qp from freeing a block while it is read.
void raise_remote_events() {
  std::lock_guard<std::mutex> g(g_dct_mu);
  for (Qp* q : g_dcts)
    if (q->target->error.load(std::memory_order_acquire)) cq_report_error(q->rcq->ring);
}

}  // namespace sf

using namespace sf;

ibv_qp* ibv_create_qp(ibv_pd*, ibv_qp_init_attr*) {
  errno = EOPNOTSUPP;
  return nullptr;
}

SF_EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* q) {
  Qp* qp = qp_of(q);
  if (qp->magic != kQpMagic || !qp->has_qpx) return nullptr;
  return &qp->qpx;
}

// SF_OP_COUNT stands for "no fault point": modify_qp then skips the fault check, as it does for a
// move to ERR.
static sf_op fault_op_for(int state) {
  switch (state) {
    case IBV_QPS_RESET:
      return SF_OP_MODIFY_RESET;
    case IBV_QPS_INIT:
      return SF_OP_MODIFY_INIT;
    case IBV_QPS_RTR:
      return SF_OP_MODIFY_RTR;
    case IBV_QPS_RTS:
      return SF_OP_MODIFY_RTS;
    default:
      return SF_OP_COUNT;
  }
}

static int modify_qp(ibv_qp* q, ibv_qp_attr* a, int mask);

// Failures return the reason and leave it in errno too, as the kernel path does.
int ibv_modify_qp(ibv_qp* q, ibv_qp_attr* a, int mask) {
  int r = modify_qp(q, a, mask);
  if (r) errno = r;
  return r;
}

static int modify_qp(ibv_qp* q, ibv_qp_attr* a, int mask) {
  Qp* qp = qp_of(q);
  if (qp->magic != kQpMagic) return EINVAL;
  const int known = IBV_QP_STATE | IBV_QP_CUR_STATE | IBV_QP_EN_SQD_ASYNC_NOTIFY | IBV_QP_ACCESS_FLAGS |
                    IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_TIMEOUT |
                    IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_RQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_ALT_PATH |
                    IBV_QP_MIN_RNR_TIMER | IBV_QP_SQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_PATH_MIG_STATE |
                    IBV_QP_CAP | IBV_QP_DEST_QPN | IBV_QP_RATE_LIMIT;
  if (mask & ~known) return EINVAL;
  int cur = state_of(qp);
  if (mask & IBV_QP_CUR_STATE) {
    if (static_cast<int>(a->cur_qp_state) != cur) return EINVAL;
    mask &= ~IBV_QP_CUR_STATE;
  }
  int next = (mask & IBV_QP_STATE) ? static_cast<int>(a->qp_state) : cur;
  if (!(mask & IBV_QP_STATE)) return EINVAL;
  if (next < IBV_QPS_RESET || next > IBV_QPS_ERR) return EINVAL;
  if (qp->dct ? !dct_mask_ok(cur, next, mask) : !dci_mask_ok(cur, next, mask)) return EINVAL;
  uint8_t port = (mask & IBV_QP_PORT) ? a->port_num : qp->port;
  if ((mask & IBV_QP_PORT) && !port_of(qp->ctx, a->port_num)) return EINVAL;
  if ((mask & IBV_QP_PKEY_INDEX) && a->pkey_index != 0) return EINVAL;
  if (mask & IBV_QP_PATH_MTU) {
    const Port* p = port_of(qp->ctx, port);
    if (!p || a->path_mtu < IBV_MTU_256 || a->path_mtu > p->mtu_code) return EINVAL;
  }
  if (mask & IBV_QP_AV) {
    int r = check_av(qp, a->ah_attr, port);
    if (r) return r;
  }
  if ((mask & IBV_QP_TIMEOUT) && a->timeout > 31) return EINVAL;
  if ((mask & IBV_QP_RETRY_CNT) && a->retry_cnt > 7) return EINVAL;
  if ((mask & IBV_QP_RNR_RETRY) && a->rnr_retry > 7) return EINVAL;
  if ((mask & IBV_QP_MIN_RNR_TIMER) && a->min_rnr_timer > 31) return EINVAL;
  if ((mask & IBV_QP_MAX_QP_RD_ATOMIC) && a->max_rd_atomic > kMaxRdAtomic) return EINVAL;
  if ((mask & IBV_QP_ACCESS_FLAGS) &&
      (a->qp_access_flags & ~static_cast<unsigned>(IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                                   IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC)))
    return EINVAL;
  sf_op fop = fault_op_for(next);
  int err;
  if (fop != SF_OP_COUNT && fault_due(fop, &err)) return err;

  std::lock_guard<Mutex> g(qp->mu);
  if (mask & IBV_QP_PORT) qp->port = a->port_num;
  if (mask & IBV_QP_PKEY_INDEX) qp->pkey_index = a->pkey_index;
  if (mask & IBV_QP_PATH_MTU) qp->path_mtu = a->path_mtu;
  if (mask & IBV_QP_AV) qp->av = a->ah_attr;
  if (mask & IBV_QP_TIMEOUT) qp->timeout = a->timeout;
  if (mask & IBV_QP_RETRY_CNT) qp->retry_cnt = a->retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) qp->rnr_retry = a->rnr_retry;
  if (mask & IBV_QP_MIN_RNR_TIMER) qp->min_rnr = a->min_rnr_timer;
  if (mask & IBV_QP_MAX_QP_RD_ATOMIC) qp->max_rd_atomic = a->max_rd_atomic;
  if (mask & IBV_QP_SQ_PSN) qp->sq_psn = a->sq_psn;
  if (mask & IBV_QP_ACCESS_FLAGS) qp->access = a->qp_access_flags;
  if (qp->dct) {
    TargetBlock* t = qp->target;
    t->access.store(qp->access);
    t->min_rnr.store(qp->min_rnr);
    t->port = qp->port;
    if (next == IBV_QPS_RESET) t->error.store(0);
    t->state.store(static_cast<uint32_t>(next), std::memory_order_release);
    if (next == IBV_QPS_RTR && qp->reg_slot < 0) {
      qp->reg_slot = registry_add_dct(qp);
      if (qp->reg_slot < 0) {
        t->state.store(static_cast<uint32_t>(cur));
        return ENOMEM;
      }
    }
  } else {
    if (next == IBV_QPS_RESET) {
      qp->queue.clear();
      net_forget(qp);  // what it still awaits from other hosts
      qp->sq_done.store(qp->sq_posted, std::memory_order_release);  // RESET empties the send queue
      // And, as on mlx5, takes the QP's completions out of its CQs.
      if (qp->scq) cq_clean(qp->scq, qp->qpx.qp_base.qp_num);
      if (qp->rcq && qp->rcq != qp->scq) cq_clean(qp->rcq, qp->qpx.qp_base.qp_num);
    } else if (next == IBV_QPS_ERR) {
      qp->st.store(IBV_QPS_ERR);
      qp_flush_all(qp);
    }
  }
  qp->st.store(next);
  q->state = static_cast<ibv_qp_state>(next);
  return 0;
}

// The attribute mask is ignored and everything known is filled in; the rest reads as zero. The
// state comes from state_of, so a DCT that the data path moved to ERR shows ERR even while
// q->state holds the older value.
int ibv_query_qp(ibv_qp* q, ibv_qp_attr* a, int, ibv_qp_init_attr* init) {
  Qp* qp = qp_of(q);
  std::lock_guard<Mutex> g(qp->mu);
  std::memset(a, 0, sizeof(*a));
  a->qp_state = static_cast<ibv_qp_state>(state_of(qp));
  a->cur_qp_state = a->qp_state;
  a->path_mtu = static_cast<ibv_mtu>(qp->path_mtu);
  a->qp_access_flags = qp->access;
  a->pkey_index = qp->pkey_index;
  a->port_num = qp->port;
  a->ah_attr = qp->av;
  a->timeout = qp->timeout;
  a->retry_cnt = qp->retry_cnt;
  a->rnr_retry = qp->rnr_retry;
  a->min_rnr_timer = qp->min_rnr;
  a->max_rd_atomic = qp->max_rd_atomic;
  a->sq_psn = qp->sq_psn;
  a->cap.max_send_wr = qp->max_send_wr;
  a->cap.max_send_sge = qp->max_send_sge;
  a->cap.max_inline_data = qp->max_inline;
  // init may be null. Its cap is the one just filled in, with the receive side at zero.
  if (init) {
    std::memset(init, 0, sizeof(*init));
    init->qp_context = q->qp_context;
    init->send_cq = q->send_cq;
    init->recv_cq = q->recv_cq;
    init->srq = q->srq;
    init->cap = a->cap;
    init->qp_type = q->qp_type;
    init->sq_sig_all = 0;
  }
  return 0;
}

int ibv_destroy_qp(ibv_qp* q) {
  Qp* qp = qp_of(q);
  if (qp->magic != kQpMagic) return EINVAL;
  net_forget(qp);
  progress_forget(qp);
  if (qp->dct) {
    {
      std::lock_guard<std::mutex> g(g_dct_mu);
      g_dcts.erase(std::find(g_dcts.begin(), g_dcts.end(), qp));
    }
    // Closed and unregistered first, so no delivery starts; deliveries already inside (from
    // any process) keep the block, and the SRQ's and CQ's rings, until they end, whether or
    // not the destroy waited for them.
    TargetBlock* t = qp->target;
    t->closed.store(1, std::memory_order_seq_cst);
    t->state.store(IBV_QPS_RESET, std::memory_order_release);
    if (qp->reg_slot >= 0) registry_remove_dct(qp->reg_slot);
    target_retire(t);
    qp->srq->users.fetch_sub(1);
  }
  if (qp->scq && !qp->dct) cq_detach_sender(qp->scq, qp);
  if (qp->scq) qp->scq->users.fetch_sub(1);
  if (qp->rcq) qp->rcq->users.fetch_sub(1);
  qp->pd->children.fetch_sub(1);
  ctx_forget(qp->ctx, SF_OBJ_QP, q);
  pthread_mutex_destroy(&q->mutex);
  pthread_cond_destroy(&q->cond);
  qp->magic = 0;
  delete qp;
  count_obj(SF_OBJ_QP, -1);
  return 0;
}

SF_EXPORT int ibv_query_qp_data_in_order(ibv_qp*, enum ibv_wr_opcode, uint32_t) { return 0; }
// The code is returned directly and errno is left alone, unlike in ibv_modify_qp.
SF_EXPORT int ibv_query_ece(ibv_qp*, ibv_ece*) { return EOPNOTSUPP; }
SF_EXPORT int ibv_set_ece(ibv_qp*, ibv_ece*) { return EOPNOTSUPP; }

namespace sf {
// Defining the function below by its qualified name requires this earlier declaration inside the
// namespace.
int op_post_send(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad);
}

// Legacy posting: a DC address cannot be expressed in ibv_send_wr, so DCIs need the
// extended interface; the verb refuses every request as the mlx5 provider does for DC.
int sf::op_post_send(ibv_qp*, ibv_send_wr* wr, ibv_send_wr** bad) {
  *bad = wr;
  return EINVAL;
}

// The current ABI of the verbs that rdma-core also exports in their first (IBVERBS_1.0) form.
SF_DEFAULT_VERSION(ibv_create_qp, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_destroy_qp, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_modify_qp, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_qp, "IBVERBS_1.1")
