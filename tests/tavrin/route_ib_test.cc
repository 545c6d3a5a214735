// Routes on InfiniBand, where a destination is reached by its LID: two LIDs behind one GID
// are two routes, each with its own address handle, and writes through each reach its own
// port.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"
#include "tests/support/sysfs_tree.h"

namespace {

using tavrin_test::IsOk;

// mlx5_1 and mlx5_2 carry the same GID (one GID, two LIDs); the fabric delivers by LID.
const tavrin_test::TopologyFile g_topology(
    "time_scale 0.01\n"
    "device mlx5_0\n"
    "  port 1\n"
    "    link_layer infiniband\n"
    "    state active\n"
    "    mtu 4096\n"
    "    lid 0x1a\n"
    "    gid 0 fe80::2:c903:0:1a ib -\n"
    "device mlx5_1\n"
    "  port 1\n"
    "    link_layer infiniband\n"
    "    state active\n"
    "    mtu 4096\n"
    "    lid 0x1b\n"
    "    gid 0 fe80::2:c903:0:1b ib -\n"
    "device mlx5_2\n"
    "  port 1\n"
    "    link_layer infiniband\n"
    "    state active\n"
    "    mtu 4096\n"
    "    lid 0x1c\n"
    "    gid 0 fe80::2:c903:0:1b ib -\n");

// The library reads port LIDs from sysfs: a fixture of the topology stands in for it.
class InfinibandRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_topology.path().empty());
    ASSERT_EQ(sf_write_sysfs_fixture(sys_.path("").c_str()), 0);
  }
  tavrin_test::SysfsTree sys_;
};

TEST_F(InfinibandRoutes, EachLidOfAGidIsARouteOfItsOwn) {
  const tavrin_config config = tavrin_test::config_with([](tavrin_config& c) {
    c.dci_count = 4;
    c.recv_slot_count = 64;
  });
  auto opened = tavrin::NicContext::open("mlx5_0", 0, config);
  ASSERT_THAT(opened, IsOk());
  tavrin::NicContext& nic = **opened;
  ASSERT_TRUE(nic.device().is_ib());
  const tavrin::Gid gid = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xc9, 0x03, 0, 0, 0, 0x1b};
  const long ahs = sf_live_objects(SF_OBJ_AH);

  // LIDs from all over the unicast range (1 to 0xbfff), near and far apart.
  std::vector<std::uint16_t> lids;
  for (std::uint16_t k = 1; k <= 32; ++k) {
    for (std::uint16_t base : {0x0000, 0x4000, 0x8000}) lids.push_back(static_cast<std::uint16_t>(base + k));
  }
  std::vector<tavrin::Route*> routes;
  for (const std::uint16_t lid : lids) {
    auto route = nic.route_to(gid, lid);
    ASSERT_THAT(route, IsOk()) << "LID " << lid;
    routes.push_back(*route);
  }
  std::set<tavrin::Route*> distinct_routes(routes.begin(), routes.end());
  std::set<morvane_core::AddressHandle> distinct_ahs;
  for (std::size_t i = 0; i < lids.size(); ++i) {
    SCOPED_TRACE(lids[i]);
    EXPECT_EQ(nic.find_route(gid, lids[i]), routes[i]);
    auto again = nic.route_to(gid, lids[i]);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, routes[i]);
    distinct_ahs.insert(routes[i]->ah());
  }
  EXPECT_EQ(distinct_routes.size(), lids.size());
  EXPECT_EQ(distinct_ahs.size(), lids.size());
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs + static_cast<long>(lids.size()));
  EXPECT_EQ(nic.find_route(gid, 0x1000), nullptr);
}

TEST_F(InfinibandRoutes, WritesReachEachOfTwoPortsBehindOneGid) {
  tavrin_test::NodePtr a = tavrin_test::make_node({"mlx5_0"});
  tavrin_test::NodePtr b = tavrin_test::make_node({"mlx5_1"});
  tavrin_test::NodePtr c = tavrin_test::make_node({"mlx5_2"});
  ASSERT_TRUE(a && b && c) << tavrin_test::last_error_text();
  tavrin_buffer_desc* to_b = tavrin_allocate_buffer(b.get(), 4096);
  tavrin_buffer_desc* to_c = tavrin_allocate_buffer(c.get(), 4096);
  ASSERT_TRUE(to_b && to_c) << tavrin_test::last_error_text();
  ASSERT_EQ(std::memcmp(to_b->keys[0].gid, to_c->keys[0].gid, 16), 0);
  ASSERT_EQ(to_b->keys[0].lid, 0x1b);
  ASSERT_EQ(to_c->keys[0].lid, 0x1c);

  // Each target twice: the second write goes by the route the first one made.
  for (std::uint64_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (tavrin_buffer_desc* target : {to_b, to_c}) {
      const std::uint64_t word = target->id * 100 + round;
      ASSERT_EQ(tavrin_write_one(a.get(), target, &word, sizeof word, 8 * round, 0), 0)
          << tavrin_test::last_error_text();
      std::uint64_t landed = 0;
      std::memcpy(&landed, reinterpret_cast<const std::uint8_t*>(target->addr) + 8 * round, sizeof landed);
      EXPECT_EQ(landed, word);
    }
  }
  tavrin_free_buffer(b.get(), to_b);
  tavrin_free_buffer(c.get(), to_c);
}

}  // namespace
