// The library's write path against the raw fabric, on the software DC fabric.
//   TavrinWrite64/notify        tavrin_write_one of 64 B from a send region, one thread (ns/op);
//                               the writer has the default configuration; receivers differ
//                               (deep receive CQ, 2 initiators: see World)
//   RawWrite64/notify           the same operation as bare post + poll through the RDMA core's
//                               Transport on one held initiator; for notified writes a drain
//                               thread takes and reposts the target's receives, as an event
//                               loop would
//   TavrinWrite1M / RawWrite1M  plain 1 MiB writes, library (from a send region into a peer's
//                               buffer) against bare post + poll of the same size (bytes/s)
//   TavrinWriteNics/nics        plain 64 B tavrin_write_one, one thread, from a writer node with
//                               1, 2 or 4 NICs into a receiver with as many (ns/op); the writes
//                               take the NICs in turn (turns:1) or all go through the first
//                               (turns:0, tavrin_write_one_on_nic)
//   TavrinWriteUnregistered/N   tavrin_write_one of N bytes (64 B, 1 MiB) from memory outside
//                               every send region: registered for that write alone
//   RawMessageRate              plain raw 64 B writes from 1..8 threads, one initiator each: the
//                               fabric's own scaling on this machine
//   RawNotifiedRate/peers       raw 64 B writes with immediate from 1..8 threads, one initiator
//                               each, to 1 target or rotating over 8, which drain threads empty
//                               as the library's loops do: the fabric's own scaling of the
//                               notified message rates below
//   MessageRate/notify/peers    64 B tavrin_write_one from 1..8 threads of one node, to 1 peer
//                               node or rotating over 8 (ops/s summed over the threads)
//   MessageRateOwnPeer/notify   the same from 1..8 threads, each to a peer node of its own
//   EventLoopDrain              receive completions one NIC's event loop handles per second:
//                               4096 notified writes land while the loop is stopped, then the
//                               loop is started and timed until it has handled them all
//   ResidentMemory              RSS growth of a default node per NIC, split into heap (anonymous),
//                               fabric shared memory and other mappings, and the cost of one
//                               initiator and of one receive slot, and per NIC of a writer and a
//                               receiver after 262144 notified writes; measured in fresh
//                               processes (this binary with --rss and --rss-busy)
// The process builds its own fabric topology (17 RoCE devices, one host each) unless
// SOFTFABRIC_TOPOLOGY is set. Run with LD_LIBRARY_PATH=<build>/softfabric and, to compare,
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true; quote medians.
//
// --callgrind-driver=N: N warm notified 64 B writes for bench/callgrind_write.sh. Warm-up goes
// through tavrin_write_one_on_nic and the measured writes through tavrin_write_one, so
// --toggle-collect=tavrin_write_one collects exactly the measured ones.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/transport.h"
#include "tavrin.h"
#include "tests/support/topology.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceivers = 8;
constexpr std::size_t kLoopDevice = 9;  // the event-loop drain receiver
constexpr std::size_t kRssDevice = 10;  // 10 ... 16: fresh devices for --rss
constexpr std::size_t kMultiNicDevice = 17;  // 17 ... 24: the writers and receivers with several NICs
constexpr std::size_t kMaxNics = 4;
constexpr std::size_t kDevices = 25;
constexpr std::size_t kTargetSize = 64 * 1024;
constexpr std::size_t kBigWrite = 1 << 20;
constexpr std::size_t kLane = 256;  // bytes per writer thread in the source and the targets
constexpr std::uint32_t kDrainBatch = 4096;

std::string device(std::size_t i) { return "mlx5_" + std::to_string(i); }

std::string last_error() {
  char text[512];
  tavrin_last_error(text, sizeof text);
  return text;
}

// The topology file lives as long as the process; children started by --rss read it too.
struct Topology {
  std::filesystem::path dir;
  Topology() {
    if (std::getenv("SOFTFABRIC_TOPOLOGY") != nullptr) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::ofstream(dir / "topology") << tavrin_test::roce_topology({.devices = kDevices, .time_scale = ""});
    ::setenv("SOFTFABRIC_TOPOLOGY", (dir / "topology").c_str(), 1);
  }
  ~Topology() { remove(); }
  void remove() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
};

// Receive callbacks counted per event-loop thread, each on a line of its own: one counter
// that every receiver's loop bumps would make the loops queue for its line, and the notified
// message rates would measure that.
class ReceiveCount {
 public:
  // A thread with a line of its own bumps it with a load and a store (a locked instruction
  // would wait for the loop's reposts to drain first); later threads share the last line.
  void add() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = std::min(next.fetch_add(1, std::memory_order_relaxed), kLines - 1);
    std::atomic<std::uint64_t>& n = lines_[mine].n;
    if (mine < kLines - 1) {
      n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      n.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const Line& l : lines_) sum += l.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kLines = 32;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> n{0};
  };
  std::array<Line, kLines> lines_{};
};
ReceiveCount g_received;
void count_receive(uint32_t, size_t) { g_received.add(); }

// The library's default configuration, the record a NULL config to tavrin_init means.
tavrin_config default_record() {
  tavrin_config c{};
  tavrin_default_config(&c);
  return c;
}

tavrin_node* open_node(const std::string& address, const tavrin_config* config = nullptr) {
  const char* addrs[1] = {address.c_str()};
  return tavrin_init(addrs, 1, config);
}

