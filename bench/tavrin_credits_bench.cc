// Credit flow between two nodes when the writer knows many peers, on the software DC fabric.
//   CreditWrites/peers:P   20,000 notified 64 B tavrin_write_one calls from one thread to one
//                          receiver whose receive callback acknowledges each write. The writer
//                          has registered P peers (the receiver and P - 1 others, each with a
//                          GID of its own), so it holds at most (8192 - 512) / P credits
//                          towards the receiver: 7680 for 1 peer, 853 for 9, 7 for 1,024, and
//                          grants are needed in every case. The receiver grants in batches of
//                          1024 (clamped to its own cap). Reported: the time per write
//                          (manual time of the 20,000 writes), the time per write until the
//                          receiver's host has acknowledged all of them (us_per_write_acked:
//                          a writer with many credits finishes before its receiver has handled
//                          its writes, one with few cannot), and per 1,000 writes the
//                          receiver's grants sent, the writer's credit and window waits and
//                          the control messages the writer sent (it acknowledges nothing, so
//                          these are credit requests).
//   ForgedGrantFlood       200,000 credit grants into one node from GIDs that none of its
//                          peers has, sent as DC SENDs from a bare initiator after 24,576 that
//                          warm its receive queue: the process's resident memory before and
//                          after (grown_bytes, bytes_per_grant).
// The process builds its own fabric topology (8 RoCE devices) unless SOFTFABRIC_TOPOLOGY is
// set. Run with LD_LIBRARY_PATH=<build>/softfabric and, to compare, with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true; quote medians.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/transport.h"
#include "tavrin.h"
#include "tests/support/topology.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDevices = 8;
constexpr std::size_t kFloodTarget = 6;  // devices 6 (node) and 7 (bare sender)
constexpr std::size_t kFloodSender = 7;
constexpr int kWrites = 20000;
constexpr int kForgedGrants = 200000;
constexpr int kWarmGrants = 3 * 8192;  // three times round the default receive queue
constexpr std::uint32_t kPeerMsgBytes = 40;

std::string device(std::size_t i) { return "mlx5_" + std::to_string(i); }

std::string last_error() {
  char text[512];
  tavrin_last_error(text, sizeof text);
  return text;
}

struct Topology {
  std::filesystem::path dir;
  Topology() {
    if (std::getenv("SOFTFABRIC_TOPOLOGY") != nullptr) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-credits-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::ofstream(dir / "topology") << tavrin_test::roce_topology({.devices = kDevices, .time_scale = ""});
    ::setenv("SOFTFABRIC_TOPOLOGY", (dir / "topology").c_str(), 1);
  }
  ~Topology() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

tavrin_config default_record() {
  tavrin_config c{};
  tavrin_default_config(&c);
  return c;
}

tavrin_node* open_node(const std::string& address, const tavrin_config* config = nullptr) {
  const char* addrs[1] = {address.c_str()};
  return tavrin_init(addrs, 1, config);
}

tavrin_peer_nic peer_record(tavrin_node* node, const tavrin_buffer_desc& desc) {
  tavrin_peer_nic rec{};
  std::memcpy(rec.gid, desc.keys[0].gid, sizeof rec.gid);
  rec.dctn = tavrin_nic_dctn(node, 0);
  rec.lid = tavrin_nic_lid(node, 0);
  return rec;
}

tavrin_stats stats(tavrin_node* node) {
  tavrin_stats s{};
  tavrin_nic_stats(node, 0, &s);
  return s;
}

// The receivers of the worlds below, by world: each acknowledges from its own callback.
constexpr std::size_t kWorlds = 3;
std::array<std::atomic<tavrin_node*>, kWorlds> g_receivers{};
std::array<std::atomic<std::uint64_t>, kWorlds> g_acknowledged{};

template <std::size_t W>
void acknowledge(uint32_t imm, size_t) {
  tavrin_node* rx = g_receivers[W].load(std::memory_order_acquire);
  if (rx != nullptr && tavrin_send_completion(rx, "writer", imm, 0) == 0) {
    g_acknowledged[W].fetch_add(1, std::memory_order_relaxed);
  }
}
constexpr std::array<tavrin_receive_cb, kWorlds> kAcknowledge = {acknowledge<0>, acknowledge<1>, acknowledge<2>};

// A writer with `peers` registered peers and its receiver, on devices 2w and 2w + 1; the
// nodes live until the process ends.
struct World {
  tavrin_node* writer = nullptr;
  tavrin_node* receiver = nullptr;
  tavrin_buffer_desc* target = nullptr;
  std::uint8_t* source = nullptr;
  std::string error;

  World(std::size_t w, std::size_t peers) : index(w) { error = build(w, peers); }
  std::size_t index;

