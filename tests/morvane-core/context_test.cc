/*
 * Tests how a DeviceContext is opened by address, by name or with a corrected RoCE v2 index, and
 * what its queues, memory registrations and the device inventory report. A fixture test picks a
 * topology text, then start() writes the matching sysfs tree, installs the interface list and
 * begins to capture the log. The test then opens contexts, compares their values, errors and debug
 * records with a table, and often ends by checking that no verbs object is still alive. Failures
 * are provoked with one-shot faults, edits to the sysfs tree or the interface list, or stub
 * functions in a copied verbs table.
 */
#include "morvane-core/src/context.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "softfabric/include/softfabric.h"

#include "morvane-core/src/ifaddrs_source.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/sysfs.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/topology_file.h"

namespace morvane_core {
namespace {

using tavrin_test::IsOk;
using tavrin_test::SysfsTree;

// Asks twice: the call without a buffer returns the count, the second fills a vector of that size.
// A count of zero or below gives an empty list, so a topology without addresses needs no special
// case.
std::vector<ifaddrs::InterfaceAddr> topology_interfaces() {
  std::vector<ifaddrs::InterfaceAddr> out;
  int n = sf_list_netdev_addrs(nullptr, 0);
  if (n <= 0) return out;
  std::vector<sf_netdev_addr> addrs(static_cast<std::size_t>(n));
  n = sf_list_netdev_addrs(addrs.data(), n);
  // Runs to the count of the second call, so a negative result from it adds no entry.
  for (int i = 0; i < n; ++i) {
    const sf_netdev_addr& a = addrs[static_cast<std::size_t>(i)];
    std::optional<IpAddr> ip;
    // The family decides how many bytes count: four for IPv4, and the full sixteen for whatever
    // else is listed, which is read as IPv6.
    if (a.family == AF_INET) {
      ip = IpAddr::v4({a.addr[0], a.addr[1], a.addr[2], a.addr[3]});
    } else {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), a.addr, 16);
      ip = IpAddr::v6(b);
    }
    out.push_back({a.ifname, ip});
  }
  return out;
}

// Turns a literal from a case table into an address. A text that does not parse marks the test as
// failed but does not stop it, because a function that returns a value cannot use the ASSERT
// macros; the caller goes on with a default address.
IpAddr ip(std::string_view text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

// Gives the text to stream into a failed check. The ok() test comes first so that error() is asked
// for on a failed result alone.
std::string message_of(const Result<DeviceContext, ContextError>& r) {
  return r.ok() ? std::string("<opened>") : r.error().message();
}

// Goes through the object kinds by number and expects a count of zero for each. The names array is
// indexed by the same number, so its order has to follow sf_obj and it needs one entry for each
// kind below SF_OBJ_COUNT. Call it once the contexts and references of the test are out of scope,
// or they are counted as live.
void expect_no_live_objects() {
  static const char* const names[] = {"context", "PD", "MR", "CQ", "SRQ", "QP", "AH"};
  for (int k = 0; k < SF_OBJ_COUNT; ++k) {
    EXPECT_EQ(sf_live_objects(static_cast<sf_obj>(k)), 0) << "live " << names[k];
  }
}

// A fabric with the given topology, its sysfs tree as the fixture /sys, its interface
// addresses as what getifaddrs lists, and every debug record captured.
class ContextTest : public testing::Test {
 protected:
  // Undoes start() and also works when start() did not run, since resetting an empty optional does
  // nothing. The interface source has to be replaced here because its lambda holds a pointer to
  // this fixture. Clearing the faults keeps one that was armed but not used up from hitting a
  // later test.
  void TearDown() override {
    log_.reset();
    ifaddrs::set_source_for_testing({});
    sys_.reset();
    sf_reset_faults();
  }

  // Has to return void for the ASSERT macro to compile, so failure is reported through
  // ASSERT_NO_FATAL_FAILURE in START_FABRIC. The topology must be chosen before this runs, as both
  // the sysfs tree and the interface list are derived from it.
  void start() {
    sys_.emplace();
    ASSERT_EQ(sf_write_sysfs_fixture(sys_->path("").c_str()), 0) << std::strerror(errno);
    interfaces_ = topology_interfaces();
    // Captures the fixture and not a copy of the list, so whatever a test puts into interfaces_
    // later is what the next lookup sees.
    ifaddrs::set_source_for_testing([this] { return interfaces_; });
    log_.emplace();
  }

  // A fresh fixture tree for the next case of a table.
  void rewrite_sysfs() {
    // Throws away the edits of the previous case along with the old tree. The log is emptied too,
    // so context_records() covers one case. The interface list is left as it is; a table that
    // changes it has to restore it itself.
    sys_.reset();
    sys_.emplace();
    ASSERT_EQ(sf_write_sysfs_fixture(sys_->path("").c_str()), 0);
    log_->clear();
  }

  // The messages of the debug records of morvane_core::context.
  std::vector<std::string> context_records() const {
    // The level check stands before the target filter, so a record above or below debug level from
    // another target fails the test as well, though its text is not returned.
    std::vector<std::string> out;
    for (const tavrin_test::CapturedLog::Record& r : log_->records()) {
      EXPECT_EQ(r.level, log::Level::Debug) << r.message;
      if (r.target == "morvane_core::context") out.push_back(r.message);
    }
    return out;
  }

 public:  // case tables edit these through the fixture
  // Stands for /sys, with paths given relative to it, such as class/infiniband/mlx5_0. It holds a
  // value from start() until TearDown(), unless a test resets it to see what happens without
  // sysfs.
  std::optional<SysfsTree> sys_;
  // An absent value plays a getifaddrs that failed, which is different from an empty list.
  std::optional<std::vector<ifaddrs::InterfaceAddr>> interfaces_;
  // Set by start(), so rewrite_sysfs() and context_records() may be called only after it.
  std::optional<tavrin_test::CapturedLog> log_;
};

// The fabric reads one topology per process: a case that needs another than the process
// has runs in a process of its own (and this body returns).
#define START_FABRIC(topology)                        \
  do {                                                \
    if (!tavrin_test::use_topology(topology)) return; \
    ASSERT_NO_FATAL_FAILURE(start());                 \
  } while (0)

// ---- GID matching ----

const char* const kRoce = R"(
device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1 192.0.2.3 192.0.2.5 192.0.2.7
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
    gid 2 192.0.2.3 roce_v1 sfeth0
    gid 3 192.0.2.3 roce_v2 sfeth0
    gid 4 192.0.2.7 roce_v2 sfeth0
    gid 5 192.0.2.7 roce_v2 sfeth0
    gid 6 192.0.2.5 roce_v1 sfeth0
    gid 7 192.0.2.9 roce_v2 sfeth0
    gid 8 192.0.2.9 roce_v1 sfeth0
    gid 9 2001:db8::1 roce_v2 sfeth0
device mlx5_1
  port 1
    link_layer ethernet
    netdev sfeth1 1002 192.0.2.2
    netdev sfeth9 1009 192.0.2.1
    gid 0 fe80::200:ff:fe00:2 roce_v2 sfeth1
    gid 1 192.0.2.5 roce_v2 sfeth1
    gid 2 192.0.2.11 roce_v1 sfeth1
)";

