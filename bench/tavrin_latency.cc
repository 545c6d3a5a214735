// Two-process latency of a 64 B notified write, interleaved with its floors in one run:
//   shm     a spin ping-pong over one shared cache line (the floor of any two-process path)
//   fabric  bare verbs: WRITE WITH IMMEDIATE posted by one process, the other spin-polls its
//           receive CQ and answers the same way (what the library adds nothing to)
//   library tavrin_write_one(notify) to the peer, whose receive callback answers with
//           tavrin_send_completion; the writer waits for its completion callback, spinning
//           when its loop thread has a core of its own (--loop-cpus), asleep otherwise
// One-way: from before the post (or the write call) to the receiver seeing it (its receive
// callback for the library), from CLOCK_MONOTONIC stamps carried in the payload: both
// processes share the host's clock. Round trip: the writer's call to the answer.
//
//   tavrin_latency [--rounds R] [--samples N] [--cpus A,B] [--loop-cpus C,D] [--idle S]
//
// Each round runs every contender once, in turn; the figures are the medians over rounds of
// each round's p50, p99 and p99.9. --cpus pins each process (writer A, responder B), and with
// it the library's loop thread, which inherits the mask; --loop-cpus moves each process's loop
// thread to a core of its own. --idle S then leaves both nodes idle for S seconds and reports
// the CPU time each process and its loop thread took meanwhile (/proc/self/task/<tid>/stat),
// the cost of an idle node with one NIC. Run on the software fabric:
//   LD_LIBRARY_PATH=<build>/softfabric <build>/bench/tavrin_latency
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane-core/src/cpu_relax.h"
#include "bench/bench_kit.h"
#include "tavrin.h"
#include "tests/softfabric/peer_process.h"
#include "tests/support/verbs_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench_kit::die;
using bench_kit::now_ns;
using bench_kit::recv_all;
using bench_kit::send_all;

template <class T>
void send_vec(int fd, const std::vector<T>& v) {
  const std::uint64_t n = v.size();
  send_all(fd, &n, sizeof n);
  send_all(fd, v.data(), n * sizeof(T));
}
template <class T>
std::vector<T> recv_vec(int fd) {
  std::uint64_t n = 0;
  recv_all(fd, &n, sizeof n);
  std::vector<T> v(n);
  recv_all(fd, v.data(), n * sizeof(T));
  return v;
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The thread id of this process's loop thread for NIC 0, by the name the library gives it.
pid_t loop_tid() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) die("opendir /proc/self/task");
  pid_t found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tavrin-nic0") found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  closedir(dir);
  if (found < 0) die("no tavrin-nic0 thread");
  return found;
}

void pin_thread(pid_t tid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(tid, sizeof set, &set) != 0) die("sched_setaffinity of the loop thread");
}

// utime + stime of a stat file, in clock ticks.
std::uint64_t cpu_ticks(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) die("unreadable " + stat_path);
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
  // Fields after the name start at state (3rd overall); utime and stime are the 14th and 15th.
  if (fields.size() < 13) die("short " + stat_path);
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

struct IdleCost {
  double process_pct;  // of one core
  double loop_pct;
};

IdleCost measure_idle(int seconds) {
  const std::string loop = "/proc/self/task/" + std::to_string(loop_tid()) + "/stat";
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::uint64_t p0 = cpu_ticks("/proc/self/stat"), l0 = cpu_ticks(loop);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t p1 = cpu_ticks("/proc/self/stat"), l1 = cpu_ticks(loop);
  return {100.0 * static_cast<double>(p1 - p0) / hz / wall, 100.0 * static_cast<double>(l1 - l0) / hz / wall};
}

// ---- shm: one line each way ----

struct alignas(64) Line {
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::int64_t> stamp{0};
};
struct Shared {
  Line ping;
  Line pong;
};

// ---- fabric: one DC target and one initiator per process ----

struct FabricEnd {
  sft::Host host;
  sft::Target target;
  sft::Initiator dci;
  sft::Region local;   // what is sent from
  sft::Region remote;  // what the peer writes into, and its receive slot
  sft::Ah ah;
  sft::PeerTarget peer;
};

struct Hello {
  std::uint32_t dctn;
  std::uint8_t gid[16];
  std::uint16_t lid;
  std::uint32_t rkey;
  std::uint64_t addr;
};

bool spin_take(ibv_cq_ex* cq, ibv_wc_status* status) {
  ibv_poll_cq_attr attr{};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::uint32_t spins = 0;
  while (ibv_start_poll(cq, &attr) != 0)
    if (++spins % 4096 == 0 && Clock::now() > deadline) return false;
  *status = cq->status;
  ibv_end_poll(cq);
  return true;
}

