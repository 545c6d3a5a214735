/*
 * Checks how CPU lists and NUMA facts are parsed from sysfs text, and when a thread is or isn't
 * pinned. The parsing tests put small files into a SysfsTree and compare what comes back with a
 * table of expected values. The pinning tests combine a made-up node directory with the machine's
 * real affinity masks. A short-lived thread does each pin and reports its mask before and after;
 * since a new thread inherits its creator's mask, the first one must equal the mask SetUp
 * recorded.
 */
#include "tavrin/src/affinity.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sysfs_tree.h"

namespace tavrin {
namespace {

using tavrin_test::SysfsTree;
using Cpus = std::vector<std::uint64_t>;

TEST(CpusForNumaNode, Cpulist) {
  struct Case {
    std::string cpulist;
    Cpus cpus;
  };
  // Pieces are split at commas and judged one by one, so a bad piece drops out and its neighbours
  // stay: "0-3,x,6" gives 0 to 3 and 6. White space is trimmed at the ends of the whole text but
  // not around a comma.
  const Case cases[] = {
      {"0-3,8-11\n", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"5", {5}},
      {"", {}},
      {"\n", {}},
      {"0-3,x,6", {0, 1, 2, 3, 6}},
      {"3-1", {}},
      {"3-1,4", {4}},
      {"2,2", {2, 2}},
      {"0-3, 8", {0, 1, 2, 3}},  // " 8" is not a number
      {"0-3 ,8", {8}},
      {" \t0-1 \n", {0, 1}},
      {"7,1-2", {7, 1, 2}},  // file order, not sorted
      {"2-2", {2}},
      {"+1-+2", {1, 2}},
      {"1-2-3", {}},  // "2-3" is no number
      {"-,1-,-2,+", {}},
      {",,4,,", {4}},
      {"1\xc2\xa0", {1}},  // NBSP counts as white space at the end
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616", {}},
      {"18446744073709551614-18446744073709551615", {18446744073709551614ull, 18446744073709551615ull}},
  };
  SysfsTree sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cpulist));
    // Each case overwrites the same file, so this also relies on the list being read afresh on
    // every call.
    sys.write("devices/system/node/node1/cpulist", c.cpulist);
    EXPECT_EQ(cpus_for_numa_node(1), c.cpus);
  }
}

TEST(CpusForNumaNode, ReadsTheNodeAskedFor) {
  SysfsTree sys;
  sys.write("devices/system/node/node0/cpulist", "0-1\n");
  sys.write("devices/system/node/node12/cpulist", "12\n");
  EXPECT_EQ(cpus_for_numa_node(0), (Cpus{0, 1}));
  EXPECT_EQ(cpus_for_numa_node(12), (Cpus{12}));
  // Node 1 must not be confused with node12. A missing node and a negative number both give an
  // empty list.
  EXPECT_EQ(cpus_for_numa_node(1), Cpus{});
  EXPECT_EQ(cpus_for_numa_node(-1), Cpus{});
}

// A range no machine can have is rejected like any malformed piece instead of being
// expanded into billions of entries.
TEST(CpusForNumaNode, AbsurdRangeIsSkipped) {
  SysfsTree sys;
  // The first piece spans 2^64 values, so a 64-bit size computed as last - first + 1 would wrap to
  // 0 and look small.
  sys.write("devices/system/node/node0/cpulist", "0-18446744073709551615,3");
  EXPECT_EQ(cpus_for_numa_node(0), (Cpus{3}));
}

TEST(NumaNodeCount, Entries) {
  SysfsTree sys;
  EXPECT_EQ(numa_node_count(), 0u);  // no node directory
  for (const char* e :
       {"node0", "node1", "node12", "node", "nodeX", "node1a", "has_cpu", "possible", "Node2", "xnode3"})
    sys.mkdir(std::string("devices/system/node/") + e);
  sys.write("devices/system/node/online", "0-1\n");
  // Only node0, node1 and node12 match "node" plus digits. The result counts entries: it is
  // neither the highest number plus one (13) nor the 2 that the online file suggests.
  EXPECT_EQ(numa_node_count(), 3u);
}

