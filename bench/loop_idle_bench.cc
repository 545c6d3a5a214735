// What the event loops' idle modes cost and give, interleaved in one run, medians over rounds:
//
//   idle      CPU of the whole process (/proc/self/stat, fabric included) per NIC once the
//             loops are quiet, for 1 and 8 nodes of one NIC each, spin against block
//   wake      one-way time of a 64 B notified write to the receiver's callback after a pause
//             longer than the quiet time, so that a blocking receiver is asleep (block, and
//             spin for comparison), against a bare cross-process wake-up: one process writes
//             8 bytes into a Unix datagram socket the other sleeps on in poll
//   talk      the same write in a conversation (each write sent as soon as the previous
//             one's notice is back, so arrivals are closer than the quiet time), block and
//             spin
//
//   loop_idle_bench [--rounds R] [--samples N] [--idle-seconds S] [--gap-us G]
//
// Each round measures every contender once, in turn. Run it beside a CPU load (stress-ng)
// for the loaded figures. On the software fabric:
//   LD_LIBRARY_PATH=<build>/softfabric <build>/bench/loop_idle_bench
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "tavrin.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench_kit::die;
using bench_kit::now_ns;
using bench_kit::recv_all;
using bench_kit::send_all;

// utime + stime of this process, in clock ticks.
std::uint64_t process_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) die("unreadable /proc/self/stat");
  std::vector<std::string> fields;
  std::string f;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += line[i];
    }
  }
  if (fields.size() < 13) die("short /proc/self/stat");
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<std::int64_t> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
  };
  return {at(0.5), at(0.99)};
}

struct Options {
  int rounds = 5;
  int samples = 300;
  double idle_seconds = 3;
  int gap_us = 3000;  // longer than the default quiet time (1 ms)
};

// ---- idle: nodes of one process, loops started, nothing arriving ----

double idle_pct_per_nic(std::size_t nodes, tavrin_loop_idle mode, double seconds) {
  std::vector<tavrin_node*> list;
  for (std::size_t i = 0; i < nodes; ++i) {
    const char* addr[1] = {i % 2 == 0 ? "mlx5_0" : "mlx5_1"};
    tavrin_node* n = tavrin_init(addr, 1, nullptr);
    if (n == nullptr) die("tavrin_init");
    if (tavrin_set_loop_idle(n, mode) != 0) die("tavrin_set_loop_idle");
    tavrin_start_event_loops(n);
    list.push_back(n);
  }
  // Past the loops' start, their spin and their quiet time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::uint64_t t0 = process_ticks();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const std::uint64_t t1 = process_ticks();
  for (tavrin_node* n : list) tavrin_shutdown(n);
  return 100.0 * static_cast<double>(t1 - t0) / hz / wall / static_cast<double>(nodes);
}

// ---- two processes: the writer here, the responder a fork ----

enum Contender : std::uint8_t { kProbe, kWakeBlock, kWakeSpin, kTalkBlock, kTalkSpin, kDone };
const char* const kNames[] = {"probe: fd wake-up", "wake, block", "wake, spin", "talk, block", "talk, spin"};

bool blocking(Contender c) { return c == kWakeBlock || c == kTalkBlock; }
bool paused(Contender c) { return c == kProbe || c == kWakeBlock || c == kWakeSpin; }

struct Node {
  tavrin_node* node = nullptr;
  tavrin_buffer_desc* mine = nullptr;
  tavrin_buffer_desc theirs{};
  void* slab = nullptr;
  std::string peer_id;
};

Node g_node;
std::vector<std::int64_t> g_one_way;  // the responder's, filled by its receive callback
std::atomic<std::uint64_t> g_notices{0};

