// Endurance run of the library on a fabric: three processes, eighteen nodes, every byte and
// every notification checked.
//
//   fan-out: node "W" (process hub) writes from 8 threads into 8 receiver nodes R0..R7
//            (process fan), each thread into its own buffer of each receiver;
//   fan-in:  8 writer nodes V0..V7 (process star), one thread each, write into node "S"
//            (process hub), each into its own buffers there.
//
// A message is a payload plus a header (sequence, size, seed, request id), written in one of
// three ways: one notified write; plain writes of the payload and a notified write of the
// header; or a stream whose chunks carry the payload and whose last chunk, notified, carries
// the header. The receiving node checks the whole message in its receive callback (which
// also spends --callback-us there, as a host doing real work would) and acknowledges it with
// a completion notice from the callback; the writer checks the acknowledgement and reuses the
// buffer only after it. At the end each process checks its writer nodes through the library's
// internals: every credit back, no window byte in flight. Resident memory is sampled after
// warm-up and at the end.
//
//   tavrin_soak [--writes N] [--callback-us U] [--max-size BYTES] [--seed S]
//
// Runs on the software fabric with a topology of its own (one device per node, so that every
// node has its own GID): LD_LIBRARY_PATH=<build>/softfabric <build>/bench/tavrin_soak
// Exit status 0 only if every check passed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavrin.h"
#include "tavrin/src/inspect.h"
#include "tavrin/src/nic_config.h"

namespace {

constexpr int kFanReceivers = 8;  // R0..R7
constexpr int kFanThreads = 8;    // writer threads of W
constexpr int kStarWriters = 8;   // V0..V7
constexpr int kStarBuffers = 4;   // buffers of S per star writer (messages in flight each)
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kMagic = 0x736f616b68647221ull;

struct Options {
  std::uint64_t writes = 1'000'000;  // across all writer threads of both shapes
  unsigned callback_us = 2;
  std::uint64_t max_size = 1 << 20;
  std::uint64_t seed = 1;
};

struct Header {
  std::uint64_t magic;
  std::uint64_t seq;
  std::uint64_t size;  // payload bytes after the header
  std::uint64_t seed;
  std::uint64_t request_id;
  std::uint8_t pad[kHeaderSize - 40];
};
static_assert(sizeof(Header) == kHeaderSize);

std::string g_role = "hub";
std::vector<pid_t> g_children;  // the hub's, killed when it fails

[[noreturn]] void die(const std::string& what) {
  char text[512] = "";
  tavrin_last_error(text, sizeof text);
  std::fprintf(stderr, "[%s] FAILED: %s%s%s\n", g_role.c_str(), what.c_str(), text[0] ? " -- " : "", text);
  std::fflush(stderr);
  for (const pid_t pid : g_children) kill(pid, SIGKILL);
  std::_Exit(1);
}

void say(const std::string& s) {
  std::printf("[%s] %s\n", g_role.c_str(), s.c_str());
  std::fflush(stdout);
}

// Payload word i of a message: differs between messages and along each one.
std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t x = seed ^ (i * 0x9E3779B97F4A7C15ull);
  x ^= x >> 29;
  return x * 0xBF58476D1CE4E5B9ull;
}

void fill_payload(std::uint8_t* p, std::uint64_t size, std::uint64_t seed) {
  std::uint64_t i = 0;
  for (; (i + 1) * 8 <= size; ++i) {
    const std::uint64_t w = pattern_word(seed, i);
    std::memcpy(p + i * 8, &w, 8);
  }
  const std::uint64_t w = pattern_word(seed, i);
  std::memcpy(p + i * 8, &w, size - i * 8);
}

bool payload_ok(const std::uint8_t* p, std::uint64_t size, std::uint64_t seed) {
  std::uint64_t i = 0;
  for (; (i + 1) * 8 <= size; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    if (w != pattern_word(seed, i)) return false;
  }
  const std::uint64_t w = pattern_word(seed, i);
  return std::memcmp(p + i * 8, &w, size - i * 8) == 0;
}

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// ---- The out-of-band channel ----

