// Handles used after their release, released twice or passed as another kind, and descriptor
// blocks released twice or not the library's: each call refuses with its failure value and
// the bad-handle record, reads nothing through the pointer (ASan checks that), and leaves
// the live handles and blocks of other owners alone.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::CapturedLog;
using tavrin_test::last_error_text;

std::string bad_handle(const std::string& name, std::uint64_t expected) {
  return fmt::format("{}: bad handle magic 0x0, expected {:#x} \xE2\x80\x94 refusing to deref", name, expected);
}

std::string bad_block(const std::string& name, const void* block) {
  return fmt::format("{}: bad descriptor block {:#x}, not a live block of this node \xE2\x80\x94 refusing to release",
                     name, reinterpret_cast<std::uintptr_t>(block));
}

TEST(HandleMisuse, EveryExportRefusesAReleasedNode) {
  tavrin_node* node = tavrin_test::make_node({"mlx5_0", "mlx5_1"}).release();
  ASSERT_NE(node, nullptr) << last_error_text();
  const long mrs = sf_live_objects(SF_OBJ_MR);
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node, 4096);
  ASSERT_NE(desc, nullptr) << last_error_text();
  tavrin_shutdown(node);
  EXPECT_LT(sf_live_objects(SF_OBJ_MR), mrs);

  tavrin_test::NodePtr other = tavrin_test::make_node({"mlx5_1"});  // may take the freed entry
  ASSERT_NE(other, nullptr);
  CapturedLog log;
  const std::string before = last_error_text();
  char buf[64] = {};
  tavrin_buffer_desc target{};
  tavrin_stats stats{};
  tavrin_peer_nic peer{};
  struct Case {
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {"tavrin_shutdown", (tavrin_shutdown(node), true)},
      {"tavrin_nic_count", tavrin_nic_count(node) == 0},
      {"tavrin_nic_lid", tavrin_nic_lid(node, 0) == 0},
      {"tavrin_nic_dctn", tavrin_nic_dctn(node, 0) == 0},
      {"tavrin_nic_numa_node", tavrin_nic_numa_node(node, 0) == -1},
      {"tavrin_nic_stats", tavrin_nic_stats(node, 0, &stats) == -1},
      {"tavrin_next_request_id", tavrin_next_request_id(node) == 0},
      {"tavrin_allocate_buffer", tavrin_allocate_buffer(node, 64) == nullptr},
      {"tavrin_register_buffer", tavrin_register_buffer(node, buf, sizeof buf) == nullptr},
      {"tavrin_free_buffer", (tavrin_free_buffer(node, desc), true)},
      {"tavrin_free_buffer_by_id", (tavrin_free_buffer_by_id(node, 1), true)},
      {"tavrin_init_buffer_pool", tavrin_init_buffer_pool(node, 1, 64) == -1},
      {"tavrin_create_send_pool", tavrin_create_send_pool(node, 1, 64) == nullptr},
      {"tavrin_register_send_region", tavrin_register_send_region(node, buf, sizeof buf) == -1},
      {"tavrin_register_send_region_on_nic", tavrin_register_send_region_on_nic(node, buf, sizeof buf, 0) == -1},
      {"tavrin_register_peer", (tavrin_register_peer(node, "p", &peer, 1), true)},
      {"tavrin_write_one", tavrin_write_one(node, &target, buf, 1, 0, 0) == -1},
      {"tavrin_write_one_on_nic", tavrin_write_one_on_nic(node, 0, &target, buf, 1, 0, 0) == -1},
      {"tavrin_write_begin", tavrin_write_begin(node, "x", &target) == nullptr},
      {"tavrin_send_completion", tavrin_send_completion(node, "p", 1, 0) == -1},
      {"tavrin_set_receive_callback", (tavrin_set_receive_callback(node, nullptr), true)},
      {"tavrin_set_completion_callback", (tavrin_set_completion_callback(node, nullptr), true)},
      {"tavrin_start_event_loops", (tavrin_start_event_loops(node), true)},
      {"tavrin_stop_event_loops", (tavrin_stop_event_loops(node), true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused);
    EXPECT_EQ(log.count("tavrin", bad_handle(c.name, tavrin::kNodeMagic)), 1u);
  }
  EXPECT_EQ(log.messages("tavrin").size(), std::size(cases));
  EXPECT_EQ(last_error_text(), before);
  EXPECT_EQ(tavrin_nic_count(other.get()), 1u);
}

