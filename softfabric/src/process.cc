// Process-wide state: arena, counters, fault injection, QP numbers, progress thread.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "softfabric/src/registry.h"

namespace sf {

// Process-shared lets every process that maps the lock use it, and robust makes the next locker
// learn that an owner died instead of waiting forever. The attribute object can go once the mutex
// is initialised.
void ShmLock::init() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&m, &a);
  pthread_mutexattr_destroy(&a);
}

void ShmLock::lock() {
  int r = pthread_mutex_lock(&m);
  // EOWNERDEAD still means the lock was acquired. Without marking it consistent, the next unlock
  // would make the mutex permanently unusable. The guarded data is taken as the dead owner left
  // it.
  if (r == EOWNERDEAD) pthread_mutex_consistent(&m);
}

namespace {
// Waits a little longer on every round: spins first (holders keep these locks for a few
// copies), then yields, then sleeps, so a holder that is descheduled or stopped costs its
// waiters no processor.
void backoff(unsigned round) {
  // Rounds 0 to 63 spin, 64 to 127 yield, and later ones sleep 50 microseconds each.
  if (round < 64) {
    __builtin_ia32_pause();
  } else if (round < 128) {
    std::this_thread::yield();
  } else {
    timespec ts{0, 50000};
    nanosleep(&ts, nullptr);
  }
}
}  // namespace