  std::string build(std::size_t w, std::size_t peers) {
    writer = open_node(device(2 * w));
    if (!writer) return "tavrin_init writer: " + last_error();
    tavrin_buffer_desc* writer_buffer = tavrin_allocate_buffer(writer, 4096);
    if (!writer_buffer) return "tavrin_allocate_buffer writer: " + last_error();
    // As the fabric's receivers in the other benchmarks: a receive CQ as deep as the
    // receive queue, so a loop that falls behind never overruns it.
    tavrin_config rx_config = default_record();
    rx_config.recv_slot_count = 8191;
    rx_config.cq_depth = 8191;
    rx_config.dci_count = 2;
    receiver = open_node(device(2 * w + 1), &rx_config);
    if (!receiver) return "tavrin_init receiver: " + last_error();
    target = tavrin_allocate_buffer(receiver, 4096);
    if (!target) return "tavrin_allocate_buffer receiver: " + last_error();

    void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return "mmap failed";
    source = static_cast<std::uint8_t*>(mem);
    std::memset(source, 0x5a, 4096);
    if (tavrin_register_send_region(writer, source, 4096) < 0) return "tavrin_register_send_region: " + last_error();

    const tavrin_peer_nic writer_rec = peer_record(writer, *writer_buffer);
    tavrin_register_peer(receiver, "writer", &writer_rec, 1);
    const tavrin_peer_nic receiver_rec = peer_record(receiver, *target);
    tavrin_register_peer(writer, "receiver", &receiver_rec, 1);
    for (std::size_t i = 1; i < peers; ++i) {
      // Documentation-prefix GIDs: no fabric port has them, and nothing is sent to them.
      tavrin_peer_nic other{};
      const std::uint8_t prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
      std::memcpy(other.gid, prefix, sizeof prefix);
      other.gid[13] = static_cast<std::uint8_t>(w);
      other.gid[14] = static_cast<std::uint8_t>(i >> 8);
      other.gid[15] = static_cast<std::uint8_t>(i);
      other.dctn = static_cast<std::uint32_t>(0x1000 + i);
      tavrin_register_peer(writer, ("peer-" + std::to_string(i)).c_str(), &other, 1);
    }
    g_receivers[w].store(receiver, std::memory_order_release);
    tavrin_set_receive_callback(receiver, kAcknowledge[w]);
    tavrin_start_event_loops(writer);
    tavrin_start_event_loops(receiver);
    for (int k = 0; k < 64; ++k) {
      if (tavrin_write_one(writer, target, source, 64, 0, 1) != 0) return "warm-up write: " + last_error();
    }
    settle();
    return {};
  }

  // Waits until no grant has reached the writer for 50 ms (at most 2 s): what the last run's
  // acknowledgements freed is back, so that runs start alike.
  void settle() const {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::uint64_t seen = stats(writer).grants_received;
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quiet_since < std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint64_t now = stats(writer).grants_received;
      if (now != seen) {
        seen = now;
        quiet_since = Clock::now();
      }
    }
  }

  bool ok() const { return error.empty(); }
};

World& world(std::size_t peers) {
  static Topology topology;
  static std::map<std::size_t, std::unique_ptr<World>> worlds;
  auto& w = worlds[peers];
  if (!w) w = std::make_unique<World>(worlds.size() - 1, peers);
  return *w;
}

