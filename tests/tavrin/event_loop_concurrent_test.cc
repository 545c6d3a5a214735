// Event loops under load from host threads: completion notices from several senders, a
// stream of writes with immediate data driving grant cycles, peers registered and
// consumption recorded meanwhile, and the loops stopped and restarted in between.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/transport.h"
#include "tavrin/src/event_loop.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/peer_msg.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using morvane_core::Transport;

std::mutex g_mutex;
std::multiset<std::uint64_t> g_completed;  // guarded by g_mutex
std::atomic<std::uint64_t> g_received{0};

void on_completion(std::uint64_t req_id, std::uint32_t status, std::size_t) {
  std::lock_guard lock(g_mutex);
  g_completed.insert(req_id ^ status);  // status repeats the id: a torn message shows
}
void on_receive(std::uint32_t, std::size_t) { g_received.fetch_add(1); }

// Generous: under ThreadSanitizer the loops run many times slower.
bool eventually(const std::function<bool()>& pred) { return tavrin_test::eventually(pred, 30s); }

TEST(EventLoopConcurrency, NoticesWritesRegistrationsAndRestartsTogether) {
  constexpr int kSenders = 3;
  constexpr std::uint32_t kNoticesEach = 100;
  constexpr std::uint32_t kWrites = 400;
  constexpr int kRegistrations = 40;
  constexpr std::int64_t kInitial = 10;

  tavrin_config config = tavrin::default_config();
  config.dci_count = 8;
  // Slots and receive CQ entries for more than everything sent: while A's loop is stopped,
  // arrivals pile up in both.
  config.recv_slot_count = 1024;
  config.cq_depth = 2048;
  config.credit_grant_batch = 4;
  config.initial_peer_credits = kInitial;
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config);
  ASSERT_TRUE(pair.ok()) << tavrin_test::last_error_text();
  tavrin::TavNode& a = tavrin_test::internal(pair.a.get());
  tavrin::TavNode& b = tavrin_test::internal(pair.b.get());
  tavrin::NicContext& a_nic = *a.nics()[0];
  tavrin::NicContext& b_nic = *b.nics()[0];
  const tavrin::PeerNic a_entry{a_nic.gid(), a_nic.dctn(), a_nic.lid()};
  const std::vector<tavrin_peer_nic> b_entries = tavrin_test::peer_nics(pair.b.get());

  a.set_completion_callback(on_completion);
  a.set_receive_callback(on_receive);
  a.start_event_loops();
  b.start_event_loops();

  // Write source on B, target on A.
  std::vector<std::uint8_t> src(64, 1), dst(64, 0);
  auto src_mr = b_nic.register_mr(src.data(), src.size());
  auto dst_mr = a_nic.register_mr(dst.data(), dst.size());
  ASSERT_TRUE(src_mr.ok() && dst_mr.ok());

  std::atomic<bool> failed{false};
  std::mutex why_mutex;
  std::string why;  // the first failure, guarded by why_mutex
  auto fail_with = [&](std::string text) {
    failed = true;
    std::lock_guard lock(why_mutex);
    if (why.empty()) why = std::move(text);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kNoticesEach; ++i) {
        const std::uint64_t id = (static_cast<std::uint64_t>(t + 1) << 32) | i;
        auto sent = tavrin::post_peer_msg(b_nic, a_entry, tavrin::completion_msg(id, i), b.dc_access_key(), 5s);
        if (!sent) fail_with("notice: " + sent.error().message());
      }
    });
  }
  threads.emplace_back([&] {
    auto ah = b_nic.get_or_create_ah(a_entry.gid, a_entry.lid);
    if (!ah) {
      fail_with("address handle: " + ah.error().message());
      return;
    }
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      auto dci = b_nic.dci_pool().acquire();
      auto posted = Transport::post_dc_write_imm(dci->dci(), *ah, a_entry.dctn, b.dc_access_key(),
                                                 reinterpret_cast<std::uint64_t>(src.data()), (*src_mr)->lkey,
                                                 reinterpret_cast<std::uint64_t>(dst.data()), (*dst_mr)->rkey, 8, i, i);
      if (!posted) {
        fail_with("write post: " + posted.error().message());
        continue;
      }
      auto done = Transport::poll_cq(dci->dci().cq(), 5s);
      if (!done) fail_with("write completion: " + done.error().message());
    }
  });
  threads.emplace_back([&] {
    // Every new peer points at B's NIC, so all grants land there.
    for (int i = 0; i < kRegistrations; ++i) {
      const std::string id = "extra-" + std::to_string(i);
      a.register_peer(id, b_entries.data(), b_entries.size());
      a_nic.grants().record_acknowledged(id);
      a_nic.grants().record_acknowledged(pair.b_id);
      std::this_thread::sleep_for(200us);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      a.stop_event_loops();
      std::this_thread::sleep_for(500us);
      a.start_event_loops();
      a.start_event_loops();
      std::this_thread::sleep_for(2ms);
    }
  });
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(failed.load()) << why;

  // Everything sent reaches the host exactly once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(g_mutex);
    return g_completed.size() == kSenders * kNoticesEach && g_received.load() == kWrites;
  })) << g_completed.size()
      << " notices, " << g_received.load() << " writes";
  {
    std::lock_guard lock(g_mutex);
    std::multiset<std::uint64_t> expected;
    for (int t = 0; t < kSenders; ++t)
      for (std::uint32_t i = 0; i < kNoticesEach; ++i)
        expected.insert(((static_cast<std::uint64_t>(t + 1) << 32) | i) ^ i);
    EXPECT_EQ(g_completed, expected);
  }
  EXPECT_EQ(a_nic.counters().recv_completions.load(), kSenders * kNoticesEach + kWrites);
  EXPECT_EQ(a_nic.counters().recv_reposts.load(), kSenders * kNoticesEach + kWrites);
  EXPECT_EQ(a_nic.counters().grant_failures.load(), 0u);

  // Credits are conserved: what B was granted plus what A still holds back is exactly one
  // credit per write. B's cap (960) is far above what it can receive here.
  ASSERT_TRUE(
      eventually([&] { return b_nic.counters().grants_received.load() == a_nic.counters().grants_sent.load(); }));
  const auto credits = b_nic.flow().credits(a_nic.gid());
  ASSERT_TRUE(credits.has_value());
  EXPECT_EQ(*credits - kInitial + a_nic.grants().reposts_since_grant().load(), kWrites);
  EXPECT_EQ(a_nic.counters().peer_msgs_sent.load(), a_nic.counters().grants_sent.load());
}

}  // namespace
