#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/src/flow_control.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tests/support/gids.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using tavrin_test::link_local_gid;

using namespace std::chrono_literals;

constexpr std::int64_t KiB = 1024;

FlowLimits limits_with_timeout_ms(std::uint32_t ms) {
  tavrin_config c = default_config();
  c.credit_timeout_ms = ms;
  auto settings = derive_nic_settings(c, std::nullopt);
  EXPECT_TRUE(settings.ok());
  return flow_limits(settings.value());
}

// Writers take window room and a credit per write and either return the credit (a failed
// write) or leave it consumed; a granter plays the peer and grants consumed credits back.
// With no cap in the way, every counter ends where it started and every window is empty.
// Six credits among eight writers make them wait for each other; 960 let each writer keep
// a spare of them, which grants, give-backs and waiting writers must collect exactly.
struct ConservationCase {
  const char* name;
  std::int64_t initial_credits;
};

class CreditConservation : public ::testing::TestWithParam<ConservationCase> {};

TEST_P(CreditConservation, CreditsAndWindowBytesAreConserved) {
  constexpr int kPeers = 3;
  constexpr int kWriters = 8;
  constexpr int kWrites = 1500;
  const std::int64_t kInitialCredits = GetParam().initial_credits;
  NicCounters counters;
  // Credits taken and not yet given back, per peer: never more than there are.
  std::array<std::atomic<std::int64_t>, kPeers> taken{};
  std::atomic<int> overdrawn{0};
  FlowControl flow(FlowLimits{static_cast<std::uint64_t>(kInitialCredits), 64 * KiB, 16 * KiB, 256 * KiB, 20s},
                   counters);
  flow.cap_per_peer_credits(kInitialCredits);

  std::array<std::atomic<std::uint64_t>, kPeers> consumed{};
  std::array<std::atomic<std::uint64_t>, kPeers> releases{};
  std::atomic<int> failures{0};
  std::atomic<int> writers_left{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < kWrites; ++i) {
        const int p = static_cast<int>(rng() % kPeers);
        const Gid g = link_local_gid(p);
        const std::uint64_t bytes = 1 + rng() % (64 * KiB);
        if (!flow.acquire_window(g, bytes).ok()) {
          ++failures;
          continue;
        }
        if (!flow.acquire_credit(g).ok()) {
          ++failures;
        } else {
          if (taken[p].fetch_add(1) + 1 > kInitialCredits) overdrawn.fetch_add(1);
          taken[p].fetch_sub(1);  // counted as given back before it is
          if (i % 3 == 0) {
            flow.release_credit(g);
          } else {
            consumed[p].fetch_add(1);
          }
        }
        if (i % 7 == 0) flow.window_decrease(g);
        flow.release_window(g, bytes);
        releases[p].fetch_add(1);
        flow.window_increase(g);
      }
      writers_left.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    auto grant_back = [&] {
      for (int p = 0; p < kPeers; ++p) {
        const std::uint64_t n = consumed[p].exchange(0);
        if (n > 0) flow.add_credits(link_local_gid(p), static_cast<std::uint32_t>(n));
        // A grant of credits nobody consumed: the cap must drop it, wherever the others are.
        if (n % 5 == 1) flow.add_credits(link_local_gid(p), 3);
      }
    };
    while (writers_left.load() > 0) {
      grant_back();
      std::this_thread::sleep_for(20us);
    }
    grant_back();
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  for (int p = 0; p < kPeers; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(flow.credits(link_local_gid(p)), kInitialCredits);
    const auto w = flow.window(link_local_gid(p));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->in_flight, 0);
    EXPECT_EQ(w->completions, releases[p].load());
    EXPECT_GE(w->window, 16 * KiB);
    EXPECT_LE(w->window, 256 * KiB);
  }
  EXPECT_EQ(overdrawn.load(), 0);
  EXPECT_TRUE(flow.balance().settled());
  if (kInitialCredits < kWriters) {
    // Fewer credits than writers: some had to wait.
    EXPECT_GT(counters.flow_waits.load(), 0u);
    EXPECT_GE(counters.flow_stalls.load(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Credits, CreditConservation,
                         ::testing::Values(ConservationCase{"Scarce", 6}, ConservationCase{"Spares", 960}),
                         [](const ::testing::TestParamInfo<ConservationCase>& info) { return info.param.name; });

// Entries created while the cap is being set either see the new cap or are lowered by it.
TEST(FlowControlConcurrent, EntriesCreatedDuringACapEndBelowIt) {
  constexpr int kCreators = 4;
  constexpr int kPerCreator = 500;
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(5000), counters);
  std::atomic<int> created{0};

  std::vector<std::thread> threads;
  for (int c = 0; c < kCreators; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerCreator; ++i) {
        EXPECT_TRUE(flow.acquire_credit(link_local_gid(static_cast<std::uint16_t>(c * kPerCreator + i))).ok());
        created.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (created.load() < kCreators * kPerCreator / 2) std::this_thread::yield();
    flow.cap_per_peer_credits(100);
  });
  for (std::thread& t : threads) t.join();

  for (int n = 0; n < kCreators * kPerCreator; ++n) {
    const auto credits = flow.credits(link_local_gid(static_cast<std::uint16_t>(n)));
    ASSERT_TRUE(credits.has_value());
    EXPECT_LE(*credits, 100) << "entry " << n;
    EXPECT_GE(*credits, 99) << "entry " << n;
  }
}

