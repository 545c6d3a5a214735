// The endurance run's processes: its two role processes end with the hub that started them,
// even when the hub is killed outright in the middle of a run.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tool_process.h"
#include "tests/support/wait.h"

namespace {

// Processes whose parent is `parent`, from /proc/<pid>/stat (the parent is the field after
// the state, which follows the parenthesised name).
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.insert(pid);
  }
  ::closedir(dir);
  return out;
}

TEST(SoakProcesses, RolesEndWhenTheHubIsKilled) {
  // Orphans come to this process rather than to init, so it can tell when they end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* when;
    const char* hub_says;  // before the kill; empty: at once
  };
  // At once, the roles are setting up and then wait for the hub (for up to an hour); in the
  // run, they are writing to it and acknowledging its writes.
  const std::vector<Case> cases = {{"while the roles set up", ""}, {"in the run", "] writing: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    tavrin_test::ToolProcess hub({std::string(TAVRIN_BINARY_DIR) + "/bench/tavrin_soak", "--writes", "1000000000"});
    ASSERT_GT(hub.pid(), 0);
    std::set<pid_t> roles;
    ASSERT_TRUE(tavrin_test::eventually(
        [&] {
          roles = children_of(hub.pid());
          return roles.size() == 2;
        },
        std::chrono::seconds(60)))
        << "the hub started " << roles.size() << " role processes\n"
        << hub.out() << hub.err();
    ASSERT_TRUE(tavrin_test::eventually([&] { return hub.out().find(c.hub_says) != std::string::npos; },
                                        std::chrono::seconds(60)))
        << hub.out() << hub.err();

    const pid_t hub_pid = hub.pid();
    hub.kill_now();
    // Well within the shortest wait of a role for its hub (2 minutes).
    std::set<pid_t> ended;
    const bool all_ended = tavrin_test::eventually(
        [&] {
          for (const pid_t pid : roles) {
            if (ended.count(pid) == 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) ended.insert(pid);
          }
          return ended.size() == roles.size();
        },
        std::chrono::seconds(30));
    for (const pid_t pid : roles) {
      if (ended.count(pid) != 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(all_ended) << ended.size() << " of the 2 role processes ended with their hub\n" << hub.err();
    // What the killed hub could not clean up.
    std::remove(("/tmp/tavrin_soak_" + std::to_string(hub_pid) + ".topology").c_str());
  }
}

}  // namespace
