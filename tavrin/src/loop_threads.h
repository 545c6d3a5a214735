// The event-loop threads of one node, started and stopped as a set. A loop stopped from its
// own callback cannot be joined there; it is kept as stopped and joined by a later start or
// stop from elsewhere once it has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "tavrin/src/event_loop.h"
#include "tavrin/src/nic.h"

namespace tavrin {

class LoopThreads {
 public:
  // Starts one loop per NIC of `nics` unless the loops run already. Each start watches a
  // flag of its own (it replaces `shared.running`): a loop stopped from its callback and
  // still in it must not take this start for its own. Loops stopped earlier that have
  // ended are joined.
  void start(const NicList& nics, LoopShared shared);
  // Stops the running loops and joins every stopped loop; on a loop thread only those that
  // have ended, the others end as their callbacks return.
  void stop();
  // At teardown, after stop(): loops stopped from a callback hold what they use and end as
  // their callbacks return, so they are let go.
  void detach_stopped();

  // What the loops of the next start do once their NIC is quiet; refused (false) while the
  // loops run.
  bool set_idle(LoopIdle idle);
  LoopIdle idle() const;

  bool running() const { return running_.load(std::memory_order_acquire); }
  std::size_t running_count() const;
  std::size_t stopped_count() const;

 private:
  std::atomic<bool> running_{false};  // set while started; changed under mutex_
  // Start and stop serialise on mutex_; neither waits for a thread while holding it, so a
  // callback may call either while a host thread is in the other.
  mutable std::mutex mutex_;
  std::vector<LoopThread> threads_;  // the running loops; guarded by mutex_
  RunningFlag generation_;           // what the running loops watch; guarded by mutex_
  std::vector<LoopThread> stopped_;  // stopped, not yet joined; guarded by mutex_
  NicList nics_;                     // of the running loops, woken by stop; guarded by mutex_
  LoopIdle idle_ = default_loop_idle();  // guarded by mutex_
};

}  // namespace tavrin