void send_all(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("out-of-band send");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

void recv_all(int fd, void* buf, std::size_t len, int timeout_ms = 120'000) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) die("out-of-band receive timed out");
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("out-of-band peer went away");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

// What a node tells its peers: its id, its NIC and the buffers it lends them.
struct Hello {
  char node_id[16];
  tavrin_peer_nic nic;
  std::uint32_t buffer_count;
  tavrin_buffer_desc buffers[kFanThreads];
};

// ---- Nodes, with per-node callback trampolines (the callbacks carry no node) ----

struct Node;
constexpr int kMaxNodes = 16;
std::array<Node*, kMaxNodes> g_nodes{};

struct Pending {  // one buffer of a writer: the message written into it, not yet acknowledged
  std::uint64_t request_id = 0;
  bool waiting = false;
};

struct Node {
  std::string id;
  tavrin_node* handle = nullptr;
  tavrin_peer_nic self{};
  std::vector<std::string> peer_ids;
  std::vector<tavrin_peer_nic> peer_nics;
  unsigned callback_us = 0;

  // Receiving side: the buffers this node lends, by the low 32 bits of their id.
  struct Lent {
    tavrin_buffer_desc* desc;
    std::string writer;      // the node that writes into it
    std::uint64_t next_seq;  // touched only by the callback of the one NIC
  };
  std::map<std::uint32_t, Lent> lent;
  std::atomic<std::uint64_t> received{0};

  // Writing side: acknowledgements by request id.
  std::mutex mutex;
  std::condition_variable acked;
  std::map<std::uint64_t, bool> outstanding;  // request id -> acknowledged; guarded by mutex
  std::atomic<std::uint64_t> acks{0};

  void on_receive(std::uint32_t imm) {
    const auto found = lent.find(imm);
    if (found == lent.end()) die(id + ": notification for an unknown buffer " + std::to_string(imm));
    Lent& l = found->second;
    const auto* base = reinterpret_cast<const std::uint8_t*>(l.desc->addr);
    Header h;
    std::memcpy(&h, base, sizeof h);
    if (h.magic != kMagic || h.seq != l.next_seq || h.size + kHeaderSize > l.desc->len)
      die(id + ": bad header from " + l.writer + " (seq " + std::to_string(h.seq) + ", expected " +
          std::to_string(l.next_seq) + ")");
    if (!payload_ok(base + kHeaderSize, h.size, h.seed))
      die(id + ": payload of message " + std::to_string(h.seq) + " from " + l.writer + " corrupted");
    ++l.next_seq;
    if (callback_us > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(callback_us);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    received.fetch_add(1, std::memory_order_relaxed);
    if (tavrin_send_completion(handle, l.writer.c_str(), h.request_id, 0) != 0) die(id + ": acknowledging " + l.writer);
  }

  void on_completion(std::uint64_t request_id, std::uint32_t status) {
    if (status != 0) die(id + ": acknowledgement with status " + std::to_string(status));
    std::lock_guard lock(mutex);
    const auto found = outstanding.find(request_id);
    if (found == outstanding.end() || found->second)
      die(id + ": unexpected acknowledgement of request " + std::to_string(request_id));
    found->second = true;
    acks.fetch_add(1, std::memory_order_relaxed);
    acked.notify_all();
  }

  void expect(std::uint64_t request_id) {
    std::lock_guard lock(mutex);
    outstanding[request_id] = false;
  }

  void wait_acked(std::uint64_t request_id) {
    std::unique_lock lock(mutex);
    if (!acked.wait_for(lock, std::chrono::seconds(30), [&] { return outstanding.at(request_id); }))
      die(id + ": no acknowledgement of request " + std::to_string(request_id) + " within 30 s");
    outstanding.erase(request_id);
  }
};

template <int N>
void receive_trampoline(std::uint32_t imm, std::size_t) {
  g_nodes[N]->on_receive(imm);
}
template <int N>
void completion_trampoline(std::uint64_t request_id, std::uint32_t status, std::size_t) {
  g_nodes[N]->on_completion(request_id, status);
}
template <int... N>
constexpr auto make_trampolines(std::integer_sequence<int, N...>) {
  return std::pair{std::array<tavrin_receive_cb, sizeof...(N)>{&receive_trampoline<N>...},
                   std::array<tavrin_completion_cb, sizeof...(N)>{&completion_trampoline<N>...}};
}
const auto kTrampolines = make_trampolines(std::make_integer_sequence<int, kMaxNodes>{});

// Opens a node on its own device. Nodes beyond the hub's keep a small footprint, so that one
// process holds eight of them on the fabric.
std::unique_ptr<Node> open_node(int slot, const std::string& id, const std::string& device, bool small,
                                unsigned callback_us) {
  auto node = std::make_unique<Node>();
  node->id = id;
  node->callback_us = callback_us;
  tavrin_config config = tavrin::default_config();
  if (small) {
    config.dci_count = 16;
    config.recv_slot_count = 1024;
    config.dci_send_queue_depth = 64;
  }
  const char* addrs[1] = {device.c_str()};
  node->handle = tavrin_init(addrs, 1, &config);
  if (node->handle == nullptr) die("tavrin_init on " + device);
  g_nodes[static_cast<std::size_t>(slot)] = node.get();
  tavrin_set_receive_callback(node->handle, kTrampolines.first[static_cast<std::size_t>(slot)]);
  tavrin_set_completion_callback(node->handle, kTrampolines.second[static_cast<std::size_t>(slot)]);
  node->self.dctn = tavrin_nic_dctn(node->handle, 0);
  node->self.lid = tavrin_nic_lid(node->handle, 0);
  // The GID is what the node's descriptors carry.
  tavrin_buffer_desc* probe = tavrin_allocate_buffer(node->handle, 64);
  if (probe == nullptr) die(id + ": probe buffer");
  std::memcpy(node->self.gid, probe->keys[0].gid, sizeof node->self.gid);
  tavrin_free_buffer(node->handle, probe);
  return node;
}

void lend(Node& node, const std::string& writer, std::uint64_t size, Hello& hello, std::uint32_t count) {
  std::snprintf(hello.node_id, sizeof hello.node_id, "%s", node.id.c_str());
  hello.nic = node.self;
  hello.buffer_count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    tavrin_buffer_desc* d = tavrin_allocate_buffer(node.handle, size);
    if (d == nullptr) die(node.id + ": buffer for " + writer);
    node.lent[static_cast<std::uint32_t>(d->id)] = Node::Lent{d, writer, 0};
    hello.buffers[i] = *d;
  }
}

void add_peer(Node& node, const Hello& peer) {
  node.peer_ids.emplace_back(peer.node_id);
  node.peer_nics.push_back(peer.nic);
  tavrin_register_peer(node.handle, peer.node_id, &peer.nic, 1);
}

// ---- Writing ----

struct Target {
  tavrin_buffer_desc desc;
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> unacked;  // request id written and not yet acknowledged
};

struct WriterTotals {
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// One writer thread: messages round-robin over its targets until `writes` writes are done.
void write_messages(Node& node, int thread, std::vector<Target>& targets, std::uint64_t writes, const Options& opt,
                    WriterTotals& totals, const std::function<void()>& warm) {
  tavrin_send_pool* pool = tavrin_create_send_pool(node.handle, 1, opt.max_size + kHeaderSize);
  if (pool == nullptr) die(node.id + ": send pool");
  auto* src = static_cast<std::uint8_t*>(tavrin_pool_get(pool));
  if (src == nullptr) die(node.id + ": slab");
  std::mt19937_64 rng(opt.seed * 1'000'003 + static_cast<std::uint64_t>(thread) + std::hash<std::string>{}(node.id));
  std::uint64_t done = 0, messages = 0;
  bool warmed = false;
  for (std::size_t k = 0; done < writes; k = (k + 1) % targets.size()) {
    Target& t = targets[k];
    if (t.unacked) node.wait_acked(*t.unacked);
    // Mostly small messages, some up to max_size.
    const std::uint64_t r = rng() % 100;
    const std::uint64_t cap = r < 80 ? 4096 : r < 97 ? 65536 : opt.max_size;
    const std::uint64_t size = 1 + rng() % std::min(cap, t.desc.len - kHeaderSize);
    const std::uint64_t seed = rng();
    // The low 32 bits are the immediate the receiver sees (its buffer's id): an
    // acknowledgement under that id is what gives the receive slot back as a credit.
    const std::uint64_t tag =
        (static_cast<std::uint64_t>(thread) << 24) | (static_cast<std::uint64_t>(k) << 16) | (t.seq & 0xffff);
    const std::uint64_t request_id = (tag << 32) | (t.desc.id & 0xffffffffu);
    Header h{kMagic, t.seq, size, seed, request_id, {}};
    std::memcpy(src, &h, sizeof h);
    fill_payload(src + kHeaderSize, size, seed);
    node.expect(request_id);
    const int mode = static_cast<int>(rng() % 3);
    if (mode == 0) {
      if (tavrin_write_one(node.handle, &t.desc, src, kHeaderSize + size, 0, 1) != 0)
        die(node.id + ": notified write of " + std::to_string(size + kHeaderSize) + " bytes");
      done += 1;
    } else if (mode == 1) {
      if (tavrin_write_one(node.handle, &t.desc, src + kHeaderSize, size, kHeaderSize, 0) != 0)
        die(node.id + ": plain write of " + std::to_string(size) + " bytes");
      if (tavrin_write_one(node.handle, &t.desc, src, kHeaderSize, 0, 1) != 0) die(node.id + ": notified header write");
      done += 2;
    } else {
      tavrin_write_stream* s = tavrin_write_begin(node.handle, "soak", &t.desc);
      if (s == nullptr) die(node.id + ": stream");
      const std::uint64_t chunk = std::max<std::uint64_t>(1, size / (1 + rng() % 4));
      for (std::uint64_t off = 0; off < size; off += chunk) {
        const std::uint64_t len = std::min(chunk, size - off);
        if (tavrin_write_chunk(node.handle, s, src + kHeaderSize + off, len, kHeaderSize + off, 0) != 0)
          die(node.id + ": stream chunk");
        ++done;
      }
      if (tavrin_write_chunk(node.handle, s, src, kHeaderSize, 0, 1) != 0) die(node.id + ": last chunk");
      ++done;
      tavrin_write_end(s);
    }
    t.unacked = request_id;
    ++t.seq;
    ++messages;
    totals.bytes.fetch_add(size + kHeaderSize, std::memory_order_relaxed);
    if (!warmed && done >= writes / 5) {
      warmed = true;
      warm();
    }
  }
  for (Target& t : targets)
    if (t.unacked) node.wait_acked(*t.unacked);
  tavrin_pool_put(pool, src);
  tavrin_destroy_send_pool(pool);
  totals.writes.fetch_add(done, std::memory_order_relaxed);
  totals.messages.fetch_add(messages, std::memory_order_relaxed);
}

// Every credit back, no window byte in flight and every consumed slot granted back on the
// node's NIC, within 1 s of the last acknowledgement (a quiet link grants on its own).
void check_settled(const Node& node) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    const std::optional<tavrin::FlowControl::Balance> b = tavrin::inspect_flow_balance(node.handle, 0);
    if (!b) die(node.id + ": no flow-control balance");
    if (b->settled()) return;
    if (std::chrono::steady_clock::now() > deadline)
      die(node.id + ": flow control not settled: " + std::to_string(b->credits_short) + " credits short, " +
          std::to_string(b->bytes_in_flight) + " window bytes in flight, " + std::to_string(b->slots_not_granted) +
          " slots not granted back");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void print_stats(const Node& node) {
  tavrin_stats s{};
  if (tavrin_nic_stats(node.handle, 0, &s) != 0) die(node.id + ": stats");
  std::printf(
      "[%s] %s: posted %lu completed %lu in-flight %lu stalls %lu waits %lu recv %lu recv-errors %lu"
      " grants sent %lu received %lu failed %lu\n",
      g_role.c_str(), node.id.c_str(), s.writes_posted, s.writes_completed, s.writes_in_flight, s.flow_stalls,
      s.flow_waits, s.recv_completions, s.recv_errors, s.grants_sent, s.grants_received, s.grant_failures);
  if (s.recv_errors != 0 || s.writes_in_flight != 0) die(node.id + ": receive errors or writes in flight");
}

struct Rss {
  std::atomic<std::uint64_t> warm_kib{0};
  void warm() {
    std::uint64_t expected = 0;
    warm_kib.compare_exchange_strong(expected, rss_kib());
  }
  void check(std::uint64_t slack_kib) {
    const std::uint64_t end = rss_kib(), warm = warm_kib.load();
    say("resident memory after warm-up " + std::to_string(warm / 1024) + " MiB, at the end " +
        std::to_string(end / 1024) + " MiB");
    if (warm != 0 && end > warm + slack_kib) die("resident memory grew after warm-up");
  }
};

constexpr std::uint64_t kRssSlackKib = 32 * 1024;

std::string topology_text() {
  std::string t = "time_scale 0.01\n";
  auto device = [&](const std::string& name, int n) {
    t += "device " + name + "\n  port 1\n    link_layer ethernet\n    state active\n";
    t += "    netdev soak" + std::to_string(n) + " " + std::to_string(3000 + n) + " 198.51.100." +
         std::to_string(n + 1) + "\n";
    t += "    gid 0 198.51.100." + std::to_string(n + 1) + " roce_v2 soak" + std::to_string(n) + "\n";
  };
  device("soak_w", 0);
  device("soak_s", 1);
  for (int i = 0; i < kFanReceivers; ++i) device("soak_r" + std::to_string(i), 2 + i);
  for (int j = 0; j < kStarWriters; ++j) device("soak_v" + std::to_string(j), 2 + kFanReceivers + j);
  return t;
}

// A role process runs with its hub's pid (to tie itself to the hub) and its socket.
struct Role {
  std::string name = "hub";
  int fd = -1;
  pid_t hub = 0;
};

Options parse(int argc, char** argv, Role& role) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::uint64_t {
      if (i + 1 >= argc) die("missing value for " + a);
      return std::strtoull(argv[++i], nullptr, 0);
    };
    if (a == "--writes")
      o.writes = value();
    else if (a == "--callback-us")
      o.callback_us = static_cast<unsigned>(value());
    else if (a == "--max-size")
      o.max_size = value();
    else if (a == "--seed")
      o.seed = value();
    else if (a == "--role" && i + 3 < argc) {
      role.name = argv[++i];
      role.fd = std::atoi(argv[++i]);
      role.hub = static_cast<pid_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--writes N] [--callback-us U] [--max-size BYTES] [--seed S]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.max_size < 1 || o.writes < 100) die("--max-size must be at least 1 and --writes at least 100");
  return o;
}

void forward_options(std::vector<std::string>& args, const Options& o) {
  for (const auto& [k, v] : {std::pair{"--writes", o.writes},
                             {"--callback-us", std::uint64_t{o.callback_us}},
                             {"--max-size", o.max_size},
                             {"--seed", o.seed}}) {
    args.emplace_back(k);
    args.push_back(std::to_string(v));
  }
}

pid_t spawn_role(const char* self, const std::string& role, int fd, const Options& o) {
  std::vector<std::string> args{self, "--role", role, std::to_string(fd), std::to_string(getpid())};
  forward_options(args, o);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) die("spawn " + role);
  return pid;
}

