// Process-wide state: the pid and the clock, PD and QP numbers, and the progress thread that
// drives stalled work (RNR retries, retry timeouts, delayed completions, remote SRQ limits).
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "softfabric/src/registry.h"

namespace sf {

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

static void ensure_started_locked(Progress& p) {
  if (p.started) return;
  p.started = true;
  std::thread t([] {
    pthread_setname_np(pthread_self(), "sf-progress");
    // Its waits are the modelled transport times (an RNR timer is a few microseconds): the
    // default 50 us of timer slack would stretch each of them many times over.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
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

