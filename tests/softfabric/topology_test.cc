// A topology file with InfiniBand, non-DC and down devices: port attributes, AH rules
// of both link layers, reachability by LID, the transport time scale and the sysfs
// fixture written from it.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// The tests below repeat values from this text, so both must change together. mlx5_0 is the only
// device with a netdev and with two GIDs, mlx5_2 and mlx5_3 form an InfiniBand pair with LIDs 0x1a
// and 0x1b, plain0 has DC switched off, and the port of mlx5_9 is down. A "-" in a gid line stands
// for no netdev.
constexpr const char* kTopology = R"(# test topology
time_scale 0.001
numa_cpus 0 0-3
numa_cpus 1 4-7
device mlx5_0
  numa_node 1
  port 1
    link_layer ethernet
    state active
    mtu 4096
    netdev sfeth0 1001 192.0.2.1 fe80::200:ff:fe00:1
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
device mlx5_2
  port 1
    link_layer infiniband
    state active
    mtu 2048
    lid 0x1a
    gid 0 fe80::2:c903:0:1a ib -
device mlx5_3
  numa_node -1
  port 1
    link_layer infiniband
    state active
    mtu 4096
    lid 0x1b
    gid 0 fe80::2:c903:0:1b ib -
device plain0
  dc 0
  port 1
    link_layer ethernet
    state active
    mtu 1024
    gid 0 fe80::200:ff:fe00:9 roce_v2 -
device mlx5_9
  port 1
    link_layer ethernet
    state down
    mtu 4096
    gid 0 192.0.2.9 roce_v2 -
)";

// Set before main, so the fabric's first enumeration sees it.
const TopologyFile g_topology(kTopology);

// Names are compared as a set, so the order of the list does not matter. The device without DC and
// the one with a down port must be listed as well.
TEST(Topology, ListsEveryDeviceOfTheFile) {
  int n = 0;
  DeviceList list(ibv_get_device_list(&n));
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) names.insert(ibv_get_device_name(list.get()[i]));
  EXPECT_EQ(names, (std::set<std::string>{"mlx5_0", "mlx5_2", "mlx5_3", "plain0", "mlx5_9"}));
}

TEST(Topology, InfinibandPortHasLidMtuAndIbGid) {
  Host h = open_host("mlx5_2");
  ASSERT_TRUE(h.ctx);
  EXPECT_EQ(h.port.link_layer, IBV_LINK_LAYER_INFINIBAND);
  EXPECT_EQ(h.port.lid, 0x1a);
  EXPECT_EQ(h.port.active_mtu, IBV_MTU_2048);
  EXPECT_EQ(h.port.state, IBV_PORT_ACTIVE);
  ibv_gid_entry e{};
  // Port numbers start at 1 and GID indexes at 0. The GID fe80::2:c903:0:1a is stored in network
  // order, so byte 0 is 0xfe and byte 15 is 0x1a.
  ASSERT_EQ(ibv_query_gid_ex(h.ctx.get(), 1, 0, &e, 0), 0);
  EXPECT_EQ(e.gid_type, IBV_GID_TYPE_IB);
  EXPECT_EQ(e.gid.raw[0], 0xfe);
  EXPECT_EQ(e.gid.raw[15], 0x1a);
}

TEST(Topology, GidEntriesNameTheirInterface) {
  Host h = open_host("mlx5_0");
  ASSERT_TRUE(h.ctx);
  ibv_gid_entry entries[4]{};
  // The call returns the number of entries it filled, here the two gid lines of mlx5_0, though the
  // array has room for four.
  ASSERT_EQ(ibv_query_gid_table(h.ctx.get(), entries, 4, 0), 2);
  EXPECT_EQ(entries[0].ndev_ifindex, 1001u);
  EXPECT_EQ(entries[1].ndev_ifindex, 1001u);
  Host ib = open_host("mlx5_2");
  ASSERT_TRUE(ib.ctx);
  // The array is reused and only one entry is written this time, so just entries[0] belongs to
  // mlx5_2.
  ASSERT_EQ(ibv_query_gid_table(ib.ctx.get(), entries, 4, 0), 1);
  EXPECT_EQ(entries[0].ndev_ifindex, 0u) << "an IB GID without netdev";
}