// A role dies with its hub, however the hub ends (a crash, SIGKILL): nothing else would stop
// a role that is writing, or waiting an hour for the end of the run. The kernel sends the
// signal when the thread that spawned the process ends, which for the hub is its main thread,
// so the hub's own end. A hub that ended before this call is seen in the parent pid.
void tie_to_hub(pid_t hub) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl(PR_SET_PDEATHSIG)");
  if (getppid() != hub) die("the hub ended before this process started");
}

// ---- The three processes ----

// Fan: R0..R7, each lending one buffer per writer thread of W.
int run_fan(int fd, const Options& o) {
  std::vector<std::unique_ptr<Node>> r;
  Hello w{};
  recv_all(fd, &w, sizeof w);
  for (int i = 0; i < kFanReceivers; ++i) {
    r.push_back(open_node(i, "R" + std::to_string(i), "soak_r" + std::to_string(i), true, o.callback_us));
    add_peer(*r.back(), w);
    Hello mine{};
    lend(*r.back(), "W", o.max_size + kHeaderSize, mine, kFanThreads);
    tavrin_start_event_loops(r.back()->handle);
    send_all(fd, &mine, sizeof mine);
  }
  char done = 0;
  recv_all(fd, &done, 1, 3'600'000);
  std::uint64_t received = 0;
  for (auto& n : r) {
    received += n->received.load();
    check_settled(*n);
    print_stats(*n);
  }
  send_all(fd, &received, sizeof received);
  for (auto& n : r) tavrin_shutdown(n->handle);
  return 0;
}

