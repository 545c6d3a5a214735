// The fabric's topology for a test process. The fabric reads SOFTFABRIC_TOPOLOGY once, at the
// first verbs call of the process, so a topology must be in place before it (at static
// initialisation, at the top of main, or in the first test), and a second, different one
// cannot take effect in the same process.
//
//   const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 4}));
//
// Binaries whose cases need different topologies call use_topology(text) at the start of
// each case: it installs the first one asked for, and runs a case that needs another in a
// fresh process of the same executable, so a binary run whole still runs every case.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"

namespace tavrin_test {

// A topology file in a fresh temporary directory, named by SOFTFABRIC_TOPOLOGY from the
// object's construction on. The file stays until the object goes, so a fabric that reads it
// late (or a child process) still finds it. The variable is left set when the object goes: a
// static object goes at exit, when the fabric's threads may still read the environment, and
// changing it then races with them.
class TopologyFile {
 public:
  explicit TopologyFile(std::string_view text) : text_(text) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "topology-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed for " << tmpl << ": " << std::strerror(errno);
      return;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) ADD_FAILURE() << "cannot write " << tmpl;
    path_ = tmpl;
    ::setenv(SF_TOPOLOGY_ENV, path_.c_str(), 1);
  }
  ~TopologyFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TopologyFile(const TopologyFile&) = delete;
  TopologyFile& operator=(const TopologyFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::filesystem::path path_;
};

// Runs the current test alone in a fresh process of this executable and fails the test here
// with the child's output when the child fails.
inline void run_current_test_in_child() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int out[2];
  ASSERT_EQ(::pipe(out), 0) << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // The child installs its own topology before its first verbs call.
    ::unsetenv(SF_TOPOLOGY_ENV);
    std::array<char*, 3> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string output;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(out[0], chunk.data(), chunk.size());
    if (n > 0) {
      output.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (passed && output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "skipped in its own process (" << filter << "):\n" << output;
  }
  const bool ran = output.find("[  PASSED  ] 1 test") != std::string::npos;
  EXPECT_TRUE(passed && ran) << "run in its own process (" << filter << "):\n" << output;
}

// True when this process has `text` as its topology: installed now if none was yet. For a
// case that needs another, runs the case in a child process and returns false; the caller
// returns then (the child's outcome is this case's).
inline bool use_topology(std::string_view text) {
  static std::optional<TopologyFile> installed;
  if (!installed) {
    installed.emplace(text);
    return true;
  }
  if (installed->text() == text) return true;
  run_current_test_in_child();
  return false;
}

}  // namespace tavrin_test
