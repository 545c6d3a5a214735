// A child process driven by text lines over its stdin/stdout: the second host of the
// two-process tests and of the benchmark (the peer executable, peer_main.cc).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>

namespace sft {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  // fork + exec of `exe` with `args`; its stdin and stdout become our pipes.
  bool start(const std::string& exe, const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);  // a dead child must fail our writes, not kill us
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return false;
    }
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
      close(to_child[1]);
      close(from_child[0]);
      return false;
    }
    in_ = to_child[1];
    out_ = from_child[0];
    return true;
  }

  bool send(const std::string& line) {
    std::string l = line + "\n";
    return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Next line from the child, without its newline; absent on EOF or timeout.
  std::optional<std::string> read_line(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // One command, one reply.
  std::optional<std::string> ask(const std::string& line, int timeout_ms = 5000) {
    if (!send(line)) return std::nullopt;
    return read_line(timeout_ms);
  }

  // Kills the child at once, as a crash would, and reaps it.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close_fds();
  }

  // Asks the child to quit; kills it if it does not within two seconds. Exit status or -1.
  int stop() {
    int status = -1;
    if (pid_ > 0) {
      send("quit");
      close_fds();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          status = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pid_ = -1;
    }
    close_fds();
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Stops the child (SIGSTOP) and waits until the kernel has stopped it; false if it has not
  // within 30 s.
  bool pause_now() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    // Every thread of the child must reach the stop, which a loaded machine may take seconds to
    // let them do: the limit only bounds a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

  bool resume() { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

  // Stopped by a signal, as /proc/<pid>/stat says.
  bool stopped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  }

  pid_t pid() const { return pid_; }

 private:
  void close_fds() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The writer helper's immediates: its writes numbered from 0, with this bit set.
constexpr uint32_t kWriterImm = 1u << 31;

// What a target peer announces: everything an initiator needs to reach its memory.
struct PeerTarget {
  uint32_t dctn = 0;
  ibv_gid gid{};
  uint16_t lid = 0;
  uint32_t rkey = 0;
  uint64_t addr = 0;
  uint64_t len = 0;
};

inline std::string gid_hex(const ibv_gid& g) {
  char s[33];
  for (int i = 0; i < 16; ++i) snprintf(s + 2 * i, 3, "%02x", g.raw[i]);
  return std::string(s, 32);
}

inline bool parse_gid_hex(const std::string& hex, ibv_gid* g) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    g->raw[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// "ready <dctn> <gid> <lid> <rkey> <addr> <len>"
inline std::optional<PeerTarget> parse_ready(const std::string& line) {
  std::istringstream in(line);
  std::string word, gid;
  PeerTarget t;
  if (!(in >> word >> t.dctn >> gid >> t.lid >> t.rkey >> t.addr >> t.len) || word != "ready") return std::nullopt;
  if (!parse_gid_hex(gid, &t.gid)) return std::nullopt;
  return t;
}

}  // namespace sft