// Star: V0..V7 write into S, one thread each, into four buffers of S lent to each.
int run_star(int fd, const Options& o) {
  std::vector<std::unique_ptr<Node>> v;
  std::vector<Hello> lent_by_s(kStarWriters);
  for (int j = 0; j < kStarWriters; ++j) {
    v.push_back(open_node(j, "V" + std::to_string(j), "soak_v" + std::to_string(j), true, 0));
    tavrin_start_event_loops(v.back()->handle);
    Hello mine{};
    std::snprintf(mine.node_id, sizeof mine.node_id, "V%d", j);
    mine.nic = v.back()->self;
    send_all(fd, &mine, sizeof mine);
    Hello& s = lent_by_s[static_cast<std::size_t>(j)];
    recv_all(fd, &s, sizeof s);
    if (s.buffer_count != kStarBuffers) die("S lent a wrong number of buffers");
    add_peer(*v.back(), s);
  }
  char go = 0;
  recv_all(fd, &go, 1);
  WriterTotals totals;
  Rss rss;
  std::vector<std::thread> threads;
  const std::uint64_t per_thread = o.writes / 2 / kStarWriters;
  for (int j = 0; j < kStarWriters; ++j)
    threads.emplace_back([&, j] {
      std::vector<Target> targets(kStarBuffers);
      for (int b = 0; b < kStarBuffers; ++b)
        targets[static_cast<std::size_t>(b)].desc = lent_by_s[static_cast<std::size_t>(j)].buffers[b];
      write_messages(*v[static_cast<std::size_t>(j)], j, targets, per_thread, o, totals, [&] { rss.warm(); });
    });
  for (auto& t : threads) t.join();
  for (auto& n : v) {
    check_settled(*n);
    print_stats(*n);
  }
  rss.check(kRssSlackKib);
  const std::uint64_t sums[3] = {totals.writes.load(), totals.messages.load(), totals.bytes.load()};
  send_all(fd, sums, sizeof sums);
  for (auto& n : v) tavrin_shutdown(n->handle);
  return 0;
}

