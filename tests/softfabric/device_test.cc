// Devices, ports and GID tables of the default topology, through the plain rdma-core API.
#include <arpa/inet.h>
#include <dlfcn.h>

#include <set>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Checks what an application learns about the simulated devices before it sends anything: the
// device list, port attributes and GID tables, then the counting and release of objects. The tests
// open a device by name and query it, often comparing two calls that must agree, such as the GID
// table and the single GID query. The lifetime tests compare exact counts of live objects, so they
// need whatever ran earlier in the process to have released its own.
TEST(Devices, DefaultTopologyListsTwoNamedDevices) {
  int n = -1;
  DeviceList list(ibv_get_device_list(&n));
  ASSERT_TRUE(list);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(list.get()[2], nullptr) << "the list is NULL-terminated";
  std::set<std::string> names;
  // Sets drop duplicates, so two devices sharing a GUID would leave a size of 1.
  std::set<uint64_t> guids;
  for (int i = 0; i < n; ++i) {
    ibv_device* dev = list.get()[i];
    names.insert(ibv_get_device_name(dev));
    guids.insert(ibv_get_device_guid(dev));
    EXPECT_EQ(dev->node_type, IBV_NODE_CA);
    EXPECT_EQ(dev->transport_type, IBV_TRANSPORT_IB);
  }
  EXPECT_EQ(names, (std::set<std::string>{"mlx5_0", "mlx5_1"}));
  EXPECT_EQ(guids.size(), 2u) << "each device has its own GUID";
}

TEST(Devices, OpenedContextKnowsItsDevice) {
  Host h = open_host("mlx5_1");
  ASSERT_TRUE(h.ctx);
  EXPECT_STREQ(ibv_get_device_name(h.ctx->device), "mlx5_1");
  ibv_device_attr attr{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &attr), 0);
  EXPECT_EQ(attr.phys_port_cnt, 1);
  EXPECT_GT(attr.max_qp, 0);
  EXPECT_GT(attr.max_cqe, 0);
  EXPECT_GT(attr.max_srq_wr, 0);
  EXPECT_GT(attr.max_mr_size, 0u);
}

TEST(Ports, PortOneIsActiveRoceV2WithMtu4096) {
  for (const char* name : {"mlx5_0", "mlx5_1"}) {
    SCOPED_TRACE(name);
    Host h = open_host(name);
    ASSERT_TRUE(h.ctx);
    ibv_port_attr p{};
    ASSERT_EQ(ibv_query_port(h.ctx.get(), 1, &p), 0);
    EXPECT_EQ(p.state, IBV_PORT_ACTIVE);
    EXPECT_EQ(p.active_mtu, IBV_MTU_4096);
    // The MTU is an enum and not a byte count: the value 5 stands for 4096 bytes. The enum rises
    // with the size, which is why max_mtu can be compared directly.
    EXPECT_EQ(static_cast<int>(p.active_mtu), 5);
    EXPECT_GE(p.max_mtu, p.active_mtu);
    EXPECT_EQ(p.link_layer, IBV_LINK_LAYER_ETHERNET);
    EXPECT_GE(p.gid_tbl_len, 2);
    // RoCE needs a GRH on every AH; the port says so.
    EXPECT_TRUE(p.flags & IBV_QPF_GRH_REQUIRED);
  }
}

TEST(Ports, NonexistentPortIsRefused) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  // Ports count from 1 and the device has one, so 0 and 2 are the neighbours just outside the
  // range and 255 is the largest value the type can hold.
  for (uint8_t port : {0, 2, 255}) {
    SCOPED_TRACE(static_cast<int>(port));
    ibv_port_attr p{};
    EXPECT_NE(ibv_query_port(h.ctx.get(), port, &p), 0);
    ibv_gid gid{};
    // This call reports failure as -1, whereas ibv_query_port returns a nonzero error code.
    EXPECT_EQ(ibv_query_gid(h.ctx.get(), port, 0, &gid), -1);
  }
}

// Tests the ten-bit prefix fe80::/10: the mask keeps the top two bits of the second byte, so 0x80
// to 0xbf pass and 0xc0 does not.
bool is_link_local(const ibv_gid& g) { return g.raw[0] == 0xfe && (g.raw[1] & 0xc0) == 0x80; }

// Ten zero bytes and two 0xff bytes mark an IPv4 address in IPv6 form. The next three bytes are
// fixed, and the last one is left open because it may differ between hosts.
bool is_v4_mapped_test_net(const ibv_gid& g) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(g.raw, prefix, 12) == 0 && g.raw[12] == 192 && g.raw[13] == 0 && g.raw[14] == 2;
}

TEST(Gids, IndexZeroLinkLocalIndexOneIpv4Mapped) {
  std::set<std::string> seen;
  for (const char* name : {"mlx5_0", "mlx5_1"}) {
    SCOPED_TRACE(name);
    Host h = open_host(name);
    ASSERT_TRUE(h.ctx);
    ibv_gid g0{}, g1{};
    ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, 0, &g0), 0);
    ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, 1, &g1), 0);
    EXPECT_TRUE(is_link_local(g0));
    EXPECT_TRUE(is_v4_mapped_test_net(g1));
    // The length is given because a GID contains zero bytes, at which a plain C string would end.
    seen.insert(std::string(reinterpret_cast<char*>(g1.raw), 16));
  }
  EXPECT_EQ(seen.size(), 2u) << "the two hosts carry different addresses";
}

