/*
 * Checks how a port's LID and a device's lowest port number are read from sysfs, including
 * malformed and missing entries. Each test builds a SysfsTree, and the functions under test then
 * find its files under their usual /sys paths. Bad input never raises an error: read_port_lid
 * answers with nullopt and lowest_port with 1.
 */
#include "morvane-core/src/sysfs_port.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sysfs_tree.h"

namespace morvane_core {
namespace {

using tavrin_test::SysfsTree;

TEST(ReadPortLid, FileContents) {
  struct Case {
    std::string content;
    std::optional<std::uint16_t> lid;
  };
  // 0x1a is 16 + 10 = 26. Hex needs a lowercase 0x prefix, so "1a" and "0X1a" are refused, while
  // "26" is read as decimal. 65535 is the largest value that fits; one more is refused, not
  // truncated.
  const Case cases[] = {
      {"0x1a\n", 26},
      {"0x1A", 26},
      {"0x+1a", 26},
      {"0xffff\n", 65535},
      {" \t0x1a \n", 26},
      {"26\n", 26},
      {"+26", 26},
      {"65535", 65535},
      {"0\n", std::nullopt},  // no LID assigned
      {"0x0\n", std::nullopt},
      {"0x0000", std::nullopt},
      {"0x10000", std::nullopt},
      {"65536", std::nullopt},
      {"0x", std::nullopt},
      {"0X1a", std::nullopt},
      {"1a", std::nullopt},
      {"-1", std::nullopt},
      {"0x1a 0x1b", std::nullopt},
      {"lid", std::nullopt},
      {"", std::nullopt},
  };
  SysfsTree sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    // Each case overwrites the same file, so the tree can be shared.
    sys.write("class/infiniband/mlx5_0/ports/1/lid", c.content);
    EXPECT_EQ(read_port_lid("mlx5_0", 1), c.lid);
  }
}

TEST(ReadPortLid, ReadsTheNamedDeviceAndPort) {
  SysfsTree sys;
  sys.write("class/infiniband/mlx5_0/ports/1/lid", "0x1\n");
  sys.write("class/infiniband/mlx5_0/ports/2/lid", "0x2\n");
  sys.write("class/infiniband/mlx5_1/ports/1/lid", "0x3\n");
  sys.write("class/infiniband/mlx5_0/ports/200/lid", "0x4\n");
  EXPECT_EQ(read_port_lid("mlx5_0", 1), 1);
  EXPECT_EQ(read_port_lid("mlx5_0", 2), 2);
  EXPECT_EQ(read_port_lid("mlx5_1", 1), 3);
  EXPECT_EQ(read_port_lid("mlx5_0", 200), 4);  // the port in decimal, not as a character
}

TEST(ReadPortLid, UnreadableIsAbsent) {
  SysfsTree sys;
  EXPECT_EQ(read_port_lid("mlx5_0", 1), std::nullopt);  // no device
  sys.mkdir("class/infiniband/mlx5_0/ports/1");
  EXPECT_EQ(read_port_lid("mlx5_0", 1), std::nullopt);  // no lid file
  // On Linux a directory can be opened for reading and only the read fails, so this covers a later
  // failure than the missing file.
  sys.mkdir("class/infiniband/mlx5_0/ports/1/lid");
  EXPECT_EQ(read_port_lid("mlx5_0", 1), std::nullopt);  // a directory in its place
  // The name has to be free before the link can be created.
  sys.remove("class/infiniband/mlx5_0/ports/1/lid");
  std::filesystem::create_symlink(sys.path("nowhere"), sys.path("class/infiniband/mlx5_0/ports/1/lid"));
  EXPECT_EQ(read_port_lid("mlx5_0", 1), std::nullopt);  // dangling link
}

TEST(LowestPort, Entries) {
  struct Case {
    std::vector<std::string> entries;
    std::uint8_t port;
  };
  // Names are compared as numbers: of 3, 10 and 2 the lowest is 2, while string order would pick
  // "10". Names that are no port number are skipped, and if none is left the answer is 1.
  const Case cases[] = {
      {{"1"}, 1},
      {{"2", "1"}, 1},
      {{"3", "10", "2"}, 2},
      {{"x", "lid", "4"}, 4},
      {{"+5", "7"}, 5},
      {{"300", "9"}, 9},  // 300 is no 8-bit port
      {{"255"}, 255},
      {{"x", "port1"}, 1},
      {{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    // A new tree for each case, so entries of the previous one cannot count.
    SysfsTree sys;
    sys.mkdir("class/infiniband/mlx5_0/ports");
    for (const std::string& e : c.entries) sys.mkdir("class/infiniband/mlx5_0/ports/" + e);
    EXPECT_EQ(lowest_port("/sys/class/infiniband/mlx5_0"), c.port);
  }
}

TEST(LowestPort, MissingDirectoryGivesPortOne) {
  SysfsTree sys;
  EXPECT_EQ(lowest_port("/sys/class/infiniband/mlx5_0"), 1);
  sys.write("class/infiniband/mlx5_0/ports", "a file, not a directory");
  EXPECT_EQ(lowest_port("/sys/class/infiniband/mlx5_0"), 1);
}

}  // namespace
}  // namespace morvane_core