TEST_F(ContextTest, OpenByIpPicksTheGidCarryingTheAddress) {
  START_FABRIC(kRoce);
  struct Case {
    std::string ip;
    std::string device;
    unsigned gid_index;
    std::string record;
  };
  const Case cases[] = {
      {"192.0.2.1", "mlx5_0", 1, "Resolved IP 192.0.2.1 to RDMA device mlx5_0 port 1 GID index 1 (RoCEv2=true)"},
      // The same address written as IPv6 is the same GID.
      {"::ffff:192.0.2.1", "mlx5_0", 1,
       "Resolved IP ::ffff:192.0.2.1 to RDMA device mlx5_0 port 1 GID index 1 (RoCEv2=true)"},
      {"::FFFF:C000:0201", "mlx5_0", 1,
       "Resolved IP ::ffff:192.0.2.1 to RDMA device mlx5_0 port 1 GID index 1 (RoCEv2=true)"},
      // RoCE v1 first, then v2: the v2 entry displaces it.
      {"192.0.2.3", "mlx5_0", 3, "Resolved IP 192.0.2.3 to RDMA device mlx5_0 port 1 GID index 3 (RoCEv2=true)"},
      // v2, then v1: the v2 entry is never displaced.
      {"192.0.2.9", "mlx5_0", 7, "Resolved IP 192.0.2.9 to RDMA device mlx5_0 port 1 GID index 7 (RoCEv2=true)"},
      // Two v2 entries: the first wins.
      {"192.0.2.7", "mlx5_0", 4, "Resolved IP 192.0.2.7 to RDMA device mlx5_0 port 1 GID index 4 (RoCEv2=true)"},
      // v1 on the first device, v2 on the second: the v2 one, across devices.
      {"192.0.2.5", "mlx5_1", 1, "Resolved IP 192.0.2.5 to RDMA device mlx5_1 port 1 GID index 1 (RoCEv2=true)"},
      // Only a v1 entry carries it.
      {"192.0.2.11", "mlx5_1", 2, "Resolved IP 192.0.2.11 to RDMA device mlx5_1 port 1 GID index 2 (RoCEv2=false)"},
      {"2001:0DB8:0:0::0001", "mlx5_0", 9,
       "Resolved IP 2001:db8::1 to RDMA device mlx5_0 port 1 GID index 9 (RoCEv2=true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // The fabric and its tree are shared by the cases, as none of them edits anything; the log
    // alone has to start empty for the exact comparison of records below.
    log_->clear();
    {
      auto r = DeviceContext::open_by_ip(ip(c.ip));
      ASSERT_TRUE(r.ok()) << message_of(r);
      EXPECT_EQ(r->name(), c.device);
      EXPECT_EQ(r->port(), 1);
      EXPECT_EQ(r->gid_index(), c.gid_index);
      // Compares with the GID computed from the input address, which shows that the context holds
      // the GID at the index it reports and not just a plausible index.
      EXPECT_EQ(r->gid(), gid_of_ip(ip(c.ip)));
      EXPECT_EQ(context_records(), std::vector<std::string>{c.record});
      // The contexts opened for the scan are closed already.
      EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 1);
      // The one protection domain belongs to the returned context; the scan leaves none behind.
      EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 1);
    }
    // The result went out of scope with the block above, so its context and protection domain must
    // be gone by now.
    expect_no_live_objects();
  }
}

// With an interface given, a GID that carries the address counts only if its ndevs file names that
// interface. If some GIDs match the address but none the interface, the open fails and the error
// lists them as device:port:index, for example mlx5_0:1:1.
TEST_F(ContextTest, OpenByIpWithInterfaceChecksTheGidsInterface) {
  START_FABRIC(kRoce);
  // The files below it are named by GID index, so prefix + "1" is the file of GID 1 on port 1.
  const std::string prefix = "class/infiniband/mlx5_0/ports/1/gid_attrs/ndevs/";
  struct Case {
    std::string name;
    std::function<void(const SysfsTree&)> edit;
    std::string ip;
    std::string interface;
    std::optional<unsigned> gid_index;  // on mlx5_0; absent: the error below
    std::string error;
  };
  const Case cases[] = {
      {"matching interface", nullptr, "192.0.2.1", "sfeth0", 1, ""},
      {"white space around the ndevs text", [&](const SysfsTree& s) { s.write(prefix + "1", " \tsfeth0 \n"); },
       "192.0.2.1", "sfeth0", 1, ""},
      // sfeth9 carries the address and maps to mlx5_1, but the GID check fails at once.
      {"GID on another interface", nullptr, "192.0.2.1", "sfeth9", std::nullopt,
       "failed to open device: no RDMA device carries 192.0.2.1 on interface sfeth9: matching "
       "GIDs are mlx5_0:1:1 on sfeth0"},
      {"two GIDs on other interfaces", nullptr, "192.0.2.5", "sfeth7", std::nullopt,
       "failed to open device: no RDMA device carries 192.0.2.5 on interface sfeth7: matching "
       "GIDs are mlx5_0:1:6 on sfeth0, mlx5_1:1:1 on sfeth1"},
      {"ndevs file missing", [&](const SysfsTree& s) { s.remove(prefix + "1"); }, "192.0.2.1", "sfeth0", std::nullopt,
       "failed to open device: no RDMA device carries 192.0.2.1 on interface sfeth0: matching "
       "GIDs are mlx5_0:1:1 (which interface backs it is unreadable: is /sys mounted?)"},
      {"ndevs file blank", [&](const SysfsTree& s) { s.write(prefix + "1", " \n"); }, "192.0.2.1", "sfeth0",
       std::nullopt,
       "failed to open device: no RDMA device carries 192.0.2.1 on interface sfeth0: matching "
       "GIDs are mlx5_0:1:1 (which interface backs it is unreadable: is /sys mounted?)"},
      // The v2 entry sits on another interface, so the v1 entry on the right one is taken.
      {"mismatching v2 entry never becomes the candidate",
       [&](const SysfsTree& s) { s.write(prefix + "3", "other0\n"); }, "192.0.2.3", "sfeth0", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the edit, so that a file removed or changed by one case is back for the next.
    ASSERT_NO_FATAL_FAILURE(rewrite_sysfs());
    if (c.edit) c.edit(*sys_);
    {
      auto r = DeviceContext::open_by_ip(ip(c.ip), c.interface);
      if (c.gid_index) {
        ASSERT_TRUE(r.ok()) << message_of(r);
        EXPECT_EQ(r->name(), "mlx5_0");
        EXPECT_EQ(r->gid_index(), *c.gid_index);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<ContextError::OpenDevice>());
        EXPECT_EQ(r.error().message(), c.error);
        // A failed lookup leaves no debug record of this target; the details are in the error
        // alone.
        EXPECT_TRUE(context_records().empty());
      }
    }
    expect_no_live_objects();
  }
}

