// Exports called from the host callbacks, which run on the event-loop threads: stopping,
// starting (also while a host thread is stopping), shutting down, acknowledging, writing and
// reading statistics. None may abort or hang, and a NIC never has two loops at once.
//
// Node A is under test; node B (its loops stopped unless a test needs them) sends it
// completion notices and notified writes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using tavrin_test::internal;
using tavrin_test::last_error_text;

// Polls `pred` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Runs `body` on a thread of its own. One that has not returned after 20 s is deadlocked;
// its threads can never be joined, so the process ends there with a message.
void without_deadlock(const char* what, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    body();
    done.store(true);
  });
  if (!eventually([&] { return done.load(); }, 20s)) {
    std::fprintf(stderr, "deadlock: %s did not return within 20 s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

// What the callbacks do and saw. Callbacks are plain C pointers, so they work through these.
struct Host {
  std::atomic<tavrin_node*> node{nullptr};  // the node whose callbacks these are
  std::atomic<tavrin_node*> peer{nullptr};  // written to by the receive callback
  std::atomic<const tavrin_buffer_desc*> target{nullptr};
  std::atomic<int> stop_on{-1};              // notice id whose callback stops the loops
  std::atomic<int> restart_on{-1};           // notice id whose callback stops, then starts
  std::atomic<int> shutdown_on{-1};          // notice id whose callback shuts the node down
  std::atomic<int> start_when_stopping{-1};  // notice id whose callback waits for a stop, then starts
  std::atomic<int> notices{0};
  std::atomic<int> in_callback{0};
  std::atomic<int> most_in_callback{0};
  std::atomic<int> receives{0};
  std::atomic<int> failures{0};
  std::atomic<bool> returned{false};  // a callback that ran an export has returned from it
  std::atomic<bool> sent{false};      // the host's send of the last notice has returned
};
Host g_host;

void reset_host() {
  g_host.node = nullptr;
  g_host.peer = nullptr;
  g_host.target = nullptr;
  g_host.stop_on = g_host.restart_on = g_host.shutdown_on = g_host.start_when_stopping = -1;
  g_host.notices = g_host.in_callback = g_host.most_in_callback = g_host.receives = g_host.failures = 0;
  g_host.returned = false;
  g_host.sent = false;
}

void on_notice(std::uint64_t req_id, std::uint32_t, std::size_t) {
  const int inside = g_host.in_callback.fetch_add(1) + 1;
  int most = g_host.most_in_callback.load();
  while (inside > most && !g_host.most_in_callback.compare_exchange_weak(most, inside)) {
  }
  const auto id = static_cast<int>(req_id);
  tavrin_node* node = g_host.node.load();
  if (id == g_host.stop_on.load()) {
    tavrin_stop_event_loops(node);
    g_host.returned = true;
  }
  if (id == g_host.restart_on.load()) {
    tavrin_stop_event_loops(node);
    tavrin_start_event_loops(node);
    g_host.returned = true;
  }
  if (id == g_host.start_when_stopping.load()) {
    // Wait until a host thread is inside stop (it has cleared the flag), then start.
    (void)eventually([&] { return !tavrin_test::loops(internal(node)).running(); });
    tavrin_start_event_loops(node);
    g_host.returned = true;
  }
  g_host.notices.fetch_add(1);
  g_host.in_callback.fetch_sub(1);
  if (id == g_host.shutdown_on.load()) {
    // Only once B's send has returned: the fabric may still be touching A's receive CQ until
    // then, and a shut-down node's CQ is gone.
    (void)eventually([] { return g_host.sent.load(); });
    tavrin_shutdown(node);
    g_host.returned = true;
  }
}

// Acknowledges every write, copies it back to the writer and reads the statistics.
void on_write(std::uint32_t imm, std::size_t nic) {
  tavrin_node* node = g_host.node.load();
  tavrin_stats stats{};
  if (tavrin_nic_stats(node, static_cast<std::uint32_t>(nic), &stats) != 0) g_host.failures.fetch_add(1);
  if (stats.recv_completions == 0) g_host.failures.fetch_add(1);
  if (tavrin_send_completion(node, "node-b", imm, 0) != 0) g_host.failures.fetch_add(1);
  const std::uint64_t word = imm;
  if (tavrin_write_one(node, g_host.target.load(), &word, sizeof word, 8 * (imm % 8), 0) != 0) {
    g_host.failures.fetch_add(1);
  }
  g_host.receives.fetch_add(1);
}

std::atomic<int> g_acks_at_b{0};
void count_acks(std::uint64_t, std::uint32_t status, std::size_t) {
  if (status == 0) g_acks_at_b.fetch_add(1);
}

class CallbackExports : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host();
    config_ = tavrin::default_config();
    config_.dci_count = 8;
    config_.recv_slot_count = 256;
    pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config_);
    ASSERT_TRUE(pair_.ok()) << last_error_text();
    g_host.node = a();
    tavrin_set_completion_callback(a(), on_notice);
  }
  void TearDown() override {
    reset_host();
    pair_ = {};
  }

  tavrin_node* a() { return pair_.a.get(); }
  tavrin_node* b() { return pair_.b.get(); }
  // A completion notice from B to A, `id` as its request id.
  void notice(int id) { ASSERT_EQ(tavrin_send_completion(b(), "node-a", id, 0), 0) << last_error_text(); }

  tavrin_config config_{};
  tavrin_test::NodePair pair_;
};