// Threads asking for the same new peers at once (the read-locked lookup misses for all of
// them, then they race for the write lock) all end up with the one entry per peer, and
// the writes each did through its reference are all in it.
TEST(FlowControlConcurrent, RacingFirstLookupsShareOneEntry) {
  constexpr int kThreads = 8;
  constexpr int kPeers = 300;
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(5000), counters);
  std::vector<std::vector<PeerWindow*>> windows(kThreads, std::vector<PeerWindow*>(kPeers));
  std::vector<std::vector<FlowControl::Credits*>> credits(kThreads, std::vector<FlowControl::Credits*>(kPeers));
  tavrin_test::run_together(kThreads, [&](std::size_t t) {
    for (int p = 0; p < kPeers; ++p) {
      const Gid g = link_local_gid(static_cast<std::uint16_t>(p));
      PeerWindow& w = flow.window_entry(g);
      FlowControl::Credits& c = flow.credit_entry(g);
      windows[t][p] = &w;
      credits[t][p] = &c;
      EXPECT_TRUE(flow.acquire_window(g, w, 1).ok());
      EXPECT_TRUE(flow.acquire_credit(g, c).ok());
    }
  });

  for (int p = 0; p < kPeers; ++p) {
    SCOPED_TRACE(p);
    const Gid g = link_local_gid(static_cast<std::uint16_t>(p));
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(windows[t][p], &flow.window_entry(g));
      EXPECT_EQ(credits[t][p], &flow.credit_entry(g));
    }
    EXPECT_EQ(flow.window(g)->in_flight, kThreads);
    EXPECT_EQ(flow.credits(g), 8192 - kThreads);
  }
}

// A writer waiting for window room is kept alive as long as other writers to the same peer
// finish, however long that takes; once they stop, it times out after the configured limit.
// More writer threads alive at once than there are thread slots: those without one use the
// shared counts, and everything still balances.
TEST(FlowControlConcurrent, WritersBeyondTheThreadSlotsStillBalance) {
  constexpr int kWriters = 80;
  constexpr int kWrites = 200;
  constexpr std::int64_t kCredits = 960;
  NicCounters counters;
  FlowControl flow(FlowLimits{static_cast<std::uint64_t>(kCredits), 4 * 1024 * KiB, 512 * KiB, 32 * 1024 * KiB, 20s},
                   counters);
  const Gid g = link_local_gid(9);
  std::atomic<int> arrived{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      // Every thread holds its slot (or finds none) before any of them ends.
      arrived.fetch_add(1);
      while (arrived.load() < kWriters) std::this_thread::yield();
      PeerWindow& w = flow.window_entry(g);
      for (int i = 0; i < kWrites; ++i) {
        if (!(FlowControl::try_admit(w, 64) || flow.acquire_window(g, w, 64).ok())) {
          failures.fetch_add(1);
          continue;
        }
        if (flow.acquire_credit(g).ok()) {
          flow.release_credit(g);
        } else {
          failures.fetch_add(1);
        }
        flow.release_window(w, 64);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(flow.credits(g), kCredits);
  const auto view = flow.window(g);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->in_flight, 0);
  EXPECT_EQ(view->completions, static_cast<std::uint64_t>(kWriters * kWrites));
  EXPECT_TRUE(flow.balance().settled());
}

TEST(FlowControlConcurrent, WindowWaitOutlivesTheLimitWhileOthersRelease) {
  constexpr std::uint32_t kLimitMs = 200;
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(kLimitMs), counters);
  const Gid g = link_local_gid(7);
  ASSERT_TRUE(flow.acquire_window(g, 4 << 20).ok());

  std::atomic<bool> waiter_done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    // One byte finishes and one more is sent each time: the window stays full.
    while (!waiter_done.load() && std::chrono::steady_clock::now() - start < 3 * kLimitMs * 1ms) {
      flow.release_window(g, 1);
      EXPECT_TRUE(flow.acquire_window(g, 1).ok());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto r = flow.acquire_window(g, 1 << 20);
  const auto waited = std::chrono::steady_clock::now() - start;
  waiter_done.store(true);
  other.join();

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "credit wait timeout for peer " + gid_hex(g) + " after 200ms");
  EXPECT_GE(waited, 3 * kLimitMs * 1ms);
  EXPECT_EQ(counters.flow_waits.load(), 1u);
}

}  // namespace
}  // namespace tavrin
