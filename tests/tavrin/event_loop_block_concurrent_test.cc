// Sleeping event loops stopped and started while writes arrive and the host acknowledges
// them: every stop returns, and every write is handled exactly once, across the restarts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace std::chrono_literals;

// Read when the first loop starts: the loops of this executable sleep after 100 us.
const bool kQuietSet = setenv("TAVRIN_LOOP_QUIET_US", "100", 1) == 0;

std::atomic<std::uint64_t> g_received{0};
void on_receive(std::uint32_t, std::size_t) { g_received.fetch_add(1, std::memory_order_relaxed); }

TEST(EventLoopBlockConcurrency, StopAndStartWhileAsleepWithWritesAndAcknowledgements) {
  ASSERT_TRUE(kQuietSet);
  constexpr std::uint64_t kWrites = 600;
  constexpr int kRestarts = 40;
  tavrin_test::NodePair pair = tavrin_test::make_node_pair();
  ASSERT_TRUE(pair.ok()) << tavrin_test::last_error_text();
  tavrin_node* a = pair.a.get();
  tavrin_node* b = pair.b.get();
  ASSERT_EQ(tavrin_set_loop_idle(b, TAVRIN_LOOP_IDLE_BLOCK), 0);
  tavrin_set_receive_callback(b, on_receive);
  tavrin_buffer_desc* target = tavrin_allocate_buffer(b, 4096);
  ASSERT_NE(target, nullptr) << tavrin_test::last_error_text();
  tavrin::NicContext& b_nic = *tavrin_test::internal(b).nics()[0];
  tavrin_start_event_loops(a);
  tavrin_start_event_loops(b);

  std::atomic<bool> writes_done{false};
  std::atomic<std::uint64_t> failed_writes{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::thread writer([&] {
    const std::uint8_t src[64] = {7};
    for (std::uint64_t i = 0; i < kWrites; ++i) {
      if (tavrin_write_one(a, target, src, sizeof src, 0, 1) != 0) failed_writes.fetch_add(1);
      // Now and then long enough for B's loop to fall asleep.
      if (i % 3 == 0) std::this_thread::sleep_for(300us);
    }
    writes_done = true;
  });
  std::atomic<bool> stop_acknowledging{false};
  std::thread acknowledger([&] {
    // Acknowledges what has been handled, racing the loop's sleeps with its wake-ups.
    while (acknowledged.load() < kWrites && !stop_acknowledging.load()) {
      if (acknowledged.load() < g_received.load()) {
        if (tavrin_send_completion(b, pair.a_id.c_str(), target->id, 0) == 0) acknowledged.fetch_add(1);
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
  });
  std::thread restarter([&] {
    for (int i = 0; i < kRestarts && !writes_done.load(); ++i) {
      // Mostly while the loop sleeps: a stop must wake it.
      tavrin_test::eventually([&] { return b_nic.loop_wake().asleep() || writes_done.load(); }, 2s, 50us);
      tavrin_stop_event_loops(b);
      std::this_thread::sleep_for(200us);
      tavrin_start_event_loops(b);
    }
  });
  restarter.join();
  writer.join();
  EXPECT_EQ(failed_writes.load(), 0u) << tavrin_test::last_error_text();
  // Under ThreadSanitizer the loops run many times slower.
  EXPECT_TRUE(tavrin_test::eventually_while_moving([&] { return g_received.load() == kWrites; },
                                                   [&] { return g_received.load(); }))
      << g_received.load() << " of " << kWrites << " handled";
  stop_acknowledging = true;
  acknowledger.join();
  tavrin_stop_event_loops(b);
  tavrin_stop_event_loops(a);
  EXPECT_EQ(g_received.load(), kWrites);
  tavrin_stats stats{};
  ASSERT_EQ(tavrin_nic_stats(b, 0, &stats), 0);
  EXPECT_EQ(stats.recv_errors, 0u);
  EXPECT_GT(b_nic.loop_wake().sleeps(), 0u);
  tavrin_free_buffer(b, target);
}

}  // namespace
