// Credit requests with many threads at once: writer threads of one node that knows many peers
// (so it holds few credits towards each) wait for credits and ask, the receiver's loop answers
// while its host acknowledges some writes from the callback and the rest from host threads,
// and the writer's loop adds the grants. Every write lands, every request is answered, and at
// the end no credit is missing and nothing is owed. Two RoCE devices.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"
#include "tests/support/wait.h"

namespace {

using tavrin_test::eventually;
using tavrin_test::internal;
using tavrin_test::last_error_text;
using tavrin_test::NodePtr;

const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 2}));

constexpr int kWriters = 4;
constexpr int kWritesEach = 150;
constexpr int kAckers = 2;

std::atomic<tavrin_node*> g_receiver{nullptr};
std::atomic<int> g_received{0};
std::atomic<int> g_ack_failures{0};
std::mutex g_queue_mutex;
std::deque<std::uint32_t> g_queue;  // guarded by g_queue_mutex: writes left to the host threads

void acknowledge(std::uint32_t imm) {
  if (tavrin_send_completion(g_receiver.load(), "writer", imm, 0) != 0) g_ack_failures.fetch_add(1);
}

// Every other write is acknowledged from the callback, the rest by a host thread.
void on_receive(std::uint32_t imm, std::size_t) {
  if (g_received.fetch_add(1) % 2 == 0) {
    acknowledge(imm);
    return;
  }
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue.push_back(imm);
}

TEST(CreditRequestsConcurrent, WritersWaitingOnFewCreditsAreAnsweredWhileHostsAcknowledge) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 16;
  config.recv_slot_count = 256;
  config.initial_peer_credits = 64;
  config.credit_timeout_ms = 20000;
  NodePtr receiver = tavrin_test::make_node({"mlx5_0"}, &config);
  NodePtr writer = tavrin_test::make_node({"mlx5_1"}, &config);
  ASSERT_TRUE(receiver && writer) << last_error_text();
  tavrin_test::register_peer(receiver.get(), "writer", writer.get());
  tavrin_test::register_peer(writer.get(), "receiver", receiver.get());
  for (int i = 0; i < 31; ++i) {
    tavrin_peer_nic other{};
    other.gid[0] = 0x20;
    other.gid[1] = 0x01;
    other.gid[15] = static_cast<std::uint8_t>(i + 1);
    other.dctn = 0x100 + static_cast<std::uint32_t>(i);
    tavrin_register_peer(writer.get(), ("other-" + std::to_string(i)).c_str(), &other, 1);
  }
  tavrin::NicContext& w = *internal(writer.get()).nics()[0];
  tavrin::NicContext& r = *internal(receiver.get()).nics()[0];
  ASSERT_EQ(w.flow().peer_credit_cap(), 6);  // (256 - 64) / 32: fewer than the writer threads' needs

  g_receiver = receiver.get();
  tavrin_set_receive_callback(receiver.get(), on_receive);
  tavrin_start_event_loops(receiver.get());
  tavrin_start_event_loops(writer.get());
  tavrin_buffer_desc* target = tavrin_allocate_buffer(receiver.get(), 4096);
  ASSERT_NE(target, nullptr) << last_error_text();

  std::atomic<bool> writing{true};
  std::vector<std::thread> ackers;
  for (int a = 0; a < kAckers; ++a) {
    ackers.emplace_back([&] {
      for (;;) {
        std::optional<std::uint32_t> imm;
        {
          std::lock_guard<std::mutex> lock(g_queue_mutex);
          if (!g_queue.empty()) {
            imm = g_queue.front();
            g_queue.pop_front();
          }
        }
        if (imm) {
          acknowledge(*imm);
        } else if (!writing.load() && g_received.load() == kWriters * kWritesEach) {
          std::lock_guard<std::mutex> lock(g_queue_mutex);
          if (g_queue.empty()) return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::uint64_t word = 0xabc0 + static_cast<std::uint64_t>(t);
      for (int i = 0; i < kWritesEach; ++i) {
        if (tavrin_write_one(writer.get(), target, &word, sizeof word, 8 * static_cast<std::uint64_t>(t), 1) != 0) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : ackers) t.join();

  EXPECT_EQ(failed.load(), 0) << last_error_text();
  EXPECT_EQ(g_ack_failures.load(), 0);
  EXPECT_EQ(g_received.load(), kWriters * kWritesEach);
  const std::uint64_t asked = w.counters().credit_requests_sent.load();
  EXPECT_GE(asked, 1u);
  // Requests unanswered for 10 ms are sent again, which a loaded machine may well need.
  EXPECT_LE(asked - w.counters().credit_requests_renewed.load(), w.counters().flow_waits.load());
  EXPECT_TRUE(eventually([&] { return r.counters().credit_requests_received.load() == asked; }));
  EXPECT_TRUE(eventually([&] { return w.flow_balance().settled() && r.flow_balance().settled(); }))
      << "writer short of " << w.flow_balance().credits_short << " credits; receiver owes "
      << r.flow_balance().slots_not_granted;
  EXPECT_TRUE(eventually([&] { return r.grants().requests().empty(); }));
  tavrin_stop_event_loops(receiver.get());
  tavrin_stop_event_loops(writer.get());
  g_receiver = nullptr;
}

}  // namespace