void BM_CreditWrites(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  World& w = world(peers);
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  double grants = 0;
  double waits = 0;
  double messages = 0;
  double writes = 0;
  double acked_seconds = 0;
  for (auto _ : state) {
    w.settle();
    const tavrin_stats rx0 = stats(w.receiver);
    const tavrin_stats tx0 = stats(w.writer);
    const std::uint64_t acked0 = g_acknowledged[w.index].load(std::memory_order_relaxed);
    const auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i) {
      if (tavrin_write_one(w.writer, w.target, w.source, 64, 0, 1) != 0) {
        state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const tavrin_stats rx1 = stats(w.receiver);
    const tavrin_stats tx1 = stats(w.writer);
    // Until the receiver's host has acknowledged every write: the writer may finish well
    // before when it holds many credits.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (g_acknowledged[w.index].load(std::memory_order_relaxed) - acked0 < kWrites && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    acked_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    grants += static_cast<double>(rx1.grants_sent - rx0.grants_sent);
    waits += static_cast<double>(tx1.flow_waits - tx0.flow_waits);
    messages += static_cast<double>(tx1.peer_msgs_sent - tx0.peer_msgs_sent);
    writes += kWrites;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(writes));
  state.counters["us_per_write"] = benchmark::Counter(writes / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["us_per_write_acked"] = 1e6 * acked_seconds / writes;
  state.counters["grants_per_1000"] = 1000.0 * grants / writes;
  state.counters["waits_per_1000"] = 1000.0 * waits / writes;
  state.counters["requests_per_1000"] = 1000.0 * messages / writes;
}
BENCHMARK(BM_CreditWrites)->ArgName("peers")->Arg(1)->Arg(9)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A node and a bare initiator that sends it credit grants from GIDs of no peer.
struct Flood {
  tavrin_node* node = nullptr;
  std::optional<morvane_core::DeviceContext> ctx;
  std::optional<morvane_core::DciPool> pool;
  morvane_core::AhOwner ah;
  void* mem = nullptr;
  morvane_core::MrRef mr;
  std::uint32_t dctn = 0;
  std::uint64_t key = 0;
  std::uint32_t sent = 0;
  std::string error;

  Flood() { error = build(); }

  std::string build() {
    (void)world(1);  // the topology
    const tavrin_config config = default_record();
    key = config.dc_access_key;
    node = open_node(device(kFloodTarget), &config);
    if (!node) return "tavrin_init: " + last_error();
    tavrin_buffer_desc* desc = tavrin_allocate_buffer(node, 4096);
    if (!desc) return "tavrin_allocate_buffer: " + last_error();
    dctn = tavrin_nic_dctn(node, 0);
    tavrin_start_event_loops(node);

    auto c = morvane_core::DeviceContext::open(device(kFloodSender), 1, 1);
    if (!c.ok()) return "device open failed";
    ctx.emplace(std::move(c).value());
    auto p = morvane_core::DciPool::create(*ctx, 1, 256, 256, 14, 7, 16);
    if (!p.ok()) return "initiator creation failed";
    pool.emplace(std::move(p).value());
    morvane_core::AhSpec spec;
    std::memcpy(spec.dest_gid.data(), desc->keys[0].gid, 16);
    spec.gid_index = ctx->gid_index();
    spec.port = ctx->port();
    spec.hop_limit = 64;
    auto h = morvane_core::Transport::create_ah(ctx->pd().get(), spec);
    if (!h.ok()) return "address handle creation failed";
    ah = std::move(h).value();
    mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return "mmap failed";
    auto m = ctx->register_mr(mem, 4096);
    if (!m.ok()) return "registration failed";
    mr = std::move(m).value();
    // Every receive slot and completion entry touched once before anything is measured, so
    // that the measured grants find their pages resident.
    for (int i = 0; i < kWarmGrants; ++i) {
      if (std::string e = send_one(); !e.empty()) return e;
    }
    return {};
  }

  // One grant of 1000 credits from a GID of its own (kind 1, the credits at byte 20, the
  // sender's GID at byte 24).
  std::string send_one() {
    auto* bytes = static_cast<std::uint8_t*>(mem);
    std::memset(bytes, 0, kPeerMsgBytes);
    const std::uint32_t kind = 1;
    const std::uint32_t credits = 1000;
    std::memcpy(bytes, &kind, 4);
    std::memcpy(bytes + 20, &credits, 4);
    const std::uint8_t prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(bytes + 24, prefix, sizeof prefix);
    ++sent;
    std::memcpy(bytes + 36, &sent, 4);
    auto guard = pool->acquire();
    if (!guard) return "no initiator";
    const morvane_core::Dci& dci = guard->dci();
    auto posted = morvane_core::Transport::post_dc_send(dci, ah.get(), dctn, key, reinterpret_cast<std::uint64_t>(mem),
                                                        mr->lkey, kPeerMsgBytes, sent);
    if (!posted.ok()) return "post: " + posted.error().message();
    auto polled = morvane_core::Transport::poll_cq(dci.cq(), std::chrono::seconds(5));
    if (!polled.ok()) return "poll: " + polled.error().message();
    return {};
  }
};

void BM_ForgedGrantFlood(benchmark::State& state) {
  static Flood flood;
  if (!flood.error.empty()) return state.SkipWithError(flood.error.c_str());
  double grown = 0;
  double grants = 0;
  for (auto _ : state) {
    const std::uint64_t handled0 = stats(flood.node).recv_reposts;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kForgedGrants; ++i) {
      if (std::string e = flood.send_one(); !e.empty()) return state.SkipWithError(e.c_str());
    }
    // Every grant handled before memory is read again.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (stats(flood.node).recv_reposts - handled0 < static_cast<std::uint64_t>(kForgedGrants) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t after = resident_bytes();
    grown += static_cast<double>(after) - static_cast<double>(before);
    grants += kForgedGrants;
    state.counters["resident_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["resident_after_MB"] = static_cast<double>(after) / 1e6;
    state.counters["grants_counted"] = static_cast<double>(stats(flood.node).grants_received);
  }
  state.counters["grown_bytes"] = grown;
  state.counters["bytes_per_grant"] = grown / grants;
}
BENCHMARK(BM_ForgedGrantFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The nodes' loops still run: leave without destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}