// ---- The sysfs netdev mapping ----

const char* const kIb = R"(
device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
device mlx5_ib
  port 1
    link_layer infiniband
    lid 0x1a
    netdev ib0 2001 10.0.0.1 fd00::1
    gid 0 fe80::2:c903:0:1 ib
  port 2
    link_layer infiniband
    lid 0x2b
    netdev ib1 2002 10.0.0.2
    gid 0 fe80::2:c903:0:2 ib
)";

TEST_F(ContextTest, InfinibandPortResolvesThroughTheNetdevMapping) {
  START_FABRIC(kIb);
  const std::string dev = "class/infiniband/mlx5_ib/";
  // Counts ports from zero, unlike the directories under ports, which start at 1.
  const std::string dev_port = dev + "device/net/ib0/dev_port";
  // Removing ports/1 makes the lowest port directory 2, so a fallback is told apart from
  // dev_port 0.
  auto without_port1 = [&](std::function<void(const SysfsTree&)> more) {
    // Captures by value because the returned function is stored in the table and called after the
    // parameter it wraps is gone.
    return [=](const SysfsTree& s) {
      s.remove(dev + "ports/1");
      if (more) more(s);
    };
  };
  struct Case {
    std::string name;
    std::function<void(const SysfsTree&)> edit;
    unsigned port;
    std::uint16_t lid;
  };
  // With dev_port 2 the next port would be 3, which this device lacks, so port 1 is taken. With
  // 255 the next number is 256, more than eight bits hold, and with ports/1 removed the fallback
  // shows as port 2. A value of 0x1 is refused as a number here, although the lid file accepts
  // that form.
  const Case cases[] = {
      {"dev_port 0 gives port 1", nullptr, 1, 0x1a},
      {"dev_port 1 gives port 2", [&](const SysfsTree& s) { s.write(dev_port, "1\n"); }, 2, 0x2b},
      {"dev_port with plus sign and white space", [&](const SysfsTree& s) { s.write(dev_port, " +1 \n"); }, 2, 0x2b},
      {"dev_port 0 without ports/1: lowest port", without_port1(nullptr), 2, 0x2b},
      {"missing dev_port: lowest port", without_port1([=](const SysfsTree& s) { s.remove(dev_port); }), 2, 0x2b},
      {"successor without ports dir: lowest port", without_port1([=](const SysfsTree& s) { s.write(dev_port, "6\n"); }),
       2, 0x2b},
      {"dev_port 2 on a two-port device: lowest port", [&](const SysfsTree& s) { s.write(dev_port, "2\n"); }, 1, 0x1a},
      {"dev_port 255: lowest port", without_port1([=](const SysfsTree& s) { s.write(dev_port, "255\n"); }), 2, 0x2b},
      {"dev_port not a number: lowest port", without_port1([=](const SysfsTree& s) { s.write(dev_port, "0x1\n"); }), 2,
       0x2b},
      {"no numeric port entries: port 1",
       [&](const SysfsTree& s) {
         // Leaves a ports directory with one entry that is not a number and takes dev_port away as
         // well, so neither source can supply a port.
         s.remove(dev + "ports");
         s.mkdir(dev + "ports/uevent");
         s.remove(dev_port);
       },
       1, 0},  // ports/1/lid went with the directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(rewrite_sysfs());
    if (c.edit) c.edit(*sys_);
    {
      auto r = DeviceContext::open_by_ip(ip("10.0.0.1"));
      ASSERT_TRUE(r.ok()) << message_of(r);
      EXPECT_EQ(r->name(), "mlx5_ib");
      EXPECT_EQ(r->port(), c.port);
      EXPECT_EQ(r->gid_index(), 0);  // an InfiniBand port keeps the index
      EXPECT_TRUE(r->is_ib());
      EXPECT_EQ(r->lid(), c.lid);
      // The fallback path has its own record, so a GID match that slipped in would be noticed here
      // even if it gave the same device and port.
      EXPECT_EQ(context_records(), std::vector<std::string>{fmt::format(
                                       "Resolved IP 10.0.0.1 to RDMA device mlx5_ib port {} via the sysfs netdev "
                                       "mapping (no GID matched; expected on InfiniBand)",
                                       c.port)});
    }
    expect_no_live_objects();
  }
}

TEST_F(ContextTest, NetdevMappingTakesTheFirstQualifyingInterfaceEntry) {
  START_FABRIC(kIb);
  // Entries without an address, of the other family, with a name that is not UTF-8, or on
  // another interface than the one asked for are passed over.
  interfaces_ = std::vector<ifaddrs::InterfaceAddr>{
      {"ib1", std::nullopt},
      {"ib1", ip("::ffff:10.0.0.1")},
      {"\xff"
       "bad",
       ip("10.0.0.1")},
      {"ib1", ip("10.0.0.1")},
      {"ib0", ip("10.0.0.1")},
  };
  {
    // Naming ib0 skips the earlier ib1 entry with the same address, so the port is 1.
    auto r = DeviceContext::open_by_ip(ip("10.0.0.1"), std::string("ib0"));
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->port(), 1);
  }
  {
    auto r = DeviceContext::open_by_ip(ip("10.0.0.1"));
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->port(), 2);  // ib1 comes first, and it is on port 2
  }
  {
    auto r = DeviceContext::open_by_ip(ip("fd00::1"));
    EXPECT_FALSE(r.ok());  // no entry of this list carries it
  }
  // Brings back the list of the topology, where ib0 has fd00::1, and the same lookup that failed
  // above now succeeds. This shows that the list is read anew for each lookup.
  interfaces_ = topology_interfaces();
  {
    auto r = DeviceContext::open_by_ip(ip("fd00::1"));
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->name(), "mlx5_ib");
    EXPECT_EQ(r->port(), 1);
  }
  expect_no_live_objects();
}

