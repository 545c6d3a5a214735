// Slab pool under contention: every slab has at most one holder at a time, racing frees of
// one slab return it exactly once, and nothing is lost or duplicated.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/memory.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"
#include "tests/support/wait.h"

namespace {

using morvane_core::DeviceContext;
using morvane_core::Slab;
using morvane_core::SlabPool;
using tavrin_test::IsOk;
namespace log = morvane_core::log;

constexpr int kThreads = 8;

class SlabPoolConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(dev, IsOk());
    device_.emplace(std::move(dev).value());
  }
  void TearDown() override { log::set_sink({}); }

  SlabPool make_pool(std::size_t count, std::size_t size) {
    auto pool = SlabPool::create(*device_, count, size, false);
    if (!pool.ok()) {
      ADD_FAILURE() << pool.error().message();
      std::abort();
    }
    return std::move(pool).value();
  }

  std::optional<DeviceContext> device_;
};

std::vector<std::size_t> drain(SlabPool& pool) {
  std::vector<std::size_t> out;
  while (std::optional<Slab> s = pool.alloc()) out.push_back(s->index);
  return out;
}

// Fewer slabs than threads, so threads regularly find the pool empty and slabs change hands
// constantly. A holder stamps its slab and checks the stamp before giving it back: a second
// holder at the same time would overwrite it.
TEST_F(SlabPoolConcurrentTest, EachSlabHasOneHolderAtATime) {
  constexpr std::size_t kCount = 5, kSize = 256;
  constexpr int kRounds = 4000;
  SlabPool pool = make_pool(kCount, kSize);
  std::vector<std::atomic<int>> holders(kCount);
  std::atomic<int> overlaps{0}, torn{0}, handed_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto stamp = static_cast<std::uint8_t>(t + 1);
      tavrin_test::Turns turns;
      for (int round = 0; round < kRounds; ++round) {
        std::optional<Slab> s = pool.alloc();
        if (!s) {
          turns.wait();
          continue;
        }
        turns.reset();
        handed_out.fetch_add(1, std::memory_order_relaxed);
        if (holders[s->index].fetch_add(1) != 0) overlaps.fetch_add(1);
        auto* bytes = static_cast<std::uint8_t*>(s->addr);
        std::memset(bytes, stamp, s->len);
        tavrin_test::hold_briefly();
        if (bytes[0] != stamp || bytes[s->len - 1] != stamp) torn.fetch_add(1);
        holders[s->index].fetch_sub(1);
        // Both ways back, so both paths run under contention.
        if (round % 2 == 0) {
          pool.free_index(s->index);
        } else {
          pool.free_ptr(s->addr);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(handed_out.load(), kThreads);
  std::vector<std::size_t> left = drain(pool);
  EXPECT_EQ(std::set<std::size_t>(left.begin(), left.end()).size(), kCount);
  EXPECT_EQ(left.size(), kCount) << "a slab was lost or queued twice";
}

// All threads return every slab at once: per slab exactly one free wins, the others are
// reported as double frees, and afterwards each slab is available exactly once.
TEST_F(SlabPoolConcurrentTest, RacingFreesOfOneSlabReturnItOnce) {
  constexpr std::size_t kCount = 64;
  constexpr int kRepeats = 20;
  SlabPool pool = make_pool(kCount, 64);
  tavrin_test::CapturedLog log;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    std::vector<Slab> slabs;
    while (std::optional<Slab> s = pool.alloc()) slabs.push_back(*s);
    ASSERT_EQ(slabs.size(), kCount);
    tavrin_test::run_together(kThreads, [&](std::size_t t) {
      for (std::size_t k = 0; k < kCount; ++k) {
        const Slab& s = slabs[(k + t * 7) % kCount];
        if (t % 2 == 0) {
          pool.free_index(s.index);
        } else {
          pool.free_ptr(s.addr);
        }
      }
    });
  }
  std::vector<std::size_t> left = drain(pool);
  EXPECT_EQ(left.size(), kCount);
  EXPECT_EQ(std::set<std::size_t>(left.begin(), left.end()).size(), kCount);
  const std::size_t memory_records = log.messages("morvane_core::memory").size();
  const std::size_t double_frees = log.count_containing("morvane_core::memory", "double-free");
  EXPECT_EQ(double_frees, static_cast<std::size_t>(kRepeats) * kCount * (kThreads - 1));
  EXPECT_EQ(memory_records - double_frees, 0u) << "records other than double frees";
}

}  // namespace
