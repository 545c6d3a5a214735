// The fabric's locks: robust mutexes in shared memory, ring locks taken by threads of any
// process, and a mutex of this process (locks.cc).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "softfabric/src/here.h"

namespace sf {

// A process-shared robust mutex; a dead owner's lock is recovered.
struct ShmLock {
  pthread_mutex_t m;
  void init();
  void lock();
  void unlock() { pthread_mutex_unlock(&m); }
};

struct ShmGuard {
  ShmLock& l;
  explicit ShmGuard(ShmLock& x) : l(x) { l.lock(); }
  ~ShmGuard() { l.unlock(); }
};

// The lock of a ring in shared memory (an SRQ's producers, the owner's threads posting
// receives). Its word names the holder's process (Here::lock_id), so a waiter
// that finds that process dead takes the lock over, as a robust mutex's EOWNERDEAD would let
// it; taking and releasing it is one atomic operation each, where a robust mutex also keeps
// the thread's robust list. A holder never dies inside alone: the sections are a few copies
// with no cancellation point, so only its process's death stops one there.
struct RingLock {
  std::atomic<uint64_t> holder;  // 0: free
  void init() { holder.store(0, std::memory_order_relaxed); }
  void lock() {
    const uint64_t me = here().lock_id;
    uint64_t free = 0;
    if (__builtin_expect(!holder.compare_exchange_strong(free, me, std::memory_order_acquire, std::memory_order_relaxed), 0))
      lock_contended(me);
  }
  void unlock() { holder.store(0, std::memory_order_release); }
  void lock_contended(uint64_t me);
};

// A mutex of this process whose uncontended lock and unlock are one atomic operation each
// (pthread's take a few dozen instructions more); waiters spin briefly, then sleep on the word.
class Mutex {
 public:
  void lock() {
    uint32_t free = 0;
    if (__builtin_expect(!w_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed), 0))
      lock_contended();
  }
  void unlock() {
    if (__builtin_expect(w_.exchange(0, std::memory_order_release) == 2, 0)) wake();
  }

 private:
  void lock_contended();
  void wake();
  std::atomic<uint32_t> w_{0};  // 0 free, 1 held, 2 held with sleepers
};

}  // namespace sf
