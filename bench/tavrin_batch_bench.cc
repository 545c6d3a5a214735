// tavrin_write_batch against the bare fabric, in one process on the software DC fabric:
//   Batch64              one tavrin_write_batch of 64 plain 64 B writes from a send region into
//                        scattered slots of one peer's buffer, with statuses (ops/s)
//   RawChain64           the same 64 work requests on the bare fabric: one chain through the
//                        verbs builders on one held initiator, signalled at its 32nd and its
//                        last request, polled until both completions are in (ops/s)
//   WriteOne64           the same 64 writes as 64 tavrin_write_one calls (ops/s)
//   BatchKv/threads      per thread, one tavrin_write_batch of 4096 writes of 16 KiB from
//                        scattered offsets of a send region into scattered offsets of one
//                        peer's 64 MiB buffer, notified (one notification); 1 thread, or 8 each
//                        to a peer of its own (bytes/s summed over the threads)
//   RawKv/threads        the same work requests on the bare fabric, one initiator per thread:
//                        chains of 64 signalled as the library signals them, at most 256
//                        requests in flight (the library's send-queue depth), the last with
//                        immediate data into a target whose receives a thread reposts
// The raw side has its own devices, initiators and targets, and its targets register the same
// memory the library's peers lend, so both move the same bytes. The process builds its own
// fabric topology unless SOFTFABRIC_TOPOLOGY is set. Run with LD_LIBRARY_PATH=<build>/softfabric;
// bench/batch_ratios.sh runs it interleaved and prints medians and the ratios between them.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/transport.h"
#include "tavrin.h"
#include "tests/support/topology.h"
#include "verbs/loader.h"

namespace {

constexpr std::size_t kPeers = 8;
constexpr std::size_t kRawInitiator = kPeers + 1;  // devices: 0 writer, 1..8 peers, 9 raw, 10..17 raw targets
constexpr std::size_t kDevices = kRawInitiator + 1 + kPeers;

constexpr std::size_t kSmallOps = 64;
constexpr std::size_t kSmallLen = 64;
constexpr std::size_t kSmallTarget = 64 * 1024;
constexpr std::size_t kKvOps = 4096;
constexpr std::size_t kKvLen = 16 * 1024;
constexpr std::size_t kKvBytes = kKvOps * kKvLen;  // 64 MiB: the source and each peer's buffer

// Chains as the library builds them: up to 64 requests, every 32nd and the last signalled,
// at most the send-queue depth in flight.
constexpr std::size_t kChain = 64;
constexpr std::size_t kSignalEvery = 32;
constexpr std::size_t kDepth = 256;
constexpr std::uint64_t kRawKey = 0x5241570000000002ull;

std::string device(std::size_t i) { return "mlx5_" + std::to_string(i); }

std::string last_error() {
  char text[512];
  tavrin_last_error(text, sizeof text);
  return text;
}

// Scattered slots: slot k of n (a power of two) goes to (k * m) mod n for an odd m.
std::size_t scatter(std::size_t k, std::size_t n, std::size_t m) { return (k * m) % n; }

struct Topology {
  std::filesystem::path dir;
  Topology() {
    if (std::getenv("SOFTFABRIC_TOPOLOGY") != nullptr) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-batch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::ofstream(dir / "topology") << tavrin_test::roce_topology({.devices = kDevices, .time_scale = ""});
    ::setenv("SOFTFABRIC_TOPOLOGY", (dir / "topology").c_str(), 1);
  }
  void remove() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
};

void* map(std::size_t len, int fill) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memset(p, fill, len);
  return p;
}

std::atomic<std::uint64_t> g_notified{0};
void count_receive(uint32_t, size_t) { g_notified.fetch_add(1, std::memory_order_relaxed); }

// The library's side: a writer node with one send region, and eight peers lending a 64 KiB and
// a 64 MiB buffer each; every event loop runs.
struct Library {
  tavrin_node* writer = nullptr;
  std::array<tavrin_node*, kPeers> peers{};
  std::array<tavrin_buffer_desc*, kPeers> small{};
  std::array<tavrin_buffer_desc*, kPeers> kv{};
  std::uint8_t* source = nullptr;  // kKvBytes, a send region of the writer
  std::vector<tavrin_write_op> small_ops;
  std::array<std::vector<tavrin_write_op>, kPeers> kv_ops;
  std::string error;

  Library() { error = build(); }