void fabric_open(FabricEnd& e, const char* device, int fd) {
  e.host = sft::open_host(device);
  if (!e.host.pd) die(std::string("open ") + device);
  e.target = sft::make_target(e.host, sft::kDcKey, 64, 64);
  e.dci = sft::make_initiator(e.host);
  e.local = sft::make_region(e.host, 64);
  e.remote = sft::make_region(e.host, 64);
  if (!e.target.qp || !e.dci.qp || !e.local.mr || !e.remote.mr) die("fabric setup");
  for (std::uint64_t i = 0; i < 16; ++i)
    if (sft::post_recv(e.target.srq.get(), e.remote, 64, i) != 0) die("post_recv");
  Hello mine{e.target.dctn(), {}, e.host.port.lid, e.remote.rkey(), e.remote.addr()};
  std::memcpy(mine.gid, e.host.gid.raw, 16);
  send_all(fd, &mine, sizeof mine);
  Hello theirs{};
  recv_all(fd, &theirs, sizeof theirs);
  std::memcpy(e.peer.gid.raw, theirs.gid, 16);
  e.peer.dctn = theirs.dctn;
  e.peer.lid = theirs.lid;
  e.peer.rkey = theirs.rkey;
  e.peer.addr = theirs.addr;
  e.ah = sft::make_ah(e.host, e.peer.gid, e.peer.lid);
  if (!e.ah) die("fabric address handle");
}

// Posts the 64 B notified write with the time stamp in it, and reaps its send completion.
void fabric_send(FabricEnd& e, std::int64_t stamp) {
  std::memcpy(e.local.data(), &stamp, sizeof stamp);
  sft::Wr w;
  w.op = sft::Op::WriteImm;
  w.ah = e.ah.get();
  w.dctn = e.peer.dctn;
  w.local_addr = e.local.addr();
  w.lkey = e.local.lkey();
  w.length = 64;
  w.remote_addr = e.peer.addr;
  w.rkey = e.peer.rkey;
  w.imm = 1;
  ibv_wc_status st;
  if (sft::post(e.dci, w) != 0 || !spin_take(e.dci.cq.get(), &st) || st != IBV_WC_SUCCESS) die("fabric write");
}

// Waits for the peer's write; returns the stamp it carried.
std::int64_t fabric_receive(FabricEnd& e) {
  ibv_wc_status st;
  if (!spin_take(e.target.recv_cq.get(), &st) || st != IBV_WC_SUCCESS) die("fabric receive");
  if (sft::post_recv(e.target.srq.get(), e.remote, 64, 0) != 0) die("repost");
  std::int64_t stamp;
  std::memcpy(&stamp, e.remote.data(), sizeof stamp);
  return stamp;
}

// ---- library ----

struct LibEnd {
  tavrin_node* node = nullptr;
  tavrin_buffer_desc* mine = nullptr;  // lent to the peer
  tavrin_buffer_desc theirs{};
  tavrin_send_pool* pool = nullptr;
  void* slab = nullptr;
  std::string peer_id;
};

LibEnd g_lib;
std::atomic<std::uint64_t> g_completions{0};
std::vector<std::int64_t> g_one_way;  // filled by the responder's receive callback

void on_receive_responder(std::uint32_t, std::size_t) {
  std::int64_t stamp;
  std::memcpy(&stamp, reinterpret_cast<const void*>(g_lib.mine->addr), sizeof stamp);
  const std::int64_t now = now_ns();
  if (g_one_way.size() < g_one_way.capacity()) g_one_way.push_back(now - stamp);
  if (tavrin_send_completion(g_lib.node, g_lib.peer_id.c_str(), 1, 0) != 0) die("send_completion");
}
std::mutex g_completion_mutex;
std::condition_variable g_completion_cv;

void on_completion_initiator(std::uint64_t, std::uint32_t, std::size_t) {
  {
    std::lock_guard<std::mutex> lock(g_completion_mutex);
    g_completions.fetch_add(1, std::memory_order_release);
  }
  g_completion_cv.notify_one();
}

// Waits until the completion count moves past `before`. A loop thread on a core of its own is
// watched by spinning: a yield there would hand the writer's core to whatever else the
// scheduler has queued on it and measure that instead. Otherwise the writer sleeps on the
// count, so that its core is free for the loop thread at once. False after 10 s.
bool wait_completion(std::uint64_t before, bool loop_has_own_core) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (!loop_has_own_core) {
    std::unique_lock<std::mutex> lock(g_completion_mutex);
    return g_completion_cv.wait_until(lock, deadline, [before] {
      return g_completions.load(std::memory_order_acquire) != before;
    });
  }
  std::uint32_t spins = 0;
  while (g_completions.load(std::memory_order_acquire) == before) {
    if (++spins % 4096 == 0 && Clock::now() > deadline) return false;
    morvane_core::cpu_relax();
  }
  return true;
}