// The holder word is 0 when free. Otherwise its low half, less one, and its high half identify the
// owner to proc_alive. The first 16 rounds skip that check. The takeover exchange expects the
// exact dead value, so just one waiter can win it; the others go on waiting.
void RingLock::lock_contended(uint64_t me) {
  for (unsigned round = 0;; ++round) {
    uint64_t v = holder.load(std::memory_order_relaxed);
    if (v == 0) {
      if (holder.compare_exchange_weak(v, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
      // A weak exchange can fail although the word was 0, so retry without backing off; the round
      // still counts.
      continue;
    }
    // A holder whose process died left the lock for good: take it over (its ring may hold a
    // slot half written, as a robust mutex's owner-dead state would have it).
    if (round >= 16 && !proc_alive(static_cast<uint32_t>(v & 0xffffffffu) - 1, static_cast<uint32_t>(v >> 32)) &&
        holder.compare_exchange_strong(v, me, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    backoff(round);
  }
}

namespace {
// For a wait, val is the value the word must still have for the thread to sleep; for a wake, it is
// the number of threads to wake. The null timeout means no time limit.
long futex_private(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}
}  // namespace

// The word is 0 when free, 1 when held and 2 when held with possible sleepers. After a short spin
// the thread exchanges in 2 and sleeps while the old value was nonzero. It therefore owns the lock
// as 2, since it can't know whether others still sleep. The kernel rechecks for 2 before sleeping,
// so a release in between isn't missed.
void Mutex::lock_contended() {
  for (unsigned spin = 0; spin < 100; ++spin) {
    uint32_t v = w_.load(std::memory_order_relaxed);
    if (v == 0 && w_.compare_exchange_weak(v, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Others may already be asleep, so more spinning is pointless.
    if (v == 2) break;
    __builtin_ia32_pause();
  }
  while (w_.exchange(2, std::memory_order_acquire) != 0) futex_private(&w_, FUTEX_WAIT_PRIVATE, 2);
}

// Waking one thread is enough: it retakes the word as 2, which keeps the remaining sleepers on
// record.
void Mutex::wake() { futex_private(&w_, FUTEX_WAKE_PRIVATE, 1); }

namespace {
// 0 means not read yet.
std::atomic<uint32_t> g_pid{0};
void refresh_pid() { g_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed); }
}  // namespace

uint32_t my_pid() {
  uint32_t p = g_pid.load(std::memory_order_relaxed);
  if (__builtin_expect(p != 0, 1)) return p;
  // The fork handler is registered before the cache is first filled, so a child can't inherit its
  // parent's number as its own. The static makes registration happen once, even with several
  // threads arriving together.
  static const bool once = [] {
    pthread_atfork(nullptr, nullptr, refresh_pid);
    return true;
  }();
  (void)once;
  refresh_pid();
  return g_pid.load(std::memory_order_relaxed);
}

// Monotonic time doesn't jump when the wall clock is set, so deadlines built on it stay valid.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// --- counters and faults ---

std::atomic<uint32_t> g_armed{0};

// Atomic or/and changes just the given bit: clearing 1 in a mask of 3 leaves 2, even while another
// thread changes other bits.
void set_armed(uint32_t bit, bool on) {
  if (on)
    g_armed.fetch_or(bit, std::memory_order_release);
  else
    g_armed.fetch_and(~bit, std::memory_order_release);
}

namespace {
std::atomic<long> g_live[SF_OBJ_COUNT];
std::atomic<long> g_unmapped_deregs{0};
std::mutex g_fault_mu;
// The number of failures still to deliver and the error code each one reports.
struct Fault {
  unsigned count = 0;
  int err = 0;
};
Fault g_fail[SF_OP_COUNT];      // guarded by g_fault_mu
unsigned g_complete_count = 0;  // guarded by g_fault_mu
// Also used under g_fault_mu, and meaningful only while g_complete_count is nonzero.
uint32_t g_complete_status = 0, g_complete_vendor = 0;
unsigned g_withhold = 0;  // guarded by g_fault_mu
std::atomic<uint64_t> g_delay_ns{0};
// Lets the take functions return without the mutex when no fault count is set.
std::atomic<bool> g_any_fault{false};

// Call with g_fault_mu held after every change to a count. The completion delay isn't included; it
// has an armed bit of its own.
void refresh_any() {
  bool any = g_complete_count || g_withhold;
  for (auto& f : g_fail) any = any || f.count;
  g_any_fault.store(any, std::memory_order_release);
  set_armed(kArmedFault, any);
}
}  // namespace

void count_obj(sf_obj kind, long delta) { g_live[kind].fetch_add(delta, std::memory_order_relaxed); }

void count_unmapped_deregistration() { g_unmapped_deregs.fetch_add(1, std::memory_order_relaxed); }

// Consumes one planned failure of op and writes *err only when it returns true. After
// sf_fail_next(op, 2, ENOMEM), two calls return true with ENOMEM and the third returns false.
bool take_fault(sf_op op, int* err) {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  if (g_fail[op].count == 0) return false;
  --g_fail[op].count;
  *err = g_fail[op].err;
  // Using up the last count switches the shortcut flag off again.
  refresh_any();
  return true;
}

// Works like take_fault, but with one count shared by all completions; the outputs are written
// only on true.
bool take_complete_with(uint32_t* status, uint32_t* vendor_err) {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  if (g_complete_count == 0) return false;
  --g_complete_count;
  *status = g_complete_status;
  *vendor_err = g_complete_vendor;
  refresh_any();
  return true;
}

bool take_withhold() {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  if (g_withhold == 0) return false;
  --g_withhold;
  refresh_any();
  return true;
}

uint64_t completion_delay_ns() { return g_delay_ns.load(std::memory_order_relaxed); }

// --- arena ---

namespace {
constexpr uint64_t kPage = 4096;
// The masks rely on kPage being a power of two: 5000 goes down to 4096 and up to 8192, while 4096
// stays put either way.
uint64_t page_down(uint64_t x) { return x & ~(kPage - 1); }
uint64_t page_up(uint64_t x) { return (x + kPage - 1) & ~(kPage - 1); }

// First-fit by size over free ranges merged with their neighbours; the range below `bump` is
// handed out, everything above it is free. Invariant: every whole page inside free space is
// a hole in the arena file (reads as zero, costs no memory).
struct Allocator {
  std::mutex mu;
  bool ready = false;                              // guarded by mu
  // Moves up when no free range fits and back down when the topmost block is freed.
  uint64_t bump = 0;                               // guarded by mu
  uint64_t limit = 0;                              // end of usable space; guarded by mu
  uint64_t in_use = 0;                             // guarded by mu
  // Finds neighbours to merge with, while by_len finds a range that fits; insert and erase keep
  // the two in step.
  std::map<uint64_t, uint64_t> by_off;             // offset -> length; guarded by mu
  std::set<std::pair<uint64_t, uint64_t>> by_len;  // (length, offset); guarded by mu

  // Runs once, on whichever call comes first. Starting past the header means offset 0 is never a
  // block, so arena_alloc can return it for failure.
  void setup_locked(const Arena& a) {
    if (ready) return;
    ready = true;
    bump = page_up(sizeof(ArenaHeader));
    limit = a.size;
  }
  void insert(uint64_t off, uint64_t len) {
    by_off.emplace(off, len);
    by_len.emplace(len, off);
  }
  void erase(std::map<uint64_t, uint64_t>::iterator it) {
    // Goes first, because it reads the entry that the next line destroys.
    by_len.erase({it->second, it->first});
    by_off.erase(it);
  }
};
Allocator& allocator() {
  // Never deleted, so it stays usable while the process is exiting.
  static Allocator* a = new Allocator;
  return *a;
}
}  // namespace

// Returns the offset of a zeroed block, or 0 when bytes is 0 or the space is used up.
uint64_t arena_alloc(size_t bytes) {
  if (bytes == 0) return 0;
  // Rounds up to a multiple of 64, so 100 becomes 128. arena_free repeats this and must be given
  // the same size.
  bytes = (bytes + 63) & ~size_t{63};
  Arena& a = my_arena();
  Allocator& al = allocator();
  uint64_t off = 0;
  {
    std::lock_guard<std::mutex> g(al.mu);
    al.setup_locked(a);
    // Finds the shortest range that is long enough, and the lowest offset among equals.
    auto it = al.by_len.lower_bound({bytes, 0});
    if (it != al.by_len.end()) {
      auto [have, at] = *it;
      al.erase(al.by_off.find(at));
      // Taking 128 bytes from a 192-byte range at 8192 leaves 64 bytes free at 8320.
      if (have > bytes) al.insert(at + bytes, have - bytes);
      off = at;
    } else {
      // The second test catches a sum that wraps around and would pass the first.
      if (al.bump + bytes > al.limit || al.bump + bytes < al.bump) return 0;
      off = al.bump;
      al.bump += bytes;
    }
    al.in_use += bytes;
  }
  // Whole pages inside the block are holes already; only the partial pages at its ends may
  // hold bytes of earlier blocks.
  const uint64_t end = off + bytes;
  // A block from 4160 to 12352 gets 4160 to 8192 cleared here and 12288 to 12352 below.
  const uint64_t head_end = std::min(end, page_up(off));
  std::memset(a.base + off, 0, head_end - off);
  // The max keeps the tail from overlapping the head: a block inside one page is cleared entirely
  // by the first memset, leaving the second empty.
  const uint64_t tail = std::max(page_down(end), head_end);
  std::memset(a.base + tail, 0, end - tail);
  return off;
}

// Merges the block with free neighbours on both sides, so no two free ranges ever touch. A merged
// range that reaches the bump lowers it instead of being listed.
void arena_free(uint64_t off, size_t bytes) {
  if (!off || !bytes) return;
  bytes = (bytes + 63) & ~size_t{63};
  Allocator& al = allocator();
  uint64_t lo = off, hi = off + bytes;
  bool top = false;
  {
    std::lock_guard<std::mutex> g(al.mu);
    al.in_use -= bytes;
    auto next = al.by_off.lower_bound(off);
    if (next != al.by_off.end() && next->first == hi) {
      hi += next->second;
      // Steps next forward before the erase, which would invalidate it.
      auto n = next++;
      al.erase(n);
    }
    if (next != al.by_off.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == lo) {
        lo = prev->first;
        al.erase(prev);
      }
    }
    top = hi == al.bump;
    if (top)
      al.bump = lo;
    else
      al.insert(lo, hi - lo);
  }
  // The pages that became wholly free: those meeting the freed block inside the merged range
  // (which, at the top, extends over everything above the bump).
  const uint64_t p0 = std::max(page_up(lo), page_down(off));
  // Freeing 4160 to 12352 with no free neighbours releases just the page at 8192. At the top, the
  // end rounds up to 16384, so the page at 12288 goes too, as nothing above it is in use.
  const uint64_t p1 = std::min(top ? page_up(hi) : page_down(hi), page_up(off + bytes));
  if (p1 > p0) arena_release(p0, p1 - p0);
}

uint32_t alloc_pd_id() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint32_t alloc_qpn() {
  Registry& r = registry();
  for (;;) {
    // Queue pair numbers have 24 bits. When the counter reaches 0x1000000 the mask gives 0, and
    // the loop runs on to 0x100.
    uint32_t n = r.next_qpn.fetch_add(1, std::memory_order_relaxed) & 0xffffff;
    if (n >= 0x100) return n;  // low numbers are special on InfiniBand
  }
}

// --- progress thread: RNR retries, retry timeouts, delayed completions ---

namespace {
// A completion to push to ring once due has passed. With a null qp no reference is taken and
// progress_forget doesn't remove the entry.
struct Delayed {
  uint64_t due;
  CqRing* ring;
  Cqe e;
  Qp* qp;
};

// Shared by the progress thread and its callers. Lock order is this mu first, then a Qp's mu, so
// progress_schedule must not be called with the Qp's mu held.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Qp*> qps;         // guarded by mu
  std::deque<Delayed> delayed;  // guarded by mu, ordered by due within each delay value
  std::vector<Srq*> srqs;       // armed SRQs that remote consumers may fire; guarded by mu
  bool started = false;         // guarded by mu
  uint64_t generation = 0;      // guarded by mu
};

Progress& progress() {
  static Progress* p = new Progress;
  return *p;
}
}  // namespace

// Consumers in other processes can't signal cv, so armed SRQs are polled every millisecond.
constexpr uint64_t kSrqWatchNs = 1000000;

// Each pass delivers due completions, checks armed SRQs and advances the scheduled QPs, gathering
// in next the earliest time anything needs attention. It then sleeps until that time or a
// notification.
static void progress_main() {
  Progress& p = progress();
  std::unique_lock<std::mutex> g(p.mu);
  for (;;) {
    uint64_t now = now_ns();
    uint64_t next = UINT64_MAX;
    // delayed completions
    while (!p.delayed.empty() && p.delayed.front().due <= now) {
      Delayed d = p.delayed.front();
      p.delayed.pop_front();
      // Taken before the mutex is dropped, so progress_forget either removes the entry first or
      // waits for this push to finish.
      if (d.qp) d.qp->refs.fetch_add(1);
      g.unlock();
      cq_push(d.ring, d.e);
      if (d.qp) d.qp->refs.fetch_sub(1);
      g.lock();
    }
    for (auto& d : p.delayed) next = std::min(next, d.due);
    // limit events raised by consumers in other processes
    for (auto it = p.srqs.begin(); it != p.srqs.end();) {
      SrqRing* r = (*it)->ring;
      if (r->limit_fired.load(std::memory_order_acquire)) srq_fire_local(reinterpret_cast<uint64_t>(*it));
      // Stays on the list while a limit is armed or a fired event is pending.
      if (!r->limit.load(std::memory_order_relaxed) && !r->limit_fired.load(std::memory_order_relaxed)) {
        it = p.srqs.erase(it);
      } else {
        next = std::min(next, now + kSrqWatchNs);
        ++it;
      }
    }
    // A copy, because p.qps can change while the mutex is released; the references keep the copied
    // pointers valid.
    std::vector<Qp*> work = p.qps;
    for (Qp* q : work) q->refs.fetch_add(1);
    g.unlock();
    for (Qp* q : work) {
      qp_progress(q, now, &next);
    }
    g.lock();
    // A Qp being forgotten may vanish once its count drops. It has already left p.qps by then, so
    // the loop below doesn't touch it.
    for (Qp* q : work) q->refs.fetch_sub(1);
    // drop QPs whose queues are empty
    for (auto it = p.qps.begin(); it != p.qps.end();) {
      Qp* q = *it;
      bool empty;
      {
        std::lock_guard<Mutex> qg(q->mu);
        empty = q->queue.empty();
        // Cleared under both locks, together with the removal, so a concurrent progress_schedule
        // either finds the flag clear and adds the Qp again or has its work seen here.
        if (empty) q->scheduled = false;
      }
      if (empty)
        it = p.qps.erase(it);
      else
        ++it;
    }
    // Work is still queued but gave no deadline, so look again in a millisecond.
    if (!p.qps.empty() && next == UINT64_MAX) next = now + 1000000;
    if (next == UINT64_MAX) {
      p.cv.wait(g);
    } else {
      // The pass itself took time; a deadline that has gone by meanwhile starts the next pass at
      // once. Longer waits are cut into 50 ms pieces.
      uint64_t now2 = now_ns();
      if (next > now2) p.cv.wait_for(g, std::chrono::nanoseconds(std::min<uint64_t>(next - now2, 50000000)));
    }
  }
}

// Needs p.mu held, which makes the check and the start one step, so a single thread is created.
static void ensure_started_locked(Progress& p) {
  if (p.started) return;
  p.started = true;
  std::thread t([] {
    pthread_setname_np(pthread_self(), "sf-progress");
    progress_main();
  });
  t.detach();
}

// The scheduled flag keeps a Qp from being listed twice. The thread is notified even if it was
// listed already, since new work may be due sooner.
void progress_schedule(Qp* qp) {
  Progress& p = progress();
  std::lock_guard<std::mutex> g(p.mu);
  ensure_started_locked(p);
  bool add = false;
  {
    std::lock_guard<Mutex> qg(qp->mu);
    if (!qp->scheduled) {
      qp->scheduled = true;
      add = true;
    }
  }
  if (add) p.qps.push_back(qp);
  p.cv.notify_all();
}

void progress_queue_cqe(CqRing* ring, const Cqe& e, uint64_t due, Qp* qp) {
  Progress& p = progress();
  std::lock_guard<std::mutex> g(p.mu);
  ensure_started_locked(p);
  // Searches from the back and stops at an equal due time, so ties keep their arrival order: a new
  // 20 among 10, 20, 30 lands just before 30.
  auto pos = p.delayed.end();
  while (pos != p.delayed.begin() && std::prev(pos)->due > due) --pos;
  p.delayed.insert(pos, Delayed{due, ring, e, qp});
  p.cv.notify_all();
}

void srq_watch(Srq* s) {
  Progress& p = progress();
  std::lock_guard<std::mutex> g(p.mu);
  ensure_started_locked(p);
  if (std::find(p.srqs.begin(), p.srqs.end(), s) == p.srqs.end()) p.srqs.push_back(s);
  p.cv.notify_all();
}

// The thread uses listed SRQs only with this mutex held, so after the return it no longer touches
// s.
void srq_unwatch(Srq* s) {
  Progress& p = progress();
  std::lock_guard<std::mutex> g(p.mu);
  p.srqs.erase(std::remove(p.srqs.begin(), p.srqs.end(), s), p.srqs.end());
}

// Drops the Qp's undelivered delayed completions as well. Once it returns, the progress thread
// holds no pointer to the Qp, unless it is scheduled again.
void progress_forget(Qp* qp) {
  Progress& p = progress();
  std::unique_lock<std::mutex> g(p.mu);
  p.qps.erase(std::remove(p.qps.begin(), p.qps.end(), qp), p.qps.end());
  for (auto it = p.delayed.begin(); it != p.delayed.end();) {
    if (it->qp == qp)
      it = p.delayed.erase(it);
    else
      ++it;
  }
  // The progress thread needs this mutex to give back its references, so waiting with it held
  // would deadlock.
  g.unlock();
  while (qp->refs.load() != 0) std::this_thread::yield();
}

}  // namespace sf

// --- control interface ---

using namespace sf;

// Replaces an earlier plan for op rather than adding to it; a count of 0 cancels it.
SF_EXPORT void sf_fail_next(enum sf_op op, unsigned count, int err) {
  if (op < 0 || op >= SF_OP_COUNT) return;
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_fail[op].count = count;
  g_fail[op].err = err;
  refresh_any();
}

SF_EXPORT void sf_complete_next_with(unsigned count, int status, uint32_t vendor_err) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_complete_count = count;
  g_complete_status = static_cast<uint32_t>(status);
  g_complete_vendor = vendor_err;
  refresh_any();
}

SF_EXPORT void sf_withhold_next_completions(unsigned count) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_withhold = count;
  refresh_any();
}