// When neither a GID nor a mapped interface leads to a device, the different causes end in one
// message: an unknown address, a failed getifaddrs and a missing class/infiniband directory are
// not told apart. The interface is mentioned only if the caller gave one.
TEST_F(ContextTest, AddressOnNoGidAndNoMappedInterface) {
  START_FABRIC(kIb);
  const std::string tail = ": no GID matches it and no device's network interface is configured with it";
  struct Case {
    std::string name;
    // Takes the whole fixture and not just the sysfs tree, because some cases change the interface
    // list.
    std::function<void(ContextTest&)> edit;
    std::string ip;
    std::optional<std::string> interface;
    std::string error;
  };
  const Case cases[] = {
      {"nobody has it", nullptr, "203.0.113.9", std::nullopt,
       "failed to open device: no RDMA device found for IP 203.0.113.9" + tail},
      {"nobody has it, interface given", nullptr, "203.0.113.9", "eth7",
       "failed to open device: no RDMA device found for IP 203.0.113.9 on interface eth7" + tail},
      {"IPv6 in RFC 5952 form", nullptr, "2001:DB8:0:0:1:0:0:1", std::nullopt,
       "failed to open device: no RDMA device found for IP 2001:db8::1:0:0:1" + tail},
      {"interface has it but is no RDMA device's",
       [](ContextTest& t) {
         // The lookup does find this interface, but no device directory lists eth7, so the search
         // still ends without a result.
         t.interfaces_->push_back({"eth7", ip("203.0.113.9")});
       },
       "203.0.113.9", std::nullopt, "failed to open device: no RDMA device found for IP 203.0.113.9" + tail},
      {"address on another interface than the one given", nullptr, "10.0.0.1", "ib1",
       "failed to open device: no RDMA device found for IP 10.0.0.1 on interface ib1" + tail},
      {"getifaddrs fails", [](ContextTest& t) { t.interfaces_.reset(); }, "10.0.0.1", std::nullopt,
       "failed to open device: no RDMA device found for IP 10.0.0.1" + tail},
      {"no class/infiniband directory", [](ContextTest& t) { t.sys_->remove("class/infiniband"); }, "10.0.0.1",
       std::nullopt, "failed to open device: no RDMA device found for IP 10.0.0.1" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(rewrite_sysfs());
    // An earlier case may have added an entry or reset the optional. It has to hold a list again
    // before the edit below, which may append to it.
    interfaces_ = topology_interfaces();
    if (c.edit) c.edit(*this);
    auto r = DeviceContext::open_by_ip(ip(c.ip), c.interface);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ContextError::OpenDevice>());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(context_records().empty());
    expect_no_live_objects();
  }
}

// ---- Opening by name ----

TEST_F(ContextTest, OpenSelectsByExactNameOrTakesTheFirstDevice) {
  START_FABRIC(kIb);
  {
    // An empty name stands for the first device in the list, which is mlx5_0 in kIb.
    auto r = DeviceContext::open("", 1, 1);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->name(), "mlx5_0");
    EXPECT_EQ(r->device_name(), "mlx5_0");
    EXPECT_EQ(r->gid(), gid_of_ip(ip("192.0.2.1")));
    EXPECT_FALSE(r->is_ib());
    EXPECT_EQ(r->lid(), 0);
    // The kIb text sets neither an mtu nor a dc line, so this value and the next are what the
    // fabric reports by default.
    EXPECT_EQ(r->active_mtu(), IBV_MTU_4096);
    EXPECT_TRUE(r->dc_supported());
    EXPECT_EQ(r->netdev(), "sfeth0");
  }
  {
    auto r = DeviceContext::open("mlx5_ib", 2, 0);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->name(), "mlx5_ib");
    EXPECT_EQ(r->port(), 2);
    EXPECT_TRUE(r->is_ib());
    EXPECT_EQ(r->lid(), 0x2b);
    EXPECT_EQ(r->gid(), gid_of_ip(ip("fe80::2:c903:0:2")));
    EXPECT_EQ(r->netdev(), std::nullopt);  // an IB GID has no interface behind it
  }
  // None of these may match: a prefix, a trailing space, another case and an unknown name. The
  // message puts the name in quotes, which makes the trailing space visible.
  for (const char* name : {"mlx5", "mlx5_0 ", "MLX5_0", "nope"}) {
    SCOPED_TRACE(name);
    // Both functions share one signature, so a single loop can show that they reject a name with
    // the same error and the same list of devices.
    for (auto opener : {&DeviceContext::open, &DeviceContext::open_rocev2}) {
      auto r = opener(name, 1, 0);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<ContextError::DeviceNotFound>());
      EXPECT_EQ(r.error().message(), fmt::format("device '{}' not found (available: mlx5_0, mlx5_ib)", name));
    }
  }
  expect_no_live_objects();
}

const char* const kMisc = R"(
device sfdown
  dc 0
  port 1
    link_layer ethernet
    state down
    mtu 1024
    lid 0x1a
    netdev sfeth0 1001 192.0.2.1
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
    gid 2 192.0.2.2 roce_v2
)";

// Opening does not require an active port. The context still reports MTU, link layer and interface
// for a port whose state is down.
TEST_F(ContextTest, PortThatIsDownOpensWithItsLinkFacts) {
  START_FABRIC(kMisc);
  auto r = DeviceContext::open("sfdown", 1, 1);
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_EQ(r->active_mtu(), IBV_MTU_1024);
  EXPECT_FALSE(r->dc_supported());
  EXPECT_FALSE(r->is_ib());
  EXPECT_EQ(r->lid(), 0);  // the lid file is read only on InfiniBand ports
  EXPECT_EQ(r->netdev(), "sfeth0");
  // Changes the file while the context is open: netdev() reads it at the time of the call and does
  // not keep the value from opening. White space around the name is cut off, and a file with
  // nothing else in it counts as no interface.
  sys_->write("class/infiniband/sfdown/ports/1/gid_attrs/ndevs/1", "  sfeth0\t\n");
  EXPECT_EQ(r->netdev(), "sfeth0");
  sys_->write("class/infiniband/sfdown/ports/1/gid_attrs/ndevs/1", " \n");
  EXPECT_EQ(r->netdev(), std::nullopt);
  // GID 2 has no interface in the topology text, and the open succeeds all the same.
  auto no_netdev = DeviceContext::open("sfdown", 1, 2);
  ASSERT_TRUE(no_netdev.ok()) << message_of(no_netdev);
  EXPECT_EQ(no_netdev->netdev(), std::nullopt);
}

// The lid file may hold hexadecimal with 0x or plain decimal, so 0x1a and 26 both give 26. Text
// that is not a number, or no file, gives 0 and does not make the open fail.
TEST_F(ContextTest, LidComesFromSysfsOnInfinibandPorts) {
  START_FABRIC(kIb);
  const std::string lid = "class/infiniband/mlx5_ib/ports/1/lid";
  struct Case {
    std::optional<std::string> content;  // absent: no file
    std::uint16_t lid;
  };
  const Case cases[] = {{"0x1a\n", 26}, {"26\n", 26}, {"0\n", 0}, {"0x0\n", 0}, {"garbage", 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    if (c.content) {
      sys_->write(lid, *c.content);
    } else {
      sys_->remove(lid);
    }
    auto r = DeviceContext::open("mlx5_ib", 1, 0);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->lid(), c.lid);
  }
}

// ---- RoCE v2 index correction ----

