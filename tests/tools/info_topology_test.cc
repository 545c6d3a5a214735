// tavrin-info on a host whose GID tables hold RoCE v1 and v2 entries for the same
// addresses, link-local and global ones, beside an InfiniBand port and a device without
// DC: the cases where "which GID did it pick, and why" gets asked.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tools/info_kit.h"

namespace tavrin_test {
namespace {

// Gives the fabric a topology of its own through a temporary file, then asks both the tool and the
// library in this process about it, so that a difference between them is a difference in how they
// choose. The order of the GID lines matters: on mlx5_0 the v1 entry of an address comes before
// its v2 entry, so taking the first match and preferring v2 give different answers. The tests
// spell out the indices, LID and addresses written here, so both have to change together.
constexpr const char* kTopology = R"(
device mlx5_0
  port 1
    link_layer ethernet
    netdev sfeth0 1001 192.0.2.1 fe80::200:ff:fe00:1 2001:db8::1
    gid 0 fe80::200:ff:fe00:1 roce_v1 sfeth0
    gid 1 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 2 192.0.2.1 roce_v1 sfeth0
    gid 3 192.0.2.1 roce_v2 sfeth0
    gid 4 2001:db8::1 roce_v2 sfeth0
device mlx5_1
  port 1
    link_layer infiniband
    lid 0x1a
    netdev ib0 1003 10.0.0.1
    gid 0 fe80::2:c903:0:1 ib -
device mlx5_2
  dc 0
  port 1
    link_layer ethernet
    gid 0 192.0.2.3 roce_v2 -
)";

// The topology is set up once for the suite, not for each test, because a later change would not
// reach this process's fabric. For the same reason, a verbs call made earlier in the process, by
// another suite for example, would leave these tests with the wrong devices.
class InfoTopology : public ::testing::Test {
 protected:
  // The fabric reads the topology at this process's first verbs call, and the tools inherit
  // the variable.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    path_ = std::filesystem::temp_directory_path() / ("tavrin-info-topology-" + std::to_string(getpid()));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(path_) << kTopology;
    setenv("SOFTFABRIC_TOPOLOGY", path_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SOFTFABRIC_TOPOLOGY");
    std::filesystem::remove(path_);
  }
  static inline std::filesystem::path path_;
};

TEST_F(InfoTopology, ListsGidTypesLidsAndDcSupport) {
  const InfoRun r = run_info({});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& devices = r.json["devices"].arr();
  ASSERT_EQ(devices.size(), 3u);
  const auto& roce = devices[0]["ports"].arr()[0]["gids"].arr();
  ASSERT_EQ(roce.size(), 5u);
  // Indexed by GID index, in step with link_local below and with the gid lines of mlx5_0.
  const char* types[] = {"RoCE v1", "RoCE v2", "RoCE v1", "RoCE v2", "RoCE v2"};
  const bool link_local[] = {true, true, false, false, false};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(roce[i]["index"].num(), i);
    EXPECT_EQ(roce[i]["type"].str(), types[i]) << i;
    EXPECT_EQ(roce[i]["link_local"].boolean(), link_local[i]) << i;
  }
  EXPECT_EQ(roce[4]["gid"].str(), "2001:db8::1");
  const Json& ib = devices[1]["ports"].arr()[0];
  EXPECT_EQ(ib["link_layer"].str(), "InfiniBand");
  // The topology gives the LID as 0x1a, which is 16 + 10 = 26.
  EXPECT_EQ(ib["lid"].num(), 26);
  EXPECT_TRUE(ib["sysfs_lid"].is_null());  // what the library would read: no sysfs here
  EXPECT_EQ(ib["gids"].arr()[0]["type"].str(), "IB");
  EXPECT_TRUE(devices[0]["dc"]["supported"].boolean());
  EXPECT_FALSE(devices[2]["dc"]["supported"].boolean());
}

TEST_F(InfoTopology, ResolveNamesTheGidIndexTheLibraryOpens) {
  const ResolveCase cases[] = {
      {"192.0.2.1", "mlx5_0", 3, "RoCE v2",
       "RoCE v2 entry carrying the address is preferred: mlx5_0:1:3 over the earlier mlx5_0:1:2"},
      {"::ffff:192.0.2.1", "mlx5_0", 3, "RoCE v2", "preferred"},
      {"fe80::200:ff:fe00:1", "mlx5_0", 1, "RoCE v2", "mlx5_0:1:1 over the earlier mlx5_0:1:0"},
      {"2001:db8::1", "mlx5_0", 4, "RoCE v2", "the first entry carrying the address"},
      {"mlx5_0", "mlx5_0", 0, "RoCE v1", "no GID index given"},
      {"mlx5_0:1:2", "mlx5_0", 2, "RoCE v1", "the GID index given"},
      {"mlx5_0:4", "mlx5_0", 4, "RoCE v2", "the GID index given"},
      {"mlx5_1", "mlx5_1", 0, "IB", "no GID index given"},
      {"192.0.2.3", nullptr, 0, "", "the first entry carrying the address"},
      {"10.0.0.1", nullptr, 0, "", "no GID carries the address"},
  };
  for (const auto& c : cases) expect_resolve_matches_library(c);
}

TEST_F(InfoTopology, ResolveShowsEveryCandidateAndWarnsAboutV1AndLinkLocalPicks) {
  const InfoRun v4 = run_info({"resolve", "192.0.2.1"});
  const auto& cands = v4.json["candidates"].arr();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0]["index"].num(), 2);
  EXPECT_EQ(cands[0]["type"].str(), "RoCE v1");
  EXPECT_EQ(cands[1]["index"].num(), 3);
  EXPECT_NE(cands[1]["verdict"].str().find("displaces the RoCE v1 candidate"), std::string::npos);
  EXPECT_TRUE(v4.json["notes"].arr().empty());

  const InfoRun dev = run_info({"resolve", "mlx5_0"});
  ASSERT_EQ(dev.json["notes"].arr().size(), 1u);
  // Only 3 and 4 are offered: index 1 is v2 but link-local, and index 2 is global but v1.
  EXPECT_NE(dev.json["notes"].arr()[0].str().find("link-local RoCE v1; this port's global RoCE v2 entries: 3, 4"),
            std::string::npos)
      << dev.json["notes"].arr()[0].str();

  const InfoRun ib = run_info({"resolve", "mlx5_1"});
  EXPECT_EQ(ib.json["link_layer"].str(), "InfiniBand");
  ASSERT_EQ(ib.json["notes"].arr().size(), 1u);
  // The note speaks of LID 0 although the port's LID is 26, because the library takes the LID from
  // sysfs, which is absent here.
  EXPECT_NE(ib.json["notes"].arr()[0].str().find("LID 0"), std::string::npos);

  const InfoRun nodc = run_info({"resolve", "192.0.2.3"});
  EXPECT_EQ(nodc.json["error"].str(), "DC transport not supported (requires mlx5/ConnectX-4+)");
  EXPECT_EQ(nodc.json["error_code"].num(), TAVRIN_ERROR_DC_NOT_SUPPORTED);
  // The device is named even though the resolve failed, so the user can see which one lacks DC.
  EXPECT_EQ(nodc.json["device"].str(), "mlx5_2");
}

}  // namespace
}  // namespace tavrin_test
