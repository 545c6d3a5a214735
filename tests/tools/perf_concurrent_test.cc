// tavrin-perf with several writer threads and completion callbacks on the event loops at
// once; in the ThreadSanitizer build the tool itself runs instrumented.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/perf_kit.h"

namespace tavrin_test {
namespace {

TEST(PerfConcurrent, ThreadsShareTheCallbacksWithoutLosingANotice) {
  const struct {
    std::vector<std::string> mode;
    unsigned verified;  // notified: every message, warm-up included; plain: what the slots hold
  } cases[] = {
      {{"-N"}, 4 * 155},
      {{"-R"}, 4 * 3},
      // Batches of three, each call's notices coming back while the next one is written.
      {{"-N", "--batch", "3"}, 4 * 155},
      {{"-R", "--batch", "4"}, 4 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.size() > 1 ? c.mode[0] + " --batch " + c.mode[2] : c.mode[0]);
    Server server({"-d", "mlx5_0", "--json"});
    ASSERT_FALSE(server.port.empty());
    std::vector<std::string> args{kPerf, "client", "127.0.0.1", "-p", server.port, "-d",       "mlx5_1", "-t",
                                  "4",   "-q",     "3",         "-s", "32,3000",   "-n",       "150",    "-w",
                                  "5",   "--verify", "--json"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    ToolProcess client(args);
    ASSERT_EQ(client.wait(120000), 0) << client.err();
    ASSERT_EQ(server.proc.wait(30000), 0) << server.proc.err();
    const auto lines = json_lines(client.out());
    ASSERT_EQ(lines.size(), 2u);
    for (const Json& j : lines) {
      EXPECT_EQ(j["messages"].u64(), 600u);
      EXPECT_EQ(j["bad_bytes"].u64(), 0u);
      EXPECT_EQ(j["verified_messages"].u64(), c.verified);
    }
  }
}

}  // namespace
}  // namespace tavrin_test
