// Hosts made of loopback addresses: each host is its own rendezvous directory and a topology
// that names the host, whose GIDs are the host's address (127.a.b.<host>, unique to this test
// process) and a link-local one, so processes of different hosts share no memory and meet only over TCP. The test
// process is host 1; helper processes are started on other hosts with host_command().
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sft {

class LoopbackHosts {
 public:
  static constexpr int kAgentPort = 4791;

  // Host `i`'s IPv4 address.
  static std::string ip(int i) {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + (pid >> 8) % 250) + "." + std::to_string(pid & 255) + "." + std::to_string(i);
  }

  static const std::string& dir() {
    static const std::string d = [] {
      char tmpl[] = "/tmp/sf-hosts-XXXXXX";
      const char* made = mkdtemp(tmpl);
      return std::string(made ? made : "");
    }();
    return d;
  }

  // Makes host i's directory and topology; the same files every time.
  static bool make(int i) {
    const std::string base = dir() + "/h" + std::to_string(i);
    if (dir().empty() || (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)) return false;
    std::ofstream topo(base + ".topo");
    // As on a RoCE port: the link-local entry first, then the IPv4 one (the kit's index 1).
    topo << "host h" << i << "\ntime_scale 1\ndevice mlx5_0\n  port 1\n    link_layer ethernet\n    netdev lo 1 " << ip(i)
         << "\n    gid 0 fe80::200:ff:fe00:" << i << " roce_v2 lo\n    gid 1 " << ip(i) << " roce_v2 lo\n";
    return static_cast<bool>(topo);
  }

  // The environment of a process on host i.
  static std::vector<std::string> env(int i) {
    const std::string base = dir() + "/h" + std::to_string(i);
    return {"XDG_RUNTIME_DIR=" + base, "SOFTFABRIC_TOPOLOGY=" + base + ".topo"};
  }

  // Makes this process host 1; before its first verbs call.
  static bool become_host1() {
    if (!make(1)) return false;
    for (const std::string& kv : env(1)) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    return true;
  }

  // exe and args for PeerProcess::start, run on host i.
  static std::vector<std::string> host_command(int i, const std::string& exe, const std::vector<std::string>& args) {
    make(i);
    std::vector<std::string> argv = env(i);
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  static void remove_all() {
    std::error_code ec;
    if (!dir().empty()) std::filesystem::remove_all(dir(), ec);
  }
};

}  // namespace sft
