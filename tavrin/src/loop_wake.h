// What wakes a NIC's event loop while it sleeps on its receive CQ's channel for work that no
// completion announces: its stop, and an acknowledgement by a host thread that the loop's
// grant cycle must act on.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin {

class LoopWake {
 public:
  // An eventfd; usable() is false when none could be made (the loop then never sleeps on
  // its channel).
  LoopWake();
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  ~LoopWake();

  bool usable() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Loop side. sleeping() comes before the loop reads what decides how long it sleeps, so a
  // host thread that changes it afterwards sees the mark and nudges; awake() once it no
  // longer sleeps; clear() takes the wake-ups it was sent.
  void sleeping();
  void awake() { asleep_.store(false, std::memory_order_relaxed); }
  void clear() const;
  void count_sleep() { sleeps_.fetch_add(1, std::memory_order_relaxed); }
  // How many sleeps on its channel the loop has begun, and whether it has armed its CQ for
  // one and not been woken since (for tests and tools).
  bool asleep() const { return asleep_.load(std::memory_order_relaxed); }
  std::uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

  // Host side, after a change the sleeping loop must look at: wakes the loop if it sleeps
  // (one wake-up per sleep).
  void nudge();
  // Wakes the loop whether or not it sleeps now (its next sleep ends at once).
  void wake() const;

 private:
  int fd_ = -1;
  std::atomic<bool> asleep_{false};
  std::atomic<std::uint64_t> sleeps_{0};
};

}  // namespace tavrin