void lib_open(const char* device, const char* self_id, const char* peer_id, int fd) {
  const char* addrs[1] = {device};
  g_lib.node = tavrin_init(addrs, 1, nullptr);
  if (g_lib.node == nullptr) die(std::string("tavrin_init ") + device);
  g_lib.peer_id = peer_id;
  g_lib.mine = tavrin_allocate_buffer(g_lib.node, 4096);
  g_lib.pool = tavrin_create_send_pool(g_lib.node, 1, 4096);
  if (g_lib.mine == nullptr || g_lib.pool == nullptr) die("library buffers");
  g_lib.slab = tavrin_pool_get(g_lib.pool);
  tavrin_peer_nic me{};
  std::memcpy(me.gid, g_lib.mine->keys[0].gid, 16);
  me.dctn = tavrin_nic_dctn(g_lib.node, 0);
  me.lid = tavrin_nic_lid(g_lib.node, 0);
  send_all(fd, &me, sizeof me);
  send_all(fd, g_lib.mine, sizeof *g_lib.mine);
  tavrin_peer_nic peer{};
  recv_all(fd, &peer, sizeof peer);
  recv_all(fd, &g_lib.theirs, sizeof g_lib.theirs);
  tavrin_register_peer(g_lib.node, peer_id, &peer, 1);
  (void)self_id;
}

// ---- figures ----

struct Figures {
  double p50, p99, p999;
};