void on_receive(std::uint32_t, std::size_t) {
  std::int64_t stamp;
  std::memcpy(&stamp, reinterpret_cast<const void*>(g_node.mine->addr), sizeof stamp);
  const std::int64_t now = now_ns();
  if (g_one_way.size() < g_one_way.capacity()) g_one_way.push_back(now - stamp);
  if (tavrin_send_completion(g_node.node, g_node.peer_id.c_str(), g_node.mine->id, 0) != 0) die("send_completion");
}

void on_completion(std::uint64_t, std::uint32_t, std::size_t) { g_notices.fetch_add(1, std::memory_order_release); }

void open_node(const char* device, const char* peer_id, int fd) {
  const char* addrs[1] = {device};
  g_node.node = tavrin_init(addrs, 1, nullptr);
  if (g_node.node == nullptr) die(std::string("tavrin_init ") + device);
  g_node.peer_id = peer_id;
  g_node.mine = tavrin_allocate_buffer(g_node.node, 4096);
  tavrin_send_pool* pool = tavrin_create_send_pool(g_node.node, 1, 4096);
  if (g_node.mine == nullptr || pool == nullptr) die("buffers");
  g_node.slab = tavrin_pool_get(pool);
  tavrin_peer_nic me{};
  std::memcpy(me.gid, g_node.mine->keys[0].gid, 16);
  me.dctn = tavrin_nic_dctn(g_node.node, 0);
  me.lid = tavrin_nic_lid(g_node.node, 0);
  send_all(fd, &me, sizeof me);
  send_all(fd, g_node.mine, sizeof *g_node.mine);
  tavrin_peer_nic peer{};
  recv_all(fd, &peer, sizeof peer);
  recv_all(fd, &g_node.theirs, sizeof g_node.theirs);
  tavrin_register_peer(g_node.node, peer_id, &peer, 1);
}

void set_mode(tavrin_loop_idle mode) {
  tavrin_stop_event_loops(g_node.node);
  if (tavrin_set_loop_idle(g_node.node, mode) != 0) die("tavrin_set_loop_idle");
  tavrin_start_event_loops(g_node.node);
}

int responder(int fd, int probe_fd, const Options& o) {
  open_node("mlx5_1", "writer", fd);
  g_one_way.reserve(static_cast<std::size_t>(o.samples) + 16);
  tavrin_set_receive_callback(g_node.node, on_receive);
  tavrin_start_event_loops(g_node.node);
  for (;;) {
    Contender c;
    recv_all(fd, &c, 1);
    if (c == kDone) break;
    std::vector<std::int64_t> one_way;
    if (c == kProbe) {
      for (int i = 0; i < o.samples; ++i) {
        pollfd p{probe_fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0) {
        }
        std::int64_t stamp = 0;
        if (recv(probe_fd, &stamp, sizeof stamp, 0) != sizeof stamp) die("probe receive");
        one_way.push_back(now_ns() - stamp);
      }
    } else {
      set_mode(blocking(c) ? TAVRIN_LOOP_IDLE_BLOCK : TAVRIN_LOOP_IDLE_SPIN);
      g_one_way.clear();
      const char ready = 1;
      send_all(fd, &ready, 1);
      recv_all(fd, &c, 1);  // the writer's end of the round
      one_way = g_one_way;
    }
    const std::uint64_t n = one_way.size();
    send_all(fd, &n, sizeof n);
    send_all(fd, one_way.data(), n * sizeof(std::int64_t));
  }
  tavrin_shutdown(g_node.node);
  return 0;
}

void wait_notice(std::uint64_t before) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (g_notices.load(std::memory_order_acquire) == before) {
    if (Clock::now() > deadline) die("no completion notice within 10 s");
    std::this_thread::yield();
  }
}