TEST(Gids, IndexBeyondTableIsRefused) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_gid g{};
  // Indexes start at 0, so the table length itself is the first one outside.
  EXPECT_EQ(ibv_query_gid(h.ctx.get(), 1, h.port.gid_tbl_len, &g), -1);
  ibv_gid_entry e{};
  EXPECT_NE(ibv_query_gid_ex(h.ctx.get(), 1, h.port.gid_tbl_len, &e, 0), 0);
}

TEST(Gids, TableListsBothRoceV2Entries) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_gid_entry entries[16]{};
  // Returns the number of valid entries, not the table length, or a negative error, hence the
  // signed type.
  ssize_t n = ibv_query_gid_table(h.ctx.get(), entries, 16, 0);
  ASSERT_EQ(n, 2);
  for (ssize_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].gid_index, static_cast<uint32_t>(i));
    EXPECT_EQ(entries[i].port_num, 1u);
    EXPECT_EQ(entries[i].gid_type, IBV_GID_TYPE_ROCE_V2);
    ibv_gid g{};
    ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, entries[i].gid_index, &g), 0);
    EXPECT_EQ(memcmp(g.raw, entries[i].gid.raw, 16), 0) << "table and single query agree";
  }
}

TEST(Gids, TableTooSmallFailsWithNegativeErrno) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_gid_entry one[1]{};
  // The whole call has to fail; returning one entry would hide from the caller that the list was
  // cut short.
  ssize_t n = ibv_query_gid_table(h.ctx.get(), one, 1, 0);
  EXPECT_LT(n, 0) << "two valid entries do not fit into one";
  EXPECT_EQ(n, -EINVAL);
}

TEST(Gids, QueryGidExReportsType) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  for (uint32_t idx : {0u, 1u}) {
    SCOPED_TRACE(idx);
    ibv_gid_entry e{};
    ASSERT_EQ(ibv_query_gid_ex(h.ctx.get(), 1, idx, &e, 0), 0);
    EXPECT_EQ(e.gid_index, idx);
    EXPECT_EQ(e.port_num, 1u);
    EXPECT_EQ(e.gid_type, IBV_GID_TYPE_ROCE_V2);
  }
}

// ibv_query_gid_type is exported by libibverbs but not declared in verbs.h; its type
// argument uses the sysfs numbering (0 = IB/RoCE v1, 1 = RoCE v2).
TEST(Gids, QueryGidTypeSaysRoceV2) {
  using Fn = int (*)(ibv_context*, uint8_t, unsigned, int*);
  // Looked up at run time among the libraries already loaded, since there is no declaration to
  // compile against. If the symbol is absent the test is skipped, not failed.
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "ibv_query_gid_type"));
  if (fn == nullptr) GTEST_SKIP() << "ibv_query_gid_type is not exported by this libibverbs";
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  for (unsigned idx : {0u, 1u}) {
    // Starts at a value outside the numbering, so a call that leaves it untouched cannot pass.
    int type = -1;
    ASSERT_EQ(fn(h.ctx.get(), 1, idx, &type), 0) << idx;
    EXPECT_EQ(type, 1) << idx;
  }
}

TEST(DirectVerbs, QueryDeviceSucceedsOnEveryDevice) {
  for (const char* name : {"mlx5_0", "mlx5_1"}) {
    SCOPED_TRACE(name);
    Host h = open_host(name);
    ASSERT_TRUE(h.ctx);
    mlx5dv_context dv{};
    // The mask asks for the optional DC ODP capabilities; the test checks only that such a query
    // succeeds, not what it reports.
    dv.comp_mask = MLX5DV_CONTEXT_MASK_DC_ODP_CAPS;
    EXPECT_EQ(mlx5dv_query_device(h.ctx.get(), &dv), 0);
  }
}

TEST(Lifetime, EverythingIsReleasedAfterTeardown) {
  // The counts below are absolute, so anything still alive from before would spoil them.
  ASSERT_EQ(live_total(), 0);
  {
    Pair p = make_pair();
    ASSERT_TRUE(p.ok());
    Region r = make_region(p.b, 4096);
    ASSERT_TRUE(r.mr);
    // One context and one PD per host; the two QPs are the DCI and the DCT, and the single MR is
    // r, as a pair registers none itself.
    EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 2);
    EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 2);
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 1);
    EXPECT_EQ(sf_live_objects(SF_OBJ_SRQ), 1);
    EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 2);
    EXPECT_EQ(sf_live_objects(SF_OBJ_CQ), 4);
    EXPECT_EQ(sf_live_objects(SF_OBJ_AH), 1);
  }
  // Runs over each object kind by number, so a kind not counted above is checked as well.
  for (int k = 0; k < SF_OBJ_COUNT; ++k) EXPECT_EQ(sf_live_objects(static_cast<sf_obj>(k)), 0) << "kind " << k;
}

TEST(Lifetime, ParentWithLiveChildrenIsNotDestroyed) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  Region r = make_region(h, 4096);
  ASSERT_TRUE(r.mr);
  // The destroy calls here borrow the pointer with get(), so the handles keep ownership. After
  // each refusal the object must still be usable, because the handles release it at scope end:
  // target, CQ and region first, the host last.
  EXPECT_EQ(ibv_dealloc_pd(h.pd.get()), EBUSY) << "a PD with an MR stays";
  EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 1);
  CqEx cq = make_cq(h, 4);
  Target t = make_target(h);
  ASSERT_TRUE(t.qp);
  EXPECT_EQ(ibv_destroy_cq(ibv_cq_ex_to_cq(t.recv_cq.get())), EBUSY) << "a CQ under a QP stays";
  EXPECT_EQ(ibv_destroy_srq(t.srq.get()), EBUSY) << "an SRQ under a QP stays";
}

}  // namespace
}  // namespace sft