const char* const kRocev2 = R"(
device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 fe80::200:ff:fe00:1 roce_v1 sfeth0
    gid 2 192.0.2.1 roce_v1 sfeth0
    gid 3 192.0.2.1 roce_v2 sfeth0
    gid 4 2001:db8::1 roce_v2 sfeth0
  port 2
    link_layer ethernet
    netdev sfeth2 1003
    gid 1 fe80::c roce_v1 sfeth2
    gid 2 fe80::a roce_v2 sfeth2
    gid 5 fe80::b roce_v2 sfeth2
  port 3
    link_layer infiniband
    gid 0 fe80::2:c903:0:1 ib
    gid 3 fe80::2:c903:0:9 ib
)";

// A requested index is kept if it is a global RoCE v2 entry. Otherwise the smallest global v2
// index is taken: on port 1 index 0 is v2 but link-local, and of the global ones, 3 and 4, the
// answer is 3. Port 2 has link-local v2 entries alone, 2 and 5, so either is kept when asked for
// and other requests go to 2. Port 3 has no v2 entry and keeps the index.
TEST_F(ContextTest, OpenRocev2CorrectsTheGidIndex) {
  START_FABRIC(kRocev2);
  struct Case {
    std::string name;
    std::uint8_t port;
    std::uint8_t requested;
    std::uint8_t chosen;
  };
  const Case cases[] = {
      {"mlx5_0", 1, 3, 3},                         // global v2: kept silently
      {"mlx5_0", 1, 4, 4},   {"mlx5_0", 1, 0, 3},  // link-local v2: smallest global v2
      {"", 1, 0, 3},         {"mlx5_0", 1, 2, 3},  // v1
      {"mlx5_0", 1, 200, 3},                       // no entry at all
      {"mlx5_0", 2, 5, 5},                         // only link-local v2 entries: a requested one is kept
      {"mlx5_0", 2, 2, 2},   {"mlx5_0", 2, 1, 2},  // v1 there: smallest link-local v2
      {"mlx5_0", 2, 9, 2},   {"mlx5_0", 3, 0, 0},  // InfiniBand: no v2 entries, the index stays
      {"mlx5_0", 3, 3, 3},
  };
  // Indexed by GID index on port 1. Indexes 0 and 1, and likewise 2 and 3, hold equal GIDs and
  // differ in RoCE version, so the GID check adds to the index check but cannot replace it.
  const Gid port1[] = {gid_of_ip(ip("fe80::200:ff:fe00:1")), gid_of_ip(ip("fe80::200:ff:fe00:1")),
                       gid_of_ip(ip("192.0.2.1")), gid_of_ip(ip("192.0.2.1")), gid_of_ip(ip("2001:db8::1"))};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' port {} index {}", c.name, c.port, c.requested));
    log_->clear();
    {
      auto r = DeviceContext::open_rocev2(c.name, c.port, c.requested);
      ASSERT_TRUE(r.ok()) << message_of(r);
      EXPECT_EQ(r->name(), "mlx5_0");
      EXPECT_EQ(r->port(), c.port);
      EXPECT_EQ(r->gid_index(), c.chosen);
      if (c.port == 1) {
        EXPECT_EQ(r->gid(), port1[c.chosen]);
      }
      std::vector<std::string> expected;
      // A record is expected only when the index was changed; a kept index has to leave the list
      // empty.
      if (c.chosen != c.requested) {
        expected.push_back(
            fmt::format("open_rocev2: device mlx5_0 port {}: selected global RoCEv2 GID index {} (requested "
                        "{} was not a global RoCEv2 entry)",
                        c.port, c.chosen, c.requested));
      }
      EXPECT_EQ(context_records(), expected);
      EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 1);  // the scan context is closed
    }
    expect_no_live_objects();
  }
}

// The correction is an attempt and not a condition for opening. With the scan blocked, index 0
// stays, although the same request gives 3 in the table above, and nothing is logged. The single
// fault relies on the scan opening the device before the real open does.
TEST_F(ContextTest, OpenRocev2KeepsTheIndexWhenTheScanCannotOpen) {
  START_FABRIC(kRocev2);
  sf_fail_next(SF_OP_OPEN_DEVICE, 1, EIO);  // the scan's open; the real open succeeds
  {
    auto r = DeviceContext::open_rocev2("mlx5_0", 1, 0);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->gid_index(), 0);
    EXPECT_TRUE(context_records().empty());
  }
  expect_no_live_objects();
}

// ---- The GID table ----

// ibv_query_gid_type as libibverbs answers it, from the fixture's types files.
int types_from_sysfs(ibv_context* ctx, uint8_t port, unsigned index, int* type) {
  auto text = sysfs::read_file(
      fmt::format("/sys/class/infiniband/{}/ports/{}/gid_attrs/types/{}", ctx->device->name, port, index));
  // A file that cannot be read is a failure. Otherwise the text is tested by its beginning, so a
  // line end after it does no harm. InfiniBand and RoCE v1 share one answer here, so
  // read_gid_table() needs more than this value to tell them apart, as the expected table in the
  // test below does.
  if (!text) return -1;
  *type = text->rfind("RoCE v2", 0) == 0 ? verbs::kGidTypeSysfsRoceV2 : verbs::kGidTypeSysfsIbRoceV1;
  return 0;
}
// Returns the negative errno that makes read_gid_table() turn to single queries.
ssize_t table_unsupported(ibv_context*, ibv_gid_entry*, size_t, uint32_t, size_t) { return -EOPNOTSUPP; }
// An error of another kind, for which there must be no such fallback.
ssize_t table_fails(ibv_context*, ibv_gid_entry*, size_t, uint32_t, size_t) { return -EINVAL; }
// Lets the real call fill the array, so the entries are valid, and then claims ten more than the
// array can hold. A real error is passed on unchanged.
ssize_t table_overcounts(ibv_context* ctx, ibv_gid_entry* e, size_t max, uint32_t flags, size_t size) {
  ssize_t n = verbs::api().query_gid_table_sized(ctx, e, max, flags, size);
  return n < 0 ? n : static_cast<ssize_t>(max) + 10;
}
// Fails the type query for whatever index is asked, which leaves the single queries without a
// usable answer.
int type_fails(ibv_context*, uint8_t, unsigned, int*) { return -1; }

// The part of a GID entry that both ways of reading must agree on, with a comparison operator,
// which the C struct ibv_gid_entry does not have. The interface index of the entry is left out of
// the comparison.
struct EntryView {
  unsigned port;
  unsigned index;
  unsigned type;
  Gid gid;
  friend bool operator==(const EntryView&, const EntryView&) = default;
};