// A live node, two streams and two pools: each released twice, and each used as the other
// kinds. Only the right release of the right kind does anything.
TEST(HandleMisuse, StreamsAndPoolsRefuseASecondRelease) {
  tavrin_test::NodePair pair = tavrin_test::make_node_pair();
  ASSERT_TRUE(pair.ok()) << last_error_text();
  tavrin_buffer_desc* target = tavrin_allocate_buffer(pair.b.get(), 4096);
  ASSERT_NE(target, nullptr) << last_error_text();
  tavrin_write_stream* ended = tavrin_write_begin(pair.a.get(), "x", target);
  tavrin_write_stream* open = tavrin_write_begin(pair.a.get(), "y", target);
  tavrin_send_pool* destroyed = tavrin_create_send_pool(pair.a.get(), 2, 4096);
  tavrin_send_pool* kept = tavrin_create_send_pool(pair.a.get(), 2, 4096);
  ASSERT_TRUE(ended && open && destroyed && kept) << last_error_text();
  tavrin_write_end(ended);
  tavrin_destroy_send_pool(destroyed);

  CapturedLog log;
  const char src[8] = "chunk";
  tavrin_write_end(ended);
  EXPECT_EQ(tavrin_write_chunk(pair.a.get(), ended, src, sizeof src, 0, 0), -1);
  tavrin_destroy_send_pool(destroyed);
  EXPECT_EQ(tavrin_pool_get(destroyed), nullptr);
  tavrin_pool_put(destroyed, const_cast<char*>(src));
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_write_end", tavrin::kStreamMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_write_chunk", tavrin::kStreamMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_destroy_send_pool", tavrin::kSendPoolMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_pool_get", tavrin::kSendPoolMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_pool_put", tavrin::kSendPoolMagic)), 1u);

  // Live handles of the wrong kind: the record shows the kind that was passed.
  log.clear();
  tavrin_destroy_send_pool(reinterpret_cast<tavrin_send_pool*>(open));
  tavrin_write_end(reinterpret_cast<tavrin_write_stream*>(kept));
  tavrin_shutdown(reinterpret_cast<tavrin_node*>(kept));
  EXPECT_EQ(tavrin_pool_get(reinterpret_cast<tavrin_send_pool*>(pair.a.get())), nullptr);
  const auto wrong = [](const char* name, std::uint64_t found, std::uint64_t expected) {
    return fmt::format("{}: bad handle magic {:#x}, expected {:#x} \xE2\x80\x94 refusing to deref", name, found,
                       expected);
  };
  EXPECT_EQ(log.count("tavrin", wrong("tavrin_destroy_send_pool", tavrin::kStreamMagic, tavrin::kSendPoolMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", wrong("tavrin_write_end", tavrin::kSendPoolMagic, tavrin::kStreamMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", wrong("tavrin_shutdown", tavrin::kSendPoolMagic, tavrin::kNodeMagic)), 1u);
  EXPECT_EQ(log.count("tavrin", wrong("tavrin_pool_get", tavrin::kNodeMagic, tavrin::kSendPoolMagic)), 1u);

  // The survivors still work.
  ASSERT_EQ(tavrin_write_chunk(pair.a.get(), open, src, sizeof src, 16, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(target->addr) + 16, src, sizeof src), 0);
  void* slab = tavrin_pool_get(kept);
  ASSERT_NE(slab, nullptr);
  tavrin_pool_put(kept, slab);
  tavrin_write_end(open);
  tavrin_destroy_send_pool(kept);
  tavrin_free_buffer(pair.b.get(), target);
}

// Handles that were never handed out, including ones shaped like a released handle's
// successor, are refused too; nothing is read through them.
TEST(HandleMisuse, ForgedHandlesAreRefused) {
  tavrin_test::NodePtr node = tavrin_test::make_node();
  ASSERT_NE(node, nullptr);
  const std::uint64_t real = tavrin::handles::value_of(node.get());
  CapturedLog log;
  for (std::uint64_t forged :
       {real + 1, real ^ (std::uint64_t{1} << 40), real | std::uint64_t{0xffffffff}, std::uint64_t{8}}) {
    EXPECT_EQ(tavrin_nic_count(tavrin::handles::as_pointer<tavrin_node>(forged)), 0u);
  }
  EXPECT_EQ(log.count("tavrin", bad_handle("tavrin_nic_count", tavrin::kNodeMagic)), 4u);
  EXPECT_EQ(tavrin_nic_count(node.get()), 1u);
}

// A descriptor block released twice, a host copy of a descriptor, a pointer into the middle
// of a block and another node's block: each refused with one record, and the buffers behind
// them stay registered (a write into each still lands).
TEST(HandleMisuse, DescriptorBlocksRefuseASecondRelease) {
  tavrin_test::NodePair pair = tavrin_test::make_node_pair();
  ASSERT_TRUE(pair.ok()) << last_error_text();
  tavrin_node* b = pair.b.get();
  tavrin_buffer_desc* first = tavrin_allocate_buffer(b, 4096);
  tavrin_buffer_desc* second = tavrin_allocate_buffer(b, 4096);
  tavrin_buffer_desc* foreign = tavrin_allocate_buffer(pair.a.get(), 4096);
  ASSERT_TRUE(first && second && foreign) << last_error_text();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) - reinterpret_cast<std::uintptr_t>(first), 256u);
  const tavrin_buffer_desc second_copy = *second;
  const long mrs = sf_live_objects(SF_OBJ_MR);

  tavrin_free_buffer(b, first);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs - 1);
  // A released block reads as an empty descriptor: a write aimed at it fails instead of
  // landing in the old buffer.
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(first->nic_count, 0u);
  const char src[8] = "stale";
  EXPECT_EQ(tavrin_write_one(pair.a.get(), first, src, sizeof src, 0, 0), -1);
  EXPECT_NE(last_error_text().find("NIC key mismatch"), std::string::npos) << last_error_text();

  CapturedLog log;
  tavrin_buffer_desc copy = second_copy;
  auto* inside = reinterpret_cast<tavrin_buffer_desc*>(reinterpret_cast<char*>(second) + 8);
  tavrin_free_buffer(b, first);
  tavrin_free_buffer(b, &copy);
  tavrin_free_buffer(b, inside);
  tavrin_free_buffer(b, foreign);
  for (const void* block : {static_cast<const void*>(first), static_cast<const void*>(&copy),
                            static_cast<const void*>(inside), static_cast<const void*>(foreign)}) {
    EXPECT_EQ(log.count("tavrin", bad_block("tavrin_free_buffer", block)), 1u);
  }
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs - 1);

  // Newer blocks never reuse a released one while the node lives.
  tavrin_buffer_desc* third = tavrin_allocate_buffer(b, 4096);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, first);
  for (tavrin_buffer_desc* live : {second, third}) {
    ASSERT_EQ(tavrin_write_one(pair.a.get(), live, src, sizeof src, 0, 0), 0) << last_error_text();
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(live->addr), src, sizeof src), 0);
  }
  tavrin_free_buffer(b, second);
  tavrin_free_buffer(b, third);
  tavrin_free_buffer(pair.a.get(), foreign);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs - 3);  // first, second and foreign; third came and went
}

}  // namespace

