// Initiator hand-out under contention: a caller that finds every initiator busy waits for the
// one at its cursor position (not whichever frees first), and no initiator ever has two
// holders.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "tests/support/result.h"

namespace {

using tavrin_test::IsOk;
using namespace std::chrono_literals;
using morvane_core::DciGuard;
using morvane_core::DciPool;
using morvane_core::DeviceContext;

class DciPoolConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(dev, IsOk());
    device_.emplace(std::move(dev).value());
  }
  DciPool pool(std::uint64_t count) {
    auto p = DciPool::create(*device_, count, 16, 16, 14, 7, 1);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      std::abort();
    }
    return std::move(p).value();
  }
  std::optional<DeviceContext> device_;
};

// Runs `acquire` on a thread of its own; `done` turns true (with the index) once it returns.
struct Waiter {
  template <class F>
  explicit Waiter(F acquire)
      : thread([this, acquire] {
          std::optional<DciGuard> g = acquire();
          index.store(g ? static_cast<long>(g->index()) : -2);
          done.store(true);
          while (!release.load()) std::this_thread::yield();
        }) {}
  ~Waiter() {
    release.store(true);
    thread.join();
  }
  // Still blocked after a pause long enough for an unblocked caller to have returned.
  bool still_waiting() {
    std::this_thread::sleep_for(100ms);
    return !done.load();
  }
  bool returns_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::atomic<bool> done{false}, release{false};
  std::atomic<long> index{-1};
  std::thread thread;
};

TEST_F(DciPoolConcurrentTest, SingleInitiatorMakesTheSecondCallerWait) {
  DciPool p = pool(1);
  std::optional<DciGuard> first = p.acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index(), 0u);
  Waiter second([&] { return p.acquire(); });
  EXPECT_TRUE(second.still_waiting());
  first.reset();
  ASSERT_TRUE(second.returns_within(10s));
  EXPECT_EQ(second.index.load(), 0);
}

// Waiters spread over the pool: each waits on the initiator at its cursor position, so the
// next one freed wakes the waiter that was waiting for it and nobody else.
TEST_F(DciPoolConcurrentTest, AllBusyWaitsOnTheInitiatorAtTheCursor) {
  DciPool p = pool(2);
  std::optional<DciGuard> g0 = p.acquire();  // cursor 0 -> index 0
  std::optional<DciGuard> g1 = p.acquire();  // index 0 held; cursor 1 -> index 1
  ASSERT_TRUE(g0 && g1);
  ASSERT_EQ(g0->index(), 0u);
  ASSERT_EQ(g1->index(), 1u);
  Waiter third([&] { return p.acquire(); });  // cursor 2 -> waits on index 0
  ASSERT_TRUE(third.still_waiting());
  Waiter fourth([&] { return p.acquire(); });  // cursor 3 -> waits on index 1
  ASSERT_TRUE(fourth.still_waiting());
  g1.reset();
  ASSERT_TRUE(fourth.returns_within(10s));
  EXPECT_EQ(fourth.index.load(), 1);
  EXPECT_TRUE(third.still_waiting());  // freeing another initiator does not wake it
  g0.reset();
  ASSERT_TRUE(third.returns_within(10s));
  EXPECT_EQ(third.index.load(), 0);
}

TEST_F(DciPoolConcurrentTest, AcquireAtWaitsForThatInitiator) {
  DciPool p = pool(3);
  std::optional<DciGuard> held = p.acquire_at(2);
  ASSERT_TRUE(held.has_value());
  Waiter waiter([&] { return p.acquire_at(2); });
  EXPECT_TRUE(waiter.still_waiting());
  held.reset();
  ASSERT_TRUE(waiter.returns_within(10s));
  EXPECT_EQ(waiter.index.load(), 2);
}

// Many threads, few initiators: each holder marks its initiator and checks nobody else has.
TEST_F(DciPoolConcurrentTest, NoInitiatorHasTwoHolders) {
  constexpr int kThreads = 8, kRounds = 2000;
  DciPool p = pool(3);
  std::vector<std::atomic<int>> holders(3);
  std::vector<int> uses(3, 0);  // written only under the initiator's lock
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<DciGuard> g = (t % 4 == 0) ? p.acquire_at(static_cast<std::size_t>(i % 3)) : p.acquire();
        ASSERT_TRUE(g.has_value());
        if (holders[g->index()].fetch_add(1) != 0) overlaps.fetch_add(1);
        ++uses[g->index()];
        holders[g->index()].fetch_sub(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(uses[0] + uses[1] + uses[2], kThreads * kRounds);
  for (int u : uses) EXPECT_GT(u, 0);
}

}  // namespace