// Keeps the order of the table, so comparing two views also checks the order in which the entries
// were read.
std::vector<EntryView> view(const std::vector<ibv_gid_entry>& table) {
  std::vector<EntryView> out;
  for (const ibv_gid_entry& e : table) {
    Gid g;
    std::memcpy(g.data(), e.gid.raw, 16);
    out.push_back({e.port_num, e.gid_index, e.gid_type, g});
  }
  return out;
}

// Reads the same device through the table call and through single queries and expects equal
// results, then checks which failures end the read. The stubs sit in a local table that is passed
// in.
TEST_F(ContextTest, GidTableEntryByEntryWhenTheTableCallIsUnsupported) {
  START_FABRIC(kRocev2);
  ibv_device** list = verbs::api().get_device_list(nullptr);
  ASSERT_NE(list, nullptr);
  // Takes over the list before the next check can leave the test early. The context is declared
  // later and is therefore destroyed before the list.
  DeviceList owner(list);
  ASSERT_NE(list[0], nullptr);
  ContextRef ctx = adopt_context(verbs::api().open_device(list[0]));
  ASSERT_NE(ctx, nullptr);

  // Sorted by port and then by index, with unused indexes left out: port 2 goes 1, 2, 5.
  const std::vector<EntryView> expected = {
      {1, 0, IBV_GID_TYPE_ROCE_V2, gid_of_ip(ip("fe80::200:ff:fe00:1"))},
      {1, 1, IBV_GID_TYPE_ROCE_V1, gid_of_ip(ip("fe80::200:ff:fe00:1"))},
      {1, 2, IBV_GID_TYPE_ROCE_V1, gid_of_ip(ip("192.0.2.1"))},
      {1, 3, IBV_GID_TYPE_ROCE_V2, gid_of_ip(ip("192.0.2.1"))},
      {1, 4, IBV_GID_TYPE_ROCE_V2, gid_of_ip(ip("2001:db8::1"))},
      {2, 1, IBV_GID_TYPE_ROCE_V1, gid_of_ip(ip("fe80::c"))},
      {2, 2, IBV_GID_TYPE_ROCE_V2, gid_of_ip(ip("fe80::a"))},
      {2, 5, IBV_GID_TYPE_ROCE_V2, gid_of_ip(ip("fe80::b"))},
      {3, 0, IBV_GID_TYPE_IB, gid_of_ip(ip("fe80::2:c903:0:1"))},
      {3, 3, IBV_GID_TYPE_IB, gid_of_ip(ip("fe80::2:c903:0:9"))},
  };
  auto direct = read_gid_table(ctx.get());
  ASSERT_TRUE(direct);
  EXPECT_EQ(view(*direct), expected);

  // A copy, so the replaced functions affect only the calls that are given t. That is also why
  // table_overcounts() can reach the real function through verbs::api() without calling itself.
  verbs::Table t = verbs::api();
  t.query_gid_table_sized = &table_unsupported;
  t.query_gid_type = &types_from_sysfs;
  auto fallback = read_gid_table(ctx.get(), t);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(view(*fallback), expected);

  // The table call is still the unsupported one, so this reaches the single queries, and a failed
  // type query makes the whole read fail instead of returning a table with gaps.
  t.query_gid_type = &type_fails;
  EXPECT_FALSE(read_gid_table(ctx.get(), t));
  t.query_gid_table_sized = &table_fails;  // anything but -EOPNOTSUPP fails the read
  t.query_gid_type = &types_from_sysfs;
  EXPECT_FALSE(read_gid_table(ctx.get(), t));
  t.query_gid_table_sized = &table_overcounts;  // never more than the array holds
  auto capped = read_gid_table(ctx.get(), t);
  ASSERT_TRUE(capped);
  // Three ports with 256 entries each make 768. The stub claims 778, and without the limit the
  // result would reach past the array.
  EXPECT_EQ(capped->size(), 3u * 256u);
}

// ---- Device list ----