namespace {

// What the one registration per pool buffer means for a peer holding a descriptor: it
// reaches the whole pool buffer, and after the loan is freed it reaches the next loan of
// that buffer. The header promises exactly this; a change here must change the header.
TEST(PooledLoan, DescriptorReachesTheWholePoolBufferAndOutlivesItsLoan) {
  tavrin_test::NodePair pair = tavrin_test::make_node_pair();
  ASSERT_TRUE(pair.ok()) << last_error_text();
  ASSERT_EQ(tavrin_init_buffer_pool(pair.b.get(), 1, 65536), 0) << last_error_text();
  tavrin_buffer_desc* loan = tavrin_allocate_buffer(pair.b.get(), 100);
  ASSERT_NE(loan, nullptr) << last_error_text();
  EXPECT_EQ(loan->len, 100u);
  const tavrin_buffer_desc shipped = *loan;  // what the writer holds
  const char src[8] = "beyond";
  ASSERT_EQ(tavrin_write_one(pair.a.get(), &shipped, src, sizeof src, 1000, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(shipped.addr) + 1000, src, sizeof src), 0);

  tavrin_free_buffer(pair.b.get(), loan);
  tavrin_buffer_desc* next = tavrin_allocate_buffer(pair.b.get(), 100);
  ASSERT_NE(next, nullptr) << last_error_text();
  EXPECT_EQ(next->addr, shipped.addr);
  const char late[8] = "stale!";
  ASSERT_EQ(tavrin_write_one(pair.a.get(), &shipped, late, sizeof late, 0, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(next->addr), late, sizeof late), 0);
  tavrin_free_buffer(pair.b.get(), next);
}

}  // namespace
