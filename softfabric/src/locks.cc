// The fabric's locks: the robust mutexes of the registry, the ring locks of the shared arena
// (with their take-over of a dead holder's lock) and the mutex of this process.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "softfabric/src/registry.h"

namespace sf {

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
  if (r == EOWNERDEAD) pthread_mutex_consistent(&m);
}

namespace {
// Waits a little longer on every round: spins first (holders keep these locks for a few
// copies), then yields, then sleeps, so a holder that is descheduled or stopped costs its
// waiters no processor.
void backoff(unsigned round) {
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

void RingLock::lock_contended(uint64_t me) {
  for (unsigned round = 0;; ++round) {
    uint64_t v = holder.load(std::memory_order_relaxed);
    if (v == 0) {
      if (holder.compare_exchange_weak(v, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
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
long futex_private(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}
}  // namespace

void Mutex::lock_contended() {
  for (unsigned spin = 0; spin < 100; ++spin) {
    uint32_t v = w_.load(std::memory_order_relaxed);
    if (v == 0 && w_.compare_exchange_weak(v, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (v == 2) break;
    __builtin_ia32_pause();
  }
  while (w_.exchange(2, std::memory_order_acquire) != 0) futex_private(&w_, FUTEX_WAIT_PRIVATE, 2);
}

void Mutex::wake() { futex_private(&w_, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace sf
