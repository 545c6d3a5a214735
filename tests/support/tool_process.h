// Runs the project's command-line tools as child processes: to completion with their output
// captured, or in the background (a server) with its standard error readable line by line.
// Children inherit the environment (the fabric's LD_LIBRARY_PATH among it) and are killed
// when their owner goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tavrin_test {

inline std::string tool_path(const std::string& name) { return std::string(TAVRIN_BINARY_DIR) + "/bin/" + name; }

class ToolProcess {
 public:
  // Starts `args` (args[0] the program path) with stdout and stderr on pipes, which a
  // thread of this object drains all along, so a chatty child never blocks on a full pipe.
  // `extra_env` ("NAME=value" entries) is added to the inherited environment.
  explicit ToolProcess(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pid_ > 0 && !reaped_) kill_now();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits until standard error holds `needle` (true), or the time runs out or the stream
  // ends without it (false).
  bool wait_for_stderr(const std::string& needle, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return err_text_.find(needle) != std::string::npos || ended_;
    }) && err_text_.find(needle) != std::string::npos;
  }

  // Waits for the exit and the end of its output; the exit status, or -1 after the time
  // limit (the process is killed then) or on a signal.
  int wait(int timeout_ms) {
    bool ended;
    {
      std::unique_lock lock(mutex_);
      ended = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
    }
    if (!ended) {
      kill_now();
      return -1;
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void kill_now() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_text_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }

 private:
  void drain(int out, int err) {
    int fds[2] = {out, err};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      pollfd pfd[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        if (!open[k] || (pfd[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[k], buf, sizeof buf);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          open[k] = false;
        } else {
          (k == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      }
    }
    ::close(out);
    ::close(err);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;  // guarded by mutex_
  bool ended_ = false;               // guarded by mutex_: both streams closed
  std::thread reader_;
};

// Every line of `text` (without its line feed).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tavrin_test