TEST_F(ContextTest, EmptyDeviceList) {
  // A topology with nothing but a comment is valid and has no devices, which is a different case
  // from a list that cannot be obtained.
  START_FABRIC("# no devices\n");
  const std::string text = "no RDMA devices found (is ib_uverbs loaded? try: sudo modprobe ib_uverbs)";
  // The empty list is noticed before the name is looked at, so asking for mlx5_0 gives the same
  // error as an empty name and not one about an unknown device.
  for (auto opener : {&DeviceContext::open, &DeviceContext::open_rocev2}) {
    for (const char* name : {"", "mlx5_0"}) {
      auto r = opener(name, 1, 0);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<ContextError::NoDevices>());
      EXPECT_EQ(r.error().message(), text);
    }
  }
  // The lookup by address stops at the same point and does not go on to report an address that no
  // device has.
  auto r = DeviceContext::open_by_ip(ip("192.0.2.1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
}

// A topology that does not parse leaves the fabric without a device list, and this is reported as
// OpenDevice, where an empty list is NoDevices. It does not use the fixture, because start() would
// need a working topology to write the sysfs tree.
TEST(ContextDeviceList, UnobtainableListNamesRdmaCoreAndUverbs) {
  // The same guard as in START_FABRIC: the body returns here if the case runs in a process of its
  // own.
  if (!tavrin_test::use_topology("bogus keyword\n")) return;
  const std::string text =
      "failed to open device: failed to get device list (is rdma-core installed? is ib_uverbs "
      "loaded?)";
  for (auto opener : {&DeviceContext::open, &DeviceContext::open_rocev2}) {
    auto r = opener("", 1, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ContextError::OpenDevice>());
    EXPECT_EQ(r.error().message(), text);
  }
  auto r = DeviceContext::open_by_ip(ip("192.0.2.1"), std::string("eth0"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
}

TEST_F(ContextTest, DeviceNamesThatAreNotUtf8ReadLossily) {
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, written as the bytes EF BF BD,
  // both in the list of an error message and in the name of an open context.
  START_FABRIC("device mlx5_\xff\n  port 1\n    gid 0 192.0.2.1 roce_v2\n");
  auto r = DeviceContext::open("nope", 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "device 'nope' not found (available: mlx5_\xEF\xBF\xBD)");
  // The empty name picks the device by position, so the test does not depend on how such a name
  // would be compared.
  auto first = DeviceContext::open("", 1, 0);
  ASSERT_TRUE(first.ok()) << message_of(first);
  EXPECT_EQ(first->name(), "mlx5_\xEF\xBF\xBD");
  EXPECT_EQ(first->device_name(), "mlx5_\xEF\xBF\xBD");
}

// ---- Failures while opening ----

TEST_F(ContextTest, EachOpeningStepFailsWithItsMessageAndReleasesEverything) {
  // The cases follow the steps of opening: device, protection domain, port, GID. Each later
  // failure happens while objects of the earlier steps exist, so the count of live objects shows
  // whether they were released.
  START_FABRIC(kRoce);
  struct Case {
    std::string name;
    // Arms one failure right before the open. The two port cases leave it empty, since mlx5_0 has
    // port 1 alone and ports 2 and 0 fail by themselves.
    std::function<void()> inject;
    std::uint8_t port;
    std::string error;
  };
  const Case cases[] = {
      {"open device", [] { sf_fail_next(SF_OP_OPEN_DEVICE, 1, EIO); }, 1,
       "failed to open device: failed to open device"},
      {"protection domain", [] { sf_fail_next(SF_OP_ALLOC_PD, 1, ENOMEM); }, 1,
       "failed to allocate PD: failed to alloc protection domain"},
      {"port query", [] {}, 2, "failed to query port 2: failed to query port (port_num=2) (is the port active?)"},
      {"port 0", [] {}, 0, "failed to query port 0: failed to query port (port_num=0) (is the port active?)"},
      {"GID query", [] { sf_fail_next(SF_OP_QUERY_GID, 1, EINVAL); }, 1,
       "failed to query GID index 1 on port 1: failed to query GID (port_num=1, gid_idex=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    auto r = DeviceContext::open("mlx5_0", c.port, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The failed result is still in scope here, so this also shows that an error holds no verbs
    // object.
    expect_no_live_objects();
    // If an open stopped before it reached the armed step, the fault would otherwise remain and
    // fail the next case.
    sf_reset_faults();
  }
}

TEST_F(ContextTest, OpenByIpSkipsADeviceItCannotOpenForTheScan) {
  START_FABRIC(kRoce);
  // mlx5_0 cannot be scanned, so no GID matches; sfeth0 carries the address and maps to it.
  sf_fail_next(SF_OP_OPEN_DEVICE, 1, EIO);
  {
    auto r = DeviceContext::open_by_ip(ip("192.0.2.1"));
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->name(), "mlx5_0");
    EXPECT_EQ(r->port(), 1);
    EXPECT_EQ(r->gid_index(), 1);  // the smallest global RoCE v2 index
    // Two records in this order: the mapping first, then the index correction that runs as part of
    // opening the device it found.
    EXPECT_EQ(context_records(),
              (std::vector<std::string>{"Resolved IP 192.0.2.1 to RDMA device mlx5_0 port 1 via the sysfs netdev "
                                        "mapping (no GID matched; expected on InfiniBand)",
                                        "open_rocev2: device mlx5_0 port 1: selected global RoCEv2 GID index 1 "
                                        "(requested 0 was not a global RoCEv2 entry)"}));
  }
  expect_no_live_objects();
}

// ---- CQs and MRs ----

TEST_F(ContextTest, CqAndMrKeepTheDeviceOpenAfterTheContextGoes) {
  START_FABRIC(kRoce);
  // Declared outside the block below so that the queue and the registration outlive both contexts.
  CqRef cq;
  MrRef mr;
  std::vector<char> buffer(8192);
  {
    auto r = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_TRUE(r.ok()) << message_of(r);
    DeviceContext copy = *r;  // copies share the verbs objects
    EXPECT_EQ(copy.context(), r->context());
    EXPECT_EQ(copy.pd(), r->pd());
    auto c = copy.create_cq(100);
    ASSERT_THAT(c, IsOk());
    cq = *c;
    // The queue may be larger than requested, so the size is a lower bound.
    EXPECT_GE(ibv_cq_ex_to_cq(cq.get())->cqe, 100);
    EXPECT_EQ(ibv_cq_ex_to_cq(cq.get())->context, r->context().get());
    auto m = r->register_mr(buffer.data(), buffer.size());
    ASSERT_THAT(m, IsOk());
    mr = *m;
    EXPECT_EQ(mr->addr, buffer.data());
    EXPECT_EQ(mr->length, buffer.size());
    EXPECT_EQ(mr->pd, r->pd().get());
  }
  // Both DeviceContext objects are gone, and what is still alive is held by the queue and the
  // registration.
  EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 1);
  EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 1);
  // The registration was the last holder of the protection domain, so both go together. The device
  // context remains, because the queue refers to it and not to the protection domain.
  mr.reset();
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 0);
  EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 0);
  EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 1);
  cq.reset();
  expect_no_live_objects();
}

// Goes through the failures of create_cq() and register_mr() on a context that stays open. A
// failed call must leave no object behind, and one failure must not spoil the next call on the
// same context.
TEST_F(ContextTest, CqAndMrFailures) {
  START_FABRIC(kRoce);
  auto r = DeviceContext::open("mlx5_0", 1, 1);
  ASSERT_TRUE(r.ok()) << message_of(r);

  sf_fail_next(SF_OP_CREATE_CQ, 1, ENOMEM);
  auto cq = r->create_cq(64);
  ASSERT_FALSE(cq.ok());
  EXPECT_TRUE(cq.error().is<ContextError::CreateCq>());
  EXPECT_EQ(cq.error().message(), "failed to create CQ: failed to create completion queue");
  // No fault is armed for this call: a negative size fails by itself, with the same text as a
  // failed allocation.
  auto negative = r->create_cq(-1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "failed to create CQ: failed to create completion queue");
  EXPECT_EQ(sf_live_objects(SF_OBJ_CQ), 0);

  std::vector<char> buffer(4096);
  sf_fail_next(SF_OP_REG_MR, 1, ENOMEM);
  auto mr = r->register_mr(buffer.data(), buffer.size());
  ASSERT_FALSE(mr.ok());
  // The message gives the address in hexadecimal and the length in decimal, so the expected text
  // is built from the actual address of the buffer.
  EXPECT_EQ(mr.error().message(), fmt::format("failed to register memory region at {:#x} len 4096: failed to register "
                                              "memory region (for GPU memory, ensure nvidia_peermem is loaded)",
                                              reinterpret_cast<std::uintptr_t>(buffer.data())));

  // Memory that is not accessible is refused by the registration itself.
  const long page = ::sysconf(_SC_PAGESIZE);
  // A mapped page without any access rights: the address exists, but it can be neither read nor
  // written.
  void* none = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  auto unmapped = r->register_mr(none, static_cast<std::size_t>(page));
  ASSERT_FALSE(unmapped.ok());
  // Returns null if the error is of another kind. The pointer refers to data inside the failed
  // result, which therefore has to stay in scope for the checks below.
  const auto* e = unmapped.error().get<ContextError::RegisterMr>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->addr, reinterpret_cast<std::uintptr_t>(none));
  EXPECT_EQ(e->len, static_cast<std::size_t>(page));
  ::munmap(none, static_cast<std::size_t>(page));
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 0);
}