TEST(Topology, NetdevAddressesAreListedAndSized) {
  // With no buffer and a maximum of 0 the call only counts: one IPv4 and one IPv6 address on the
  // single netdev line.
  ASSERT_EQ(sf_list_netdev_addrs(nullptr, 0), 2);
  sf_netdev_addr a[3];
  // The 0xee fill marks memory that the library must leave alone. A maximum of 1 may touch a[0]
  // only, and a maximum of 3 with two addresses must leave a[2] as it was.
  memset(a, 0xee, sizeof a);
  ASSERT_EQ(sf_list_netdev_addrs(a, 1), 2) << "the total, even when fewer fit";
  EXPECT_EQ(static_cast<uint8_t>(a[1].ifname[0]), 0xee) << "wrote past max";
  ASSERT_EQ(sf_list_netdev_addrs(a, 3), 2);
  EXPECT_EQ(static_cast<uint8_t>(a[2].ifname[0]), 0xee);
  // The order of the two addresses is left open. Counting each family and expecting one of each
  // catches an address listed twice as well as a missing one.
  int v4 = 0, v6 = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(a[i].ifname, "sfeth0");
    EXPECT_EQ(a[i].ifindex, 1001u);
    EXPECT_STREQ(a[i].device, "mlx5_0");
    EXPECT_EQ(a[i].port, 1);
    if (a[i].family == AF_INET) {
      ++v4;
      // Addresses are compared in network byte order, the form inet_pton also produces for the
      // IPv6 case.
      const uint8_t want[4] = {192, 0, 2, 1};
      EXPECT_EQ(memcmp(a[i].addr, want, 4), 0);
    } else if (a[i].family == AF_INET6) {
      ++v6;
      in6_addr want{};
      ASSERT_EQ(inet_pton(AF_INET6, "fe80::200:ff:fe00:1", &want), 1);
      EXPECT_EQ(memcmp(a[i].addr, &want, 16), 0);
    }
  }
  EXPECT_EQ(v4, 1);
  EXPECT_EQ(v6, 1);
}

TEST(Topology, DownPortIsReportedDown) {
  // A down port does not keep the device from being opened. Only the port state tells the
  // difference.
  Host h = open_host("mlx5_9");
  ASSERT_TRUE(h.ctx);
  EXPECT_EQ(h.port.state, IBV_PORT_DOWN);
}

TEST(Topology, DeviceWithoutDcIsNotMlx5) {
  Host h = open_host("plain0");
  ASSERT_TRUE(h.pd);
  mlx5dv_context dv{};
  // This call returns the error number itself, while the QP creation below returns null and sets
  // errno.
  EXPECT_EQ(mlx5dv_query_device(h.ctx.get(), &dv), EOPNOTSUPP);
  // PD and CQ creation must work on this device, which shows that only the DC part is refused.
  CqEx cq = make_cq(h, 4);
  ASSERT_TRUE(cq);
  errno = 0;
  Qp q(create_dci_qp(h, ibv_cq_ex_to_cq(cq.get()), ibv_cq_ex_to_cq(cq.get())));
  EXPECT_FALSE(q);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

struct AhCase {
  const char* name;
  const char* device;
  bool is_global;
  // Index into the port's GID table, used with is_global. mlx5_0 has entries 0 and 1, so 5 names
  // none.
  uint8_t sgid_index;
  // Destination LID, which InfiniBand needs. 0 stands for none.
  uint16_t dlid;
  bool ok;
};

void PrintTo(const AhCase& c, std::ostream* os) { *os << c.name; }

class AhRules : public ::testing::TestWithParam<AhCase> {};

TEST_P(AhRules, CreateAhFollowsTheLinkLayer) {
  const AhCase& c = GetParam();
  Host h = open_host(c.device);
  ASSERT_TRUE(h.pd);
  // The peer has the same link layer as the device under test. In the RoCE cases that is mlx5_0
  // itself, so the handle points back to its own port.
  Host peer = open_host(h.is_ib() ? "mlx5_3" : "mlx5_0");
  ASSERT_TRUE(peer.pd);
  ibv_ah_attr a{};
  a.port_num = 1;
  a.is_global = c.is_global;
  a.dlid = c.dlid;
  // The GRH fields are filled in each case, but they count only when is_global is set.
  // RoceWithoutGrh must therefore fail although a usable GID is present.
  a.grh.dgid = peer.gid;
  a.grh.sgid_index = c.sgid_index;
  a.grh.hop_limit = 64;
  errno = 0;
  Ah ah(ibv_create_ah(h.pd.get(), &a));
  EXPECT_EQ(static_cast<bool>(ah), c.ok);
  if (!c.ok) {
    EXPECT_EQ(errno, EINVAL);
  }
  // A refused handle must not be counted, and an accepted one counts once. This presumes that no
  // other address handle is live in the process.
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), c.ok ? 1 : 0);
}

