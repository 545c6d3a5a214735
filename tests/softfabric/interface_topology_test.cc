// A port that takes its netdev and GID table from a network interface (the loopback one, which
// every network namespace has), a topology that names its host and its mounted sysfs tree, and
// the topologies of that kind that cannot be used.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

// rdma-core exports it without declaring it in its headers.
extern "C" const char* ibv_get_sysfs_path(void);

namespace sft {
namespace {

// The same path as the sysfs_root line of the topology below; the two must change together,
// because the tests compare the fabric's paths with this constant. Nothing may exist at this path
// on the machine that runs the tests.
constexpr const char* kSysfsRoot = "/tmp/sysfs-of-this-host";

// Defined at namespace scope so that the topology is in place before a test opens a device. The
// port has neither netdev nor gid lines, since the fabric refuses them next to an interface line
// (see the refused topologies at the end).
const TopologyFile g_topology(R"(host unit-host
sysfs_root /tmp/sysfs-of-this-host
device mlx5_0
  port 1
    link_layer ethernet
    interface lo
)");

// An address as 16 raw GID bytes plus its family. The family tells a test where the address sits:
// bytes 12 to 15 for AF_INET, all 16 for AF_INET6.
struct Expected {
  std::array<uint8_t, 16> gid{};
  int family = 0;
};

// The loopback interface's addresses as GIDs, read here independently of the fabric, in the
// order the table must list them (IPv4 before IPv6: lo has no link-local address).
std::vector<Expected> loopback_addresses() {
  // Collected apart and joined at the end, so IPv4 comes first in whatever order getifaddrs lists
  // the addresses.
  std::vector<Expected> v4, v6;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    ADD_FAILURE() << "getifaddrs: " << std::strerror(errno);
    return {};
  }
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    // getifaddrs gives one entry per address, and an entry may have no address at all. Entries of
    // another family, such as the link-level one of lo, match neither branch below and are
    // dropped.
    if (!i->ifa_addr || std::strcmp(i->ifa_name, "lo") != 0) continue;
    Expected e;
    e.family = i->ifa_addr->sa_family;
    if (e.family == AF_INET) {
      e.gid[10] = e.gid[11] = 0xff;
      std::memcpy(e.gid.data() + 12, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      v4.push_back(e);
    } else if (e.family == AF_INET6) {
      std::memcpy(e.gid.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      v6.push_back(e);
    }
  }
  freeifaddrs(head);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// A file that cannot be opened reads as an empty string, so a missing sysfs file shows up as a
// failed comparison with the expected text.
std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(InterfaceTopology, GidTableHoldsAV1AndAV2EntryPerAddressOfTheInterface) {
  const std::vector<Expected> addrs = loopback_addresses();
  ASSERT_FALSE(addrs.empty()) << "lo has no address";
  Host h = open_host("mlx5_0");
  ASSERT_TRUE(h.ctx);
  std::vector<ibv_gid_entry> entries(256);
  const ssize_t n = ibv_query_gid_table(h.ctx.get(), entries.data(), entries.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(2 * addrs.size()));
  const unsigned lo = if_nametoindex("lo");
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    SCOPED_TRACE(i);
    const ibv_gid_entry& e = entries[i];
    EXPECT_EQ(e.gid_index, i);
    EXPECT_EQ(e.port_num, 1u);
    // Address k owns entries 2k (RoCE v1) and 2k + 1 (RoCE v2), so i / 2 finds the address and the
    // parity of i the type. Entry 3 is the v2 entry of the second address.
    EXPECT_EQ(std::memcmp(e.gid.raw, addrs[i / 2].gid.data(), 16), 0);
    EXPECT_EQ(e.gid_type, i % 2 == 0 ? IBV_GID_TYPE_ROCE_V1 : IBV_GID_TYPE_ROCE_V2);
    EXPECT_EQ(e.ndev_ifindex, lo);
  }
  // Entries are numbered from 0, so n is the first index past the filled ones. Querying it must
  // succeed and give an all-zero GID instead of an error.
  ibv_gid past{};
  ASSERT_EQ(ibv_query_gid(h.ctx.get(), 1, static_cast<int>(n), &past), 0);
  EXPECT_EQ(past.global.subnet_prefix | past.global.interface_id, 0u) << "an entry past the addresses";
}

TEST(InterfaceTopology, NetdevAddressesAreTheInterfaces) {
  const std::vector<Expected> addrs = loopback_addresses();
  // Called without a buffer, it returns how many addresses there are; the second call fills a
  // buffer of that size. Here each address counts once, not twice as in the GID table.
  const int n = sf_list_netdev_addrs(nullptr, 0);
  ASSERT_EQ(n, static_cast<int>(addrs.size()));
  std::vector<sf_netdev_addr> listed(static_cast<size_t>(n));
  ASSERT_EQ(sf_list_netdev_addrs(listed.data(), n), n);
  for (size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(listed[i].ifname, "lo");
    EXPECT_STREQ(listed[i].device, "mlx5_0");
    EXPECT_EQ(listed[i].ifindex, if_nametoindex("lo"));
    EXPECT_EQ(listed[i].family, addrs[i].family);
    // The listing holds an address in its own form, so an IPv4 one is 4 bytes at the start of addr
    // and is compared with the GID from byte 12 on.
    const uint8_t* want = addrs[i].family == AF_INET ? addrs[i].gid.data() + 12 : addrs[i].gid.data();
    EXPECT_EQ(std::memcmp(listed[i].addr, want, addrs[i].family == AF_INET ? 4 : 16), 0);
  }
}

// Only path strings are compared and nothing under the root is opened. The last check needs the
// directory to be absent, so a leftover one of that name fails the test.
TEST(InterfaceTopology, DevicesPointIntoTheMountedSysfsTree) {
  EXPECT_STREQ(ibv_get_sysfs_path(), kSysfsRoot);
  int n = 0;
  DeviceList list(ibv_get_device_list(&n));
  ASSERT_TRUE(list);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(list.get()[0]->ibdev_path), std::string(kSysfsRoot) + "/class/infiniband/mlx5_0");
  EXPECT_EQ(std::string(list.get()[0]->dev_path), std::string(kSysfsRoot) + "/class/infiniband_verbs/uverbs0");
  EXPECT_FALSE(std::filesystem::exists(kSysfsRoot)) << "the fabric wrote a tree where one is to be mounted";
}

TEST(InterfaceTopology, SysfsTreeNamesTheInterfaceForEveryEntry) {
  const std::vector<Expected> addrs = loopback_addresses();
  std::string tmpl = (std::filesystem::temp_directory_path() / "sysfs-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so tmpl holds the real directory from here on.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(sf_write_sysfs_fixture(tmpl.c_str()), 0) << std::strerror(errno);
  const std::string port = tmpl + "/class/infiniband/mlx5_0/ports/1";
  for (size_t i = 0; i < 2 * addrs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_text(port + "/gid_attrs/ndevs/" + std::to_string(i)), "lo\n");
    EXPECT_EQ(read_text(port + "/gid_attrs/types/" + std::to_string(i)), i % 2 == 0 ? "IB/RoCE v1\n" : "RoCE v2\n");
  }
  // The files must stop where the table stops: with two addresses the indices are 0 to 3, and
  // gids/4 must not exist.
  EXPECT_FALSE(std::filesystem::exists(port + "/gids/" + std::to_string(2 * addrs.size())));
  EXPECT_EQ(read_text(tmpl + "/class/infiniband/mlx5_0/device/net/lo/dev_port"), "0\n");
  std::filesystem::remove_all(tmpl);
}

struct BadTopology {
  // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
  // and underscores.
  const char* name;
  const char* text;
  const char* reason;  // in the fabric's one-line complaint
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's bytes.
void PrintTo(const BadTopology& c, std::ostream* os) { *os << c.name; }

class RefusedInterfaceTopology : public ::testing::TestWithParam<BadTopology> {};

// A process given the topology lists no device (EINVAL) and says why.
TEST_P(RefusedInterfaceTopology, ListsNoDeviceAndSaysWhy) {
  const BadTopology& c = GetParam();
  std::string tmpl = (std::filesystem::temp_directory_path() / "topology-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  const std::string text = c.text;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Copied, because setenv may invalidate the pointer getenv returned. The variable must already
  // be set, as a std::string cannot be built from null. It is put back right after the start and
  // before any assertion can leave the test, so later tests find their own topology.
  const std::string saved = ::getenv(SF_TOPOLOGY_ENV);
  ::setenv(SF_TOPOLOGY_ENV, tmpl.c_str(), 1);
  PeerProcess p;
  const bool started = p.start(SF_PEER_EXE, {"devices"});
  ::setenv(SF_TOPOLOGY_ENV, saved.c_str(), 1);
  ASSERT_TRUE(started);
  std::string said, answer = "<no answer>";
  // Lines ahead of the answer are kept in said, where the complaint is looked for. If the lines
  // run out or none comes in time, answer keeps its placeholder and the comparison below fails.
  while (auto line = p.read_line(30000)) {
    if (line->rfind("devices ", 0) == 0 || line->rfind("error ", 0) == 0) {
      answer = *line;
      break;
    }
    said += *line + "\n";
  }
  EXPECT_EQ(answer, "error " + std::to_string(EINVAL));
  EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  EXPECT_EQ(p.stop(), 0);
  ::unlink(tmpl.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    InterfaceTopology, RefusedInterfaceTopology,
    ::testing::Values(
        BadTopology{"MissingInterface", "device mlx5_0\n port 1\n  interface nosuch0\n",
                    "mlx5_0 port 1: interface nosuch0 is not in this network namespace"},
        BadTopology{"InterfaceAndGidLines", "device mlx5_0\n port 1\n  interface lo\n  gid 0 192.0.2.1 roce_v2 -\n",
                    "mlx5_0 port 1 takes its netdev and GIDs from interface lo: no netdev or gid lines"},
        BadTopology{"InterfaceAndNetdevLine", "device mlx5_0\n port 1\n  netdev sfeth0 1001\n  interface lo\n",
                    "mlx5_0 port 1 takes its netdev and GIDs from interface lo: no netdev or gid lines"},
        BadTopology{"InfinibandPort", "device mlx5_0\n port 1\n  link_layer infiniband\n  lid 1\n  interface lo\n",
                    "mlx5_0 port 1 is InfiniBand: an interface's addresses make RoCE GIDs"},
        BadTopology{"TwoInterfaces", "device mlx5_0\n port 1\n  interface lo\n  interface lo\n",
                    ":4: a port takes one interface"},
        BadTopology{"InterfaceOutsideAPort", "device mlx5_0\n interface lo\n port 1\n", ":2: interface outside a port"},
        BadTopology{"InterfaceNameTooLong", "device mlx5_0\n port 1\n  interface abcdefghijklmnop\n",
                    ":3: interface <name> (at most 15 characters)"},
        BadTopology{"RelativeSysfsRoot", "sysfs_root sys\ndevice mlx5_0\n port 1\n", ":1: sysfs_root <absolute directory>"},
        BadTopology{"HostWithoutName", "host\ndevice mlx5_0\n port 1\n", ":1: host <name>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sft
