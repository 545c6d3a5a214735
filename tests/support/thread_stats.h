// What the kernel counts for a thread of this process, found by its name: CPU time and
// context switches. A voluntary switch is a wait that blocked (a sleep, a futex wait); giving
// the core away with sched_yield counts as an involuntary one.
//
//   std::vector<pid_t> loops = tavrin_test::threads_named("tavrin-nic0");
//   std::optional<tavrin_test::ThreadCounts> c = tavrin_test::thread_counts(loops.at(0));
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_test {

// Ids of the threads named `name` of process `pid` (0: this process), in no particular order.
inline std::vector<pid_t> threads_named(std::string_view name, pid_t pid = 0) {
  const std::string tasks = pid == 0 ? std::string("/proc/self/task/") : "/proc/" + std::to_string(pid) + "/task/";
  std::vector<pid_t> out;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(dir);
  return out;
}

struct ThreadCounts {
  std::uint64_t cpu_ns = 0;  // time on a CPU
  std::uint64_t voluntary_switches = 0;
  std::uint64_t involuntary_switches = 0;
};

// The counts of thread `tid` of this process; nothing when it has gone or the kernel keeps
// no scheduler statistics (no /proc/.../schedstat).
inline std::optional<ThreadCounts> thread_counts(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  ThreadCounts c;
  std::ifstream schedstat(dir + "/schedstat");
  if (!(schedstat >> c.cpu_ns)) return std::nullopt;
  std::ifstream status(dir + "/status");
  bool voluntary = false;
  bool involuntary = false;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    const std::uint64_t value = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    if (key == "voluntary_ctxt_switches") {
      c.voluntary_switches = value;
      voluntary = true;
    } else if (key == "nonvoluntary_ctxt_switches") {
      c.involuntary_switches = value;
      involuntary = true;
    }
  }
  if (!voluntary || !involuntary) return std::nullopt;
  return c;
}

}  // namespace tavrin_test