// The columns are name, device, is_global, sgid_index, dlid and ok. IbWithLid passes without a GRH
// because 0x1b is the LID of mlx5_3, and IbWithoutLid differs from it only in the LID of 0, which
// must give EINVAL.
INSTANTIATE_TEST_SUITE_P(Topology, AhRules,
                         ::testing::Values(AhCase{"RoceWithGrh", "mlx5_0", true, 1, 0, true},
                                           AhCase{"RoceWithGrhLinkLocalGid", "mlx5_0", true, 0, 0, true},
                                           AhCase{"RoceWithoutGrh", "mlx5_0", false, 0, 0, false},
                                           AhCase{"RoceSgidIndexWithoutGid", "mlx5_0", true, 5, 0, false},
                                           AhCase{"IbWithLid", "mlx5_2", false, 0, 0x1b, true},
                                           AhCase{"IbWithoutLid", "mlx5_2", false, 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Topology, InfinibandWriteIsRoutedByLid) {
  Host a = open_host("mlx5_2");
  Host b = open_host("mlx5_3");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  Initiator d = make_initiator(a, 16, /*retry_cnt=*/1);
  ASSERT_TRUE(t.qp && d.qp);
  Ah to_b = make_ah(a, b);
  // Carries b's real GID together with a LID that no port has. A fabric that looked at the GID
  // would deliver the second write, so its failure shows that the LID decides.
  Ah to_nobody = make_ah(a, b.gid, 0x77);
  ASSERT_TRUE(to_b && to_nobody);
  Region local = make_region(a, 512), remote = make_region(b, 512), recv = make_region(b, 64);
  // Without a pattern in the source, the comparison with the remote buffer could pass on two
  // untouched buffers.
  local.buf.fill(8);
  // A write with immediate uses up one receive at the target, so one is posted first. The plain
  // write further down needs none.
  ASSERT_EQ(post_recv(t.srq.get(), recv, 64, 3), 0);
  Wr w;
  w.op = Op::WriteImm;
  w.ah = to_b.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 512;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  w.imm = 0xfeed;
  w.wr_id = 1;
  ASSERT_EQ(post(d, w), 0);
  auto c = poll_one(d.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS) << ibv_wc_status_str(c->status);
  EXPECT_EQ(memcmp(local.data(), remote.data(), 512), 0);
  auto r = poll_one(t.recv_cq.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->imm, 0xfeedu);

  // The same request goes out again with the other handle. Its failure moves the DCI to the error
  // state, which is why this step comes last.
  w.ah = to_nobody.get();
  w.op = Op::Write;
  w.wr_id = 2;
  ASSERT_EQ(post(d, w), 0);
  c = poll_one(d.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR) << "no port has LID 0x77";
}

TEST(Topology, RoceInitiatorCannotReachInfinibandTarget) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_3");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  Initiator d = make_initiator(a, 16, /*retry_cnt=*/0);
  // Creating the handle succeeds, since a RoCE port cannot tell who owns a GID. The mismatch of
  // link layers shows only in the completion, although DCT number, address and key are all valid.
  Ah ah = make_ah(a, b.gid, 0);
  ASSERT_TRUE(t.qp && d.qp && ah);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  ASSERT_EQ(post(d, w), 0);
  auto c = poll_one(d.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
}

TEST(Topology, TimeScaleShortensTheAckTimeout) {
  // ACK timeout 20 is 4.3 s per try on hardware; the file's scale 0.001 makes it 4.3 ms.
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_3");
  ASSERT_TRUE(a.pd && b.pd);
  CqEx cq = make_cq(a, 4), rcq = make_cq(a, 1);
  Qp q(create_dci_qp(a, ibv_cq_ex_to_cq(cq.get()), ibv_cq_ex_to_cq(rcq.get())));
  ASSERT_TRUE(q);
  // The three state changes are made one by one, in the order INIT, RTR, RTS, so that the last can
  // carry a timeout of 20 and no retries.
  ASSERT_EQ(modify(q.get(), dci_init_attr(a), kDciInitMask), 0);
  ASSERT_EQ(modify(q.get(), dci_rtr_attr(a), kDciRtrMask), 0);
  ASSERT_EQ(modify(q.get(), dci_rts_attr(/*retry_cnt=*/0, 7, /*timeout=*/20), kDciRtsMask), 0);
  Initiator d;
  d.qpx = ibv_qp_to_qp_ex(q.get());
  d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
  // a's own GID with its last byte changed to 0xee. No gid line of the topology ends in that byte,
  // so nobody answers and the timeout has to run out.
  ibv_gid nobody = a.gid;
  nobody.raw[15] = 0xee;
  Ah ah = make_ah(a, nobody, 0);
  Region local = make_region(a, 64);
  Wr w;
  w.ah = ah.get();
  w.dctn = 1;
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.rkey = 1;
  // The clock starts before the post, so the measured time includes the whole timeout.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post(d, w), 0);
  auto c = poll_one(cq.get(), std::chrono::milliseconds(3000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
  // The wait is 4.096 us * 2^20 = 4.295 s, times 0.001 about 4.3 ms, and the lower bound of 3 ms
  // leaves a little slack. Unscaled, the completion would come after the 3 s poll limit, and the
  // check that c is set would already fail.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000)) << "the time scale was not applied";
}

// Returns the text of a file without trailing newlines and spaces, so "4: ACTIVE\n" compares equal
// to "4: ACTIVE". A file that cannot be opened gives a marker with its path, which keeps it
// distinct from an empty file and names it in the failure message.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return "<missing " + p.string() + ">";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives each test a sysfs tree of its own in a fresh temporary directory, written from the
// topology above and removed afterwards.
class SysfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sf-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(sf_write_sysfs_fixture(root.c_str()), 0) << strerror(errno);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path ib() const { return root / "class/infiniband"; }
  std::filesystem::path root;
};

TEST_F(SysfsFixture, ListsEveryDevice) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ib())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"mlx5_0", "mlx5_2", "mlx5_3", "plain0", "mlx5_9"}));
}