int writer(const Options& o) {
  int fds[2];
  int probe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || socketpair(AF_UNIX, SOCK_DGRAM, 0, probe) != 0)
    die("socketpair");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    close(probe[0]);
    std::_Exit(responder(fds[1], probe[1], o));
  }
  close(fds[1]);
  close(probe[1]);
  const int fd = fds[0];
  open_node("mlx5_0", "responder", fd);
  tavrin_set_completion_callback(g_node.node, on_completion);
  tavrin_start_event_loops(g_node.node);

  std::map<int, std::vector<Figures>> one_way;
  std::map<std::size_t, std::vector<double>> idle_spin, idle_block;
  const auto gap = std::chrono::microseconds(o.gap_us);
  for (int r = 0; r < o.rounds; ++r) {
    for (Contender c : {kProbe, kWakeBlock, kWakeSpin, kTalkBlock, kTalkSpin}) {
      send_all(fd, &c, 1);
      if (c == kProbe) {
        for (int i = 0; i < o.samples; ++i) {
          std::this_thread::sleep_for(gap);
          const std::int64_t t0 = now_ns();
          if (send(probe[0], &t0, sizeof t0, 0) != sizeof t0) die("probe send");
        }
      } else {
        set_mode(blocking(c) ? TAVRIN_LOOP_IDLE_BLOCK : TAVRIN_LOOP_IDLE_SPIN);
        char ready;
        recv_all(fd, &ready, 1);
        for (int i = 0; i < o.samples; ++i) {
          if (paused(c)) std::this_thread::sleep_for(gap);
          const std::uint64_t before = g_notices.load(std::memory_order_acquire);
          const std::int64_t t0 = now_ns();
          std::memcpy(g_node.slab, &t0, sizeof t0);
          if (tavrin_write_one(g_node.node, &g_node.theirs, g_node.slab, 64, 0, 1) != 0) die("tavrin_write_one");
          wait_notice(before);
        }
        send_all(fd, &c, 1);
      }
      std::uint64_t n = 0;
      recv_all(fd, &n, sizeof n);
      std::vector<std::int64_t> v(n);
      recv_all(fd, v.data(), n * sizeof(std::int64_t));
      one_way[c].push_back(percentiles(std::move(v)));
    }
    // This process's own node would count in its CPU.
    tavrin_stop_event_loops(g_node.node);
    for (std::size_t nodes : {std::size_t{1}, std::size_t{8}}) {
      idle_spin[nodes].push_back(idle_pct_per_nic(nodes, TAVRIN_LOOP_IDLE_SPIN, o.idle_seconds));
      idle_block[nodes].push_back(idle_pct_per_nic(nodes, TAVRIN_LOOP_IDLE_BLOCK, o.idle_seconds));
    }
    tavrin_start_event_loops(g_node.node);
  }
  const Contender done = kDone;
  send_all(fd, &done, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  tavrin_shutdown(g_node.node);

  std::printf("64 B notified writes, %d rounds of %d samples, pauses of %d us; medians over rounds (us)\n", o.rounds,
              o.samples, o.gap_us);
  std::printf("%-20s %10s %10s\n", "", "one-way50", "one-way99");
  for (int c : {kProbe, kWakeBlock, kWakeSpin, kTalkBlock, kTalkSpin}) {
    std::vector<double> p50, p99;
    for (const Figures& f : one_way[c]) {
      p50.push_back(f.p50);
      p99.push_back(f.p99);
    }
    std::printf("%-20s %10.2f %10.2f\n", kNames[c], median(p50), median(p99));
  }
  std::printf("idle, %.1f s: CPU of the whole process per NIC (%% of one core)\n", o.idle_seconds);
  for (std::size_t nodes : {std::size_t{1}, std::size_t{8}}) {
    std::printf("  %zu node%s: spin %.2f, block %.3f\n", nodes, nodes == 1 ? "" : "s", median(idle_spin[nodes]),
                median(idle_block[nodes]));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--samples" && i + 1 < argc) {
      o.samples = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      o.idle_seconds = std::max(0.1, std::atof(argv[++i]));
    } else if (a == "--gap-us" && i + 1 < argc) {
      o.gap_us = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--samples N] [--idle-seconds S] [--gap-us G]\n", argv[0]);
      return 2;
    }
  }
  return writer(o);
}