TEST(RdmaDeviceNumaNode, FileContents) {
  struct Case {
    std::string content;
    std::optional<std::int32_t> node;
  };
  // The kernel writes -1 for a device without a node, which becomes nullopt. 2147483648 is one
  // past the largest int32 and is refused, not wrapped.
  const Case cases[] = {
      {"-1\n", std::nullopt},
      {"1\n", 1},
      {"0", 0},
      {"+2", 2},
      {" 3 \n", 3},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"x", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
  };
  SysfsTree sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    sys.write("class/infiniband/mlx5_0/device/numa_node", c.content);
    EXPECT_EQ(rdma_device_numa_node("mlx5_0"), c.node);
  }
  EXPECT_EQ(rdma_device_numa_node("mlx5_1"), std::nullopt);
}

Cpus allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the answer depends on which thread calls this.
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  Cpus cpus;
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Affinity of a fresh thread before and after it pins itself, so that the test process
// keeps its own.
std::pair<Cpus, Cpus> pin_in_thread(const Cpus& cpus) {
  std::pair<Cpus, Cpus> result;
  // The join makes both masks readable without a lock.
  std::thread([&] {
    result.first = allowed_cpus();
    pin_current_thread(cpus);
    result.second = allowed_cpus();
  }).join();
  return result;
}

class PinTest : public testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would switch pinning off and break the positive test.
    unsetenv("TAV_NO_PIN");
    allowed_ = allowed_cpus();
    // With a single CPU the mask looks the same whether or not the pin worked.
    if (allowed_.size() < 2) GTEST_SKIP() << "needs at least two usable CPUs to see a pin";
    target_ = allowed_.back();
  }
  void TearDown() override { unsetenv("TAV_NO_PIN"); }

  void two_nodes() const {
    sys_.mkdir("devices/system/node/node0");
    sys_.mkdir("devices/system/node/node1");
  }

  SysfsTree sys_;
  Cpus allowed_;
  std::uint64_t target_ = 0;
};

TEST_F(PinTest, PinsOnAHostWithTwoNodes) {
  two_nodes();
  // CPU 5000 does not fit a cpu_set_t; it is dropped and the rest of the list still applies.
  auto [before, after] = pin_in_thread({target_, 5000});
  EXPECT_EQ(before, allowed_);
  EXPECT_EQ(after, Cpus{target_});
}

TEST_F(PinTest, LeavesTheThreadAlone) {
  struct Case {
    const char* what;
    std::vector<const char*> nodes;
    const char* no_pin;  // TAV_NO_PIN value, nullptr for unset
    bool use_target;     // pin to {target} rather than to `cpus`
    Cpus cpus;
  };
  // Each row breaks one condition for pinning. The "" and "0" rows show that TAV_NO_PIN counts by
  // being set, whatever its value.
  const Case cases[] = {
      {"one NUMA node", {"node0"}, nullptr, true, {}},
      {"topology unknown", {}, nullptr, true, {}},
      {"TAV_NO_PIN empty", {"node0", "node1"}, "", true, {}},
      {"TAV_NO_PIN 0", {"node0", "node1"}, "0", true, {}},
      {"empty CPU list", {"node0", "node1"}, nullptr, false, {}},
      {"only CPUs of 1024 and above", {"node0", "node1"}, nullptr, false, {1024, 4096, ~0ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous row's nodes; "topology unknown" creates none and needs the directory
    // gone.
    sys_.remove("devices/system/node");
    for (const char* n : c.nodes) sys_.mkdir(std::string("devices/system/node/") + n);
    if (c.no_pin)
      setenv("TAV_NO_PIN", c.no_pin, 1);
    else
      unsetenv("TAV_NO_PIN");
    auto [before, after] = pin_in_thread(c.use_target ? Cpus{target_} : c.cpus);
    EXPECT_EQ(before, allowed_);
    EXPECT_EQ(after, allowed_);
  }
}

}  // namespace
}  // namespace tavrin
