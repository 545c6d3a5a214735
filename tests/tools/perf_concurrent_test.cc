// tavrin-perf with several writer threads and completion callbacks on the event loops at
// once; in the ThreadSanitizer build the tool itself runs instrumented.
#include <gtest/gtest.h>

#include "tests/tools/perf_kit.h"

namespace tavrin_test {
namespace {

TEST(PerfConcurrent, ThreadsShareTheCallbacksWithoutLosingANotice) {
  for (const char* mode : {"-N", "-R"}) {
    SCOPED_TRACE(mode);
    Server server({"-d", "mlx5_0", "--json"});
    ASSERT_FALSE(server.port.empty());
    ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", mode,       "-t",    "4", "-q",
                        "3",   "-s",     "32,3000",   "-n", "150",       "-w", "5",      "--verify", "--json"});
    ASSERT_EQ(client.wait(120000), 0) << client.err();
    ASSERT_EQ(server.proc.wait(30000), 0) << server.proc.err();
    const auto lines = json_lines(client.out());
    ASSERT_EQ(lines.size(), 2u);
    for (const Json& j : lines) {
      EXPECT_EQ(j["messages"].u64(), 600u);
      EXPECT_EQ(j["bad_bytes"].u64(), 0u);
      EXPECT_EQ(j["verified_messages"].u64(), std::string(mode) == "-N" ? 4u * 155u : 4u * 3u);
    }
  }
}

}  // namespace
}  // namespace tavrin_test
