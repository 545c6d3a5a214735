// Waiting in tests: for a condition that other threads make true, for a turn of other threads,
// and for a set of threads to start together.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "morvane-core/src/cpu_relax.h"

namespace tavrin_test {

// Polls `done` every `poll` until it holds (true) or `limit` has passed (false). The limit
// only bounds a broken run; a passing one returns as soon as `done` holds.
template <class F>
bool eventually(F&& done, std::chrono::nanoseconds limit = std::chrono::seconds(10),
                std::chrono::nanoseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Polls until `done` holds (true), or until `progress` (a count that grows while the awaited
// work goes on) has not moved for `stall` (false). Work that a loaded machine slows down passes
// however long it takes; work that has stopped fails.
template <class Done, class Progress>
bool eventually_while_moving(Done&& done, Progress&& progress, std::chrono::nanoseconds stall = std::chrono::seconds(20),
                             std::chrono::nanoseconds poll = std::chrono::milliseconds(1)) {
  auto last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto seen = progress(); seen != last) {
      last = seen;
      moved = now;
    } else if (now - moved > stall) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Waits a turn for other threads, for a loop that retries until another thread has moved:
// pauses first, so that threads with cores of their own contend at full speed, then short
// sleeps. A yield does neither well on a loaded machine: it hands the core to whatever else is
// runnable for a whole time slice and leaves the thread queued behind it, where a sleeper is
// woken ahead of such work. reset() after progress starts the pauses again.
class Turns {
 public:
  void wait() {
    if (pauses_ < kPauses) {
      ++pauses_;
      morvane_core::cpu_relax();
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  void reset() { pauses_ = 0; }

 private:
  static constexpr unsigned kPauses = 64;
  unsigned pauses_ = 0;
};

// Keeps what the calling thread holds for a moment, so that threads looking for one meet it
// taken. Asleep, for the reason Turns gives.
inline void hold_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// Runs body(i) on `threads` threads that all start at once (behind one latch) and returns
// when every one has ended.
inline void run_together(std::size_t threads, const std::function<void(std::size_t)>& body) {
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&start, &body, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace tavrin_test