TEST_F(CallbackExports, StopFromACallbackEndsTheLoopsWhenItReturns) {
  g_host.stop_on = 1;
  tavrin_start_event_loops(a());
  notice(1);
  ASSERT_TRUE(eventually([] { return g_host.returned.load(); }));
  ASSERT_TRUE(eventually([&] { return tavrin_test::loops(internal(a())).running_count() == 0; }));
  EXPECT_FALSE(tavrin_test::loops(internal(a())).running());
  // Stopped: a notice waits in the queue until the host starts the loops again.
  notice(2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_host.notices.load(), 1);
  without_deadlock("start after a stop from a callback", [&] { tavrin_start_event_loops(a()); });
  ASSERT_TRUE(eventually([] { return g_host.notices.load() == 2; }));
  without_deadlock("stop from the host", [&] { tavrin_stop_event_loops(a()); });
  EXPECT_TRUE(tavrin_test::loops(internal(a())).stopped_count() == 0) << "the host's stop joins every loop";
}

// Stop and start in one callback: the calling loop ends as its callback returns and a new
// one takes over the NIC; notices keep arriving, one callback at a time.
TEST_F(CallbackExports, RestartFromACallbackNeverRunsTwoLoopsOnANic) {
  g_host.restart_on = 3;
  tavrin_start_event_loops(a());
  for (int id = 1; id <= 200; ++id) notice(id);
  ASSERT_TRUE(eventually([] { return g_host.notices.load() == 200; })) << g_host.notices.load();
  EXPECT_TRUE(g_host.returned.load());
  EXPECT_EQ(g_host.most_in_callback.load(), 1);
  EXPECT_TRUE(tavrin_test::loops(internal(a())).running());
  EXPECT_EQ(tavrin_test::loops(internal(a())).running_count(), 1u);
}

// The host stops while a callback starts: neither waits for the other for good.
TEST_F(CallbackExports, StartFromACallbackWhileTheHostStops) {
  g_host.start_when_stopping = 1;
  tavrin_start_event_loops(a());
  notice(1);
  ASSERT_TRUE(eventually([] { return g_host.in_callback.load() == 1; }));
  without_deadlock("stop from the host while a callback starts", [&] { tavrin_stop_event_loops(a()); });
  ASSERT_TRUE(eventually([] { return g_host.returned.load(); }));
  // The callback's start won: the loops run again, and they still deliver.
  EXPECT_TRUE(tavrin_test::loops(internal(a())).running());
  notice(2);
  ASSERT_TRUE(eventually([] { return g_host.notices.load() == 2; }));
  EXPECT_EQ(g_host.most_in_callback.load(), 1);
  without_deadlock("stop from the host", [&] { tavrin_stop_event_loops(a()); });
}

TEST_F(CallbackExports, ShutdownFromACallback) {
  g_host.shutdown_on = 1;
  tavrin_start_event_loops(a());
  notice(1);
  g_host.sent = true;
  ASSERT_TRUE(eventually([] { return g_host.returned.load(); }));
  (void)pair_.a.release();  // the callback has shut it down
  // The other node carries on.
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(b(), 64);
  EXPECT_NE(desc, nullptr);
  tavrin_free_buffer(b(), desc);
}

// A receive callback that acknowledges, writes back to the writer and reads the counters,
// for every write of a writer that keeps going.
TEST_F(CallbackExports, CallbackAcknowledgesWritesAndReadsStatistics) {
  g_acks_at_b = 0;
  tavrin_buffer_desc* at_a = tavrin_allocate_buffer(a(), 64);
  tavrin_buffer_desc* at_b = tavrin_allocate_buffer(b(), 64);
  ASSERT_TRUE(at_a && at_b) << last_error_text();
  g_host.peer = b();
  g_host.target = at_b;
  tavrin_set_receive_callback(a(), on_write);
  tavrin_set_completion_callback(b(), count_acks);
  tavrin_start_event_loops(a());
  tavrin_start_event_loops(b());

  constexpr int kWrites = 300;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      const std::uint64_t word = static_cast<std::uint64_t>(i);
      if (tavrin_write_one(b(), at_a, &word, sizeof word, 0, 1) != 0) g_host.failures.fetch_add(1);
    }
  });
  writer.join();
  ASSERT_TRUE(eventually([] { return g_acks_at_b.load() == kWrites; })) << g_acks_at_b.load();
  // The ack goes out before the callback's own write back; the callback may still be in it.
  ASSERT_TRUE(eventually([] { return g_host.receives.load() == kWrites; })) << g_host.receives.load();
  EXPECT_EQ(g_host.failures.load(), 0);
  tavrin_stop_event_loops(a());
  tavrin_stop_event_loops(b());
  tavrin_free_buffer(a(), at_a);
  tavrin_free_buffer(b(), at_b);
}

}  // namespace
