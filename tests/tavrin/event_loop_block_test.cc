// Event loops in the idle mode "block": once their NIC is quiet they sleep on the receive
// CQ's completion channel, and wake for arrivals, for their stop and for the grants that a
// host's acknowledgement makes due; nothing that arrives meanwhile is lost or overruns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read when the first loop starts: every loop of this executable sleeps after 200 us.
const bool kQuietSet = setenv("TAVRIN_LOOP_QUIET_US", "200", 1) == 0;

std::atomic<std::uint64_t> g_received{0};
void on_receive(std::uint32_t, std::size_t) { g_received.fetch_add(1, std::memory_order_relaxed); }

tavrin_stats stats_of(tavrin_node* node) {
  tavrin_stats s{};
  EXPECT_EQ(tavrin_nic_stats(node, 0, &s), 0);
  return s;
}

// Node A writes into a buffer of node B, whose loop blocks once quiet; A's loop spins, so it
// never arms a CQ (what the fabric's arming hold catches is B's).
class BlockingReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kQuietSet);
    g_received = 0;
    sf_reset_faults();
  }
  void TearDown() override {
    sf_hold_arming(0);
    if (target_ != nullptr) tavrin_free_buffer(pair_.b.get(), target_);
  }

  void open(const tavrin_config& config, tavrin_loop_idle b_idle = TAVRIN_LOOP_IDLE_BLOCK) {
    pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config);
    ASSERT_TRUE(pair_.ok()) << tavrin_test::last_error_text();
    ASSERT_EQ(tavrin_set_loop_idle(pair_.b.get(), b_idle), 0);
    tavrin_set_receive_callback(pair_.b.get(), on_receive);
    target_ = tavrin_allocate_buffer(pair_.b.get(), 4096);
    ASSERT_NE(target_, nullptr) << tavrin_test::last_error_text();
    tavrin_start_event_loops(pair_.a.get());
    tavrin_start_event_loops(pair_.b.get());
  }
  void open() { open(tavrin::default_config()); }

  tavrin::NicContext& b_nic() { return *tavrin_test::internal(pair_.b.get()).nics()[0]; }

  // B's loop has armed its CQ to sleep (and has not been woken since).
  bool b_asleep() {
    return tavrin_test::eventually([&] { return b_nic().loop_wake().asleep(); });
  }

  int write_notified() { return tavrin_write_one(pair_.a.get(), target_, source_, sizeof source_, 0, 1); }

  tavrin_test::NodePair pair_;
  tavrin_buffer_desc* target_ = nullptr;
  std::uint8_t source_[64] = {1};
};

// The write lands while B's loop is inside its arming: it raises no event, so only the look
// after the arming finds it.
TEST_F(BlockingReceiver, AWriteBetweenTheLastPollAndTheArmingIsSeen) {
  sf_hold_arming(1);
  open();
  ASSERT_TRUE(tavrin_test::eventually([] { return sf_arming_held() >= 1; })) << "B's loop never armed its CQ";
  ASSERT_EQ(write_notified(), 0) << tavrin_test::last_error_text();
  ASSERT_EQ(g_received.load(), 0u);
  sf_hold_arming(0);
  EXPECT_TRUE(tavrin_test::eventually([] { return g_received.load() == 1; })) << "the write was never handled";
}

// Stopping a sleeping loop wakes it. A stop that did not would wait for the next arrival:
// the test waits for it on a thread of its own and, past the limit, sends that arrival so
// that the stop ends and the test can fail rather than hang.
TEST_F(BlockingReceiver, StopWhileAsleepReturnsPromptly) {
  // What a stop of B's loop takes here when it spins, as the yardstick.
  open(tavrin::default_config(), TAVRIN_LOOP_IDLE_SPIN);
  std::this_thread::sleep_for(5ms);
  const auto spin_began = Clock::now();
  tavrin_stop_event_loops(pair_.b.get());
  const auto spin_stop = Clock::now() - spin_began;

  ASSERT_EQ(tavrin_set_loop_idle(pair_.b.get(), TAVRIN_LOOP_IDLE_BLOCK), 0);
  const std::uint64_t sleeps = b_nic().loop_wake().sleeps();
  tavrin_start_event_loops(pair_.b.get());
  ASSERT_TRUE(tavrin_test::eventually([&] { return b_nic().loop_wake().sleeps() > sleeps; })) << "B's loop never slept";
  const auto began = Clock::now();
  std::future<void> stopped = std::async(std::launch::async, [&] { tavrin_stop_event_loops(pair_.b.get()); });
  const auto limit = std::max<Clock::duration>(2s, 200 * spin_stop);
  const bool in_time = stopped.wait_for(limit) == std::future_status::ready;
  const auto took = Clock::now() - began;
  if (!in_time) {
    (void)write_notified();
    stopped.wait();
  }
  EXPECT_TRUE(in_time) << "the stop waited for an arrival";
  EXPECT_LT(took, limit) << "a stop of a spinning loop took "
                         << std::chrono::duration_cast<std::chrono::microseconds>(spin_stop).count() << " us";
}