int wait_child(pid_t pid, const char* role) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  say(std::string("the ") + role + " process failed (status " + std::to_string(status) + ")");
  return 1;
}

int run_hub(const char* self, const Options& o) {
  const std::string topo_path = "/tmp/tavrin_soak_" + std::to_string(getpid()) + ".topology";
  {
    std::ofstream out(topo_path);
    out << topology_text();
  }
  setenv("SOFTFABRIC_TOPOLOGY", topo_path.c_str(), 1);
  int fan_fds[2], star_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fan_fds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, star_fds) != 0)
    die("socketpair");
  const pid_t fan = spawn_role(self, "fan", fan_fds[1], o);
  const pid_t star = spawn_role(self, "star", star_fds[1], o);
  g_children = {fan, star};
  close(fan_fds[1]);
  close(star_fds[1]);
  const int fan_fd = fan_fds[0], star_fd = star_fds[0];

  auto w = open_node(kMaxNodes - 2, "W", "soak_w", false, 0);
  auto s = open_node(kMaxNodes - 1, "S", "soak_s", false, o.callback_us);
  tavrin_start_event_loops(w->handle);
  tavrin_start_event_loops(s->handle);

  // W meets R0..R7, which lend it one buffer per writer thread each.
  Hello w_hello{};
  std::snprintf(w_hello.node_id, sizeof w_hello.node_id, "W");
  w_hello.nic = w->self;
  send_all(fan_fd, &w_hello, sizeof w_hello);
  std::vector<Hello> receivers(kFanReceivers);
  for (auto& h : receivers) {
    recv_all(fan_fd, &h, sizeof h);
    if (h.buffer_count != kFanThreads) die("a receiver lent a wrong number of buffers");
    add_peer(*w, h);
  }
  // S meets V0..V7 and lends each four buffers.
  for (int j = 0; j < kStarWriters; ++j) {
    Hello v{};
    recv_all(star_fd, &v, sizeof v);
    v.node_id[sizeof v.node_id - 1] = '\0';
    add_peer(*s, v);
    Hello mine{};
    lend(*s, v.node_id, o.max_size + kHeaderSize, mine, kStarBuffers);
    send_all(star_fd, &mine, sizeof mine);
  }

  say("writing: " + std::to_string(o.writes) + " writes, callbacks of " + std::to_string(o.callback_us) +
      " us, messages up to " + std::to_string(o.max_size) + " bytes");
  const auto start = std::chrono::steady_clock::now();
  const char go = 1;
  send_all(star_fd, &go, 1);
  WriterTotals totals;
  Rss rss;
  std::vector<std::thread> threads;
  const std::uint64_t per_thread = o.writes / 2 / kFanThreads;
  for (int t = 0; t < kFanThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<Target> targets(kFanReceivers);
      for (int i = 0; i < kFanReceivers; ++i)
        targets[static_cast<std::size_t>(i)].desc = receivers[static_cast<std::size_t>(i)].buffers[t];
      write_messages(*w, t, targets, per_thread, o, totals, [&] { rss.warm(); });
    });
  for (auto& t : threads) t.join();
  check_settled(*w);
  std::uint64_t star_sums[3] = {};
  recv_all(star_fd, star_sums, sizeof star_sums, 3'600'000);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const char done = 1;
  send_all(fan_fd, &done, 1);
  std::uint64_t fan_received = 0;
  recv_all(fan_fd, &fan_received, sizeof fan_received);

  check_settled(*s);
  print_stats(*w);
  print_stats(*s);
  rss.check(kRssSlackKib);
  const std::uint64_t writes = totals.writes.load() + star_sums[0];
  const std::uint64_t messages = totals.messages.load() + star_sums[1];
  const std::uint64_t bytes = totals.bytes.load() + star_sums[2];
  char line[256];
  std::snprintf(line, sizeof line,
                "%lu writes, %lu messages, %.1f MiB in %.1f s (%.0f writes/s, %.2f GB/s); fan-out %lu "
                "messages, fan-in %lu",
                writes, messages, static_cast<double>(bytes) / 1048576.0, secs, static_cast<double>(writes) / secs,
                static_cast<double>(bytes) / secs / 1e9, totals.messages.load(), star_sums[1]);
  say(line);
  if (fan_received != totals.messages.load())
    die("the receivers saw " + std::to_string(fan_received) + " messages of " + std::to_string(totals.messages.load()));
  if (s->received.load() != star_sums[1])
    die("S saw " + std::to_string(s->received.load()) + " messages of " + std::to_string(star_sums[1]));
  tavrin_shutdown(w->handle);
  tavrin_shutdown(s->handle);
  const int failed = wait_child(fan, "fan") | wait_child(star, "star");
  unlink(topo_path.c_str());
  if (failed == 0) say("all checks passed");
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  Role role;
  const Options o = parse(argc, argv, role);
  g_role = role.name;
  if (role.name == "hub") return run_hub(argv[0], o);
  tie_to_hub(role.hub);
  if (role.name == "fan") return run_fan(role.fd, o);
  if (role.name == "star") return run_star(role.fd, o);
  die("unknown role " + role.name);
}
