// Credits of writes acknowledged after the batch that covered their slots: a batch splits its
// budget by the acknowledgements recorded when it runs (evenly without any), so a writer whose
// writes were acknowledged later is left short while another holds more than it started with.
// The receiver never grants a slot twice: the short writer gets its credit back from the next
// slot that comes back, whoever wrote it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/node.h"
#include "tests/support/node_fixture.h"
#include "tests/support/topology.h"
#include "tests/support/topology_file.h"
#include "tests/support/wait.h"

namespace {

std::atomic<int> g_receives{0};
void count_receive(std::uint32_t, std::size_t) { g_receives.fetch_add(1); }

TEST(GrantSplit, WritesAcknowledgedAfterTheirBatchGetTheirCreditsBack) {
  if (!tavrin_test::use_topology(tavrin_test::roce_topology({.devices = 3}))) return;
  tavrin_config config = tavrin::default_config();
  config.dci_count = 4;
  config.recv_slot_count = 128;
  config.initial_peer_credits = 10;
  config.credit_grant_batch = 4;
  tavrin_test::NodePtr receiver = tavrin_test::make_node({"mlx5_0"}, &config);
  tavrin_test::NodePtr a = tavrin_test::make_node({"mlx5_1"}, &config);
  tavrin_test::NodePtr b = tavrin_test::make_node({"mlx5_2"}, &config);
  ASSERT_TRUE(receiver && a && b) << tavrin_test::last_error_text();
  tavrin_test::register_peer(receiver.get(), "a", a.get());
  tavrin_test::register_peer(receiver.get(), "b", b.get());
  tavrin_test::register_peer(a.get(), "receiver", receiver.get());
  tavrin_test::register_peer(b.get(), "receiver", receiver.get());
  g_receives = 0;
  tavrin_set_receive_callback(receiver.get(), count_receive);
  for (tavrin_node* n : {receiver.get(), a.get(), b.get()}) tavrin_start_event_loops(n);

  tavrin_buffer_desc* for_a = tavrin_allocate_buffer(receiver.get(), 64);
  std::array<tavrin_buffer_desc*, 3> for_b{};
  for (tavrin_buffer_desc*& d : for_b) d = tavrin_allocate_buffer(receiver.get(), 64);
  ASSERT_TRUE(for_a && for_b[0] && for_b[1] && for_b[2]);
  const std::uint64_t word = 7;
  // Three writes of b and one of a fill the batch before anything is acknowledged: it is
  // split evenly, two credits each.
  for (tavrin_buffer_desc* d : for_b) ASSERT_EQ(tavrin_write_one(b.get(), d, &word, sizeof word, 0, 1), 0);
  ASSERT_EQ(tavrin_write_one(a.get(), for_a, &word, sizeof word, 0, 1), 0);
  ASSERT_TRUE(tavrin_test::eventually([] { return g_receives.load() == 4; }));
  tavrin::NicContext& rn = *tavrin_test::internal(receiver.get()).nics()[0];
  ASSERT_TRUE(tavrin_test::eventually([&] { return rn.flow_balance().slots_not_granted == 0; }))
      << "the batch never ran";
  // Now every write is acknowledged: b is still one credit short.
  for (tavrin_buffer_desc* d : for_b)
    ASSERT_EQ(tavrin_send_completion(receiver.get(), "b", d->id, 0), 0) << tavrin_test::last_error_text();
  ASSERT_EQ(tavrin_send_completion(receiver.get(), "a", for_a->id, 0), 0) << tavrin_test::last_error_text();

  tavrin::NicContext& bn = *tavrin_test::internal(b.get()).nics()[0];
  tavrin::NicContext& an = *tavrin_test::internal(a.get()).nics()[0];
  const tavrin::Gid from = rn.gid();
  // Nothing is left to grant: b is one short, a one above, and it stays so.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bn.flow().credits(from), std::optional<std::int64_t>(9));
  EXPECT_EQ(an.flow().credits(from), std::optional<std::int64_t>(11));

  // One more write of a, acknowledged: its slot goes to b, whose acknowledgements wait longest.
  ASSERT_EQ(tavrin_write_one(a.get(), for_a, &word, sizeof word, 0, 1), 0);
  ASSERT_TRUE(tavrin_test::eventually([] { return g_receives.load() == 5; }));
  ASSERT_EQ(tavrin_send_completion(receiver.get(), "a", for_a->id, 0), 0) << tavrin_test::last_error_text();
  EXPECT_TRUE(tavrin_test::eventually([&] { return bn.flow_balance().credits_short == 0; }))
      << "b is short of " << bn.flow_balance().credits_short << " credits";
  EXPECT_EQ(an.flow().credits(from), std::optional<std::int64_t>(10));
  EXPECT_EQ(bn.flow().credits(from), std::optional<std::int64_t>(10));
  for (tavrin_node* n : {receiver.get(), a.get(), b.get()}) tavrin_stop_event_loops(n);
  tavrin_free_buffer(receiver.get(), for_a);
  for (tavrin_buffer_desc* d : for_b) tavrin_free_buffer(receiver.get(), d);
}

}  // namespace
