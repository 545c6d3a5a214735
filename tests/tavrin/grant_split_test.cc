// Credits of writes acknowledged after the batch that covered their slots: a batch splits its
// budget by the acknowledgements recorded when it runs, so a writer whose writes were
// acknowledged later is left short unless a quiet receiver grants that consumption anyway.
#include <atomic>
#include <cstdint>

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
  tavrin_buffer_desc* for_b = tavrin_allocate_buffer(receiver.get(), 64);
  ASSERT_TRUE(for_a && for_b);
  const std::uint64_t word = 7;
  // Three writes of b and one of a fill the batch before anything is acknowledged: it is
  // split evenly, two credits each.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tavrin_write_one(b.get(), for_b, &word, sizeof word, 0, 1), 0);
  ASSERT_EQ(tavrin_write_one(a.get(), for_a, &word, sizeof word, 0, 1), 0);
  ASSERT_TRUE(tavrin_test::eventually([] { return g_receives.load() == 4; }));
  tavrin::NicContext& rn = *tavrin_test::internal(receiver.get()).nics()[0];
  ASSERT_TRUE(tavrin_test::eventually([&] { return rn.flow_balance().slots_not_granted == 0; }))
      << "the batch never ran";
  // Now every write is acknowledged: b is still one credit short.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(tavrin_send_completion(receiver.get(), "b", for_b->id, 0), 0) << tavrin_test::last_error_text();
  ASSERT_EQ(tavrin_send_completion(receiver.get(), "a", for_a->id, 0), 0) << tavrin_test::last_error_text();

  tavrin::NicContext& bn = *tavrin_test::internal(b.get()).nics()[0];
  tavrin::NicContext& an = *tavrin_test::internal(a.get()).nics()[0];
  EXPECT_TRUE(tavrin_test::eventually([&] { return bn.flow_balance().credits_short == 0; }, std::chrono::seconds(2)))
      << "b is short of " << bn.flow_balance().credits_short << " credits";
  EXPECT_TRUE(tavrin_test::eventually([&] { return an.flow_balance().credits_short == 0; }, std::chrono::seconds(2)))
      << "a is short of " << an.flow_balance().credits_short << " credits";
  for (tavrin_node* n : {receiver.get(), a.get(), b.get()}) tavrin_stop_event_loops(n);
  tavrin_free_buffer(receiver.get(), for_a);
  tavrin_free_buffer(receiver.get(), for_b);
}

}  // namespace
