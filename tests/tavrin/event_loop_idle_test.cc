// An event loop with nothing to do: it sleeps between looks at its NIC rather than spinning,
// and TAVRIN_LOOP_SPIN_US, read once per process, is taken or refused with a record (so each
// value is tried in a process of its own: this executable, run again as a child).
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tests/support/node_fixture.h"
#include "tests/support/thread_stats.h"
#include "tests/support/tool_process.h"

namespace {

using tavrin_test::ThreadCounts;

// Set in the child: it starts one loop, stops it and prints the loop's records.
constexpr char kChildEnv[] = "TAVRIN_IDLE_TEST_CHILD";

// The loop thread of NIC 0 of the one node this process runs, once it runs.
std::optional<pid_t> loop_thread() {
  std::optional<pid_t> tid;
  tavrin_test::eventually([&] {
    const std::vector<pid_t> found = tavrin_test::threads_named("tavrin-nic0");
    if (found.size() == 1) tid = found[0];
    return tid.has_value();
  });
  return tid;
}

// A sleep is a voluntary switch and a spin makes none, whatever else runs on the machine: an
// idle loop must make them at a steady rate, each after a short look at its NIC. A loop that
// spins instead makes none while it burns the CPU time it gets (less on a busy machine, but
// never as little as one look's worth per sleep).
TEST(EventLoopIdle, SleepsBetweenLooksAtItsNic) {
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
  tavrin_start_event_loops(node.get());
  const std::optional<pid_t> tid = loop_thread();
  ASSERT_TRUE(tid.has_value()) << "no thread tavrin-nic0";
  std::optional<ThreadCounts> first = tavrin_test::thread_counts(*tid);
  if (!first) GTEST_SKIP() << "the kernel keeps no scheduler statistics of threads";

  // Past its start (the spin after it included): from its first sleep on.
  ASSERT_TRUE(tavrin_test::eventually(
      [&] {
        first = tavrin_test::thread_counts(*tid);
        return first && first->voluntary_switches > 0;
      },
      std::chrono::seconds(5)))
      << "the idle loop never slept";
  // Until it has slept kSleeps more times, or for kWindow at most (a loaded machine wakes it
  // less often, but still hundreds of times in that while).
  constexpr std::uint64_t kSleeps = 2000;
  constexpr auto kWindow = std::chrono::seconds(2);
  ThreadCounts last = *first;
  tavrin_test::eventually(
      [&] {
        if (std::optional<ThreadCounts> now = tavrin_test::thread_counts(*tid)) last = *now;
        return last.voluntary_switches - first->voluntary_switches >= kSleeps;
      },
      kWindow);
  tavrin_stop_event_loops(node.get());

  // A look and a sleep take about 10 us of CPU here, sanitizers included.
  constexpr std::uint64_t kMinSleeps = 20;
  constexpr std::uint64_t kMaxCpuNsPerSleep = 500'000;
  const std::uint64_t sleeps = last.voluntary_switches - first->voluntary_switches;
  const std::uint64_t cpu_ns = last.cpu_ns - first->cpu_ns;
  EXPECT_GE(sleeps, kMinSleeps) << "in " << cpu_ns / 1000 << " us of CPU";
  EXPECT_LE(cpu_ns, (sleeps + 1) * kMaxCpuNsPerSleep) << "over " << sleeps << " sleeps";
}

// Run in a child: the loop's records of a start and stop, one per line.
int child_main() {
  tavrin_test::CapturedLog log;
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_0"});
  if (node == nullptr) {
    std::fprintf(stderr, "%s\n", tavrin_test::last_error_text().c_str());
    return 2;
  }
  tavrin_start_event_loops(node.get());
  // The setting is read after this record, before the loop's first look; the stop joins it.
  const bool started =
      tavrin_test::eventually([&] { return log.count("tavrin::event_loop", "tavrin NIC0 event loop started") > 0; });
  tavrin_stop_event_loops(node.get());
  for (const std::string& m : log.messages("tavrin::event_loop")) std::printf("%s\n", m.c_str());
  return started ? 0 : 3;
}

TEST(EventLoopSpinSetting, AValueThatIsNoNumberOfMicrosecondsIsRecorded) {
  struct Case {
    const char* value;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"12abc", true}, {"", true},     {"-5", true},       {"1000001", true}, {"99999999999999999999999", true},
      {"0", false},    {"250", false}, {"1000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TAVRIN_LOOP_SPIN_US=\"") + c.value + "\"");
    tavrin_test::ToolProcess child({"/proc/self/exe"},
                                   {std::string(kChildEnv) + "=1", std::string("TAVRIN_LOOP_SPIN_US=") + c.value});
    ASSERT_EQ(child.wait(60'000), 0) << child.out() << child.err();
    const std::vector<std::string> lines = tavrin_test::lines_of(child.out());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tavrin NIC0 event loop started"), 1) << child.out();
    std::vector<std::string> spin_records;
    for (const std::string& line : lines) {
      if (line.starts_with("TAVRIN_LOOP_SPIN_US=")) spin_records.push_back(line);
    }
    if (c.refused) {
      EXPECT_EQ(spin_records, std::vector<std::string>{std::string("TAVRIN_LOOP_SPIN_US=\"") + c.value +
                                                       "\" is not a number of microseconds up to 1000000; the "
                                                       "loops spin 100 us"});
    } else {
      EXPECT_TRUE(spin_records.empty()) << child.out();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kChildEnv) != nullptr) return child_main();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