// Takes microseconds and stores nanoseconds, 250 becoming 250000. Zero turns the delay off.
SF_EXPORT void sf_delay_completions(uint64_t usec) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_delay_ns.store(usec * 1000, std::memory_order_relaxed);
  set_armed(kArmedDelay, usec != 0);
}

SF_EXPORT void sf_reset_faults(void) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  for (auto& f : g_fail) f = Fault{};
  g_complete_count = 0;
  g_withhold = 0;
  g_delay_ns.store(0);
  set_armed(kArmedDelay, false);
  // Has to follow the clearing of the counts, from which it works out the flag.
  refresh_any();
  reset_positional_faults();
}

SF_EXPORT int sf_query_arena(struct sf_arena_usage* out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  Arena& a = my_arena();
  Allocator& al = allocator();
  std::lock_guard<std::mutex> g(al.mu);
  // A query may come before the first allocation, when bump and limit are still unset.
  al.setup_locked(a);
  out->in_use = al.in_use;
  out->resident = arena_resident_bytes();
  // Leaves out the header, so the figure compares directly with in_use.
  out->limit = al.limit - page_up(sizeof(ArenaHeader));
  return 0;
}

SF_EXPORT void sf_set_arena_limit(uint64_t bytes) {
  Arena& a = my_arena();
  Allocator& al = allocator();
  std::lock_guard<std::mutex> g(al.mu);
  al.setup_locked(a);
  const uint64_t room = a.size - page_up(sizeof(ArenaHeader));
  // The limit counts bytes after the header; 0 or too large a value gives all the room. Blocks
  // already handed out stay valid, and free ranges below the bump are still reused under a lower
  // limit.
  al.limit = page_up(sizeof(ArenaHeader)) + (bytes == 0 || bytes > room ? room : bytes);
}

SF_EXPORT long sf_live_objects(enum sf_obj kind) {
  if (kind < 0 || kind >= SF_OBJ_COUNT) return 0;
  return g_live[kind].load(std::memory_order_relaxed);
}

SF_EXPORT long sf_unmapped_deregistrations(void) { return g_unmapped_deregs.load(std::memory_order_relaxed); }
