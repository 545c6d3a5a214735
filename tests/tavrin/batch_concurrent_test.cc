// Several threads batching at once to shared peers through one node: every operation lands,
// each batch announces each of its targets once, and the flow-control books balance.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::internal;
using tavrin_test::last_error_text;

// Drives tavrin_write_batch from one node into another within a single process, so the checks can
// read the destination memory directly. The first test runs four threads over two shared targets,
// and the notification count flows from the receive callback through a global counter back to the
// test. The second test runs one batch while an observer thread samples the sender's flow-control
// window. Both finish by requiring that no bytes remain in flight.
const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 4}));

// Global because the receive callback is a plain function with no context argument. It is atomic
// because the test thread polls it while event loops add to it.
std::atomic<int> g_received{0};
void count_receive(std::uint32_t, std::size_t) { g_received.fetch_add(1); }

TEST(BatchConcurrent, ThreadsBatchingToSharedPeersLandEveryByteAndAnnounceEachTargetOnce) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 16;
  config.recv_slot_count = 1024;
  config.dci_send_queue_depth = 32;
  config.cq_depth = 32;
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_2", "mlx5_3"}, &config);
  ASSERT_TRUE(pair.ok()) << last_error_text();
  constexpr std::size_t kThreads = 4, kRounds = 10, kTargets = 2, kOps = 48, kLen = 256;
  // Each thread owns a slice of every shared target, so what lands can be checked.
  std::vector<tavrin_buffer_desc*> targets;
  // Each target has room for a full slice per thread: 4 * 48 * 256 = 49152 bytes.
  for (std::size_t i = 0; i < kTargets; ++i) {
    targets.push_back(tavrin_allocate_buffer(pair.b.get(), kThreads * kOps * kLen));
    ASSERT_NE(targets.back(), nullptr) << last_error_text();
  }
  // Zeroed before the callback is installed, so the exact count below covers only this test.
  g_received = 0;
  tavrin_set_receive_callback(pair.b.get(), count_receive);
  tavrin_start_event_loops(pair.b.get());
  tavrin_start_event_loops(pair.a.get());

  std::atomic<int> failures{0};
  tavrin_test::run_together(kThreads, [&](std::size_t t) {
    std::vector<std::uint8_t> src(kOps * kLen);
    std::vector<tavrin_write_op> ops(kOps);
    std::vector<std::uint32_t> status(kOps);
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < kOps; ++k) {
        // The fill differs by thread, round and k mod 4, so stale bytes from the previous round
        // cannot pass the comparison. The largest value is 3 * 64 + 9 * 4 + 3 + 1 = 232, which
        // still fits in a byte.
        std::memset(src.data() + k * kLen, static_cast<int>(t * 64 + round * 4 + k % 4 + 1), kLen);
        ops[k] = tavrin_write_op{};
        ops[k].target = targets[k % kTargets];
        ops[k].src = src.data() + k * kLen;
        ops[k].len = kLen;
        // Thread 1 starts at slot 48, byte 12288, so no two threads write the same range. Even k
        // goes to target 0 and odd k to target 1, leaving alternate slots of each slice unused.
        ops[k].remote_offset = (t * kOps + k) * kLen;
      }
      if (tavrin_write_batch(pair.a.get(), ops.data(), kOps, 1, status.data()) != 0) failures.fetch_add(1);
      for (std::size_t k = 0; k < kOps; ++k) {
        const auto* dest = reinterpret_cast<const std::uint8_t*>(ops[k].target->addr + ops[k].remote_offset);
        if (status[k] != TAVRIN_OP_COMPLETED || std::memcmp(dest, src.data() + k * kLen, kLen) != 0)
          failures.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // One notification per target per batch: 4 * 10 * 2 = 80, however many operations hit that
  // target.
  const int expected = static_cast<int>(kThreads * kRounds * kTargets);
  EXPECT_TRUE(tavrin_test::eventually([&] { return g_received.load() >= expected; }));
  EXPECT_EQ(g_received.load(), expected);
  tavrin_stop_event_loops(pair.a.get());
  tavrin_stop_event_loops(pair.b.get());
  for (std::size_t nic = 0; nic < 2; ++nic)
    EXPECT_EQ(internal(pair.a.get()).nics()[nic]->flow().balance().bytes_in_flight, 0) << nic;
  for (tavrin_buffer_desc* t : targets) tavrin_free_buffer(pair.b.get(), t);
}

// A window smaller than one batch bounds what the batch has in flight: an observer reading
// the window's count while completions come late never sees more than the window.
TEST(BatchConcurrent, AWindowBoundsTheBytesABatchHasInFlight) {
  constexpr std::uint32_t kWindow = 64 * 1024;
  tavrin_config config = tavrin::default_config();
  config.dci_count = 8;
  config.recv_slot_count = 512;
  // Equal initial, minimum and maximum values leave the window no room to adapt, so one bound
  // holds throughout.
  config.inflight_bytes_initial = kWindow;
  config.inflight_bytes_min = kWindow;
  config.inflight_bytes_max = kWindow;
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_2"}, &config);
  ASSERT_TRUE(pair.ok()) << last_error_text();
  // The batch is 4 MiB, and only four 16 KiB writes fit in the window at once.
  constexpr std::size_t kCount = 256, kLen = 16 * 1024;
  tavrin_buffer_desc* target = tavrin_allocate_buffer(pair.b.get(), kCount * kLen);
  ASSERT_NE(target, nullptr) << last_error_text();
  std::vector<std::uint8_t> src(kCount * kLen, 0x6b);
  std::vector<tavrin_write_op> ops(kCount);
  for (std::size_t k = 0; k < kCount; ++k) {
    ops[k].target = target;
    ops[k].src = src.data() + k * kLen;
    ops[k].len = kLen;
    ops[k].remote_offset = k * kLen;
  }
  tavrin::FlowControl& flow = internal(pair.a.get()).nics()[0]->flow();
  const tavrin::Gid peer = tavrin_test::nic_info(pair.b.get(), 0).gid;
  // Each request's completion 2 ms late: the batch spends at least 128 ms with bytes in flight.
  sf_delay_completions(2000);
  std::atomic<bool> done{false};
  std::int64_t most = 0;
  std::thread observer([&] {
    while (!done.load()) {
      // The lookup can come back empty, in which case the sample is skipped.
      if (auto w = flow.window(peer)) most = std::max(most, w->in_flight);
      std::this_thread::yield();
    }
  });
  const int result = tavrin_write_batch(pair.a.get(), ops.data(), kCount, 0, nullptr);
  done = true;
  // Joining first makes the plain variable `most` safe to read here.
  observer.join();
  sf_reset_faults();
  EXPECT_EQ(result, 0) << last_error_text();
  // Without a nonzero sample, the upper bound below would hold trivially.
  EXPECT_GT(most, 0);
  EXPECT_LE(most, std::int64_t{kWindow});
  EXPECT_EQ(flow.balance().bytes_in_flight, 0);
  tavrin_free_buffer(pair.b.get(), target);
}

}  // namespace