  std::string build() {
    const std::string w = device(0);
    const char* waddr[1] = {w.c_str()};
    writer = tavrin_init(waddr, 1, nullptr);
    if (writer == nullptr) return "tavrin_init writer: " + last_error();
    source = static_cast<std::uint8_t*>(map(kKvBytes, 0x5a));
    if (source == nullptr) return "mmap failed";
    if (tavrin_register_send_region(writer, source, kKvBytes) < 0) return "send region: " + last_error();
    tavrin_buffer_desc* own = tavrin_allocate_buffer(writer, 4096);
    if (own == nullptr) return "tavrin_allocate_buffer writer: " + last_error();
    tavrin_peer_nic writer_rec{};
    std::memcpy(writer_rec.gid, own->keys[0].gid, sizeof writer_rec.gid);
    writer_rec.dctn = tavrin_nic_dctn(writer, 0);
    writer_rec.lid = tavrin_nic_lid(writer, 0);

    // Peers as in tavrin_bench: receive CQs as deep as their receive queues, few initiators.
    tavrin_config rx{};
    tavrin_default_config(&rx);
    rx.recv_slot_count = 8191;
    rx.cq_depth = 8191;
    rx.dci_count = 2;
    for (std::size_t i = 0; i < kPeers; ++i) {
      const std::string d = device(i + 1);
      const char* addr[1] = {d.c_str()};
      peers[i] = tavrin_init(addr, 1, &rx);
      if (peers[i] == nullptr) return "tavrin_init peer: " + last_error();
      small[i] = tavrin_allocate_buffer(peers[i], kSmallTarget);
      kv[i] = tavrin_allocate_buffer(peers[i], kKvBytes);
      if (small[i] == nullptr || kv[i] == nullptr) return "tavrin_allocate_buffer peer: " + last_error();
      tavrin_register_peer(peers[i], "writer", &writer_rec, 1);
      tavrin_set_receive_callback(peers[i], count_receive);
      tavrin_start_event_loops(peers[i]);
    }
    tavrin_start_event_loops(writer);

    small_ops.resize(kSmallOps);
    for (std::size_t k = 0; k < kSmallOps; ++k) {
      small_ops[k] = tavrin_write_op{};
      small_ops[k].target = small[0];
      small_ops[k].src = source + k * kSmallLen;
      small_ops[k].len = kSmallLen;
      small_ops[k].remote_offset = scatter(k, kSmallOps, 7) * kSmallLen;
    }
    for (std::size_t t = 0; t < kPeers; ++t) {
      kv_ops[t].resize(kKvOps);
      for (std::size_t k = 0; k < kKvOps; ++k) {
        tavrin_write_op& op = kv_ops[t][k];
        op = tavrin_write_op{};
        op.target = kv[t];
        op.src = source + scatter(k, kKvOps, 1237) * kKvLen;
        op.len = kKvLen;
        op.remote_offset = scatter(k + 97 * t, kKvOps, 2731) * kKvLen;
      }
    }
    // Routes, windows and the scratch of this thread warmed before anything is measured.
    for (std::size_t t = 0; t < kPeers; ++t) {
      if (tavrin_write_batch(writer, kv_ops[t].data(), kKvOps, 1, nullptr) != 0) return "warm-up: " + last_error();
    }
    if (tavrin_write_batch(writer, small_ops.data(), kSmallOps, 0, nullptr) != 0) return "warm-up: " + last_error();
    return {};
  }
};

Library& library() {
  static Library l;
  return l;
}

// One bare target: a DC target whose receives a thread takes and reposts, and a registration
// of a peer's buffer memory on the target's own device.
struct RawTarget {
  static constexpr std::uint32_t kSlots = 1024;
  std::optional<morvane_core::DeviceContext> ctx;
  std::optional<morvane_core::DctEndpoint> dct;
  morvane_core::AhOwner ah;  // from the raw initiator's device
  std::uint8_t* slots = nullptr;
  morvane_core::MrRef slots_mr;
  morvane_core::MrRef small_mr;
  morvane_core::MrRef kv_mr;
  std::thread drainer;

