// Data path: work-request builders, execution of DC operations, CQ rings and polling.
#include <cstring>
#include <new>
#include <thread>

#include "softfabric/src/net.h"
#include "softfabric/src/registry.h"

namespace sf {

// --- CQ rings ---

void cq_init_ring(CqRing* r, uint32_t cap, bool ignore_overrun) {
  r->cap = cap;
  r->mask = cap - 1;
  r->ignore_overrun = ignore_overrun;
}

namespace {

// Whether the producer that reserved a slot (its word `w`) may still publish it: its process
// lives, as the ring lock's takeover asks of a holder.
bool producer_alive(uint64_t w) {
  const uint64_t id = w & ~kCqReserved;
  return proc_alive(static_cast<uint32_t>(id & 0xffffffffu) - 1, static_cast<uint32_t>(id >> 32));
}

// Settles slot `i` that a producer reserved and died on: it is skipped, as nothing will come.
void skip_dead(CqSlot& s, uint64_t i, uint64_t w) {
  s.seq.compare_exchange_strong(w, kCqSkipped | (i + 1), std::memory_order_acq_rel, std::memory_order_relaxed);
}

}  // namespace

// Room for one completion, or false when the CQ is at its depth: then the CQ has overrun (an
// ignore-overrun CQ drops the completion instead, and gives the room back).
static bool take_room(CqRing* r, bool* dropped) {
  if (r->used.fetch_add(1, std::memory_order_acq_rel) < r->cap - 1) return true;
  if (r->ignore_overrun) {
    r->used.fetch_sub(1, std::memory_order_relaxed);
    *dropped = true;
    return false;
  }
  uint32_t none = 0;
  r->error.compare_exchange_strong(none, 1, std::memory_order_acq_rel, std::memory_order_relaxed);
  return false;
}

// Lock-free and without retries among producers: each takes room and an index with atomic
// adds, then swaps its slot's word from free to reserved; only the consumer can swap it first
// (passing over an index whose producer has not reserved it yet), and the producer then takes
// the next index. A delivery's completion is in the ring before its sender completes: one
// DCI's completions keep their order. The overrun is decided by the room alone: exact at the
// depth, once, and final.
bool cq_push(CqRing* r, const Cqe& e) {
  if (r->error.load(std::memory_order_relaxed)) return false;
  bool dropped = false;
  if (!take_room(r, &dropped)) return dropped;
  const uint64_t mine = kCqReserved | here().lock_id;
  CqSlot* slots = r->entries();
  for (;;) {
    const uint64_t p = r->prod.fetch_add(1, std::memory_order_acq_rel);
    CqSlot& s = slots[p & r->mask];
    __builtin_prefetch(&s, 1);  // the line is the consumer's: fetched once, for the swap
    uint64_t w = s.seq.load(std::memory_order_acquire);
    // Anything for p already (passed over, or an entry that a QP reset moved up) sends the
    // producer to the next index.
    if (cq_reserved(w) || (w & ~kCqMarks) > p) continue;
    if (!s.seq.compare_exchange_strong(w, mine, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    s.e = e;
    s.seq.store(p + 1, std::memory_order_release);
    break;
  }
  if (r->notify) cq_raise(r, e);
  return true;
}

// The consumer gives room back for the completions it has passed; none once the CQ overran.
static void give_room(CqRing* r, uint64_t n) {
  if (n == 0) return;
  if (r->ignore_overrun) {
    r->used.fetch_sub(n, std::memory_order_release);
    return;
  }
  uint64_t u = r->used.load(std::memory_order_relaxed);
  while (u <= r->cap - 1 && !r->used.compare_exchange_weak(u, u - n, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// The exchange from 1 to 2 lets one caller win, so an overrun yields one event however many
// threads notice it. It must run in the process that owns the CQ, as owner_cq is used as a
// pointer.
void cq_report_error(CqRing* r) {
  uint32_t overran = 1;
  if (!r->error.compare_exchange_strong(overran, 2, std::memory_order_acq_rel)) return;
  Cq* cq = reinterpret_cast<Cq*>(r->owner_cq);
  ibv_async_event ev{};
  ev.element.cq = ibv_cq_ex_to_cq(&cq->cqx);
  ev.event_type = IBV_EVENT_CQ_ERR;
  post_async_event(cq->ctx, ev);
}

// The poll lock covers the read position, the sender list and last_sender. The extended API holds
// it from a successful start_poll to end_poll, so other pollers spin for that long.
static void lock_poll(Cq* cq) {
  while (cq->poll_lock.test_and_set(std::memory_order_acquire)) {
    __builtin_ia32_pause();
  }
}
static void unlock_poll(Cq* cq) { cq->poll_lock.clear(std::memory_order_release); }

void cq_attach_sender(Cq* cq, Qp* qp) {
  lock_poll(cq);
  cq->senders.push_back(qp);
  unlock_poll(cq);
}

void cq_detach_sender(Cq* cq, Qp* qp) {
  lock_poll(cq);
  for (size_t i = 0; i < cq->senders.size(); ++i)
    if (cq->senders[i] == qp) {
      // The order of senders has no meaning, so the last one fills the gap.
      cq->senders[i] = cq->senders.back();
      cq->senders.pop_back();
      break;
    }
  // retire() would otherwise follow the cached pointer to a QP that is being taken away.
  if (cq->last_sender == qp) cq->last_sender = nullptr;
  unlock_poll(cq);
}

// A polled send completion frees its WR's send-queue slot and those of the WRs before it.
static void retire(Cq* cq, const Cqe* e) {
  // Send requests are numbered from 1, so 0 marks a receive completion, which frees no send slot.
  if (!e->sq_seq) return;
  Qp* qp = cq->last_sender;
  // Runs of completions tend to come from one QP, so the last match is tried before the list is
  // searched.
  if (!qp || qp->qpx.qp_base.qp_num != e->qp_num) {
    qp = nullptr;
    for (Qp* q : cq->senders)
      if (q->qpx.qp_base.qp_num == e->qp_num) qp = q;
    if (!qp) return;  // the QP is gone
    cq->last_sender = qp;
  }
  // Moves forward only. If requests 1 to 3 are unsignaled and 4 is signaled, polling 4 sets
  // sq_done to 4 and frees four slots at once.
  if (qp->sq_done.load(std::memory_order_relaxed) < e->sq_seq) qp->sq_done.store(e->sq_seq, std::memory_order_release);
}

// What index `i` (below the producer index) holds once its producer is done with it.
enum class Held { Entry, Dead, Passed };

// Passes over index `i` whose slot still reads free although a producer has taken it: after a
// short wait, as the producer is mostly about to reserve it. True when passed (or taken by
// someone), false when its slot changed: the caller reads it again.
static bool pass_over(CqSlot& s, uint64_t i, uint64_t w) {
  for (int round = 0; round < 128; ++round) {
    __builtin_ia32_pause();
    if (s.seq.load(std::memory_order_acquire) != w) return false;
  }
  s.seq.compare_exchange_strong(w, kCqPassed | (i + 1), std::memory_order_acq_rel, std::memory_order_relaxed);
  return false;
}

// Waits for a producer still writing index `i`: a dead one's slot is skipped, an index taken
// and not reserved is passed over.
static Held settled(CqRing* r, uint64_t i) {
  CqSlot& s = r->entries()[i & r->mask];
  for (unsigned round = 0;; ++round) {
    const uint64_t w = s.seq.load(std::memory_order_acquire);
    if (w == i + 1) return Held::Entry;
    if (w == (kCqSkipped | (i + 1))) return Held::Dead;
    if (w == (kCqPassed | (i + 1))) return Held::Passed;
    if (cq_reserved(w)) {
      if (!producer_alive(w)) {
        skip_dead(s, i, w);
        continue;
      }
      if (round < 64)
        __builtin_ia32_pause();
      else
        std::this_thread::yield();
      continue;
    }
    pass_over(s, i, w);
  }
}

// As mlx5 does when a QP is reset: its completions still in the CQ are removed, and the
// entries queued behind them move up in order. Producers go on meanwhile: they take indices at
// or after `end` only, and the slots of those are not among the ones moved (the consumer index
// moves up only once the moves are made).
void cq_clean(Cq* cq, uint32_t qp_num) {
  lock_poll(cq);
  CqRing* r = cq->ring;
  const uint64_t cons = r->cons.load(std::memory_order_relaxed);
  const uint64_t end = r->prod.load(std::memory_order_acquire);
  uint64_t freed = 0, room = 0;
  for (uint64_t i = end; i-- > cons;) {
    CqSlot& from = r->entries()[i & r->mask];
    const Held h = settled(r, i);
    if (h != Held::Entry || from.e.qp_num == qp_num) {
      ++freed;
      if (h != Held::Passed) ++room;
    } else if (freed != 0) {
      CqSlot& to = r->entries()[(i + freed) & r->mask];
      to.e = from.e;
      to.seq.store(i + freed + 1, std::memory_order_release);
    }
  }
  if (freed != 0) r->cons.store(cons + freed, std::memory_order_release);
  give_room(r, room);
  unlock_poll(cq);
}

// The completion at `*idx` or, past indices that hold none, at a later index (*idx then names
// it); false when there is none yet (*idx is then the first index still to come). Room is
// owed to producers (cq->give) for every index passed that held a completion or a dead
// producer's reservation.
static bool cqe_at(Cq* cq, uint64_t* idx, Cqe** out) {
  CqRing* r = cq->ring;
  for (;;) {
    CqSlot* s = &r->entries()[*idx & cq->mask];
    const uint64_t w = s->seq.load(std::memory_order_acquire);
    if (w == *idx + 1) {
      *out = &s->e;
      return true;
    }
    if (w == (kCqSkipped | (*idx + 1)) || w == (kCqPassed | (*idx + 1))) {
      if (w == (kCqSkipped | (*idx + 1))) ++cq->give;
      ++*idx;
      continue;
    }
    if (cq_reserved(w)) {
      if (producer_alive(w)) return false;
      skip_dead(*s, *idx, w);
      continue;
    }
    if (r->prod.load(std::memory_order_acquire) <= *idx) return false;
    pass_over(*s, *idx, w);
  }
}

static void set_current(Cq* cq, uint64_t idx, Cqe* e) {
  cq->cur = idx;
  cq->cur_e = e;
  cq->cqx.status = static_cast<ibv_wc_status>(e->status);
  cq->cqx.wr_id = e->wr_id;
  ++cq->give;
  retire(cq, e);
}

// Publishes how far the consumer got and gives the room of what it passed back.
static void consumed(Cq* cq, uint64_t idx) {
  cq->ring->cons.store(idx, std::memory_order_release);
  give_room(cq->ring, cq->give);
  cq->give = 0;
}

static int cq_start_poll(ibv_cq_ex* c, ibv_poll_cq_attr* attr) {
  Cq* cq = cq_of(c);
  if (attr && attr->comp_mask) return EINVAL;
  lock_poll(cq);
  const uint64_t first = cq->ring->cons.load(std::memory_order_relaxed);
  uint64_t idx = first;
  Cqe* e;
  if (!cqe_at(cq, &idx, &e)) {
    // Slots skipped on the way are given back to the producers.
    if (idx != first) consumed(cq, idx);
    unlock_poll(cq);
    return ENOENT;
  }
  set_current(cq, idx, e);
  return 0;
}

static int cq_next_poll(ibv_cq_ex* c) {
  Cq* cq = cq_of(c);
  uint64_t idx = cq->cur + 1;
  Cqe* e;
  if (!cqe_at(cq, &idx, &e)) return ENOENT;
  set_current(cq, idx, e);
  return 0;
}

static void cq_end_poll(ibv_cq_ex* c) {
  Cq* cq = cq_of(c);
  consumed(cq, cq->cur + 1);
  cq->cur_e = nullptr;
  unlock_poll(cq);
}

static ibv_wc_opcode rd_opcode(ibv_cq_ex* c) { return static_cast<ibv_wc_opcode>(cq_of(c)->cur_e->opcode); }
static uint32_t rd_vendor_err(ibv_cq_ex* c) { return cq_of(c)->cur_e->vendor_err; }
static uint32_t rd_byte_len(ibv_cq_ex* c) { return cq_of(c)->cur_e->byte_len; }
static __be32 rd_imm(ibv_cq_ex* c) { return cq_of(c)->cur_e->imm; }
static uint32_t rd_qp_num(ibv_cq_ex* c) { return cq_of(c)->cur_e->qp_num; }
static uint32_t rd_src_qp(ibv_cq_ex* c) { return cq_of(c)->cur_e->src_qp; }
static unsigned rd_wc_flags(ibv_cq_ex* c) { return cq_of(c)->cur_e->wc_flags & ~static_cast<unsigned>(kCqeSolicited); }
static uint32_t rd_slid(ibv_cq_ex* c) { return cq_of(c)->cur_e->slid; }
static uint8_t rd_sl(ibv_cq_ex* c) { return cq_of(c)->cur_e->sl; }
static uint8_t rd_dlid_path_bits(ibv_cq_ex*) { return 0; }
static uint64_t rd_ts(ibv_cq_ex* c) { return cq_of(c)->cur_e->ts; }
static uint16_t rd_cvlan(ibv_cq_ex*) { return 0; }
static uint32_t rd_flow_tag(ibv_cq_ex*) { return 0; }
static void rd_tm_info(ibv_cq_ex*, ibv_wc_tm_info* t) { std::memset(t, 0, sizeof(*t)); }

void init_cq_ops(Cq* cq) {
  ibv_cq_ex& x = cq->cqx;
  x.start_poll = cq_start_poll;
  x.next_poll = cq_next_poll;
  x.end_poll = cq_end_poll;
  x.read_opcode = rd_opcode;
  x.read_vendor_err = rd_vendor_err;
  x.read_byte_len = rd_byte_len;
  x.read_imm_data = rd_imm;
  x.read_qp_num = rd_qp_num;
  x.read_src_qp = rd_src_qp;
  x.read_wc_flags = rd_wc_flags;
  x.read_slid = rd_slid;
  x.read_sl = rd_sl;
  x.read_dlid_path_bits = rd_dlid_path_bits;
  x.read_completion_ts = rd_ts;
  x.read_cvlan = rd_cvlan;
  x.read_flow_tag = rd_flow_tag;
  x.read_tm_info = rd_tm_info;
  // Both timestamp readers return the same stored value.
  x.read_completion_wallclock_ns = rd_ts;
}

int poll_cq_legacy(ibv_cq* c, int n, ibv_wc* wc) {
  Cq* cq = cq_of(c);
  if (n < 0) return -EINVAL;
  lock_poll(cq);
  int got = 0;
  uint64_t idx = cq->ring->cons.load(std::memory_order_relaxed);
  Cqe* e;
  while (got < n && cqe_at(cq, &idx, &e)) {
    ibv_wc& w = wc[got++];
    std::memset(&w, 0, sizeof(w));
    w.wr_id = e->wr_id;
    w.status = static_cast<ibv_wc_status>(e->status);
    w.opcode = static_cast<ibv_wc_opcode>(e->opcode);
    w.vendor_err = e->vendor_err;
    w.byte_len = e->byte_len;
    w.imm_data = e->imm;
    w.qp_num = e->qp_num;
    w.src_qp = e->src_qp;
    w.wc_flags = e->wc_flags & ~static_cast<unsigned>(kCqeSolicited);
    w.slid = static_cast<uint16_t>(e->slid);
    w.sl = e->sl;
    ++cq->give;
    retire(cq, e);
    ++idx;
  }
  consumed(cq, idx);
  unlock_poll(cq);
  return got;
}

// --- work-request builders ---

static Qp* bq(ibv_qp_ex* q) { return qp_of(q); }

// Requests beyond max_send_wr in one batch cannot be posted: the last entry (one more than
// max_send_wr) takes them and the batch fails with ENOMEM. Entries are made on first use and
// kept; when one cannot be made the spare takes the request and the batch fails with ENOMEM.
static Wr& new_wr(ibv_qp_ex* q, Op op) {
  Qp* qp = bq(q);
  uint32_t i = qp->nbuild;
  if (i >= qp->max_send_wr) {
    // The builder calls return nothing, so a surplus request still needs somewhere to write. With
    // max_send_wr 4, the fifth and sixth requests both use index 4 and nbuild stays at 5.
    i = qp->max_send_wr;
    if (!qp->build_err) qp->build_err = ENOMEM;
  }
  if (__builtin_expect(i >= qp->building.size() || !qp->building[i], 0)) {
    try {
      if (i >= qp->building.size()) qp->building.resize(size_t{i} + 1);
      qp->building[i] = std::make_unique<Wr>();
    } catch (const std::bad_alloc&) {
      qp->build_err = ENOMEM;
      qp->spare.reset(q->wr_id, q->wr_flags, op);
      return qp->spare;
    }
  }
  qp->nbuild = i + 1;
  Wr& w = *qp->building[i];
  // wr_id and wr_flags are picked up at this moment, so the caller must set them before it calls
  // the operation's builder.
  w.reset(q->wr_id, q->wr_flags, op);
  return w;
}

// The setters act on the request begun last; null means that none has been begun in this batch.
static Wr* last_wr(Qp* qp) {
  if (qp->nbuild == 0) return nullptr;
  return qp->building[qp->nbuild - 1].get();
}

// The first error wins. It sits on the request if there is one and on the batch otherwise, and
// qp_complete() returns it when the batch is closed.
static void mark_bad(ibv_qp_ex* q, int err) {
  Qp* qp = bq(q);
  Wr* w = last_wr(qp);
  if (w && !w->bad) w->bad = err;
  if (!w && !qp->build_err) qp->build_err = err;
}

static void b_rdma_write(ibv_qp_ex* q, uint32_t rkey, uint64_t ra) {
  Wr& w = new_wr(q, Op::Write);
  w.rkey = rkey;
  w.raddr = ra;
}
static void b_rdma_write_imm(ibv_qp_ex* q, uint32_t rkey, uint64_t ra, __be32 imm) {
  Wr& w = new_wr(q, Op::WriteImm);
  w.rkey = rkey;
  w.raddr = ra;
  w.imm = imm;
}
static void b_rdma_read(ibv_qp_ex* q, uint32_t rkey, uint64_t ra) {
  Wr& w = new_wr(q, Op::Read);
  w.rkey = rkey;
  w.raddr = ra;
}
static void b_send(ibv_qp_ex* q) { new_wr(q, Op::Send); }
static void b_send_imm(ibv_qp_ex* q, __be32 imm) { new_wr(q, Op::SendImm).imm = imm; }
// An unsupported operation still takes an entry, so the address and data setters that follow land
// on it and not on the request before.
static void b_unsup_cmp_swp(ibv_qp_ex* q, uint32_t, uint64_t, uint64_t, uint64_t) {
  new_wr(q, Op::None).bad = EOPNOTSUPP;
}
static void b_unsup_fadd(ibv_qp_ex* q, uint32_t, uint64_t, uint64_t) { new_wr(q, Op::None).bad = EOPNOTSUPP; }
static void b_unsup_bind(ibv_qp_ex* q, ibv_mw*, uint32_t, const ibv_mw_bind_info*) {
  new_wr(q, Op::None).bad = EOPNOTSUPP;
}
static void b_unsup_inv(ibv_qp_ex* q, uint32_t) { new_wr(q, Op::None).bad = EOPNOTSUPP; }
static void b_unsup_tso(ibv_qp_ex* q, void*, uint16_t, uint16_t) { new_wr(q, Op::None).bad = EOPNOTSUPP; }
// Address setters do not begin a request, so they mark the current one.
static void b_unsup_ud(ibv_qp_ex* q, ibv_ah*, uint32_t, uint32_t) { mark_bad(q, EINVAL); }
static void b_unsup_xrc(ibv_qp_ex* q, uint32_t) { mark_bad(q, EINVAL); }
static void b_unsup_atomic_write(ibv_qp_ex* q, uint32_t, uint64_t, const void*) {
  new_wr(q, Op::None).bad = EOPNOTSUPP;
}

static void b_set_sge(ibv_qp_ex* q, uint32_t lkey, uint64_t addr, uint32_t len) {
  Wr* w = last_wr(bq(q));
  if (!w) return mark_bad(q, EINVAL);
  w->nsge = 1;
  w->sge[0] = Sge{addr, len, lkey};
  w->more.clear();
  w->is_inline = false;
}
static void b_set_sge_list(ibv_qp_ex* q, size_t n, const ibv_sge* l) {
  Wr* w = last_wr(bq(q));
  if (!w) return mark_bad(q, EINVAL);
  // The count is not limited here; qp_complete() compares it with max_send_sge before the batch is
  // queued.
  w->nsge = static_cast<uint32_t>(n);
  w->more.clear();
  w->is_inline = false;
  for (size_t i = 0; i < n; ++i) {
    Sge s{l[i].addr, l[i].length, l[i].lkey};
    // The first four segments sit in the request itself and the rest spill over: with six, numbers
    // 4 and 5 become more[0] and more[1]. sge_at() reads them back by the same split.
    if (i < 4)
      w->sge[i] = s;
    else
      w->more.push_back(s);
  }
}
static void b_inline(ibv_qp_ex* q, void* addr, size_t len) {
  Qp* qp = bq(q);
  Wr* w = last_wr(qp);
  if (!w) return mark_bad(q, EINVAL);
  if (len > qp->max_inline) {
    w->bad = ENOMEM;
    return;
  }
  w->is_inline = true;
  w->nsge = 0;
  // The bytes are copied now, so the caller may reuse its buffer as soon as this returns.
  w->inl.assign(static_cast<uint8_t*>(addr), static_cast<uint8_t*>(addr) + len);
}
static void b_inline_list(ibv_qp_ex* q, size_t n, const ibv_data_buf* l) {
  Qp* qp = bq(q);
  Wr* w = last_wr(qp);
  if (!w) return mark_bad(q, EINVAL);
  // The sum is taken first, so a list that is too long is refused before the stored data is
  // touched.
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += l[i].length;
  if (total > qp->max_inline) {
    w->bad = ENOMEM;
    return;
  }
  w->is_inline = true;
  w->nsge = 0;
  w->inl.clear();
  for (size_t i = 0; i < n; ++i)
    w->inl.insert(w->inl.end(), static_cast<uint8_t*>(l[i].addr), static_cast<uint8_t*>(l[i].addr) + l[i].length);
}
static void clear_building(Qp* qp) {
  qp->nbuild = 0;
  qp->build_err = 0;
}
// The local segments of the executing request, sized at the first post of the DCI (request
// entries and queue slots grow with use, see new_wr and WrRing).
static bool make_segs(Qp* qp) {
  try {
    // Execution uses segs under this mutex, possibly from the progress side, so the buffer must
    // not be resized without it.
    std::lock_guard<Mutex> g(qp->mu);
    qp->segs.reserve(std::max<uint32_t>(qp->max_send_sge, 1));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

static void b_start(ibv_qp_ex* q) {
  Qp* qp = bq(q);
  clear_building(qp);
  // Entries are kept between batches, so an empty vector means that no request has been built on
  // this QP yet.
  if (__builtin_expect(qp->building.empty(), 0) && !make_segs(qp)) qp->build_err = ENOMEM;
}
static void b_abort(ibv_qp_ex* q) { clear_building(bq(q)); }
static int b_complete(ibv_qp_ex* q) { return qp_complete(bq(q)); }

static void dv_set_dc_addr(mlx5dv_qp_ex* m, ibv_ah* ah, uint32_t dctn, uint64_t key) {
  // The mlx5dv structure sits inside a DvWrap, whose owner leads back to the QP; init_qp_ops()
  // must have set it.
  Qp* qp = reinterpret_cast<DvWrap*>(m)->owner;
  Wr* w = last_wr(qp);
  if (!w) return mark_bad(&qp->qpx, EINVAL);
  w->ah = reinterpret_cast<Ah*>(ah);
  w->dctn = dctn;
  w->dc_key = key;
  // A null address handle leaves the request without an address, and qp_complete() answers that
  // with EINVAL.
  w->has_addr = ah != nullptr;
}
static void dv_set_dc_addr_stream(mlx5dv_qp_ex* m, ibv_ah* ah, uint32_t dctn, uint64_t key, uint16_t) {
  dv_set_dc_addr(m, ah, dctn, key);
}
static void dv_unsup_interleaved(mlx5dv_qp_ex* m, mlx5dv_mkey*, uint32_t, uint32_t, uint16_t, mlx5dv_mr_interleaved*) {
  mark_bad(&reinterpret_cast<DvWrap*>(m)->owner->qpx, EOPNOTSUPP);
}
static void dv_unsup_list(mlx5dv_qp_ex* m, mlx5dv_mkey*, uint32_t, uint16_t, ibv_sge*) {
  mark_bad(&reinterpret_cast<DvWrap*>(m)->owner->qpx, EOPNOTSUPP);
}
static void dv_unsup_memcpy(mlx5dv_qp_ex* m, uint32_t, uint64_t, uint32_t, uint64_t, size_t) {
  mark_bad(&reinterpret_cast<DvWrap*>(m)->owner->qpx, EOPNOTSUPP);
}

void init_qp_ops(Qp* qp) {
  ibv_qp_ex& x = qp->qpx;
  x.wr_atomic_cmp_swp = b_unsup_cmp_swp;
  x.wr_atomic_fetch_add = b_unsup_fadd;
  x.wr_bind_mw = b_unsup_bind;
  x.wr_local_inv = b_unsup_inv;
  x.wr_rdma_read = b_rdma_read;
  x.wr_rdma_write = b_rdma_write;
  x.wr_rdma_write_imm = b_rdma_write_imm;
  x.wr_send = b_send;
  x.wr_send_imm = b_send_imm;
  x.wr_send_inv = b_unsup_inv;
  x.wr_send_tso = b_unsup_tso;
  x.wr_set_ud_addr = b_unsup_ud;
  x.wr_set_xrc_srqn = b_unsup_xrc;
  x.wr_set_inline_data = b_inline;
  x.wr_set_inline_data_list = b_inline_list;
  x.wr_set_sge = b_set_sge;
  x.wr_set_sge_list = b_set_sge_list;
  x.wr_start = b_start;
  x.wr_complete = b_complete;
  x.wr_abort = b_abort;
  x.wr_atomic_write = b_unsup_atomic_write;
  qp->dv.owner = qp;
  mlx5dv_qp_ex& d = qp->dv.dv;
  d.wr_set_dc_addr = dv_set_dc_addr;
  d.wr_set_dc_addr_stream = dv_set_dc_addr_stream;
  d.wr_mr_interleaved = dv_unsup_interleaved;
  d.wr_mr_list = dv_unsup_list;
  d.wr_memcpy = dv_unsup_memcpy;
}

// --- execution ---

namespace {

enum class Res { Done, StallRnr, StallUnreachable, StallRemote };

struct Outcome {
  Res res = Res::Done;
  uint32_t status = IBV_WC_SUCCESS;
  uint32_t len = 0;
};

// Applies the topology's time_scale with a floor of 1000 ns, so a small scale cannot shrink a wait
// to nothing.
uint64_t scaled(double ns) {
  double s = ns * topology().time_scale;
  if (s < 1000) s = 1000;
  return static_cast<uint64_t>(s);
}

uint64_t ack_timeout_ns(const Qp* qp) {
  if (qp->timeout == 0) return UINT64_MAX;  // infinite, as hardware
  // The wait is 4096 ns times 2^timeout for each attempt. With timeout 14 and retry_cnt 7 that is
  // 67108864 ns times 8, about 537 ms, which a time_scale of 0.01 turns into about 5.4 ms.
  double one = 4096.0 * static_cast<double>(1ull << qp->timeout);
  return scaled(one * (qp->retry_cnt + 1));
}

uint64_t rnr_ns(uint32_t code) {
  // Indexed by the RNR timer code, in milliseconds; code 0 is the longest wait, not the shortest.
  // At a time_scale of 0.01, code 1 would be 100 ns and is raised to the 1000 ns floor.
  static const double ms[32] = {655.36, 0.01,  0.02,  0.03,  0.04,  0.06,   0.08,   0.12,   0.16,   0.24,  0.32,
                                0.48,   0.64,  0.96,  1.28,  1.92,  2.56,   3.84,   5.12,   7.68,   10.24, 15.36,
                                20.48,  30.72, 40.96, 61.44, 81.92, 122.88, 163.84, 245.76, 327.68, 491.52};
  return scaled(ms[code & 31] * 1e6);
}

// Local MR check: returns the byte pointer for [addr, addr+len) or nullptr.
uint8_t* local_range(Qp* qp, const Sge& s, bool need_write) {
  // The upper 24 bits of a key give the table slot: 0x305 names slot 3. The whole key is compared
  // afterwards, so an old key whose low byte differs fails on a slot that has been reused.
  uint32_t slot = s.lkey >> 8;
  if (slot == 0 || slot >= kMrSlots) return nullptr;
  MrEntry& e = my_arena().hdr()->mrs[slot];
  if (e.key.load(std::memory_order_acquire) != s.lkey) return nullptr;
  if (e.dev.load(std::memory_order_relaxed) != qp->ctx->ds->index) return nullptr;
  if (e.pd.load(std::memory_order_relaxed) != qp->pd->id) return nullptr;
  if (need_write && !(e.access.load(std::memory_order_relaxed) & IBV_ACCESS_LOCAL_WRITE)) return nullptr;
  uint64_t base = e.addr.load(std::memory_order_relaxed), len = e.len.load(std::memory_order_relaxed);
  // Compares by subtraction, so a large address cannot wrap around. With base 0x1000 and length
  // 0x100, address 0x10f0 leaves 0x10 bytes, and a length of 0x20 is refused.
  if (s.addr < base || s.addr - base > len || s.length > len - (s.addr - base)) return nullptr;
  return reinterpret_cast<uint8_t*>(e.hva.load(std::memory_order_relaxed) + (s.addr - base));
}

const Sge& sge_at(const Wr& w, uint32_t i) { return i < 4 ? w.sge[i] : w.more[i - 4]; }

bool ah_matches(const Qp* qp, const Ah* ah, const RegDct& d) {
  const Port& lp = qp->ctx->ds->topo->ports[0];
  (void)lp;
  bool ib = d.ib.load(std::memory_order_relaxed);
  if (ah->ib != ib) return false;
  if (ib) {
    // On InfiniBand the LID decides, and the GID is compared only when the handle carries a global
    // route. On Ethernet a global route is required.
    if (ah->attr.dlid != d.lid.load(std::memory_order_relaxed)) return false;
    if (!ah->attr.is_global) return true;
  } else if (!ah->attr.is_global) {
    return false;
  }
  uint64_t g0, g1;
  std::memcpy(&g0, ah->attr.grh.dgid.raw, 8);
  std::memcpy(&g1, ah->attr.grh.dgid.raw + 8, 8);
  uint32_t n = d.ngids.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n && i < kRegGids; ++i)
    if (d.gids[i][0].load(std::memory_order_relaxed) == g0 && d.gids[i][1].load(std::memory_order_relaxed) == g1)
      return true;
  return false;
}

// Resolves the DCT of a request (its registry entry: *reg, *gen_out); nullptr when unreachable.
// The block is not safe to use before a Pin holds it.
TargetBlock* resolve(Qp* qp, const Wr& w, Peer** peer, uint32_t* reg, uint32_t* gen_out) {
  Registry& r = registry();
  // The cache remembers the last handle and DCT number that resolved, which spares the table
  // search when requests keep going to one target. A null c_ah means that nothing is cached.
  if (qp->c_ah == w.ah && qp->c_dctn == w.dctn && qp->c_ah) {
    RegDct& d = r.dcts[qp->c_slot];
    // An unchanged generation means an unchanged entry: the same process and target block.
    if (d.gen.load(std::memory_order_acquire) == qp->c_gen && d.state.load(std::memory_order_relaxed) == 1) {
      Peer* p = qp->c_peer;
      // An unchanged entry does not show that its process still runs, so that is asked again on a
      // hit.
      if (!p->self && !peer_alive(p)) return nullptr;
      *peer = p;
      *reg = qp->c_slot;
      *gen_out = qp->c_gen;
      return qp->c_target;
    }
  }
  // A multiplicative hash picks the first slot and the search goes on slot by slot, wrapping at
  // the end of the table.
  uint32_t h = (w.dctn * 2654435761u) % kMaxDcts;
  for (uint32_t i = 0; i < kMaxDcts; ++i) {
    RegDct& d = r.dcts[(h + i) % kMaxDcts];
    uint32_t st = d.state.load(std::memory_order_acquire);
    // State 0 ends the search. Slots in other states than 1 are stepped over, so an entry placed
    // behind them is still found.
    if (st == 0) break;
    if (st != 1 || d.dctn.load(std::memory_order_relaxed) != w.dctn) continue;
    // Read before the fields that follow, so if the entry changes meanwhile, the Pin compares
    // against this older number and is not held.
    uint32_t gen = d.gen.load(std::memory_order_acquire);
    if (!ah_matches(qp, w.ah, d)) return nullptr;
    if (d.port_state.load(std::memory_order_relaxed) != IBV_PORT_ACTIVE) return nullptr;
    Peer* p = peer_for(d.proc.load(std::memory_order_relaxed), d.proc_gen.load(std::memory_order_relaxed));
    if (!p || !peer_alive(p)) return nullptr;
    qp->c_ah = w.ah;
    qp->c_dctn = w.dctn;
    qp->c_slot = (h + i) % kMaxDcts;
    qp->c_gen = gen;
    qp->c_peer = p;
    qp->c_target = p->arena.at<TargetBlock>(d.target_off.load(std::memory_order_relaxed));
    *peer = p;
    *reg = qp->c_slot;
    *gen_out = gen;
    return qp->c_target;
  }
  return nullptr;
}

// A delivery in progress into a target: counted in the block, so that destroying the DCT
// (in whatever process) waits for it. Held only if the DCT was still registered and open
// after the count was raised.
class Pin {
 public:
  Pin(Peer* p, TargetBlock* t, uint32_t reg, uint32_t gen) {
    if (!t) return;
    std::atomic<uint64_t>& w = pins_of(p->arena.hdr(), t).by_proc[pin_lane()][my_slot()];
    // The count word has this process's generation in its upper half and the number of pins in its
    // lower half.
    const uint64_t me = uint64_t{my_gen()} << 32;
    uint64_t v = w.load(std::memory_order_relaxed);
    // With generation 5, a word of generation 5 and count 2 becomes count 3. A word left by
    // generation 4 restarts as generation 5 with count 1, so the old pins are not carried over.
    while (!w.compare_exchange_weak(v, (v & ~0xffffffffull) == me ? v + 1 : me | 1, std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
    }
    w_ = &w;
    RegDct& d = registry().dcts[reg];
    // Checked after the count is up, in sequentially consistent order: either the destroying side
    // sees this pin, or this side sees that the DCT is closed.
    held_ = !t->closed.load(std::memory_order_seq_cst) && d.gen.load(std::memory_order_seq_cst) == gen &&
            d.state.load(std::memory_order_seq_cst) == 1;
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() {
    // The count was raised even if the pin is not held, so it drops in both cases; a Pin without a
    // target has nothing to undo.
    if (w_) w_->fetch_sub(1, std::memory_order_release);
  }
  bool held() const { return held_; }

 private:
  std::atomic<uint64_t>* w_ = nullptr;
  bool held_ = false;
};

// A range of the target's memory, checked against its MR: owner address and reachability.
struct RemoteRange {
  uint64_t hva = 0;
  bool shared = false;
  bool ok = false;
};

RemoteRange remote_range(Peer* p, TargetBlock* t, uint32_t rkey, uint64_t addr, uint64_t len, int need) {
  RemoteRange r;
  uint32_t slot = rkey >> 8;
  if (slot == 0 || slot >= kMrSlots) return r;
  MrEntry& e = p->arena.hdr()->mrs[slot];
  if (e.key.load(std::memory_order_acquire) != rkey) return r;
  if (e.dev.load(std::memory_order_relaxed) != t->dev || e.pd.load(std::memory_order_relaxed) != t->pd) return r;
  if (!(e.access.load(std::memory_order_relaxed) & static_cast<uint32_t>(need))) return r;
  uint64_t base = e.addr.load(std::memory_order_relaxed), mlen = e.len.load(std::memory_order_relaxed);
  if (addr < base || addr - base > mlen || len > mlen - (addr - base)) return r;
  r.hva = e.hva.load(std::memory_order_relaxed) + (addr - base);
  r.shared = e.shared.load(std::memory_order_relaxed) != 0;
  // The range may be valid and still out of reach: memory of another process must be shared to be
  // copied.
  r.ok = p->self || r.shared;
  return r;
}

RemoteRange remote_recv_range(Peer* p, TargetBlock* t, const RecvSge& s) {
  RemoteRange r;
  uint32_t slot = s.lkey >> 8;
  if (slot == 0 || slot >= kMrSlots) return r;
  MrEntry& e = p->arena.hdr()->mrs[slot];
  if (e.key.load(std::memory_order_acquire) != s.lkey) return r;
  if (e.dev.load(std::memory_order_relaxed) != t->dev) return r;
  // Receive buffers are named by lkey, so the right asked for is local write and not remote write.
  if (!(e.access.load(std::memory_order_relaxed) & IBV_ACCESS_LOCAL_WRITE)) return r;
  uint64_t base = e.addr.load(std::memory_order_relaxed), mlen = e.len.load(std::memory_order_relaxed);
  if (s.addr < base || s.addr - base > mlen || s.length > mlen - (s.addr - base)) return r;
  r.hva = e.hva.load(std::memory_order_relaxed) + (s.addr - base);
  r.shared = e.shared.load(std::memory_order_relaxed) != 0;
  r.ok = p->self || r.shared;
  return r;
}

// A private copy of a receive, as the ring slot may be filled anew once the head has moved past
// it.
struct RecvWqe {
  uint64_t wr_id;
  uint32_t nsge;
  RecvSge sge[kMaxRecvSge];
};

// Takes one receive from the target's SRQ; false when none is posted.
bool take_recv(Peer* p, TargetBlock* t, RecvWqe* out) {
  SrqRing* s = p->arena.at<SrqRing>(t->srq_off);
  uint64_t h = s->head.load(std::memory_order_acquire);
  for (;;) {
    if (h == s->tail.load(std::memory_order_acquire)) return false;
    const uint64_t* w = s->wqe(h);
    // The receive is copied before it is claimed. If another sender claims it first, the exchange
    // below fails, h takes the new head and the copy is made again. The loads are atomic because
    // the slot may be rewritten meanwhile.
    out->wr_id = __atomic_load_n(w, __ATOMIC_RELAXED);
    out->nsge = std::min<uint32_t>(static_cast<uint32_t>(__atomic_load_n(w + 1, __ATOMIC_RELAXED)), kMaxRecvSge);
    for (uint32_t i = 0; i < out->nsge; ++i) {
      const uint64_t a = __atomic_load_n(w + 2 + 2 * i, __ATOMIC_RELAXED);
      const uint64_t lk = __atomic_load_n(w + 3 + 2 * i, __ATOMIC_RELAXED);
      out->sge[i] = RecvSge{a, static_cast<uint32_t>(lk), static_cast<uint32_t>(lk >> 32)};
    }
    if (s->head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  // With a limit of 4 and tail at 10, taking receive 5 leaves 4 and nothing happens; taking
  // receive 6 leaves 3 and fires.
  uint32_t lim = s->limit.load(std::memory_order_acquire);
  // The receive that leaves fewer than the limit posted disarms it and raises the event, once.
  if (lim && s->tail.load(std::memory_order_acquire) - (h + 1) < lim &&
      s->limit.compare_exchange_strong(lim, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    s->limit_fired.store(1, std::memory_order_release);
    if (s->owner_pid == my_pid()) srq_fire_local(s->owner_srq);
  }
  return true;
}

// A DCT whose receive CQ overran moves to ERR and answers every request with a remote
// operation error until it is reset; the CQ's process gets IBV_EVENT_CQ_ERR.
void notify_target_error(Peer* p, TargetBlock* t, CqRing* ring) {
  t->error.store(1, std::memory_order_release);
  uint32_t rtr = IBV_QPS_RTR;
  // Exchanges from RTR only, so a state set by someone else in the meantime is not overwritten.
  t->state.compare_exchange_strong(rtr, IBV_QPS_ERR, std::memory_order_acq_rel);
  // The event has to be raised in the process that owns the CQ, so another process gets a doorbell
  // instead.
  if (p->self)
    cq_report_error(ring);
  else
    ring_doorbell(p->arena.hdr());
}

// The time of a run of the queue, read from the clock when something first needs it: a
// stall's deadline or a completion timestamp (plain writes into CQs without timestamps
// need none).
class RunClock {
 public:
  explicit RunClock(uint64_t now = 0) : now_(now) {}
  // The first reading is kept, so deadlines and stamps within one run share one time; 0 means not
  // read yet.
  uint64_t now() {
    if (!now_) now_ = now_ns();
    return now_;
  }
  uint64_t stamp(const CqRing* ring) { return ring->stamp ? now() : 0; }

 private:
  uint64_t now_;
};

constexpr int kStallRemote = 4;

// The interface through which a link-local destination is reached: the port's first netdev.
unsigned net_scope(const Qp* qp) {
  const Port& p = qp->ctx->ds->topo->ports[qp->port ? qp->port - 1u : 0u];
  return p.netdevs.empty() ? 0 : p.netdevs[0].ifindex;
}

// A request for a target on another host: sent to that host's agent, then its answer awaited
// with the ACK timeout running (stall 4), as a request to a target that does not answer waits.
// An RNR answer waits out the target's timer and sends the request again.
Outcome exec_remote(Qp* qp, Wr& w, NetConn* c, uint64_t total, RunClock& clock) {
  Outcome o;
  o.len = static_cast<uint32_t>(total);
  if (w.stall == kStallRemote) {
    if (!w.net_answered) {
      net_cancel(w.net_token);
      o.status = IBV_WC_RETRY_EXC_ERR;
      return o;
    }
    w.net_answered = false;
    if (!w.net_rnr_wait) {
      o.status = w.net_status;
      return o;
    }
    if (!w.net_rnr_counted) {
      w.net_rnr_counted = true;
      w.rnr_left = qp->rnr_retry;
    } else if (qp->rnr_retry != 7) {
      if (w.rnr_left == 0) {
        o.status = IBV_WC_RNR_RETRY_EXC_ERR;
        return o;
      }
      --w.rnr_left;
    }
    w.stall = 1;
    w.due_ns = clock.now() + rnr_ns(w.net_rnr_code);
    o.res = Res::StallRnr;
    return o;
  }
  NetRequest r{};
  r.token = net_next_token();
  r.dc_key = w.dc_key;
  r.raddr = w.raddr;
  std::memcpy(r.dgid, w.ah->attr.grh.dgid.raw, 16);
  r.dctn = w.dctn;
  r.rkey = w.rkey;
  r.len = o.len;
  r.imm = w.imm;
  r.src_qp = qp->qpx.qp_base.qp_num;
  r.slid = qp->ctx->ds->topo->ports[0].lid;
  r.sl = w.ah->attr.sl;
  r.flags = (w.flags & IBV_SEND_SOLICITED) ? kNetSolicited : 0;
  switch (w.op) {
    case Op::Write: r.op = static_cast<uint8_t>(NetOp::Write); break;
    case Op::WriteImm: r.op = static_cast<uint8_t>(NetOp::WriteImm); break;
    case Op::Send: r.op = static_cast<uint8_t>(NetOp::Send); break;
    case Op::SendImm: r.op = static_cast<uint8_t>(NetOp::SendImm); break;
    default: r.op = static_cast<uint8_t>(NetOp::Read); break;
  }
  const uint64_t to = ack_timeout_ns(qp);
  const bool carries = w.op != Op::Read;
  const NetSent sent = net_send(c, r, carries ? qp->segs.data() : nullptr, carries ? qp->segs.size() : 0, to, qp);
  if (sent == NetSent::Unreachable) {
    if (w.stall != 2) {
      w.stall = 2;
      w.due_ns = to == UINT64_MAX ? UINT64_MAX : clock.now() + to;
    }
    o.res = Res::StallUnreachable;
    return o;
  }
  // The answer is awaited from the moment the last byte went: sending a long message is the
  // transfer's time, which acknowledged progress keeps alive (net_send waits `to` at a time).
  // A frame that could not be sent whole is never answered: it runs out of time.
  w.net_token = r.token;
  w.net_answered = false;
  w.stall = kStallRemote;
  w.due_ns = to == UINT64_MAX ? UINT64_MAX : now_ns() + to;
  o.res = Res::StallRemote;
  return o;
}

Outcome exec_one(Qp* qp, Wr& w, RunClock& clock) {
  Outcome o;
  // local side
  uint64_t total = 0;
  bool read = w.op == Op::Read;
  auto& segs = qp->segs;  // capacity max_send_sge, reserved at the first post
  segs.clear();
  if (w.is_inline) {
    segs.emplace_back(w.inl.data(), static_cast<uint32_t>(w.inl.size()));
    total = w.inl.size();
  } else {
    for (uint32_t i = 0; i < w.nsge; ++i) {
      const Sge& s = sge_at(w, i);
      uint8_t* ptr = s.length ? local_range(qp, s, read) : reinterpret_cast<uint8_t*>(1);
      if (!ptr) {
        o.status = IBV_WC_LOC_PROT_ERR;
        return o;
      }
      segs.emplace_back(ptr, s.length);
      total += s.length;
    }
  }
  if (total > kMaxMsg) {
    o.status = IBV_WC_LOC_LEN_ERR;
    return o;
  }
  o.len = static_cast<uint32_t>(total);
  Peer* peer = nullptr;
  uint32_t reg = 0, gen = 0;
  TargetBlock* t = resolve(qp, w, &peer, &reg, &gen);
  if (!t && net_on() && !w.ah->ib && w.ah->attr.is_global)
    if (NetConn* c = net_route(w.ah->attr.grh.dgid.raw, net_scope(qp))) return exec_remote(qp, w, c, total, clock);
  Pin pin(peer, t, reg, gen);
  const bool failed = pin.held() && t->error.load(std::memory_order_acquire);
  if (!pin.held() || t->dc_key != w.dc_key || (!failed && t->state.load(std::memory_order_acquire) != IBV_QPS_RTR)) {
    if (w.stall != 2) {
      w.stall = 2;
      uint64_t to = ack_timeout_ns(qp);
      w.due_ns = to == UINT64_MAX ? UINT64_MAX : clock.now() + to;
    }
    o.res = Res::StallUnreachable;
    return o;
  }
  if (failed) {
    o.status = IBV_WC_REM_OP_ERR;
    return o;
  }
  uint32_t qacc = t->access.load(std::memory_order_relaxed);
  if (w.op == Op::Write || w.op == Op::WriteImm || w.op == Op::Read) {
    int need = read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE;
    if (!(qacc & static_cast<uint32_t>(need))) {
      o.status = IBV_WC_REM_INV_REQ_ERR;
      return o;
    }
    RemoteRange dst;
    if (total) {
      dst = remote_range(peer, t, w.rkey, w.raddr, total, need);
      if (!dst.ok) {
        o.status = IBV_WC_REM_ACCESS_ERR;
        return o;
      }
    }
    bool need_recv = w.op == Op::WriteImm;
    RecvWqe rw;
    if (need_recv && !take_recv(peer, t, &rw)) goto rnr;
    {
      uint64_t off = 0;
      for (auto& [ptr, len] : segs) {
        if (!len) continue;
        if (!peer_copy(peer, dst.hva + off, ptr, len, !read)) {
          o.status = IBV_WC_REM_ACCESS_ERR;
          return o;
        }
        off += len;
      }
    }
    if (need_recv) {
      CqRing* ring = peer->arena.at<CqRing>(t->rcq_off);
      Cqe e{};
      e.wr_id = rw.wr_id;
      e.ts = clock.stamp(ring);
      e.status = IBV_WC_SUCCESS;
      e.opcode = IBV_WC_RECV_RDMA_WITH_IMM;
      e.byte_len = o.len;
      e.imm = w.imm;
      e.qp_num = t->dctn;
      e.src_qp = qp->qpx.qp_base.qp_num;
      e.wc_flags = IBV_WC_WITH_IMM;
      if (w.flags & IBV_SEND_SOLICITED) e.wc_flags |= kCqeSolicited;
      e.slid = qp->ctx->ds->topo->ports[0].lid;
      e.sl = w.ah->attr.sl;
      if (!cq_push(ring, e)) {
        notify_target_error(peer, t, ring);
        o.status = IBV_WC_REM_OP_ERR;
      }
    }
    return o;
  }
  // SEND / SEND with immediate
  {
    RecvWqe rw;
    if (!take_recv(peer, t, &rw)) goto rnr;
    CqRing* ring = peer->arena.at<CqRing>(t->rcq_off);
    Cqe e{};
    e.wr_id = rw.wr_id;
    e.ts = clock.stamp(ring);
    e.opcode = IBV_WC_RECV;
    e.byte_len = o.len;
    e.qp_num = t->dctn;
    e.src_qp = qp->qpx.qp_base.qp_num;
    e.slid = qp->ctx->ds->topo->ports[0].lid;
    e.sl = w.ah->attr.sl;
    if (w.op == Op::SendImm) {
      e.imm = w.imm;
      e.wc_flags = IBV_WC_WITH_IMM;
    }
    if (w.flags & IBV_SEND_SOLICITED) e.wc_flags |= kCqeSolicited;
    uint64_t room = 0;
    std::pair<uint64_t, uint32_t> dsts[kMaxRecvSge];
    const size_t ndst = rw.nsge;
    bool prot = false;
    for (uint32_t i = 0; i < rw.nsge; ++i) {
      RemoteRange rr;
      rr.ok = true;
      if (rw.sge[i].length) rr = remote_recv_range(peer, t, rw.sge[i]);
      if (!rr.ok) prot = true;
      dsts[i] = {rr.hva, rw.sge[i].length};
      room += rw.sge[i].length;
    }
    if (room < total) {
      e.status = IBV_WC_LOC_LEN_ERR;
      o.status = IBV_WC_REM_INV_REQ_ERR;
    } else if (prot) {
      e.status = IBV_WC_LOC_PROT_ERR;
      o.status = IBV_WC_REM_OP_ERR;
    } else {
      size_t di = 0;
      uint64_t doff = 0;
      for (auto& [ptr, len] : segs) {
        uint64_t soff = 0;
        while (soff < len) {
          while (di < ndst && doff == dsts[di].second) {
            ++di;
            doff = 0;
          }
          uint64_t n = std::min<uint64_t>(len - soff, dsts[di].second - doff);
          if (!peer_copy(peer, dsts[di].first + doff, ptr + soff, n, true)) {
            e.status = IBV_WC_LOC_PROT_ERR;
            o.status = IBV_WC_REM_OP_ERR;
          }
          soff += n;
          doff += n;
        }
      }
    }
    if (e.status != IBV_WC_SUCCESS) e.byte_len = 0;
    if (!cq_push(ring, e)) {
      notify_target_error(peer, t, ring);
      o.status = IBV_WC_REM_OP_ERR;
    }
    return o;
  }
rnr:
  if (w.stall != 1) {
    w.stall = 1;
    w.rnr_left = qp->rnr_retry;
  } else if (qp->rnr_retry != 7) {
    if (w.rnr_left == 0) {
      o.status = IBV_WC_RNR_RETRY_EXC_ERR;
      return o;
    }
    --w.rnr_left;
  }
  w.due_ns = clock.now() + rnr_ns(t->min_rnr.load(std::memory_order_relaxed));
  o.res = Res::StallRnr;
  return o;
}

// The immediate variants report the same opcode as the plain ones; Op::None does not get this far
// because qp_complete() refuses it.
uint32_t send_opcode(Op op) {
  switch (op) {
    case Op::Write:
    case Op::WriteImm:
      return IBV_WC_RDMA_WRITE;
    case Op::Read:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

// Writes the send completion of `w` (status) on the QP's send CQ.
void complete(Qp* qp, const Wr& w, uint32_t status, uint32_t vendor, uint32_t len, bool injected_done) {
  // A successful unsignaled request leaves no entry; its slot is freed by a later completion of
  // the same QP. Failures are reported whether signaled or not.
  if (status == IBV_WC_SUCCESS && !(w.flags & IBV_SEND_SIGNALED)) return;
  const bool armed = faults_armed();
  if (armed && !injected_done && status != IBV_WC_WR_FLUSH_ERR && take_withhold()) return;
  CqRing* ring = qp->scq->ring;
  Cqe e{};
  e.wr_id = w.wr_id;
  e.status = static_cast<uint8_t>(status);  // an ibv_wc_status
  e.vendor_err = vendor;
  e.opcode = static_cast<uint8_t>(send_opcode(w.op));
  e.byte_len = len;
  e.qp_num = qp->qpx.qp_base.qp_num;
  // Lets retire() free this request's slot and the earlier ones once the entry is polled.
  e.sq_seq = w.seq;
  // The completion's own time (the run's may be long past after a large copy).
  e.ts = ring->stamp ? now_ns() : 0;
  // A delayed entry goes to the progress side and is due the given time after its stamp, or after
  // now when the ring takes no stamps.
  if (uint64_t delay = armed ? completion_delay_ns() : 0) {
    progress_queue_cqe(ring, e, (e.ts ? e.ts : now_ns()) + delay, qp);
    return;
  }
  if (!cq_push(ring, e)) {
    qp->st.store(IBV_QPS_ERR);
    cq_report_error(ring);
  }
}

// Runs the queue from its head; qp->mu held. Returns true when something is stalled.
bool run_queue(Qp* qp, RunClock& clock, uint64_t* next_due) {
  while (!qp->queue.empty()) {
    // Read again on each round, because the request before may have failed; those behind it are
    // then flushed and not executed.
    if (qp->st.load() == IBV_QPS_ERR) {
      qp_flush_all(qp);
      return false;
    }
    Wr& w = qp->queue.front();
    // Requests run in order, so a head that is still waiting holds back those behind it. next_due
    // is lowered to its deadline if that is earlier.
    if (w.stall && w.due_ns > clock.now()) {
      if (next_due && w.due_ns < *next_due) *next_due = w.due_ns;
      return true;
    }
    uint32_t st, vendor;
    // Asked before the first attempt and not for a stalled request, so retries do not use up
    // injected faults.
    if (!w.stall && faults_armed() && take_complete_with(&st, &vendor)) {
      complete(qp, w, st, vendor, 0, true);
      qp->queue.pop_front();
      if (st != IBV_WC_SUCCESS) qp->st.store(IBV_QPS_ERR);
      continue;
    }
    // Saved because exec_one() may set w.stall itself. A request fails with a retry error only if
    // it was already unreachable before this attempt, so it gets one last try after its deadline.
    int prev = w.stall;
    Outcome o = exec_one(qp, w, clock);
    if (o.res == Res::StallUnreachable && prev == 2 && w.due_ns <= clock.now()) {
      o.res = Res::Done;
      o.status = IBV_WC_RETRY_EXC_ERR;
    }
    if (o.res != Res::Done) {
      if (next_due && w.due_ns < *next_due) *next_due = w.due_ns;
      return true;
    }
    // Written before the pop, as w refers to the head entry. The QP moves to ERR afterwards, so
    // the failed request keeps its own status and the rest are flushed.
    complete(qp, w, o.status, 0, o.len, false);
    qp->queue.pop_front();
    if (o.status != IBV_WC_SUCCESS) qp->st.store(IBV_QPS_ERR);
  }
  return false;
}

}  // namespace

void qp_flush_all(Qp* qp) {
  while (!qp->queue.empty()) {
    // The flush status is not a success, so unsignaled requests get an entry as well.
    complete(qp, qp->queue.front(), IBV_WC_WR_FLUSH_ERR, 0, 0, true);
    qp->queue.pop_front();
  }
}

void qp_progress(Qp* qp, uint64_t now, uint64_t* next_due) {
  std::lock_guard<Mutex> g(qp->mu);
  // Uses the caller's time instead of reading the clock; passing 0 makes the run read it when
  // needed.
  RunClock clock(now);
  run_queue(qp, clock, next_due);
}

// A batch is posted whole or not at all: it is validated first, then queued under the mutex, and
// run right here if nothing was waiting. Each path clears the batch.
int qp_complete(Qp* qp) {
  WrEntry* b = qp->building.data();
  const uint32_t nb = qp->nbuild;
  int err = qp->build_err;
  if (!err && faults_armed() && fault_due(SF_OP_POST_SEND, &err)) {
    clear_building(qp);
    return err;
  }
  int st = qp->st.load();
  for (uint32_t i = 0; i < nb && !err; ++i) {
    const Wr& w = *b[i];
    if (w.bad)
      err = w.bad;
    else if (w.op == Op::None)
      err = EINVAL;
    else if (!w.has_addr)
      err = EINVAL;
    else if (!w.is_inline && w.nsge > qp->max_send_sge)
      err = EINVAL;
    if (err) break;
  }
  // A QP in ERR accepts requests too; they are queued and come back as flushed completions.
  if (!err && st != IBV_QPS_RTS && st != IBV_QPS_ERR && st != IBV_QPS_SQD && st != IBV_QPS_SQE) err = EINVAL;
  if (err) {
    clear_building(qp);
    return err;
  }
  bool stalled;
  {
    std::lock_guard<Mutex> g(qp->mu);
    // Slots are freed by polling completions, not by execution. With 200 posted, 100 done and 30
    // new, 130 exceeds a max_send_wr of 128 and gives ENOMEM. Room is made before the first entry
    // is queued, so the batch cannot stop halfway.
    if (qp->sq_posted - qp->sq_done.load(std::memory_order_acquire) + nb > qp->max_send_wr ||
        !qp->queue.make_room(qp->queue.size() + nb)) {
      clear_building(qp);
      return ENOMEM;
    }
    bool idle = qp->queue.empty();
    for (uint32_t i = 0; i < nb; ++i) {
      b[i]->seq = ++qp->sq_posted;
      qp->queue.push_swap(b[i]);
    }
    clear_building(qp);
    stalled = !idle;
    // If older requests are waiting, the new ones must queue behind them, so the run is left to
    // the progress side.
    if (idle) {
      RunClock clock;
      stalled = run_queue(qp, clock, nullptr);
    }
  }
  // Called after the mutex is released, as qp_progress() takes the same one.
  if (stalled) progress_schedule(qp);
  return 0;
}

// --- operations between hosts ---

bool net_answered(Qp* qp, const NetAnswer& a, NetIo& in) {
  bool stalled;
  {
    std::lock_guard<Mutex> g(qp->mu);
    Wr* w = qp->queue.empty() ? nullptr : &qp->queue.front();
    // An answer that comes after its request ran out of time, or after a reset, is dropped.
    if (!w || w->stall != kStallRemote || w->net_token != a.token || w->net_answered) return in.skip(a.len);
    w->net_status = a.status;
    w->net_rnr_wait = a.result == NetResult::Rnr;
    w->net_rnr_code = a.min_rnr;
    // The bytes of a READ, into the request's local segments (checked when it was sent; a
    // region deregistered since then takes nothing).
    uint64_t left = a.len;
    for (uint32_t i = 0; i < w->nsge && left; ++i) {
      const Sge& s = sge_at(*w, i);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(s.length, left));
      uint8_t* p = n ? local_range(qp, s, true) : nullptr;
      if (n && !p) {
        w->net_status = IBV_WC_LOC_PROT_ERR;
        break;
      }
      DmaScope dma;
      if (n && !in.read(p, n)) return false;
      left -= n;
    }
    if (left && !in.skip(left)) return false;
    w->net_answered = true;
    w->due_ns = 0;
    RunClock clock;
    stalled = run_queue(qp, clock, nullptr);
  }
  if (stalled) progress_schedule(qp);
  return true;
}

namespace {

// The DCT `dctn` of this host, for a request from another host to `dgid` (one of its port's
// GIDs); nullptr when it cannot be reached. The block is not safe to use before a Pin holds it.
TargetBlock* find_target(uint32_t dctn, const uint8_t dgid[16], Peer** peer, uint32_t* reg, uint32_t* gen_out) {
  Registry& r = registry();
  uint64_t g0, g1;
  std::memcpy(&g0, dgid, 8);
  std::memcpy(&g1, dgid + 8, 8);
  const uint32_t h = (dctn * 2654435761u) % kMaxDcts;
  for (uint32_t i = 0; i < kMaxDcts; ++i) {
    RegDct& d = r.dcts[(h + i) % kMaxDcts];
    const uint32_t st = d.state.load(std::memory_order_acquire);
    if (st == 0) break;
    if (st != 1 || d.dctn.load(std::memory_order_relaxed) != dctn) continue;
    const uint32_t gen = d.gen.load(std::memory_order_acquire);
    if (d.ib.load(std::memory_order_relaxed)) return nullptr;
    bool mine = false;
    const uint32_t n = d.ngids.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n && k < kRegGids && !mine; ++k)
      mine = d.gids[k][0].load(std::memory_order_relaxed) == g0 && d.gids[k][1].load(std::memory_order_relaxed) == g1;
    if (!mine || d.port_state.load(std::memory_order_relaxed) != IBV_PORT_ACTIVE) return nullptr;
    Peer* p = peer_for(d.proc.load(std::memory_order_relaxed), d.proc_gen.load(std::memory_order_relaxed));
    if (!p || !peer_alive(p)) return nullptr;
    *peer = p;
    *reg = (h + i) % kMaxDcts;
    *gen_out = gen;
    return p->arena.at<TargetBlock>(d.target_off.load(std::memory_order_relaxed));
  }
  return nullptr;
}

// Reads `len` bytes from the stream into [hva, hva + len) of the peer; false when part of the
// range is on no shared extent (*broken: the stream ended, or nothing more of it is read).
bool place_from(NetIo& io, Peer* p, uint64_t hva, uint64_t len, bool* broken) {
  while (len) {
    uint64_t n = len;
    uint8_t* ptr = peer_span(p, hva, &n);
    if (!ptr) return false;
    DmaScope dma;
    if (!io.read(ptr, n)) {
      *broken = true;
      return false;
    }
    hva += n;
    len -= n;
  }
  return true;
}

}  // namespace

bool net_deliver(const NetRequest& r, NetIo& io) {
  const auto op = static_cast<NetOp>(r.op);
  if (r.op < static_cast<uint8_t>(NetOp::Write) || r.op > static_cast<uint8_t>(NetOp::Read) || r.len > kMaxMsg)
    return false;
  const bool read = op == NetOp::Read;
  const uint64_t payload = read ? 0 : r.len;
  NetAnswer a{};
  a.token = r.token;
  a.result = NetResult::Done;
  auto answer = [&](uint32_t status) {
    a.status = status;
    return io.write(&a, sizeof a);
  };
  // What is refused is refused before any of its bytes is placed: they are read past.
  auto refuse = [&](uint32_t status) { return io.skip(payload) && answer(status); };
  Peer* peer = nullptr;
  uint32_t reg = 0, gen = 0;
  TargetBlock* t = find_target(r.dctn, r.dgid, &peer, &reg, &gen);
  Pin pin(peer, t, reg, gen);
  const bool failed = pin.held() && t->error.load(std::memory_order_acquire);
  // As the hardware, a target that is not there, not ready or of another key does not answer.
  if (!pin.held() || t->dc_key != r.dc_key || (!failed && t->state.load(std::memory_order_acquire) != IBV_QPS_RTR))
    return io.skip(payload);
  if (failed) return refuse(IBV_WC_REM_OP_ERR);
  auto rnr = [&] {
    a.result = NetResult::Rnr;
    a.min_rnr = static_cast<uint8_t>(t->min_rnr.load(std::memory_order_relaxed));
    return refuse(IBV_WC_SUCCESS);
  };
  RunClock clock;
  const uint32_t qacc = t->access.load(std::memory_order_relaxed);
  if (op == NetOp::Write || op == NetOp::WriteImm || read) {
    const int need = read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE;
    if (!(qacc & static_cast<uint32_t>(need))) return refuse(IBV_WC_REM_INV_REQ_ERR);
    RemoteRange dst;
    if (r.len) {
      dst = remote_range(peer, t, r.rkey, r.raddr, r.len, need);
      if (!dst.ok) return refuse(IBV_WC_REM_ACCESS_ERR);
    }
    if (read) {
      // Every byte is known to be reachable before the answer says so.
      for (uint64_t off = 0; off < r.len;) {
        uint64_t n = r.len - off;
        if (!peer_span(peer, dst.hva + off, &n)) return answer(IBV_WC_REM_ACCESS_ERR);
        off += n;
      }
      a.len = r.len;
      if (!answer(IBV_WC_SUCCESS)) return false;
      for (uint64_t off = 0; off < r.len;) {
        uint64_t n = r.len - off;
        const uint8_t* p = peer_span(peer, dst.hva + off, &n);
        DmaScope dma;
        if (!p || !io.write(p, n)) return false;
        off += n;
      }
      return true;
    }
    RecvWqe rw;
    if (op == NetOp::WriteImm && !take_recv(peer, t, &rw)) return rnr();
    bool broken = false;
    if (r.len && !place_from(io, peer, dst.hva, r.len, &broken)) return !broken && refuse(IBV_WC_REM_ACCESS_ERR);
    if (op == NetOp::Write) return answer(IBV_WC_SUCCESS);
    // The receive completion only once every byte is in place.
    CqRing* ring = peer->arena.at<CqRing>(t->rcq_off);
    Cqe e{};
    e.wr_id = rw.wr_id;
    e.ts = clock.stamp(ring);
    e.status = IBV_WC_SUCCESS;
    e.opcode = IBV_WC_RECV_RDMA_WITH_IMM;
    e.byte_len = r.len;
    e.imm = r.imm;
    e.qp_num = t->dctn;
    e.src_qp = r.src_qp;
    e.wc_flags = IBV_WC_WITH_IMM;
    if (r.flags & kNetSolicited) e.wc_flags |= kCqeSolicited;
    e.slid = r.slid;
    e.sl = r.sl;
    if (!cq_push(ring, e)) {
      notify_target_error(peer, t, ring);
      return answer(IBV_WC_REM_OP_ERR);
    }
    return answer(IBV_WC_SUCCESS);
  }
  // SEND / SEND with immediate: scattered over the receive's buffers.
  RecvWqe rw;
  if (!take_recv(peer, t, &rw)) return rnr();
  CqRing* ring = peer->arena.at<CqRing>(t->rcq_off);
  Cqe e{};
  e.wr_id = rw.wr_id;
  e.ts = clock.stamp(ring);
  e.opcode = IBV_WC_RECV;
  e.byte_len = r.len;
  e.qp_num = t->dctn;
  e.src_qp = r.src_qp;
  e.slid = r.slid;
  e.sl = r.sl;
  if (op == NetOp::SendImm) {
    e.imm = r.imm;
    e.wc_flags = IBV_WC_WITH_IMM;
  }
  if (r.flags & kNetSolicited) e.wc_flags |= kCqeSolicited;
  uint32_t status = IBV_WC_SUCCESS;
  uint64_t room = 0;
  bool prot = false;
  for (uint32_t i = 0; i < rw.nsge; ++i) {
    if (rw.sge[i].length && !remote_recv_range(peer, t, rw.sge[i]).ok) prot = true;
    room += rw.sge[i].length;
  }
  uint64_t left = r.len;
  if (room < r.len) {
    e.status = IBV_WC_LOC_LEN_ERR;
    status = IBV_WC_REM_INV_REQ_ERR;
  } else if (prot) {
    e.status = IBV_WC_LOC_PROT_ERR;
    status = IBV_WC_REM_OP_ERR;
  } else {
    for (uint32_t i = 0; i < rw.nsge && left; ++i) {
      const uint64_t n = std::min<uint64_t>(left, rw.sge[i].length);
      if (!n) continue;
      bool broken = false;
      if (!place_from(io, peer, remote_recv_range(peer, t, rw.sge[i]).hva, n, &broken)) {
        if (broken) return false;
        e.status = IBV_WC_LOC_PROT_ERR;
        status = IBV_WC_REM_OP_ERR;
        break;
      }
      left -= n;
    }
  }
  if (left && !io.skip(left)) return false;
  if (e.status != IBV_WC_SUCCESS) e.byte_len = 0;
  if (!cq_push(ring, e)) {
    notify_target_error(peer, t, ring);
    status = IBV_WC_REM_OP_ERR;
  }
  return answer(status);
}

}  // namespace sf
