// A topology whose RoCE ports carry a RoCE v1 and a RoCE v2 entry per address, as an
// mlx5 RoCE port does: every GID query reports the type of each entry, the sysfs tree agrees,
// and traffic addressed through either entry type arrives.
#include <cstring>
#include <string>

#include "tests/support/fabric_fixture.h"

extern "C" int ibv_read_sysfs_file(const char* dir, const char* file, char* buf, size_t size);

namespace sft {
namespace {

// Each address sits at two neighbouring indices, RoCE v1 at the even one and RoCE v2 at the odd
// one. The checks below lean on that layout: indices 2 and 3 must give the same GID, and the
// parity of an index picks its test name.
constexpr const char* kTopology = R"(device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1 fe80::200:ff:fe00:1
    gid 0 fe80::200:ff:fe00:1 roce_v1 sfeth0
    gid 1 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 2 192.0.2.1 roce_v1 sfeth0
    gid 3 192.0.2.1 roce_v2 sfeth0
device mlx5_1
  port 1
    link_layer ethernet
    netdev sfeth1 1002 192.0.2.2 fe80::200:ff:fe00:2
    gid 0 fe80::200:ff:fe00:2 roce_v1 sfeth1
    gid 1 fe80::200:ff:fe00:2 roce_v2 sfeth1
    gid 2 192.0.2.2 roce_v1 sfeth1
    gid 3 192.0.2.2 roce_v2 sfeth1
)";

// Namespace scope builds this during static initialisation, before a test body calls open_host().
const TopologyFile g_topology(kTopology);

// What one GID index must report. The type is kept in two numberings because the queries disagree:
// v1 is IBV_GID_TYPE_ROCE_V1 in an ibv_gid_entry but 0 from ibv_query_gid_type, where v2 is 1.
struct Entry {
  uint32_t index;
  ibv_gid_type type;
  int sysfs_type;  // ibv_query_gid_type's numbering
  const char* sysfs_text;
};

const Entry kEntries[] = {
    {0, IBV_GID_TYPE_ROCE_V1, 0, "IB/RoCE v1"},
    {1, IBV_GID_TYPE_ROCE_V2, 1, "RoCE v2"},
    {2, IBV_GID_TYPE_ROCE_V1, 0, "IB/RoCE v1"},
    {3, IBV_GID_TYPE_ROCE_V2, 1, "RoCE v2"},
};

extern "C" int ibv_query_gid_type(ibv_context*, uint8_t, unsigned int, int*);

TEST(GidTypes, EveryQueryReportsBothTypesPerAddress) {
  Host h = open_host("mlx5_0");
  ASSERT_TRUE(h.ctx);
  EXPECT_NE(h.port.port_cap_flags & IBV_PORT_IP_BASED_GIDS, 0u);
  ibv_gid_entry table[8]{};
  // Eight slots are offered for four entries, so a result of 4 is the real count and not the
  // capacity of the array.
  ASSERT_EQ(ibv_query_gid_table(h.ctx.get(), table, 8, 0), 4);
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.index);
    ibv_gid_entry x{};
    ASSERT_EQ(ibv_query_gid_ex(h.ctx.get(), 1, e.index, &x, 0), 0);
    EXPECT_EQ(x.gid_type, e.type);
    EXPECT_EQ(x.ndev_ifindex, 1001u);
    // Using the GID index as the table position works because the port's entries run from 0 to 3
    // without a gap.
    EXPECT_EQ(table[e.index].gid_type, e.type);
    EXPECT_EQ(memcmp(table[e.index].gid.raw, x.gid.raw, 16), 0);
    // -1 is no valid type, so a query that returned 0 without storing a result would fail the
    // comparison.
    int t = -1;
    ASSERT_EQ(ibv_query_gid_type(h.ctx.get(), 1, e.index, &t), 0);
    EXPECT_EQ(t, e.sysfs_type);
    char buf[32] = {};
    const std::string dir = std::string(h.ctx->device->ibdev_path) + "/ports/1/gid_attrs/types";
    ASSERT_GT(ibv_read_sysfs_file(dir.c_str(), std::to_string(e.index).c_str(), buf, sizeof(buf)), 0);
    // The expected text has no newline, so the read must hand back the attribute without its line
    // ending.
    EXPECT_STREQ(buf, e.sysfs_text);
  }
  ibv_gid v1{}, v2{};
  ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, 2, &v1), 0);
  ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, 3, &v2), 0);
  EXPECT_EQ(memcmp(v1.raw, v2.raw, 16), 0) << "one address, two entry types";
}

class GidTypeTraffic : public ::testing::TestWithParam<uint8_t> {};

TEST_P(GidTypeTraffic, WriteThroughEitherEntryTypeLands) {
  const uint8_t sgid_index = GetParam();
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  // Index and GID change together, and before the queue pairs and the address handle are made from
  // these hosts, so both ends use the entry type under test.
  a.gid_index = b.gid_index = sgid_index;
  ASSERT_EQ(ibv_query_gid(a.ctx.get(), 1, sgid_index, &a.gid), 0);
  ASSERT_EQ(ibv_query_gid(b.ctx.get(), 1, sgid_index, &b.gid), 0);
  Target t = make_target(b);
  Initiator d = make_initiator(a);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 4096), remote = make_region(b, 4096);
  ASSERT_TRUE(t.qp && d.qp && ah && local.mr && remote.mr);
  // The seed follows the index, 1 for index 0 up to 4 for index 3. The remote region is not
  // filled, so matching bytes must have come from the write.
  local.buf.fill(static_cast<uint8_t>(sgid_index + 1));
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 256;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  ASSERT_EQ(post(d, w), 0);
  auto c = poll_one(d.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_EQ(memcmp(remote.data(), local.data(), 256), 0);
}

// An odd index names a v2 entry: 3 % 2 is 1, which gives RoceV2Index3.
INSTANTIATE_TEST_SUITE_P(GidTypes, GidTypeTraffic, ::testing::Values(0, 1, 2, 3), [](const auto& info) {
  return std::string(info.param % 2 ? "RoceV2Index" : "RoceV1Index") + std::to_string(info.param);
});

}  // namespace
}  // namespace sft