// A node's only NIC as a peer registers it; the GID is what its descriptors carry.
tavrin_peer_nic peer_record(tavrin_node* node, const tavrin_buffer_desc& desc) {
  tavrin_peer_nic rec{};
  std::memcpy(rec.gid, desc.keys[0].gid, sizeof rec.gid);
  rec.dctn = tavrin_nic_dctn(node, 0);
  rec.lid = tavrin_nic_lid(node, 0);
  return rec;
}

// One writer node with a send region, eight receiving nodes each lending one buffer, and the
// drain receiver; all register each other, every event loop runs. Built once.
struct World {
  tavrin_node* writer = nullptr;
  tavrin_node* receivers[kReceivers] = {};
  tavrin_buffer_desc* targets[kReceivers] = {};
  tavrin_node* loop_rx = nullptr;
  tavrin_buffer_desc* loop_target = nullptr;
  tavrin_buffer_desc* writer_buffer = nullptr;
  tavrin_buffer_desc* big_target = nullptr;  // kBigWrite bytes on receivers[0]
  std::uint8_t* source = nullptr;
  std::uint8_t* big_source = nullptr;
  std::string error;

  World() { error = build(); }

  // Empty on success, else what failed.
  std::string build() {
    writer = open_node(device(0));
    if (!writer) return "tavrin_init writer: " + last_error();
    writer_buffer = tavrin_allocate_buffer(writer, 4096);
    if (!writer_buffer) return "tavrin_allocate_buffer writer: " + last_error();
    const tavrin_peer_nic writer_rec = peer_record(writer, *writer_buffer);

    void* mem = ::mmap(nullptr, kTargetSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return "mmap failed";
    source = static_cast<std::uint8_t*>(mem);
    std::memset(source, 0x5a, kTargetSize);
    if (tavrin_register_send_region(writer, source, kTargetSize) < 0) {
      return "tavrin_register_send_region: " + last_error();
    }
    void* big = ::mmap(nullptr, kBigWrite, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big == MAP_FAILED) return "mmap failed";
    big_source = static_cast<std::uint8_t*>(big);
    std::memset(big_source, 0xa5, kBigWrite);
    if (tavrin_register_send_region(writer, big_source, kBigWrite) < 0) {
      return "tavrin_register_send_region (1 MiB): " + last_error();
    }

    // Receivers: a receive CQ as deep as the receive queue, so that completions can never
    // overrun it (with the default 256 entries a loop that falls 256 arrivals behind, as a
    // descheduled one does on a loaded machine, breaks the CQ for good and every later
    // notified write fails with IBV_WC_REM_OP_ERR); and few initiators, because the fabric
    // keeps every CQ ring of a process in one 64 MiB arena and receivers send only grants.
    // (Rings have 2^k - 1 entries, so 8191 slots and entries rather than 8192 and 16383.)
    tavrin_config rx_config = default_record();
    rx_config.recv_slot_count = 8191;
    rx_config.cq_depth = 8191;
    rx_config.dci_count = 2;
    for (std::size_t i = 0; i < kReceivers; ++i) {
      receivers[i] = open_node(device(i + 1), &rx_config);
      if (!receivers[i]) return "tavrin_init receiver: " + last_error();
      targets[i] = tavrin_allocate_buffer(receivers[i], kTargetSize);
      if (!targets[i]) return "tavrin_allocate_buffer receiver: " + last_error();
      if (i == 0) {
        big_target = tavrin_allocate_buffer(receivers[i], kBigWrite);
        if (!big_target) return "tavrin_allocate_buffer receiver (1 MiB): " + last_error();
      }
      link(receivers[i], writer_rec);
    }

    loop_rx = open_node(device(kLoopDevice), &rx_config);
    if (!loop_rx) return "tavrin_init drain receiver: " + last_error();
    loop_target = tavrin_allocate_buffer(loop_rx, kTargetSize);
    if (!loop_target) return "tavrin_allocate_buffer drain receiver: " + last_error();
    link(loop_rx, writer_rec);

    tavrin_start_event_loops(writer);
    tavrin_start_event_loops(loop_rx);
    // Every path warmed (address handles, window growth) before anything is measured.
    for (std::size_t i = 0; i < kReceivers; ++i) {
      for (int k = 0; k < 64; ++k) {
        // Through _on_nic, so that the callgrind driver's collection sees only its own writes.
        if (tavrin_write_one_on_nic(writer, 0, targets[i], source, 64, 0, k & 1) != 0) {
          return "warm-up write: " + last_error();
        }
      }
    }
    return {};
  }

  // rx registers the writer (its grants go there), counts what it receives, and its loop
  // runs. The writer registers no receiver: writes take their destination from descriptors,
  // and registering its nine peers would cap its credits towards each at (8192 - 512) / 9 =
  // 853, below the 1024 arrivals after which a receiver grants any, so a receiver whose only
  // writer is this node would never grant and the writer would stall.
  void link(tavrin_node* rx, const tavrin_peer_nic& writer_rec) {
    tavrin_register_peer(rx, "writer", &writer_rec, 1);
    tavrin_set_receive_callback(rx, count_receive);
    tavrin_start_event_loops(rx);
  }

  bool ok() const { return error.empty(); }
  // The nodes live until the process ends (main leaves through _Exit, with their loops
  // still running).
};

World& world() {
  static World w;
  return w;
}

void BM_TavrinWrite64(benchmark::State& state) {
  World& w = world();
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  const int notify = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (tavrin_write_one(w.writer, w.targets[0], w.source, 64, 0, notify) != 0) {
      state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TavrinWrite64)->ArgName("notify")->Arg(0)->Arg(1);

void BM_TavrinWrite1M(benchmark::State& state) {
  World& w = world();
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    if (tavrin_write_one(w.writer, w.big_target, w.big_source, kBigWrite, 0, 0) != 0) {
      state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigWrite));
}
BENCHMARK(BM_TavrinWrite1M);

// A writer node and a receiver node with `nics` NICs each; the receiver lends one buffer.
struct MultiNic {
  tavrin_node* writer = nullptr;
  tavrin_node* receiver = nullptr;
  tavrin_buffer_desc* target = nullptr;
  std::uint8_t* source = nullptr;
  std::string error;