// A writer out of credits waits for B's grant, which B's loop sends only once the host has
// acknowledged the writes. The acknowledgement comes while the loop sleeps: right away (the
// grant is due only once the writer has been quiet for a while, so the sleep must end then)
// or late (due at once, so the acknowledgement must wake the loop).
class GrantWhileAsleep : public BlockingReceiver, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(GrantWhileAsleep, AGrantMadeDueByAnAcknowledgementGoesOut) {
  constexpr std::uint32_t kCredits = 4;
  tavrin_config config = tavrin::default_config();
  config.recv_slot_count = 256;
  config.initial_peer_credits = kCredits;
  open(config);
  for (std::uint32_t i = 0; i < kCredits; ++i) ASSERT_EQ(write_notified(), 0) << tavrin_test::last_error_text();
  ASSERT_TRUE(tavrin_test::eventually([] { return g_received.load() == kCredits; }));
  ASSERT_TRUE(b_asleep()) << "B's loop never slept";
  std::this_thread::sleep_for(GetParam());
  for (std::uint32_t i = 0; i < kCredits; ++i) {
    ASSERT_EQ(tavrin_send_completion(pair_.b.get(), pair_.a_id.c_str(), target_->id, 0), 0)
        << tavrin_test::last_error_text();
  }
  EXPECT_TRUE(tavrin_test::eventually([&] { return stats_of(pair_.b.get()).grants_sent >= 1; })) << "no grant went out";
  EXPECT_TRUE(tavrin_test::eventually([&] { return stats_of(pair_.a.get()).grants_received >= 1; }));
  // The writer has its credits back: the next write does not wait.
  const std::uint64_t waits = stats_of(pair_.a.get()).flow_waits;
  EXPECT_EQ(write_notified(), 0) << tavrin_test::last_error_text();
  EXPECT_EQ(stats_of(pair_.a.get()).flow_waits, waits);
}

INSTANTIATE_TEST_SUITE_P(AcknowledgedAfter, GrantWhileAsleep, ::testing::Values(0ms, 30ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& p) {
                           return std::to_string(p.param.count()) + "ms";
                         });

// The writers fill every receive slot while B's loop is held in its arming: nothing overruns,
// the writers wait for credits as they do when the loop is slow, and every write reaches the
// callback once the loop takes them.
TEST_F(BlockingReceiver, ACqThatFillsWhileTheLoopSleepsNeverOverruns) {
  tavrin_config config = tavrin::default_config();
  config.recv_slot_count = 256;
  config.cq_depth = 256;
  open(config);
  ASSERT_TRUE(b_asleep());
  sf_hold_arming(1);
  // One arrival wakes the loop; it takes the write and goes back to its arming, held there.
  ASSERT_EQ(write_notified(), 0) << tavrin_test::last_error_text();
  ASSERT_TRUE(tavrin_test::eventually([] { return sf_arming_held() >= 1; })) << "B's loop never armed its CQ";

  constexpr std::uint64_t kWrites = 3 * 256;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i < kWrites; ++i) {
      if (write_notified() != 0) failed = true;
      written.fetch_add(1);
    }
  });
  // The writer stops on the credits the held loop cannot give back.
  ASSERT_TRUE(tavrin_test::eventually([&] { return stats_of(pair_.a.get()).flow_waits > 0; }))
      << "the writer never waited for credits; " << written.load() << " written";
  EXPECT_LT(written.load(), kWrites - 1);
  sf_hold_arming(0);
  writer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(tavrin_test::eventually_while_moving([] { return g_received.load() == kWrites; },
                                                   [] { return g_received.load(); }))
      << g_received.load() << " of " << kWrites << " handled";
  const tavrin_stats b = stats_of(pair_.b.get());
  EXPECT_EQ(b.recv_errors, 0u);
  // Every write, and the writer's requests for credits, each handled once.
  EXPECT_EQ(b.recv_completions, kWrites + b_nic().counters().credit_requests_received.load());
}

// Thousands of sleeps, each ended by one write: every write is handled, and acknowledged
// (so grants keep the writer going).
TEST_F(BlockingReceiver, ThousandsOfSleepsAndWakeUpsLoseNoCompletion) {
  constexpr std::uint64_t kCycles = 2000;
  open();
  const std::uint64_t sleeps = b_nic().loop_wake().sleeps();
  for (std::uint64_t i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(b_asleep()) << "cycle " << i << ": B's loop never slept";
    ASSERT_EQ(write_notified(), 0) << tavrin_test::last_error_text();
    ASSERT_TRUE(tavrin_test::eventually([&] { return g_received.load() == i + 1; }))
        << "cycle " << i << ": the write was never handled";
    ASSERT_EQ(tavrin_send_completion(pair_.b.get(), pair_.a_id.c_str(), target_->id, 0), 0);
  }
  EXPECT_GE(b_nic().loop_wake().sleeps() - sleeps, kCycles);
  EXPECT_EQ(stats_of(pair_.b.get()).recv_errors, 0u);
}

TEST(LoopIdleExport, TakesAModeOnlyWhileTheLoopsAreStopped) {
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
  tavrin::TavNode& n = tavrin_test::internal(node.get());
  struct Case {
    const char* what;
    bool running;
    std::uint32_t mode;
    int32_t result;
    tavrin::LoopIdle after;
  };
  const Case cases[] = {
      {"block while stopped", false, TAVRIN_LOOP_IDLE_BLOCK, 0, tavrin::LoopIdle::Block},
      {"spin while stopped", false, TAVRIN_LOOP_IDLE_SPIN, 0, tavrin::LoopIdle::Spin},
      {"block while running", true, TAVRIN_LOOP_IDLE_BLOCK, -1, tavrin::LoopIdle::Spin},
      {"no such mode", false, 2, -1, tavrin::LoopIdle::Spin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.running) tavrin_start_event_loops(node.get());
    EXPECT_EQ(tavrin_set_loop_idle(node.get(), c.mode), c.result);
    tavrin_stop_event_loops(node.get());
    EXPECT_EQ(n.loop_idle(), c.after);
  }
  EXPECT_EQ(tavrin_set_loop_idle(nullptr, TAVRIN_LOOP_IDLE_BLOCK), -1);
  int not_a_node = 0;
  EXPECT_EQ(tavrin_set_loop_idle(reinterpret_cast<tavrin_node*>(&not_a_node), TAVRIN_LOOP_IDLE_BLOCK), -1);
}

}  // namespace
