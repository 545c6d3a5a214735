#include "tavrin/src/loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tavrin {

LoopWake::LoopWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LoopWake::~LoopWake() {
  if (fd_ >= 0) (void)close(fd_);
}

// The fences pair the loop's mark and its later reads with the host's change and its later
// look at the mark: either the loop reads the change or the host sees the mark.
void LoopWake::sleeping() {
  asleep_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void LoopWake::clear() const {
  std::uint64_t count = 0;
  (void)read(fd_, &count, sizeof(count));
}

void LoopWake::nudge() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!asleep_.load(std::memory_order_relaxed)) return;
  if (asleep_.exchange(false, std::memory_order_relaxed)) wake();
}

void LoopWake::wake() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)write(fd_, &one, sizeof(one));
}

}  // namespace tavrin