Figures percentiles(std::vector<std::int64_t> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
  };
  return {at(0.5), at(0.99), at(0.999)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum Contender : std::uint8_t { kShm, kFabric, kLibrary, kIdle, kDone };
const char* const kNames[] = {"shm", "fabric", "library"};

struct Options {
  int rounds = 5;
  int samples = 2000;
  int cpu_a = -1, cpu_b = -1;
  int loop_cpu_a = -1, loop_cpu_b = -1;
  int idle_seconds = 0;
};

// ---- the two processes ----

int responder(int fd, Shared* shm, const Options& o) {
  pin(o.cpu_b);
  FabricEnd fab;
  fabric_open(fab, "mlx5_1", fd);
  lib_open("mlx5_1", "responder", "initiator", fd);
  g_one_way.reserve(static_cast<std::size_t>(o.samples) + 16);
  tavrin_set_receive_callback(g_lib.node, on_receive_responder);
  tavrin_start_event_loops(g_lib.node);
  pin_thread(loop_tid(), o.loop_cpu_b);
  for (;;) {
    Contender c;
    recv_all(fd, &c, 1);
    std::vector<std::int64_t> one_way;
    one_way.reserve(static_cast<std::size_t>(o.samples));
    if (c == kDone) break;
    if (c == kIdle) {
      const IdleCost cost = measure_idle(o.idle_seconds);
      send_all(fd, &cost, sizeof cost);
      continue;
    }
    if (c == kShm) {
      for (int i = 1; i <= o.samples; ++i) {
        while (shm->ping.seq.load(std::memory_order_acquire) != static_cast<std::uint64_t>(i)) {
        }
        one_way.push_back(now_ns() - shm->ping.stamp.load(std::memory_order_relaxed));
        shm->pong.seq.store(static_cast<std::uint64_t>(i), std::memory_order_release);
      }
    } else if (c == kFabric) {
      for (int i = 0; i < o.samples; ++i) {
        const std::int64_t stamp = fabric_receive(fab);
        one_way.push_back(now_ns() - stamp);
        fabric_send(fab, 0);
      }
    } else {
      g_one_way.clear();
      const char ready = 1;
      send_all(fd, &ready, 1);
      recv_all(fd, &c, 1);  // the initiator's end of the round
      one_way = g_one_way;
    }
    send_vec(fd, one_way);
  }
  tavrin_stop_event_loops(g_lib.node);
  tavrin_shutdown(g_lib.node);
  return 0;
}

int initiator(const Options& o) {
  const std::size_t shm_len = sizeof(Shared);
  void* mem = mmap(nullptr, shm_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die("mmap");
  auto* shm = new (mem) Shared();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("socketpair");
  // The responder is a fork: it shares the line. It opens the fabric only after the fork, so
  // it gets a fabric of its own once it runs the verbs calls.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::_Exit(responder(fds[1], shm, o));
  }
  close(fds[1]);
  const int fd = fds[0];
  pin(o.cpu_a);
  FabricEnd fab;
  fabric_open(fab, "mlx5_0", fd);
  lib_open("mlx5_0", "initiator", "responder", fd);
  tavrin_set_completion_callback(g_lib.node, on_completion_initiator);
  tavrin_start_event_loops(g_lib.node);
  pin_thread(loop_tid(), o.loop_cpu_a);

  // Only a loop thread pinned to a core other than the writer's is sure to run while the
  // writer spins.
  const bool loop_has_own_core = o.loop_cpu_a >= 0 && o.loop_cpu_a != o.cpu_a;
  std::map<int, std::vector<Figures>> one_way, round_trip;
  for (int r = 0; r < o.rounds; ++r) {
    for (Contender c : {kShm, kFabric, kLibrary}) {
      send_all(fd, &c, 1);
      std::vector<std::int64_t> rtt;
      rtt.reserve(static_cast<std::size_t>(o.samples));
      if (c == kShm) {
        for (int i = 1; i <= o.samples; ++i) {
          const std::int64_t t0 = now_ns();
          shm->ping.stamp.store(t0, std::memory_order_relaxed);
          shm->ping.seq.store(static_cast<std::uint64_t>(i), std::memory_order_release);
          while (shm->pong.seq.load(std::memory_order_acquire) != static_cast<std::uint64_t>(i)) {
          }
          rtt.push_back(now_ns() - t0);
        }
      } else if (c == kFabric) {
        for (int i = 0; i < o.samples; ++i) {
          const std::int64_t t0 = now_ns();
          fabric_send(fab, t0);
          fabric_receive(fab);
          rtt.push_back(now_ns() - t0);
        }
      } else {
        char ready;
        recv_all(fd, &ready, 1);
        for (int i = 0; i < o.samples; ++i) {
          const std::uint64_t before = g_completions.load(std::memory_order_acquire);
          const std::int64_t t0 = now_ns();
          std::memcpy(g_lib.slab, &t0, sizeof t0);
          if (tavrin_write_one(g_lib.node, &g_lib.theirs, g_lib.slab, 64, 0, 1) != 0) die("tavrin_write_one");
          if (!wait_completion(before, loop_has_own_core)) die("no completion notice within 10 s");
          rtt.push_back(now_ns() - t0);
        }
        const Contender end = kLibrary;
        send_all(fd, &end, 1);
      }
      one_way[c].push_back(percentiles(recv_vec<std::int64_t>(fd)));
      round_trip[c].push_back(percentiles(rtt));
    }
  }
  IdleCost idle_a{}, idle_b{};
  if (o.idle_seconds > 0) {
    // Both at once: the responder measures its side while the writer measures its own.
    const Contender idle = kIdle;
    send_all(fd, &idle, 1);
    idle_a = measure_idle(o.idle_seconds);
    recv_all(fd, &idle_b, sizeof idle_b);
  }
  const Contender done = kDone;
  send_all(fd, &done, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  tavrin_stop_event_loops(g_lib.node);
  tavrin_shutdown(g_lib.node);

  std::printf("64 B, %d rounds of %d samples, medians over rounds (us)\n", o.rounds, o.samples);
  std::printf("%-8s %10s %10s %10s   %10s %10s %10s\n", "", "one-way50", "one-way99", "one-way999", "rtt50", "rtt99",
              "rtt999");
  for (int c : {kShm, kFabric, kLibrary}) {
    auto med = [&](std::map<int, std::vector<Figures>>& m, double Figures::*f) {
      std::vector<double> v;
      for (const Figures& x : m[c]) v.push_back(x.*f);
      return median(v);
    };
    std::printf("%-8s %10.3f %10.3f %10.3f   %10.3f %10.3f %10.3f\n", kNames[c], med(one_way, &Figures::p50),
                med(one_way, &Figures::p99), med(one_way, &Figures::p999), med(round_trip, &Figures::p50),
                med(round_trip, &Figures::p99), med(round_trip, &Figures::p999));
  }
  if (o.idle_seconds > 0) {
    std::printf(
        "idle %d s, CPU of one core (%%): writer process %.2f (loop thread %.2f), "
        "responder process %.2f (loop thread %.2f)\n",
        o.idle_seconds, idle_a.process_pct, idle_a.loop_pct, idle_b.process_pct, idle_b.loop_pct);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--samples" && i + 1 < argc)
      o.samples = std::max(10, std::atoi(argv[++i]));
    else if (a == "--cpus" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d,%d", &o.cpu_a, &o.cpu_b) != 2) die("--cpus takes A,B");
    } else if (a == "--loop-cpus" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d,%d", &o.loop_cpu_a, &o.loop_cpu_b) != 2) die("--loop-cpus takes C,D");
    } else if (a == "--idle" && i + 1 < argc) {
      o.idle_seconds = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--samples N] [--cpus A,B] [--loop-cpus C,D] [--idle S]\n", argv[0]);
      return 2;
    }
  }
  return initiator(o);
}
