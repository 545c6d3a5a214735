#include "tavrin/src/loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tavrin {

LoopWake::LoopWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LoopWake::~LoopWake() {
  if (fd_ >= 0) (void)close(fd_);
}

// Both sides change the mark with a read-modify-write: of the two, the later one reads what
// the earlier wrote, so either the loop reads the host's change (its exchange follows the
// host's, whose release it acquires) or the host finds the mark set and wakes the loop.
void LoopWake::sleeping() { (void)asleep_.exchange(true, std::memory_order_acq_rel); }

void LoopWake::clear() const {
  std::uint64_t count = 0;
  (void)read(fd_, &count, sizeof(count));
}

void LoopWake::nudge() {
  if (asleep_.exchange(false, std::memory_order_acq_rel)) wake();
}

void LoopWake::wake() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)write(fd_, &one, sizeof(one));
}

}  // namespace tavrin