// Formats as the kernel writes them (Documentation/ABI/stable/sysfs-class-infiniband).
TEST_F(SysfsFixture, PortFilesUseKernelFormats) {
  struct Want {
    const char* path;
    const char* text;
  };
  const Want wants[] = {
      {"mlx5_0/ports/1/state", "4: ACTIVE"},
      {"mlx5_9/ports/1/state", "1: DOWN"},
      {"mlx5_0/ports/1/link_layer", "Ethernet"},
      {"mlx5_2/ports/1/link_layer", "InfiniBand"},
      {"mlx5_2/ports/1/lid", "0x1a"},
      {"mlx5_0/ports/1/lid", "0x0"},
      {"mlx5_0/ports/1/gids/0", "fe80:0000:0000:0000:0200:00ff:fe00:0001"},
      {"mlx5_0/ports/1/gids/1", "0000:0000:0000:0000:0000:ffff:c000:0201"},
      {"mlx5_0/ports/1/gid_attrs/types/1", "RoCE v2"},
      {"mlx5_0/ports/1/gid_attrs/ndevs/0", "sfeth0"},
      {"mlx5_0/ports/1/gid_attrs/ndevs/1", "sfeth0"},
      {"mlx5_0/device/numa_node", "1"},
      {"mlx5_3/device/numa_node", "-1"},
      {"mlx5_0/device/net/sfeth0/dev_port", "0"},
  };
  for (const Want& w : wants) EXPECT_EQ(slurp(ib() / w.path), w.text) << w.path;
}

TEST_F(SysfsFixture, NumaNodesCarryTheirCpuLists) {
  // These lists come from the two numa_cpus lines of the topology, not from the machine that runs
  // the test.
  EXPECT_EQ(slurp(root / "devices/system/node/node0/cpulist"), "0-3");
  EXPECT_EQ(slurp(root / "devices/system/node/node1/cpulist"), "4-7");
}

TEST_F(SysfsFixture, EntriesWithoutNetdevHaveNoNdevsText) {
  // A GID with netdev "-" is not backed by an interface: no file, or an empty one.
  std::error_code ec;
  const auto p = ib() / "mlx5_9/ports/1/gid_attrs/ndevs/0";
  // Existence is checked first because slurp returns its marker text for a missing file, which
  // would not equal the empty string.
  if (std::filesystem::exists(p, ec)) {
    EXPECT_EQ(slurp(p), "");
  }
}

TEST(SysfsFixtureErrors, UnwritableRootFails) {
  errno = 0;
  // Not even root can create directories in /proc, so this path fails whatever user runs the test.
  EXPECT_EQ(sf_write_sysfs_fixture("/proc/definitely/not/here"), -1);
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace sft