  std::string open(std::size_t dev, const morvane_core::DeviceContext& from, const tavrin_buffer_desc& small,
                   const tavrin_buffer_desc& kv, const std::atomic<bool>& stop) {
    auto c = morvane_core::DeviceContext::open(device(dev), 1, 1);
    if (!c.ok()) return "device open failed";
    ctx.emplace(std::move(c).value());
    auto d = morvane_core::DctEndpoint::create(*ctx, 2 * kSlots, kSlots, kRawKey, 24, 0, 64, 0);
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
    slots = static_cast<std::uint8_t*>(map(kSlots * 64, 0));
    if (slots == nullptr) return "mmap failed";
    auto s = ctx->register_mr(slots, kSlots * 64);
    auto m = ctx->register_mr(reinterpret_cast<void*>(small.addr), kSmallTarget);
    auto k = ctx->register_mr(reinterpret_cast<void*>(kv.addr), kKvBytes);
    if (!s.ok() || !m.ok() || !k.ok()) return "registration failed";
    slots_mr = std::move(s).value();
    small_mr = std::move(m).value();
    kv_mr = std::move(k).value();
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      if (!repost(i)) return "posting receives failed";
    }
    drainer = std::thread([this, &stop] { drain(stop); });
    return {};
  }

  bool repost(std::uint32_t i) {
    return morvane_core::Transport::post_srq_recv(dct->srq(), reinterpret_cast<std::uint64_t>(slots + i * 64),
                                                  slots_mr->lkey, 64, i)
        .ok();
  }

  // Takes and reposts receives, napping 1 ms when it finds none: a batch needs one receive.
  void drain(const std::atomic<bool>& stop) {
    std::array<morvane_core::RecvCompletion, 64> batch;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t n = morvane_core::Transport::drain_receives(*dct, batch);
      for (std::size_t i = 0; i < n; ++i) (void)repost(static_cast<std::uint32_t>(batch[i].wr_id));
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// The bare side: its own initiators (device 9) and a target per peer (devices 10 ... 17), the
// library's source memory registered on the initiators' device.
struct Raw {
  std::optional<morvane_core::DeviceContext> dev;
  std::optional<morvane_core::DciPool> pool;
  std::array<RawTarget, kPeers> targets;
  morvane_core::MrRef source_mr;
  std::atomic<bool> stop{false};
  std::string error;

  Raw() { error = build(); }

  std::string build() {
    Library& l = library();
    if (!l.error.empty()) return l.error;
    auto d = morvane_core::DeviceContext::open(device(kRawInitiator), 1, 1);
    if (!d.ok()) return "device open failed";
    dev.emplace(std::move(d).value());
    auto p = morvane_core::DciPool::create(*dev, kPeers, kDepth, kDepth, 14, 7, 16);
    if (!p.ok()) return "initiator creation failed";
    pool.emplace(std::move(p).value());
    auto m = dev->register_mr(l.source, kKvBytes);
    if (!m.ok()) return "registration failed";
    source_mr = std::move(m).value();
    for (std::size_t i = 0; i < kPeers; ++i) {
      if (std::string e = targets[i].open(kRawInitiator + 1 + i, *dev, *l.small[i], *l.kv[i], stop); !e.empty()) {
        return e;
      }
    }
    return {};
  }
};

Raw& raw() {
  static Raw r;
  return r;
}

// One request of a raw chain: plain or with immediate data, signalled or not.
struct RawWrite {
  std::uint64_t src;
  std::uint64_t dst;
  std::uint32_t len;
  bool signaled;
  bool imm;
};

// Posts `writes` as one chain with ids from `first_id` on.
bool post_raw_chain(const morvane_core::Dci& dci, const RawTarget& t, std::uint32_t lkey, std::uint32_t rkey,
                    const RawWrite* writes, std::size_t n, std::uint64_t first_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  mlx5dv_qp_ex* dv = dci.dv_qp_ex();
  ibv_ah* ah = t.ah.get();
  const std::uint32_t dctn = t.dct->dctn();
  verbs::wr_start(qp);
  for (std::size_t k = 0; k < n; ++k) {
    const RawWrite& w = writes[k];
    qp->wr_id = first_id + k;
    qp->wr_flags = w.signaled ? IBV_SEND_SIGNALED : 0;
    if (w.imm) {
      verbs::wr_rdma_write_imm(qp, rkey, w.dst, 1);
    } else {
      verbs::wr_rdma_write(qp, rkey, w.dst);
    }
    verbs::dv_wr_set_dc_addr(dv, ah, dctn, kRawKey);
    verbs::wr_set_sge(qp, lkey, w.src, w.len);
  }
  return verbs::wr_complete(qp) == 0;
}

// Takes the completions there are: the id of the last one, 0 when there was none, or
// UINT64_MAX when one of them failed.
std::uint64_t poll_raw(ibv_cq_ex* cq) {
  ibv_poll_cq_attr attr{};
  if (verbs::start_poll(cq, &attr) != 0) return 0;
  bool failed = false;
  std::uint64_t last = 0;
  do {
    failed = failed || cq->status != IBV_WC_SUCCESS;
    last = cq->wr_id;
  } while (verbs::next_poll(cq) == 0);
  verbs::end_poll(cq);
  return failed ? UINT64_MAX : last;
}

// Posts `writes` as the library does (chains of up to kChain while fewer than kDepth are in
// flight; a wait only when nothing more can be posted) until every one has completed.
bool run_raw(const morvane_core::Dci& dci, const RawTarget& t, std::uint32_t lkey, std::uint32_t rkey,
             std::vector<RawWrite>& writes, std::uint64_t& next_id) {
  const std::uint64_t base = next_id;
  const std::size_t count = writes.size();
  std::size_t posted = 0;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min({kChain, kDepth - (posted - done), count - posted});
    if (n > 0) {
      for (std::size_t k = 0; k < n; ++k) writes[posted + k].signaled = (k + 1) % kSignalEvery == 0 || k + 1 == n;
      if (!post_raw_chain(dci, t, lkey, rkey, writes.data() + posted, n, base + posted)) return false;
      posted += n;
    }
    const bool must_wait = n == 0 || posted - done >= kDepth || posted == count;
    for (;;) {
      const std::uint64_t last = poll_raw(dci.cq());
      if (last == UINT64_MAX) return false;
      if (last != 0) {
        done = static_cast<std::size_t>(last - base + 1);
        break;
      }
      if (!must_wait) break;
    }
  }
  next_id = base + count;
  return true;
}