  explicit MultiNic(std::size_t nics) { error = build(nics); }

  std::string build(std::size_t nics) {
    std::vector<std::string> w, r;
    for (std::size_t i = 0; i < nics; ++i) {
      w.push_back(device(kMultiNicDevice + i));
      r.push_back(device(kMultiNicDevice + kMaxNics + i));
    }
    auto open = [](const std::vector<std::string>& names) {
      std::vector<const char*> addrs;
      for (const std::string& n : names) addrs.push_back(n.c_str());
      return tavrin_init(addrs.data(), addrs.size(), nullptr);
    };
    writer = open(w);
    if (!writer) return "tavrin_init writer: " + last_error();
    receiver = open(r);
    if (!receiver) return "tavrin_init receiver: " + last_error();
    target = tavrin_allocate_buffer(receiver, kTargetSize);
    if (!target) return "tavrin_allocate_buffer receiver: " + last_error();
    void* mem = ::mmap(nullptr, kTargetSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return "mmap failed";
    source = static_cast<std::uint8_t*>(mem);
    std::memset(source, 0x6b, kTargetSize);
    if (tavrin_register_send_region(writer, source, kTargetSize) < 0) {
      return "tavrin_register_send_region: " + last_error();
    }
    for (int k = 0; k < 256; ++k) {
      if (tavrin_write_one(writer, target, source, 64, 0, 0) != 0) return "warm-up write: " + last_error();
    }
    return {};
  }
};

MultiNic& multi_nic(std::size_t nics) {
  static std::map<std::size_t, std::unique_ptr<MultiNic>> made;
  auto& m = made[nics];
  if (!m) m = std::make_unique<MultiNic>(nics);
  return *m;
}

void BM_TavrinWriteNics(benchmark::State& state) {
  MultiNic& m = multi_nic(static_cast<std::size_t>(state.range(0)));
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const bool turns = state.range(1) != 0;
  for (auto _ : state) {
    if ((turns ? tavrin_write_one(m.writer, m.target, m.source, 64, 0, 0)
               : tavrin_write_one_on_nic(m.writer, 0, m.target, m.source, 64, 0, 0)) != 0) {
      state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TavrinWriteNics)->ArgNames({"nics", "turns"})->ArgsProduct({{1, 2, kMaxNics}, {0, 1}});

// tavrin_write_one of range(0) bytes from memory that is no send region: the library
// registers the source for that write alone, as the source of a write only.
void BM_TavrinWriteUnregistered(benchmark::State& state) {
  World& w = world();
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  const auto len = static_cast<std::size_t>(state.range(0));
  void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return state.SkipWithError("mmap failed");
  std::memset(mem, 0x3c, len);
  tavrin_buffer_desc* target = len > 64 ? w.big_target : w.targets[0];
  for (auto _ : state) {
    if (tavrin_write_one(w.writer, target, mem, len, 0, 0) != 0) {
      state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      break;
    }
  }
  ::munmap(mem, len);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_TavrinWriteUnregistered)->Arg(64)->Arg(kBigWrite);

// A raw DC target: a device of its own with a DCT, receive slots and an address handle from
// the raw initiator's device, and a drain that takes and reposts its receives as an event
// loop would.
struct RawTarget {
  static constexpr std::uint64_t kKey = 0x5241570000000001ull;
  static constexpr std::uint32_t kSlots = 1024;
  static constexpr std::size_t kBytes = kSlots * 64 + 4096;  // 4 KiB of write lanes, then the slots
  std::optional<morvane_core::DeviceContext> ctx;
  std::optional<morvane_core::DctEndpoint> dct;
  morvane_core::AhOwner ah;
  void* mem = nullptr;
  morvane_core::MrRef mr;

  // Empty on success, else what failed.
  std::string open(std::size_t dev, const morvane_core::DeviceContext& from) {
    auto c = morvane_core::DeviceContext::open(device(dev), 1, 1);
    if (!c.ok()) return "device open failed";
    ctx.emplace(std::move(c).value());
    auto d = morvane_core::DctEndpoint::create(*ctx, 2 * kSlots, kSlots, kKey, 24, 0, 64, 0);
    if (!d.ok()) return "target creation failed";
    dct.emplace(std::move(d).value());
    morvane_core::AhSpec spec;
    spec.dest_gid = ctx->gid();
    spec.gid_index = from.gid_index();
    spec.port = from.port();
    spec.hop_limit = 64;
    auto h = morvane_core::Transport::create_ah(from.pd().get(), spec);
    if (!h.ok()) return "address handle creation failed";
    ah = std::move(h).value();
    mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return "mmap failed";
    auto m = ctx->register_mr(mem, kBytes);
    if (!m.ok()) return "registration failed";
    mr = std::move(m).value();
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      if (!repost(i)) return "posting receives failed";
    }
    return {};
  }

  std::uint64_t lanes() const { return reinterpret_cast<std::uint64_t>(mem); }
  std::uint64_t slot_addr(std::uint32_t i) const { return lanes() + 4096 + i * 64; }
  bool repost(std::uint32_t i) {
    return morvane_core::Transport::post_srq_recv(dct->srq(), slot_addr(i), mr->lkey, 64, i).ok();
  }

  // Takes and reposts receives until `stop`, as an event loop does: a bounded batch is taken
  // and its polling ended before its slots go back, as one chain, so the CQ learns of the
  // consumed entries before the reposts admit new arrivals (reposting inside an endless batch
  // let a fast writer overrun it). With `nap`, a pass that found nothing sleeps 10 µs, as the
  // library's loop does with its spin switched off. False on an error completion or failed
  // repost.
  bool drain(const std::atomic<bool>& stop, bool nap) {
    if (nap) (void)prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::array<morvane_core::RecvCompletion, 64> batch;
    std::array<morvane_core::RecvBuffer, 64> slots;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t n = morvane_core::Transport::drain_receives(*dct, batch);
      for (std::size_t i = 0; i < n; ++i) {
        if (!batch[i].ok()) return false;
        const auto slot = static_cast<std::uint32_t>(batch[i].wr_id);
        slots[i] = {.addr = slot_addr(slot), .lkey = mr->lkey, .length = 64, .wr_id = slot};
      }
      if (n != 0 && morvane_core::Transport::post_srq_recvs(dct->srq(), std::span(slots.data(), n)).posted != n) {
        return false;
      }
      if (n == 0 && nap) std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    return true;
  }
};

// The raw operation on its own initiators (device 0, separate from the nodes above) and
// target (device 1), plus kReceivers targets for the notified message rate.
struct Raw {
  static constexpr std::uint64_t kKey = RawTarget::kKey;
  std::optional<morvane_core::DeviceContext> a;
  std::optional<morvane_core::DciPool> pool;
  RawTarget target;
  std::array<RawTarget, kReceivers> fan;  // devices 1 ... kReceivers
  void* mem_a = nullptr;
  void* big_a = nullptr;  // kBigWrite bytes each
  void* big_b = nullptr;
  morvane_core::MrRef mr_a, big_mr_a, big_mr_b;
  std::string error;

  Raw() { error = build(); }

  std::string build() {
    auto da = morvane_core::DeviceContext::open(device(0), 1, 1);
    if (!da.ok()) return "device open failed";
    a.emplace(std::move(da).value());
    auto p = morvane_core::DciPool::create(*a, 8, 256, 256, 14, 7, 16);
    if (!p.ok()) return "initiator creation failed";
    pool.emplace(std::move(p).value());
    if (std::string e = target.open(1, *a); !e.empty()) return e;
    for (std::size_t i = 0; i < kReceivers; ++i) {
      if (std::string e = fan[i].open(i + 1, *a); !e.empty()) return e;
    }
    mem_a = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem_a == MAP_FAILED) return "mmap failed";
    auto ra = a->register_mr(mem_a, 4096);
    if (!ra.ok()) return "registration failed";
    mr_a = std::move(ra).value();
    big_a = ::mmap(nullptr, kBigWrite, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    big_b = ::mmap(nullptr, kBigWrite, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big_a == MAP_FAILED || big_b == MAP_FAILED) return "mmap failed";
    std::memset(big_a, 0xa5, kBigWrite);
    auto bra = a->register_mr(big_a, kBigWrite);
    auto brb = target.ctx->register_mr(big_b, kBigWrite);
    if (!bra.ok() || !brb.ok()) return "registration failed";
    big_mr_a = std::move(bra).value();
    big_mr_b = std::move(brb).value();
    return {};
  }
};

Raw& raw() {
  static Raw r;
  return r;
}

void BM_RawWrite64(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError(world().error.c_str());
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  RawTarget& t = r.target;
  const bool notify = state.range(0) != 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> drained_ok{true};
  std::thread drainer;
  if (notify) drainer = std::thread([&] { drained_ok = t.drain(stop, false); });
  auto guard = r.pool->acquire();
  const morvane_core::Dci& dci = guard->dci();
  const auto src = reinterpret_cast<std::uint64_t>(r.mem_a);
  const std::uint64_t dst = t.lanes();
  const std::uint32_t dctn = t.dct->dctn();
  std::uint64_t wr_id = 0;
  for (auto _ : state) {
    auto posted = notify
                      ? morvane_core::Transport::post_dc_write_imm(dci, t.ah.get(), dctn, Raw::kKey, src, r.mr_a->lkey,
                                                                   dst, t.mr->rkey, 64, 7, ++wr_id)
                      : morvane_core::Transport::post_dc_op(dci, morvane_core::DcOp::Write, t.ah.get(), dctn, Raw::kKey,
                                                            src, r.mr_a->lkey, dst, t.mr->rkey, 64, ++wr_id);
    if (!posted.ok()) {
      state.SkipWithError(("raw post: " + posted.error().message()).c_str());
      break;
    }
    if (auto polled = morvane_core::Transport::poll_cq(dci.cq(), std::chrono::seconds(5)); !polled.ok()) {
      state.SkipWithError(("raw poll: " + polled.error().message()).c_str());
      break;
    }
  }
  guard.reset();
  stop = true;
  if (drainer.joinable()) drainer.join();
  if (!drained_ok) state.SkipWithError("receive drain failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite64)->ArgName("notify")->Arg(0)->Arg(1);

void BM_RawWrite1M(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError(world().error.c_str());
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto guard = r.pool->acquire();
  const morvane_core::Dci& dci = guard->dci();
  const auto src = reinterpret_cast<std::uint64_t>(r.big_a);
  const auto dst = reinterpret_cast<std::uint64_t>(r.big_b);
  const std::uint32_t dctn = r.target.dct->dctn();
  std::uint64_t wr_id = 0;
  for (auto _ : state) {
    auto posted = morvane_core::Transport::post_dc_op(dci, morvane_core::DcOp::Write, r.target.ah, dctn, Raw::kKey, src,
                                                      r.big_mr_a->lkey, dst, r.big_mr_b->rkey,
                                                      static_cast<std::uint32_t>(kBigWrite), ++wr_id);
    if (!posted.ok() || !morvane_core::Transport::poll_cq(dci.cq(), std::chrono::seconds(5)).ok()) {
      state.SkipWithError("raw post or poll failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigWrite));
}
BENCHMARK(BM_RawWrite1M);

// The fabric's own scaling: each thread holds an initiator of its own and posts plain 64 B
// writes into its lane of the raw target.
void BM_RawMessageRate(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError(world().error.c_str());
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  RawTarget& t = r.target;
  auto guard = r.pool->acquire_at(static_cast<std::size_t>(state.thread_index()));
  const morvane_core::Dci& dci = guard->dci();
  const auto lane = static_cast<std::uint64_t>(state.thread_index()) * kLane % 4096;
  const auto src = reinterpret_cast<std::uint64_t>(r.mem_a) + lane;
  const std::uint64_t dst = t.lanes() + lane;
  const std::uint32_t dctn = t.dct->dctn();
  std::uint64_t wr_id = 0;
  for (auto _ : state) {
    auto posted = morvane_core::Transport::post_dc_op(dci, morvane_core::DcOp::Write, t.ah.get(), dctn, Raw::kKey, src,
                                                      r.mr_a->lkey, dst, t.mr->rkey, 64, ++wr_id);
    if (!posted.ok() || !morvane_core::Transport::poll_cq(dci.cq(), std::chrono::seconds(5)).ok()) {
      state.SkipWithError("raw post or poll failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMessageRate)->ThreadRange(1, 8)->UseRealTime();

// The fabric's own notified scaling, shaped as MessageRate/notify:1/peers: each thread holds
// an initiator of its own and posts 64 B writes with immediate into its lane of the fan's
// first target or of its 8 targets in turn, while one drain thread per target, napping as the
// library's loops do with the spin off, takes and reposts the receives. Every target is filled
// by every writer, so each write moves the lines of the target's receive queue and CQ away
// from the writer before it.
// The fan's drain threads, from a run's Setup to its Teardown.
class FanDrain {
 public:
  explicit FanDrain(std::array<RawTarget, kReceivers>& fan) {
    for (RawTarget& t : fan) {
      threads_.emplace_back([this, &t] {
        if (!t.drain(stop_, true)) ok_ = false;
      });
    }
  }
  FanDrain(const FanDrain&) = delete;
  FanDrain& operator=(const FanDrain&) = delete;
  ~FanDrain() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::vector<std::thread> threads_;
};
std::unique_ptr<FanDrain> g_fan_drain;

void start_fan_drain(const benchmark::State&) {
  if (raw().error.empty()) g_fan_drain = std::make_unique<FanDrain>(raw().fan);
}
void stop_fan_drain(const benchmark::State&) { g_fan_drain.reset(); }

void BM_RawNotifiedRate(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError(world().error.c_str());
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto guard = r.pool->acquire_at(static_cast<std::size_t>(state.thread_index()));
  const morvane_core::Dci& dci = guard->dci();
  const auto lane = static_cast<std::uint64_t>(state.thread_index()) * kLane % 4096;
  const auto src = reinterpret_cast<std::uint64_t>(r.mem_a) + lane;
  const auto peers = static_cast<std::size_t>(state.range(0));
  std::size_t next = static_cast<std::size_t>(state.thread_index());
  std::uint64_t wr_id = 0;
  for (auto _ : state) {
    RawTarget& t = r.fan[next++ % peers];
    auto posted = morvane_core::Transport::post_dc_write_imm(
        dci, t.ah.get(), t.dct->dctn(), Raw::kKey, src, r.mr_a->lkey, t.lanes() + lane, t.mr->rkey, 64, 7, ++wr_id);
    if (!posted.ok() || !morvane_core::Transport::poll_cq(dci.cq(), std::chrono::seconds(5)).ok()) {
      state.SkipWithError("raw post or poll failed");
      break;
    }
  }
  if (state.thread_index() == 0 && g_fan_drain && !g_fan_drain->ok()) state.SkipWithError("receive drain failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNotifiedRate)
    ->ArgName("peers")
    ->Arg(1)
    ->Arg(8)
    ->Setup(start_fan_drain)
    ->Teardown(stop_fan_drain)
    ->ThreadRange(1, 8)
    ->UseRealTime();

// 64 B writes of range(0) (0 plain, 1 notified) from each thread's own lane of the source into
// its own lane of the targets: with `rotate`, consecutive writes of a thread go to consecutive
// ones of `peers` receivers; without, thread i writes only to receiver i (modulo `peers`).
void message_rate(benchmark::State& state, std::size_t peers, bool rotate) {
  World& w = world();
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  const int notify = static_cast<int>(state.range(0));
  const auto lane = static_cast<std::size_t>(state.thread_index()) * kLane;
  std::size_t next = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    if (tavrin_write_one(w.writer, w.targets[next % peers], w.source + lane, 64, lane, notify) != 0) {
      state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      break;
    }
    if (rotate) ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MessageRate(benchmark::State& state) { message_rate(state, static_cast<std::size_t>(state.range(1)), true); }
BENCHMARK(BM_MessageRate)
    ->ArgNames({"notify", "peers"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->ThreadRange(1, 8)
    ->UseRealTime();

// No two writers fill the same target's receive queue and CQ.
void BM_MessageRateOwnPeer(benchmark::State& state) { message_rate(state, kReceivers, false); }
BENCHMARK(BM_MessageRateOwnPeer)->ArgName("notify")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

std::uint64_t recv_completions(tavrin_node* node) {
  tavrin_stats s{};
  return tavrin_nic_stats(node, 0, &s) == 0 ? s.recv_completions : 0;
}

void BM_EventLoopDrain(benchmark::State& state) {
  World& w = world();
  if (!w.ok()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    tavrin_stop_event_loops(w.loop_rx);
    const std::uint64_t before = recv_completions(w.loop_rx);
    for (std::uint32_t i = 0; i < kDrainBatch; ++i) {
      if (tavrin_write_one(w.writer, w.loop_target, w.source, 64, 0, 1) != 0) {
        return state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
      }
    }
    const auto start = Clock::now();
    tavrin_start_event_loops(w.loop_rx);
    while (recv_completions(w.loop_rx) < before + kDrainBatch) {
      if (Clock::now() - start > std::chrono::seconds(10)) return state.SkipWithError("event loop stalled");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kDrainBatch);
}
BENCHMARK(BM_EventLoopDrain)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

// Resident memory of this process by kind, from /proc/self/smaps: anonymous memory (malloc's
// heap and arenas, anonymous mappings, stacks), the fabric's shared memory (registry, process
// arena, registered pages moved onto shared files) and everything else (libraries, files).
struct Footprint {
  long heap_kib = 0;
  long fabric_kib = 0;
  long other_kib = 0;
  // What the fabric's shared files hold in memory, mapped in here or not (registered pages are
  // copied onto them and are resident in this process only once touched again).
  long fabric_files_kib = 0;
  long total() const { return heap_kib + fabric_kib + other_kib; }
  Footprint operator-(const Footprint& o) const {
    return {heap_kib - o.heap_kib, fabric_kib - o.fabric_kib, other_kib - o.other_kib,
            fabric_files_kib - o.fabric_files_kib};
  }
};

// The fabric's shared memory: the files of its rendezvous directory (registry, process
// arenas, registered pages) and its in-process arena, all with "softfabric" in their path
// (its libraries too, which are told apart by their name).
bool fabric_file(const std::string& path) {
  const std::string base = path.substr(path.rfind('/') + 1);
  return path.find("softfabric") != std::string::npos && base.find(".so") == std::string::npos;
}

Footprint footprint() {
  Footprint f;
  std::ifstream in("/proc/self/smaps");
  std::string line, path;
  std::set<std::string> files;
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    int pos = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &pos) >= 2 && pos > 0) {
      path = line.substr(static_cast<std::size_t>(pos));
      if (!path.empty() && path[0] == '/' && fabric_file(path)) files.insert(path);
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) != 1) continue;
    if (path.empty() || path[0] == '[')
      f.heap_kib += kib;
    else if (fabric_file(path))
      f.fabric_kib += kib;
    else
      f.other_kib += kib;
  }
  for (const std::string& file : files) {
    struct stat sb {};
    if (::stat(file.c_str(), &sb) == 0) f.fabric_files_kib += static_cast<long>(sb.st_blocks) / 2;
  }
  return f;
}

// Resident growth of building one node (never torn down, so that what it holds stays).
std::optional<Footprint> node_growth(const std::vector<std::string>& addresses, const tavrin_config* config) {
  std::vector<const char*> addrs;
  for (const std::string& a : addresses) addrs.push_back(a.c_str());
  const Footprint before = footprint();
  tavrin_node* node = tavrin_init(addrs.data(), addrs.size(), config);
  if (node == nullptr) {
    std::fprintf(stderr, "tavrin_init: %s\n", last_error().c_str());
    return std::nullopt;
  }
  return footprint() - before;
}

void print_growth(const char* what, const Footprint& f) {
  std::printf("%s %ld %ld %ld %ld %ld\n", what, f.total(), f.heap_kib, f.fabric_kib, f.other_kib, f.fabric_files_kib);
}

constexpr std::uint64_t kFewInitiators = 16;
constexpr std::uint32_t kFewSlots = 512;
// Enough notified writes for every completion ring of a default node to wrap around at least
// once (256 initiators with 511-entry send CQs, 8192 receive slots), so that all of it has
// been touched.
constexpr std::uint32_t kBusyWrites = 2 * 256 * 512;

// Resident growth of a default writer and a default receiver node, with their event loops
// running, after kBusyWrites notified 64 B writes from one thread between them.
std::optional<Footprint> busy_pair_growth(const std::string& writer_addr, const std::string& receiver_addr) {
  const Footprint before = footprint();
  tavrin_node* writer = open_node(writer_addr);
  tavrin_node* receiver = open_node(receiver_addr);
  if (writer == nullptr || receiver == nullptr) {
    std::fprintf(stderr, "tavrin_init: %s\n", last_error().c_str());
    return std::nullopt;
  }
  tavrin_buffer_desc* own = tavrin_allocate_buffer(writer, 4096);
  tavrin_buffer_desc* target = tavrin_allocate_buffer(receiver, 4096);
  void* source = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (own == nullptr || target == nullptr || source == MAP_FAILED ||
      tavrin_register_send_region(writer, source, 4096) < 0) {
    std::fprintf(stderr, "busy pair setup: %s\n", last_error().c_str());
    return std::nullopt;
  }
  const tavrin_peer_nic writer_rec = peer_record(writer, *own);
  tavrin_register_peer(receiver, "writer", &writer_rec, 1);
  tavrin_set_receive_callback(receiver, count_receive);
  tavrin_start_event_loops(receiver);
  tavrin_start_event_loops(writer);
  const std::uint64_t start = g_received.load();
  for (std::uint32_t i = 0; i < kBusyWrites; ++i) {
    if (tavrin_write_one(writer, target, source, 64, 0, 1) != 0) {
      std::fprintf(stderr, "busy pair write %u: %s\n", i, last_error().c_str());
      return std::nullopt;
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (g_received.load() - start < kBusyWrites && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_received.load() - start < kBusyWrites) {
    std::fprintf(stderr, "busy pair: %llu of %u writes reported\n",
                 static_cast<unsigned long long>(g_received.load() - start), kBusyWrites);
    return std::nullopt;
  }
  return footprint() - before;
}

// In a fresh process: the fabric's own process state is set up first (one device opened and
// closed through the RDMA core), then nodes are built one after another on fresh devices and
// the growth of each is printed as "<what> <total> <heap> <fabric> <other> <fabric files>" (KiB,
// see Footprint): a default
// one-NIC node, a default two-NIC node, a one-NIC node with kFewInitiators initiators, one
// with kFewSlots receive slots (the differences give the cost of one initiator and of one
// receive slot) and a busy writer-receiver pair (see busy_pair_growth).
int rss_mode() {
  {
    auto warm = morvane_core::DeviceContext::open(device(kRssDevice), 1, 1);
    if (!warm.ok()) return 1;
  }
  tavrin_config few_dcis = default_record();
  few_dcis.dci_count = kFewInitiators;
  tavrin_config few_slots = default_record();
  few_slots.recv_slot_count = kFewSlots;
  const auto one = node_growth({device(kRssDevice)}, nullptr);
  const auto two = node_growth({device(kRssDevice + 1), device(kRssDevice + 2)}, nullptr);
  const auto dcis = node_growth({device(kRssDevice + 3)}, &few_dcis);
  const auto slots = node_growth({device(kRssDevice + 4)}, &few_slots);
  if (!one || !two || !dcis || !slots) return 1;
  print_growth("one_nic", *one);
  print_growth("two_nic", *two);
  print_growth("few_initiators", *dcis);
  print_growth("few_slots", *slots);
  return 0;
}

// --rss-busy: the busy pair on its own, in a process (and fabric arena) of its own.
int rss_busy_mode() {
  {
    auto warm = morvane_core::DeviceContext::open(device(kRssDevice + 5), 1, 1);
    if (!warm.ok()) return 1;
  }
  const auto busy = busy_pair_growth(device(kRssDevice + 5), device(kRssDevice + 6));
  if (!busy) return 1;
  print_growth("busy_pair", *busy);
  return 0;
}

void BM_ResidentMemory(benchmark::State& state) {
  std::map<std::string, std::array<long, 5>> rows;
  for (auto _ : state) {
    for (const char* mode : {"--rss", "--rss-busy"}) {
      const std::string cmd = "'/proc/" + std::to_string(::getpid()) + "/exe' " + mode;
      std::FILE* p = ::popen(cmd.c_str(), "r");
      if (p == nullptr) return state.SkipWithError("the --rss child failed to start");
      char name[32];
      std::array<long, 5> v{};
      while (std::fscanf(p, "%31s %ld %ld %ld %ld %ld", name, &v[0], &v[1], &v[2], &v[3], &v[4]) == 6) {
        rows[name] = v;
      }
      if (::pclose(p) != 0) return state.SkipWithError("the --rss child failed");
    }
    if (rows.size() != 5) return state.SkipWithError("the --rss children reported too little");
  }
  const auto& one = rows["one_nic"];
  const auto& two = rows["two_nic"];
  state.counters["one_nic_node_KiB"] = static_cast<double>(one[0]);
  state.counters["two_nic_node_KiB"] = static_cast<double>(two[0]);
  state.counters["per_nic_KiB"] = static_cast<double>(two[0]) / 2;
  state.counters["per_nic_heap_KiB"] = static_cast<double>(two[1]) / 2;
  state.counters["per_nic_fabric_KiB"] = static_cast<double>(two[2]) / 2;
  state.counters["per_nic_other_KiB"] = static_cast<double>(two[3]) / 2;
  state.counters["per_nic_fabric_files_KiB"] = static_cast<double>(two[4]) / 2;
  const auto& busy = rows["busy_pair"];
  state.counters["busy_per_nic_KiB"] = static_cast<double>(busy[0]) / 2;
  state.counters["busy_per_nic_heap_KiB"] = static_cast<double>(busy[1]) / 2;
  state.counters["busy_per_nic_fabric_KiB"] = static_cast<double>(busy[2]) / 2;
  state.counters["busy_per_nic_fabric_files_KiB"] = static_cast<double>(busy[4]) / 2;
  // Heap and the fabric's files, resident here or not; not "other": the first node also pages
  // in library code.
  const auto own = [](const std::array<long, 5>& v) { return static_cast<double>(v[1] + v[4]); };
  const tavrin_config d = default_record();
  state.counters["per_initiator_B"] =
      1024.0 * (own(one) - own(rows["few_initiators"])) / static_cast<double>(d.dci_count - kFewInitiators);
  state.counters["per_recv_slot_B"] =
      1024.0 * (own(one) - own(rows["few_slots"])) / static_cast<double>(d.recv_slot_count - kFewSlots);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_stats(const char* who, tavrin_node* node) {
  tavrin_stats s{};
  if (tavrin_nic_stats(node, 0, &s) != 0) return;
  std::fprintf(stderr,
               "%s: posted %llu completed %llu recv %llu reposts %llu grants sent %llu received %llu failed %llu "
               "msgs %llu\n",
               who, (unsigned long long)s.writes_posted, (unsigned long long)s.writes_completed,
               (unsigned long long)s.recv_completions, (unsigned long long)s.recv_reposts,
               (unsigned long long)s.grants_sent, (unsigned long long)s.grants_received,
               (unsigned long long)s.grant_failures, (unsigned long long)s.peer_msgs_sent);
}

// Warm notified writes between two nodes for callgrind; prints the writer's receive-side view
// so the script can check that every write landed.
int callgrind_driver(long n) {
  World& w = world();
  if (!w.ok()) {
    std::fprintf(stderr, "%s\n", w.error.c_str());
    return 1;
  }
  for (int i = 0; i < 2000; ++i) {
    if (tavrin_write_one_on_nic(w.writer, 0, w.targets[0], w.source, 64, 0, 1) != 0) {
      std::fprintf(stderr, "warm-up write %d: %s\n", i, last_error().c_str());
      print_stats("writer", w.writer);
      print_stats("receiver", w.receivers[0]);
      return 1;
    }
  }
  // The receiver reports the warm-up writes before the measured ones start.
  const std::uint64_t before = 2000 + kReceivers * 32;
  const auto warm_deadline = Clock::now() + std::chrono::seconds(30);
  while (g_received.load() < before && Clock::now() < warm_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (long i = 0; i < n; ++i) {
    if (tavrin_write_one(w.writer, w.targets[0], w.source, 64, 0, 1) != 0) {
      std::fprintf(stderr, "tavrin_write_one: %s\n", last_error().c_str());
      return 1;
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (g_received.load() - before < static_cast<std::uint64_t>(n) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("measured writes %ld, reported at the receiver %llu\n", n,
              static_cast<unsigned long long>(g_received.load() - before));
  return g_received.load() - before == static_cast<std::uint64_t>(n) ? 0 : 1;
}

// --callgrind-batch-driver=N,B: N warm tavrin_write_batch calls of B plain 64 B writes each,
// from a send region into B scattered slots of one target.
int callgrind_batch_driver(long n, long batch) {
  World& w = world();
  if (!w.ok()) {
    std::fprintf(stderr, "%s\n", w.error.c_str());
    return 1;
  }
  if (batch < 1 || static_cast<std::size_t>(batch) * 64 > kTargetSize) {
    std::fprintf(stderr, "batch of %ld does not fit the %zu-byte target\n", batch, kTargetSize);
    return 1;
  }
  const auto count = static_cast<std::size_t>(batch);
  std::vector<tavrin_write_op> ops(count);
  for (std::size_t k = 0; k < count; ++k) {
    ops[k].target = w.targets[0];
    ops[k].src = w.source + k * 64;
    ops[k].len = 64;
    ops[k].remote_offset = ((k * 7) % count) * 64;
  }
  for (long i = 0; i < n + 200; ++i) {
    if (tavrin_write_batch(w.writer, ops.data(), count, 0, nullptr) != 0) {
      std::fprintf(stderr, "tavrin_write_batch: %s\n", last_error().c_str());
      return 1;
    }
  }
  std::printf("batches %ld of %ld plain 64 B writes (after 200 warm-up batches)\n", n, batch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Topology topology;
  int status = 0;
  if (argc == 2 && std::strcmp(argv[1], "--rss") == 0) {
    status = rss_mode();
  } else if (argc == 2 && std::strcmp(argv[1], "--rss-busy") == 0) {
    status = rss_busy_mode();
  } else if (argc == 2 && std::strncmp(argv[1], "--callgrind-driver=", 19) == 0) {
    status = callgrind_driver(std::strtol(argv[1] + 19, nullptr, 10));
  } else if (argc == 2 && std::strncmp(argv[1], "--callgrind-batch-driver=", 25) == 0) {
    char* rest = nullptr;
    const long n = std::strtol(argv[1] + 25, &rest, 10);
    status = callgrind_batch_driver(n, *rest == ',' ? std::strtol(rest + 1, nullptr, 10) : 64);
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // The shared nodes are not torn down one by one: their event loops still run.
  std::fflush(stdout);
  topology.remove();
  std::_Exit(status);
}
