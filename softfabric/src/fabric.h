// Internal model of the fabric: verbs objects of this process and the shared structures that
// initiators (of this or another process) write into: MR table, SRQ rings, CQ rings, targets.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "softfabric/include/softfabric.h"
#include "softfabric/src/arena.h"
#include "softfabric/src/faults.h"
#include "softfabric/src/here.h"
#include "softfabric/src/locks.h"
#include "softfabric/src/topology.h"

#define SF_EXPORT extern "C" __attribute__((visibility("default")))
// Exports `name` as name@@node for a symbol that also has an older version: the definition stays
// hidden (the version script would otherwise bind it to the oldest node naming it) and an alias
// carries the default version.
#define SF_DEFAULT_VERSION(name, node)                                                           \
  extern "C" __attribute__((visibility("default"), alias(#name))) decltype(name) sf_vdef_##name; \
  __asm__(".symver sf_vdef_" #name "," #name "@@" node);

namespace sf {

constexpr uint32_t kMaxMsg = 1u << 30;
constexpr uint32_t kMrSlots = 65536;
constexpr uint32_t kExtentSlots = 8192;
constexpr uint32_t kMaxRecvSge = 32;
constexpr uint32_t kMaxRdAtomic = 16;
constexpr uint32_t kMaxProcs = 1024;
constexpr uint32_t kTargetSlots = 1024;  // DCTs per process
constexpr uint32_t kPinLanes = 8;        // delivery counts per process and target (by thread)
constexpr uint32_t kMaxInline = 1024;  // bytes of inline data a DCI request may carry
constexpr const char* kFwVer = "16.35.1012";
constexpr int kMaxAh = 2147483647;

// --- shared memory (arena) structures: only offsets and atomics, no pointers ---

struct MrEntry {
  std::atomic<uint32_t> key;  // 0: free
  std::atomic<uint32_t> dev;
  std::atomic<uint32_t> pd;
  std::atomic<uint32_t> access;
  std::atomic<uint64_t> addr;  // iova
  std::atomic<uint64_t> hva;   // address in the owner's address space
  std::atomic<uint64_t> len;
  std::atomic<uint32_t> shared;  // 1: pages are on shared extents (reachable from other processes)
  std::atomic<uint32_t> gen;
};

// Pages of this process moved onto a shared file: [start, start+len) <-> file id at offset 0.
struct ExtentEntry {
  std::atomic<uint64_t> start;
  std::atomic<uint64_t> len;
  std::atomic<uint32_t> file;  // 0: free
  std::atomic<uint32_t> pad;
};

// Every field as narrow as its ibv_wc counterpart's values, so that a slot is 64 bytes, as
// an mlx5 CQE is: rings are the bulk of the fabric's memory.
struct Cqe {
  uint64_t wr_id;
  uint64_t ts;
  uint64_t sq_seq;  // send completion of a DCI of the CQ's process: its send-queue position + 1
  uint32_t vendor_err, byte_len, imm, qp_num, src_qp;
  uint16_t wc_flags, slid;
  uint8_t status, opcode, sl;  // ibv_wc_status, ibv_wc_opcode (both below 256)
};

// A slot's word says what the slot holds for its index i of the ring (all values carry i, so
// a word never takes a value again and a stale compare-and-swap cannot succeed):
//   i + 1                   the completion of index i, published
//   kCqReserved | lock_id   being written by a producer of that process (Here::lock_id)
//   kCqSkipped | (i + 1)    no completion: its producer died while writing it
//   kCqPassed | (i + 1)     no completion: the consumer passed over an index that its producer
//                           had taken but not reserved yet (that producer takes another)
// Anything else (an older index, or 0) is free for index i: the room its producer took
// guarantees that the consumer has passed i − cap.
struct CqSlot {
  std::atomic<uint64_t> seq;
  Cqe e;
};
static_assert(sizeof(CqSlot) == 64);
constexpr uint64_t kCqReserved = 1ull << 63;
constexpr uint64_t kCqSkipped = 3ull << 62;
constexpr uint64_t kCqPassed = 7ull << 61;
constexpr uint64_t kCqMarks = kCqPassed;  // a lock_id's generation stays below bit 61
inline bool cq_reserved(uint64_t w) { return (w & kCqSkipped) == kCqReserved; }

// Producers of any process take room and an index each with one atomic add on a line of their
// own (no producer retries because another won), then reserve the index's slot by a
// compare-and-swap that only the consumer can contest. `used` counts the completions room was
// taken for and not yet given back by the consumer: the producer that finds it at the depth
// (cap − 1) is the overrun, and so is everyone after it, since the consumer gives nothing back
// once `used` is past the depth. The constant fields, the producers' line and the consumer's
// index are on separate cache lines.
struct CqRing {
  uint32_t cap, mask;  // cap: power of two
  uint32_t owner_pid;  // for same-process notification
  uint32_t ignore_overrun;
  uint32_t stamp;   // the CQ reads completion timestamps: producers take the time
  uint32_t notify;  // the CQ has a completion channel: producers raise its events (cq_raise)
  uint64_t owner_cq;  // Cq* in the owner's address space
  std::atomic<uint32_t> error;  // 0; 1: overrun happened; 2: and was reported (IBV_EVENT_CQ_ERR)
  alignas(64) std::atomic<uint64_t> used;  // room taken, plus failed attempts past an overrun
  std::atomic<uint64_t> prod;              // next index to take
  alignas(64) std::atomic<uint64_t> cons;
  // Completion events, with the consumer's index: producers look at them only when the CQ has
  // a channel (`notify`), and once armed. The channel's socket is named by chan_slot, chan_gen
  // and chan_id (channel_socket_path).
  std::atomic<uint32_t> armed;  // 0, kArmNext or kArmSolicited; the producer that raises an event clears it
  std::atomic<uint32_t> fired;  // events raised and not yet handed out by ibv_get_cq_event
  std::atomic<uint32_t> rung;   // a wake-up has been sent since the reader last looked
  uint32_t chan_slot, chan_gen, chan_id;
  // slots follow
  CqSlot* entries() { return reinterpret_cast<CqSlot*>(this + 1); }
};
static_assert(sizeof(CqRing) % 64 == 0);

struct RecvSge {
  uint64_t addr;
  uint32_t length, lkey;
};

// Receives are posted by the owner's threads (under `lock`, which also guards arming the
// limit) and taken by deliveries from any process without a lock: a consumer reads the entry
// at `head` and claims it by advancing `head` with a compare-and-swap, so a consumer that dies
// anywhere leaves the ring whole, and consumers of many threads do not queue behind each
// other. Entries are written and read a word at a time, atomically: a consumer whose claim
// fails may have read an entry being reused, and reads again.
// The constant fields and the limit (read by every consumer, rarely written), the producers'
// lock and tail, and the consumers' head are on separate cache lines: consumers of many
// threads swap the head while the owner posts.
struct SrqRing {
  uint32_t cap, max_sge;
  uint32_t dev, pd;
  std::atomic<uint32_t> limit;  // armed low watermark, 0: disarmed; the consumer that crosses it clears it
  std::atomic<uint32_t> limit_fired;  // set by the consumer that crossed the limit
  uint32_t owner_pid;                 // for same-process events
  uint64_t owner_srq;                 // Srq* in the owner's address space
  alignas(64) RingLock lock;          // producers
  std::atomic<uint64_t> tail;
  alignas(64) std::atomic<uint64_t> head;
  // wqes follow, each as words: { wr_id; num_sge; RecvSge[max_sge] as { addr; length | lkey << 32 } }
  size_t stride() const { return 16 + sizeof(RecvSge) * max_sge; }
  uint64_t* wqe(uint64_t i) {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(this + 1) + (i % cap) * stride());
  }
};
static_assert(sizeof(SrqRing) % 64 == 0 && sizeof(RecvSge) == 16);

// What an initiator needs to deliver into a DCT; lives in the owner's arena header, so a
// block is only ever reused as a target (a late initiator that pins a freed block touches
// nothing but a pin count).
struct TargetBlock {
  std::atomic<uint32_t> state;    // ibv_qp_state (ERR set by the data path on a receive CQ overrun)
  std::atomic<uint32_t> access;   // QP access flags
  std::atomic<uint32_t> min_rnr;  // RNR timer code
  std::atomic<uint32_t> error;    // receive CQ overrun
  std::atomic<uint32_t> closed;   // destroy in progress: no new deliveries
  uint32_t used;                  // owner-process bookkeeping (guarded by the target table's mutex)
  uint64_t dc_key;
  uint32_t dctn, dev, pd, port;
  uint64_t srq_off, rcq_off;
};

// Deliveries in progress into the target of the same index, per lane (pin_lane() of the
// delivering thread, so that threads of one process delivering at once count in different
// cache lines) and initiator process slot: generation << 32 | count. A late initiator may still
// count here after the target went: entries whose generation is not that of a live process in
// the slot are ignored.
struct TargetPins {
  std::atomic<uint64_t> by_proc[kPinLanes][kMaxProcs];
};
struct ArenaHeader {
  uint64_t magic;
  uint32_t pid, gen;
  // Rung (futex wake) by another process that left an event for this one to raise.
  std::atomic<uint32_t> doorbell;
  MrEntry mrs[kMrSlots];
  ExtentEntry extents[kExtentSlots];
  TargetBlock targets[kTargetSlots];
  alignas(4096) TargetPins pins[kTargetSlots];  // whole pages each, given back with their target
};

struct Registry;
struct Peer;

// --- process-local verbs objects ---

struct DevState;
struct Ctx;
struct Qp;

struct SfDevice {
  ibv_device dev;
  uint32_t index;
};

struct Ctx {
  verbs_context vctx;  // first: ibv_context is its last member, as verbs.h requires
  uint64_t magic;
  DevState* ds;
  std::atomic<long> children{0};
  // Every object created under this context, by kind, so that closing it reclaims what is left.
  std::mutex kids_mu;
  std::unordered_set<void*> kids[SF_OBJ_COUNT];  // guarded by kids_mu
  std::mutex ev_mu;
  std::deque<ibv_async_event> events;  // guarded by ev_mu
  int ev_pipe[2] = {-1, -1};           // readable while events are queued
};

struct Pd {
  ibv_pd pd;
  uint32_t id;
  std::atomic<long> children{0};
};

struct Mr {
  ibv_mr mr;
  uint32_t slot;
  int access;
};

// Consumer state, on cache lines of its own: producers touch the ring (and, in this process,
// `armed` of a CQ with a completion channel).
struct alignas(64) Cq {
  ibv_cq_ex cqx;
  uint64_t magic;
  Ctx* ctx;
  CqRing* ring;
  uint64_t ring_off;
  uint32_t mask;  // the ring's
  uint64_t wc_flags;
  std::atomic<long> users{0};
  std::atomic_flag poll_lock = ATOMIC_FLAG_INIT;  // consumers
  uint64_t cur = 0;                               // index of the current entry between start_poll and end_poll
  Cqe* cur_e = nullptr;                           // payload of the current slot
  uint64_t give = 0;  // room to give back to producers at the end of the poll (poll_lock)
  std::vector<Qp*> senders;   // DCIs sending to this CQ (guarded by poll_lock)
  Qp* last_sender = nullptr;  // guarded by poll_lock
  ibv_comp_channel* channel = nullptr;
  uint32_t events_handed = 0;  // by ibv_get_cq_event; guarded by cqx.mutex
};

struct Srq {
  ibv_srq srq;
  uint64_t magic;
  SrqRing* ring;
  uint64_t ring_off;
  uint32_t max_wr, max_sge;
  uint32_t num;  // SRQ number (ibv_get_srq_num)
  std::atomic<long> users{0};
};

struct Ah {
  ibv_ah ah;
  ibv_ah_attr attr;
  bool ib;
};

struct Sge {
  uint64_t addr;
  uint32_t length, lkey;
};

enum class Op : uint8_t { None, Write, WriteImm, Send, SendImm, Read };

// On lines of its own: entries are made by their posters, and read by the progress thread.
struct alignas(64) Wr {
  uint64_t wr_id = 0;
  unsigned flags = 0;
  Op op = Op::None;
  uint32_t rkey = 0;
  uint64_t raddr = 0;
  uint32_t imm = 0;
  Ah* ah = nullptr;
  uint32_t dctn = 0;
  uint64_t dc_key = 0;
  bool has_addr = false;
  bool is_inline = false;
  std::vector<uint8_t> inl;
  uint32_t nsge = 0;
  Sge sge[4];
  std::vector<Sge> more;  // beyond 4 entries
  int bad = 0;            // builder error (errno)
  uint64_t seq = 0;       // send-queue position + 1
  // progress of a stalled request
  uint32_t rnr_left = 0;
  uint64_t due_ns = 0;
  int stall = 0;  // 0 none, 1 RNR wait, 2 unreachable (fails at due), 3 delayed completion, 4 answer
                  // from another host awaited (fails at due)
  uint32_t delayed_status = 0;
  // a request to another host
  uint64_t net_token = 0;     // names it in its answer
  bool net_answered = false;  // its answer came: net_status, net_rnr_code, net_rnr_wait
  bool net_rnr_wait = false;  // the answer was an RNR wait on the target's timer net_rnr_code
  bool net_rnr_counted = false;  // RNR retries are being counted (rnr_left)
  uint8_t net_rnr_code = 0;
  uint32_t net_status = 0;

  // Clears the request for reuse, keeping the capacity of inl and more.
  void reset(uint64_t id, unsigned fl, Op o) {
    wr_id = id;
    flags = fl;
    op = o;
    rkey = imm = dctn = nsge = rnr_left = delayed_status = 0;
    raddr = dc_key = due_ns = seq = 0;
    ah = nullptr;
    has_addr = is_inline = false;
    inl.clear();
    more.clear();
    bad = stall = 0;
    net_token = net_status = net_rnr_code = 0;
    net_answered = net_rnr_wait = net_rnr_counted = false;
  }
};

// FIFO of requests. Slots hold entries by pointer, so moving a request in or out is a pointer
// swap and the buffers of a request (inline data, scatter entries) stay with its entry. The
// slots grow on demand up to the capacity (the send-queue depth): a queue pair touches memory
// only for the depth it actually uses, as most keep one or two requests in flight.
using WrEntry = std::unique_ptr<Wr>;
class WrRing {
 public:
  void init(size_t cap) { cap_ = cap ? cap : 1; }
  bool empty() const { return head_ == tail_; }
  size_t size() const { return static_cast<size_t>(tail_ - head_); }
  Wr& front() { return *slots_[head_ % slots_.size()]; }
  void pop_front() { ++head_; }
  void clear() { head_ = tail_; }
  // Room for `n` entries in all (n <= capacity); false when memory is short.
  bool make_room(size_t n) {
    if (n <= slots_.size()) return true;
    if (n > cap_) return false;
    try {
      std::vector<WrEntry> grown(std::min(cap_, std::max(n, 2 * slots_.size())));
      // Queued entries first, in order, then the spent ones of the other slots (kept for reuse).
      for (size_t i = 0; i < slots_.size(); ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      tail_ = size();
      head_ = 0;
      slots_.swap(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // Takes `w` (non-null); the caller receives the slot's spent entry back, or none while the
  // slot has not held one yet. Needs make_room(size() + 1).
  void push_swap(WrEntry& w) {
    slots_[tail_ % slots_.size()].swap(w);
    ++tail_;
  }

 private:
  std::vector<WrEntry> slots_;
  size_t cap_ = 1;
  uint64_t head_ = 0, tail_ = 0;
};

struct DvWrap {
  mlx5dv_qp_ex dv;
  Qp* owner;
};

struct alignas(64) Qp {
  ibv_qp_ex qpx;  // ibv_qp first
  DvWrap dv;
  uint64_t magic;
  Ctx* ctx;
  Pd* pd;
  Cq* scq;
  Cq* rcq;
  Srq* srq;
  bool dct;
  bool has_qpx;
  uint64_t send_ops;
  uint32_t max_send_wr, max_send_sge, max_inline;
  // attributes (guarded by mu)
  uint8_t port = 0, timeout = 0, retry_cnt = 0, rnr_retry = 0, min_rnr = 0, max_rd_atomic = 0;
  uint32_t path_mtu = 0, sq_psn = 0, access = 0;
  uint16_t pkey_index = 0;
  ibv_ah_attr av{};
  uint64_t dc_key = 0;
  TargetBlock* target = nullptr;  // DCT only
  uint64_t target_off = 0;        // offset of `target` in this process's arena
  int reg_slot = -1;              // DCT registry slot
  Mutex mu;                       // send queue state
  // Between wr_start and wr_complete; poster only. Entries are made as the poster needs them
  // (most initiators of a pool never post, most that do build one request at a time), up to
  // max_send_wr + 1, and reused: posting swaps them with the queue's spent ones.
  std::vector<WrEntry> building;
  Wr spare;                                         // takes a request built while its entry could not be made
  uint32_t nbuild = 0;                              // entries of `building` in use; poster only
  int build_err = 0;                                // builder error without a request to hold it; poster only
  WrRing queue;                                     // stalled and waiting requests (guarded by mu)
  std::vector<std::pair<uint8_t*, uint32_t>> segs;  // local segments of the executing request (mu)
  // Send-queue slots: a WR holds one from its post until its completion, or a later one, is
  // polled (unsignalled WRs are retired by the next polled completion), as on mlx5.
  uint64_t sq_posted = 0;              // guarded by mu
  std::atomic<uint64_t> sq_done{0};    // written by the send CQ's poller
  std::atomic<int> st{IBV_QPS_RESET};  // transport state (ERR set by the data path)
  std::atomic<int> refs{0};            // progress thread in flight
  // target lookup cache (poster only)
  Ah* c_ah = nullptr;
  uint32_t c_dctn = 0, c_slot = 0, c_gen = 0;
  Peer* c_peer = nullptr;             // of the cached registry entry (peers are never freed)
  TargetBlock* c_target = nullptr;  // its target block, as mapped here
  bool scheduled = false;  // in the progress list (guarded by progress lock)
};

// Per device, per process: the host behind a device name.
struct DevState {
  uint32_t index;
  const Device* topo;
  SfDevice* sfdev;
};

// The pin lane of the calling thread: threads take the lanes in turn at their first delivery,
// so that up to kPinLanes threads delivering at once count on lines of their own whatever
// DCIs they post on (DCI numbers modulo the lanes collide when a pool hands DCIs out in turn).
inline uint32_t pin_lane() {
  static std::atomic<uint32_t> next{0};
  static thread_local uint32_t lane __attribute__((tls_model("initial-exec"))) = ~0u;
  if (__builtin_expect(lane == ~0u, 0)) lane = next.fetch_add(1, std::memory_order_relaxed) % kPinLanes;
  return lane;
}

// Capability flags of a port as ibv_query_port reports them.
uint32_t port_cap_flags(const Port& p);

// A sysfs tree of the topology (sf_write_sysfs_fixture's), written once per user and topology
// under a private directory; devices' ibdev_path points into it. Empty when it cannot be made.
const std::string& sysfs_root();

// Wakes the sf-events thread of the process owning `hdr` (any process's arena as mapped here).
void ring_doorbell(ArenaHeader* hdr);
// Raises, in this process, the events that other processes left for it (sf-events thread).
void raise_remote_events();

uint32_t alloc_qpn();
uint32_t alloc_pd_id();

// Live-object counters of the control interface (control.cc).
void count_obj(sf_obj kind, long delta);
void count_unmapped_deregistration();

uint64_t now_ns();
// getpid() without a system call (refreshed in a forked child).
uint32_t my_pid();

// CQ production (any process's ring as mapped here). Returns false on overrun.
bool cq_push(CqRing* ring, const Cqe& e);
// Completion channels (comp_channel.cc). cq_raise: a completion was published into a ring
// whose CQ has a channel (any process's ring as mapped here).
constexpr uint32_t kArmNext = 1, kArmSolicited = 2;
constexpr uint16_t kCqeSolicited = 0x8000;  // in Cqe::wc_flags: the sender asked for a solicited event
void cq_raise(CqRing* ring, const Cqe& e);
void cq_arm(Cq* cq, bool solicited_only);
void channel_attach(Cq* cq);
void channel_detach(Cq* cq);
ibv_comp_channel* channel_create(ibv_context* ctx);
int channel_destroy(ibv_comp_channel* ch);
int channel_get_event(ibv_comp_channel* ch, ibv_cq** cq, void** cq_context);
void channel_ack(ibv_cq* cq, unsigned n);
// The name of a channel's socket in the rendezvous directory; empty in-process only.
std::string channel_socket_path(uint32_t slot, uint32_t gen, uint32_t id);
// Raises IBV_EVENT_CQ_ERR once for a ring that overran; the ring is this process's.
void cq_report_error(CqRing* ring);
void cq_init_ring(CqRing* r, uint32_t cap, bool ignore_overrun);

// Queue a context async event.
void post_async_event(Ctx* ctx, const ibv_async_event& ev);

// SRQ limit events: the consumer that crossed an armed limit sets limit_fired; the event is
// raised at once in the owner's process, or by its progress thread for a remote consumer.
void srq_fire_local(uint64_t srqptr);
void srq_watch(Srq* s);
void srq_unwatch(Srq* s);

// Transport.
int qp_complete(Qp* qp);    // execute built requests (ibv_wr_complete)
void qp_flush_all(Qp* qp);  // called with qp->mu held
void progress_schedule(Qp* qp);
void progress_forget(Qp* qp);
void qp_progress(Qp* qp, uint64_t now, uint64_t* next_due);
void qp_set_error(Qp* qp);
void progress_queue_cqe(CqRing* ring, const Cqe& e, uint64_t due, Qp* qp);

// Target blocks of this process's DCTs. target_retire gives a closed and unregistered block
// back once no delivery of a live process is inside it; it waits for that a bounded time, then
// holds the block (and the rings it names, see ring_free) until those deliveries end, and returns.
TargetBlock* target_alloc(uint64_t* off);
inline TargetPins& pins_of(ArenaHeader* h, TargetBlock* t) { return h->pins[t - h->targets]; }
void target_retire(TargetBlock* t);
// Frees the ring of a CQ or SRQ at `off`, or keeps it while a held target names it.
void ring_free(uint64_t off, size_t bytes);
// Targets held for deliveries still inside them (after giving back those that ended).
size_t held_targets();

// Registry of DCTs (machine-wide).
int registry_add_dct(Qp* dct);  // returns slot or -1
void registry_remove_dct(int slot);

// Memory registration helpers.
int check_mapped(const void* addr, size_t len, bool write);
// Every page of the range can be read, checked without reading the process's map.
int check_readable(const void* addr, size_t len);
void share_pages(uint64_t addr, uint64_t len, MrEntry* e);

// Private entry points used by the fabric's libmlx5 (reached through verbs_context.priv).
struct PrivOps {
  uint64_t magic;
  ibv_qp* (*create_dc_qp)(ibv_context*, ibv_qp_init_attr_ex*, mlx5dv_qp_init_attr*);
  int (*query_dv)(ibv_context*, mlx5dv_context*);
  mlx5dv_qp_ex* (*qp_ex_to_dv)(ibv_qp_ex*);
  int (*is_ours)(ibv_device*);
};
constexpr uint64_t kPrivMagic = 0x5346505249564f50ull;
constexpr uint64_t kCtxMagic = 0x5346435458000001ull;
constexpr uint64_t kQpMagic = 0x5346515000000001ull;
constexpr uint64_t kCqMagic = 0x5346435100000001ull;
constexpr uint64_t kSrqMagic = 0x5346535251000001ull;

inline Ctx* ctx_of(ibv_context* c) {
  return reinterpret_cast<Ctx*>(reinterpret_cast<uint8_t*>(c) - offsetof(verbs_context, context));
}
inline Qp* qp_of(ibv_qp* q) { return reinterpret_cast<Qp*>(q); }
inline Qp* qp_of(ibv_qp_ex* q) { return reinterpret_cast<Qp*>(q); }
inline Cq* cq_of(ibv_cq* c) { return reinterpret_cast<Cq*>(c); }
inline Cq* cq_of(ibv_cq_ex* c) { return reinterpret_cast<Cq*>(c); }

// Objects of a context: recorded at creation, forgotten at destruction.
void ctx_adopt(Ctx* ctx, sf_obj kind, void* obj);
void ctx_forget(Ctx* ctx, sf_obj kind, void* obj);

void init_cq_ops(Cq* cq);
// Removes every completion of QP `qp_num` from the CQ (consumers and producers held off).
void cq_clean(Cq* cq, uint32_t qp_num);
void cq_attach_sender(Cq* cq, Qp* qp);
void cq_detach_sender(Cq* cq, Qp* qp);
void init_qp_ops(Qp* qp);
int poll_cq_legacy(ibv_cq* cq, int n, ibv_wc* wc);

}  // namespace sf
