// A WaitClock for tests of what waits or keeps time (flow control, the grant cycle).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "tavrin/src/flow_control.h"

namespace tavrin_test {

// Time moves only when a waiter yields or sleeps; every sleep is recorded, and a hook may
// act while the waiter sleeps or reads the time, as another thread would.
class ManualClock final : public tavrin::WaitClock {
 public:
  time_point now() override {
    if (on_now) on_now();
    return t_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    t_ += d + oversleep;
    if (on_sleep) on_sleep();
  }
  void yield() override {
    ++yields;
    t_ += yield_step;
    if (on_yield) on_yield();
  }
  void advance(std::chrono::nanoseconds d) { t_ += d; }
  std::chrono::nanoseconds since(time_point p) const { return t_ - p; }

  std::vector<std::chrono::nanoseconds> sleeps;
  int yields = 0;
  std::chrono::nanoseconds yield_step = std::chrono::microseconds(7);
  std::chrono::nanoseconds oversleep{0};
  std::function<void()> on_sleep;
  std::function<void()> on_yield;
  std::function<void()> on_now;

 private:
  time_point t_ = time_point{} + std::chrono::hours(1);
};

}  // namespace tavrin_test