void BM_Batch64(benchmark::State& state) {
  Library& l = library();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  std::array<std::uint32_t, kSmallOps> status{};
  for (auto _ : state) {
    if (tavrin_write_batch(l.writer, l.small_ops.data(), kSmallOps, 0, status.data()) != 0) {
      state.SkipWithError(("tavrin_write_batch: " + last_error()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSmallOps));
}
BENCHMARK(BM_Batch64)->UseRealTime();

void BM_WriteOne64(benchmark::State& state) {
  Library& l = library();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  for (auto _ : state) {
    for (const tavrin_write_op& op : l.small_ops) {
      if (tavrin_write_one(l.writer, op.target, op.src, op.len, op.remote_offset, 0) != 0) {
        state.SkipWithError(("tavrin_write_one: " + last_error()).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSmallOps));
}
BENCHMARK(BM_WriteOne64)->UseRealTime();

void BM_RawChain64(benchmark::State& state) {
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  Library& l = library();
  const RawTarget& t = r.targets[0];
  std::vector<RawWrite> writes(kSmallOps);
  for (std::size_t k = 0; k < kSmallOps; ++k) {
    const tavrin_write_op& op = l.small_ops[k];
    writes[k] = RawWrite{reinterpret_cast<std::uint64_t>(op.src), l.small[0]->addr + op.remote_offset,
                         static_cast<std::uint32_t>(op.len), false, false};
  }
  auto guard = r.pool->acquire();
  std::uint64_t next_id = 1;
  for (auto _ : state) {
    if (!run_raw(guard->dci(), t, r.source_mr->lkey, t.small_mr->rkey, writes, next_id)) {
      state.SkipWithError("raw chain failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSmallOps));
}
BENCHMARK(BM_RawChain64)->UseRealTime();

void BM_BatchKv(benchmark::State& state) {
  Library& l = library();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  const auto t = static_cast<std::size_t>(state.thread_index());
  std::vector<std::uint32_t> status(kKvOps);
  for (auto _ : state) {
    if (tavrin_write_batch(l.writer, l.kv_ops[t].data(), kKvOps, 1, status.data()) != 0) {
      state.SkipWithError(("tavrin_write_batch: " + last_error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kKvBytes));
}
BENCHMARK(BM_BatchKv)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawKv(benchmark::State& state) {
  Raw& r = raw();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  Library& l = library();
  const auto t = static_cast<std::size_t>(state.thread_index());
  const RawTarget& target = r.targets[t];
  std::vector<RawWrite> writes(kKvOps);
  for (std::size_t k = 0; k < kKvOps; ++k) {
    const tavrin_write_op& op = l.kv_ops[t][k];
    writes[k] = RawWrite{reinterpret_cast<std::uint64_t>(op.src), l.kv[t]->addr + op.remote_offset,
                         static_cast<std::uint32_t>(op.len), false, k + 1 == kKvOps};
  }
  auto guard = r.pool->acquire();
  if (!guard) return state.SkipWithError("no raw initiator");
  std::uint64_t next_id = 1;
  for (auto _ : state) {
    if (!run_raw(guard->dci(), target, r.source_mr->lkey, target.kv_mr->rkey, writes, next_id)) {
      state.SkipWithError("raw chain failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kKvBytes));
}
BENCHMARK(BM_RawKv)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Topology topology;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The nodes and the raw targets' threads are not torn down one by one: loops still run.
  std::fflush(stdout);
  topology.remove();
  std::_Exit(0);
}
