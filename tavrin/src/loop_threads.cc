// Starting, stopping and joining a node's event-loop threads.
#include "tavrin/src/loop_threads.h"

#include <memory>
#include <utility>

namespace tavrin {

namespace {

// Moves out of `stopped` the threads that may be joined now: all of them, or (on a loop
// thread, which must wait neither for itself nor for another loop that may be waiting for
// it) only those that have ended.
std::vector<LoopThread> joinable_now(std::vector<LoopThread>& stopped, bool all) {
  std::vector<LoopThread> out;
  for (auto it = stopped.begin(); it != stopped.end();) {
    if (all || it->ended->load(std::memory_order_acquire)) {
      out.push_back(std::move(*it));
      it = stopped.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void join_all(std::vector<LoopThread>& threads) {
  for (LoopThread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace

void LoopThreads::start(const NicList& nics, LoopShared shared) {
  std::vector<LoopThread> finished;
  {
    std::lock_guard lock(mutex_);
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    auto generation = std::make_shared<std::atomic<bool>>(true);
    shared.running = generation;
    shared.idle = idle_;
    std::vector<LoopThread> threads = start_event_loops(nics, shared);
    nics_ = nics;
    for (LoopThread& t : threads_) stopped_.push_back(std::move(t));
    threads_ = std::move(threads);
    generation_ = std::move(generation);
    finished = joinable_now(stopped_, /*all=*/false);
  }
  join_all(finished);
}

void LoopThreads::stop() {
  std::vector<LoopThread> to_join;
  {
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_relaxed);
    if (generation_) generation_->store(false, std::memory_order_release);
    generation_.reset();
    // A loop asleep on its receive CQ sees the flag only once woken.
    for (const NicRef& nic : nics_) nic->loop_wake().wake();
    nics_.clear();
    for (LoopThread& t : threads_) stopped_.push_back(std::move(t));
    threads_.clear();
    // From a callback the loops end as their callbacks return; a later stop or start (or the
    // teardown) joins them.
    to_join = joinable_now(stopped_, /*all=*/!on_event_loop_thread());
  }
  join_all(to_join);
}

void LoopThreads::detach_stopped() {
  std::lock_guard lock(mutex_);
  for (LoopThread& t : stopped_) {
    if (t.thread.joinable()) t.thread.detach();
  }
  stopped_.clear();
  threads_.clear();
}

bool LoopThreads::set_idle(LoopIdle idle) {
  std::lock_guard lock(mutex_);
  if (running_.load(std::memory_order_relaxed)) return false;
  idle_ = idle;
  return true;
}

LoopIdle LoopThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t LoopThreads::running_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t LoopThreads::stopped_count() const {
  std::lock_guard lock(mutex_);
  return stopped_.size();
}

}  // namespace tavrin