// A source registration asks for no access: read-only memory registers as a source, where
// the full registration's local write refuses it; what cannot be read fails alike.
TEST_F(ContextTest, SourceRegistrationAsksForNoAccess) {
  START_FABRIC(kRoce);
  auto r = DeviceContext::open("mlx5_0", 1, 1);
  ASSERT_TRUE(r.ok()) << message_of(r);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* ro = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  // The full registration asks for local write, which a read-only page cannot grant. This is the
  // contrast to the source registration of the same page below.
  EXPECT_FALSE(r->register_mr(ro, page).ok());
  {
    // Registers 64 bytes of the page, which shows that the length is taken as given and not
    // rounded up to a page. The block ends the registration before the page is unmapped.
    auto src = r->register_source(ro, 64);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_EQ((*src)->addr, ro);
    EXPECT_EQ((*src)->length, 64u);
    EXPECT_EQ((*src)->pd, r->pd().get());
  }
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 0);
  ASSERT_EQ(::munmap(ro, page), 0);
  // Uses the address again after the unmapping. The failure reports the address and length of this
  // call, in the same error type as register_mr().
  auto gone = r->register_source(ro, 64);
  ASSERT_FALSE(gone.ok());
  const auto* e = gone.error().get<ContextError::RegisterMr>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->addr, reinterpret_cast<std::uintptr_t>(ro));
  EXPECT_EQ(e->len, 64u);
}

// The first ten bits decide, which covers fe80 up to febf. The table therefore tests febf as the
// last value inside, and fe7f and fec0 as the neighbours just outside. An IPv4 address in GID form
// begins with zero bytes and is not link-local.
TEST(ContextGid, LinkLocalIsFe80Slash10) {
  struct Case {
    std::string gid;
    bool link_local;
  };
  const Case cases[] = {{"fe80::1", true},    {"febf:ffff::1", true}, {"fec0::1", false}, {"fe7f::1", false},
                        {"192.0.2.1", false}, {"2001:db8::1", false}, {"ff02::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gid);
    EXPECT_EQ(is_link_local_gid(gid_of_ip(ip(c.gid))), c.link_local);
  }
}

// ---- Inventory for diagnostics ----

const char* const kInventory = R"(
device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1
    gid 0 fe80::200:ff:fe00:1 roce_v1 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
device mlx5_ib
  port 1
    link_layer infiniband
    lid 0x1a
    gid 0 fe80::2:c903:0:1 ib
  port 2
    link_layer infiniband
    state down
    lid 0x2b
    gid 0 fe80::2:c903:0:2 ib
device plain_0
  dc 0
  port 1
    link_layer ethernet
    gid 0 192.0.2.9 roce_v2
)";

// Takes the inventory twice, with the sysfs tree and without it, to separate the facts that come
// from verbs from those that sysfs adds. Devices, ports and GIDs are expected in the order of the
// topology text.
TEST_F(ContextTest, DescribeDevicesReportsPortsGidTablesAndWhatSysfsAdds) {
  START_FABRIC(kInventory);
  {
    auto r = describe_devices();
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->size(), 3u);
    const DeviceFacts& roce = (*r)[0];
    EXPECT_EQ(roce.name, "mlx5_0");
    EXPECT_FALSE(roce.problem.has_value());
    EXPECT_TRUE(roce.dc_supported);
    ASSERT_EQ(roce.ports.size(), 1u);
    EXPECT_EQ(roce.ports[0].attr.link_layer, IBV_LINK_LAYER_ETHERNET);
    EXPECT_FALSE(roce.ports[0].sysfs_lid.has_value());  // Ethernet: not read
    ASSERT_TRUE(roce.gids.has_value());
    ASSERT_EQ(roce.gids->size(), 2u);
    EXPECT_EQ((*roce.gids)[0].type, IBV_GID_TYPE_ROCE_V1);
    EXPECT_EQ((*roce.gids)[1].type, IBV_GID_TYPE_ROCE_V2);
    EXPECT_EQ((*roce.gids)[1].gid, gid_of_ip(ip("192.0.2.1")));
    EXPECT_EQ((*roce.gids)[1].ndev_ifindex, 1001u);
    // No interface 1001 on this machine: the name comes from the sysfs ndevs file.
    EXPECT_EQ((*roce.gids)[1].netdev, "sfeth0");

    const DeviceFacts& ib = (*r)[1];
    ASSERT_EQ(ib.ports.size(), 2u);
    EXPECT_EQ(ib.ports[0].sysfs_lid, 0x1a);
    // Port 2 is down, and its lid and GID are reported like those of an active port.
    EXPECT_EQ(ib.ports[1].sysfs_lid, 0x2b);
    EXPECT_EQ(ib.ports[1].attr.state, IBV_PORT_DOWN);
    ASSERT_EQ(ib.gids->size(), 2u);
    EXPECT_EQ((*ib.gids)[1].port, 2u);
    EXPECT_EQ((*ib.gids)[1].type, IBV_GID_TYPE_IB);
    // An InfiniBand GID has no interface behind it, so the name stays absent even with sysfs
    // present.
    EXPECT_FALSE((*ib.gids)[1].netdev.has_value());

    EXPECT_EQ((*r)[2].name, "plain_0");
    EXPECT_FALSE((*r)[2].dc_supported);
  }
  // Without sysfs the verbs facts stay and what only sysfs tells is absent.
  sys_.reset();
  // A missing tree is not an error of the call. The lid from the port query is still 0x1a, while
  // sysfs_lid and the interface name are absent.
  auto bare = describe_devices();
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE((*bare)[0].gids->at(1).netdev.has_value());
  EXPECT_FALSE((*bare)[1].ports[0].sysfs_lid.has_value());
  EXPECT_EQ((*bare)[1].ports[0].attr.lid, 0x1a);
  expect_no_live_objects();
}

}  // namespace
}  // namespace morvane_core

namespace morvane_core {
namespace {

// Installs no source of its own, so this covers the reading of the machine's real interfaces,
// which the fixture tests replace with a fixed list.
TEST(InterfaceAddrs, RealGetifaddrsListsTheLoopbackAddress) {
  auto addrs = ifaddrs::list();
  ASSERT_TRUE(addrs) << "getifaddrs failed: " << std::strerror(errno);
  // Two flags, because a machine without lo is a reason to skip, while lo without a loopback
  // address is a failure.
  bool has_lo = false;
  bool lo_has_loopback = false;
  for (const ifaddrs::InterfaceAddr& a : *addrs) {
    if (a.name != "lo") continue;
    has_lo = true;
    // An entry may come without an address, so that is checked before the value is used. The same
    // interface can be listed once per address, which is why the loop looks at further entries of
    // lo and accepts either family.
    if (a.addr && (*a.addr == IpAddr::v4({127, 0, 0, 1}) || *a.addr == ip("::1"))) {
      lo_has_loopback = true;
    }
  }
  // Can be decided only after the whole list was seen. The skip returns from the test, so the
  // check below applies to machines that have lo.
  if (!has_lo) GTEST_SKIP() << "this machine has no interface named lo";
  EXPECT_TRUE(lo_has_loopback);
}

}  // namespace
}  // namespace morvane_core
