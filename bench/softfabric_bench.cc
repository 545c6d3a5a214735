// Software fabric throughput and latency against the machine's physical limit.
//   InProcessWriteImm64   post + poll of a 64 B WRITE WITH IMMEDIATE between two devices of
//                         this process, the target's receive taken and reposted (ns/op)
//   CrossProcessWrite/N   N-byte WRITEs into an sf_peer process blocked in read() (ops/s, B/s)
//   Memcpy/N              single-thread memcpy of N bytes, the ceiling for the above
//   ChannelPingPong       two threads of this process, each asleep on the completion channel of
//                         its DCT's receive CQ, send a WRITE WITH IMMEDIATE to each other in turn
//                         (ns per round trip: two wake-ups from a blocked poll)
//   SocketPingPong        the same over a bare datagram socket pair: the floor for the above
//   RnrRetries            a SEND into a target without receives, 6 RNR retries at the 0.64 ms
//                         timer (6.4 us at the default time scale) until RNR_RETRY_EXC_ERR, and
//                         the initiator's recovery; x_model: time per SEND over the modelled wait
//   NotifiedWrites/own    64 B WRITEs WITH IMMEDIATE from 1..8 threads, each with a DCI of
//                         its own, into one DCT (own:0) or each into a DCT of its own (own:1);
//                         one drain thread per DCT takes and reposts the receives (ops/s)
//   RegDereg/access/N     ibv_reg_mr + ibv_dereg_mr of N bytes of private memory, with no
//                         access (a write's source) or access 7 (reachable by others)
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and compare
// medians: latency on shared guests is bimodal.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/softfabric/peer_process.h"
#include "tests/support/verbs_kit.h"

namespace {

constexpr size_t kMaxBytes = 1 << 20;

// Busy-polls one completion and returns its status; -1 after 5 s without one, so a broken
// fabric fails the run instead of hanging it.
int spin_status(ibv_cq_ex* cq) {
  ibv_poll_cq_attr attr{};
  uint32_t spins = 0;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (ibv_start_poll(cq, &attr) != 0) {
    if (++spins % 4096 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point::max()) deadline = now + std::chrono::seconds(5);
      if (now > deadline) return -1;
    }
  }
  const int status = cq->status;
  ibv_end_poll(cq);
  return status;
}

bool spin_poll(ibv_cq_ex* cq) { return spin_status(cq) == IBV_WC_SUCCESS; }

void BM_InProcessWriteImm64(benchmark::State& state) {
  sft::Pair p = sft::make_pair();
  sft::Region local = sft::make_region(p.a, 64), remote = sft::make_region(p.b, 64);
  sft::Region slot = sft::make_region(p.b, 64);
  if (!p.ok() || !local.mr || !remote.mr || !slot.mr || sft::post_recv(p.target.srq.get(), slot, 64, 1) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  sft::Wr w;
  w.op = sft::Op::WriteImm;
  w.ah = p.ah.get();
  w.dctn = p.target.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  w.imm = 7;
  for (auto _ : state) {
    if (sft::post(p.dci, w) != 0) {
      state.SkipWithError("post failed");
      break;
    }
    if (!spin_poll(p.dci.cq.get()) || !spin_poll(p.target.recv_cq.get()) ||
        sft::post_recv(p.target.srq.get(), slot, 64, 1) != 0) {
      state.SkipWithError("operation failed");
      break;
    }
  }
}
BENCHMARK(BM_InProcessWriteImm64);

// One side of a ping-pong: a DCT whose receive CQ is on a channel, and a DCI towards the other
// side's DCT.
struct Side {
  sft::Host host;
  std::unique_ptr<ibv_comp_channel, sft::Deleter<ibv_destroy_comp_channel>> ch;
  sft::Target t;
  sft::Initiator dci;
  sft::Region slot;
  sft::Ah ah;
  sft::Wr w;
  unsigned unacked = 0;

  bool open(const std::string& dev) {
    host = sft::open_host(dev);
    if (!host.pd) return false;
    ch.reset(ibv_create_comp_channel(host.ctx.get()));
    if (!ch) return false;
    t.srq = sft::make_srq(host, 16);
    t.send_cq = sft::make_cq(host, 1);
    ibv_cq_init_attr_ex attr{};
    attr.cqe = 64;
    attr.wc_flags = sft::kCqWcFlags;
    attr.channel = ch.get();
    t.recv_cq.reset(ibv_create_cq_ex(host.ctx.get(), &attr));
    if (!t.srq || !t.send_cq || !t.recv_cq) return false;
    t.qp.reset(sft::create_dct_qp(host, ibv_cq_ex_to_cq(t.send_cq.get()), ibv_cq_ex_to_cq(t.recv_cq.get()),
                                  t.srq.get(), sft::kDcKey));
    slot = sft::make_region(host, 64);
    dci = sft::make_initiator(host, 64);
    return t.qp && slot.mr && dci.qp &&
           sft::modify(t.qp.get(), sft::dct_init_attr(host), sft::kDctInitMask) == 0 &&
           sft::modify(t.qp.get(), sft::dct_rtr_attr(host), sft::kDctRtrMask) == 0 &&
           sft::post_recv(t.srq.get(), slot, 64, 1) == 0;
  }
  bool aim(Side& other) {
    ah = sft::make_ah(host, other.host);
    w = sft::wr_between(ah.get(), other.t.dctn(), slot, other.slot, 8, 1, sft::Op::WriteImm);
    return ah != nullptr;
  }
  bool send() { return sft::post(dci, w) == 0 && spin_poll(dci.cq.get()); }
  // Sleeps until the next arrival, as an idle loop does: arm, poll once more, then block.
  bool receive() {
    ibv_cq* cq = ibv_cq_ex_to_cq(t.recv_cq.get());
    ibv_poll_cq_attr pa{};
    for (;;) {
      if (ibv_start_poll(t.recv_cq.get(), &pa) == 0) {
        const bool ok = t.recv_cq->status == IBV_WC_SUCCESS;
        ibv_end_poll(t.recv_cq.get());
        return ok && sft::post_recv(t.srq.get(), slot, 64, 1) == 0;
      }
      if (ibv_req_notify_cq(cq, 0) != 0) return false;
      if (ibv_start_poll(t.recv_cq.get(), &pa) == 0) {
        const bool ok = t.recv_cq->status == IBV_WC_SUCCESS;
        ibv_end_poll(t.recv_cq.get());
        return ok && sft::post_recv(t.srq.get(), slot, 64, 1) == 0;
      }
      pollfd p{ch->fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return false;
      ibv_cq* ev = nullptr;
      void* ctx = nullptr;
      if (ibv_get_cq_event(ch.get(), &ev, &ctx) != 0) return false;
      if (++unacked == 64) {
        ibv_ack_cq_events(ev, unacked);
        unacked = 0;
      }
    }
  }
  void ack_all() {
    if (unacked) ibv_ack_cq_events(ibv_cq_ex_to_cq(t.recv_cq.get()), unacked);
    unacked = 0;
  }
};

void BM_ChannelPingPong(benchmark::State& state) {
  Side a, b;
  if (!a.open("mlx5_0") || !b.open("mlx5_1") || !a.aim(b) || !b.aim(a)) {
    state.SkipWithError("setup failed");
    return;
  }
  std::atomic<bool> stop{false}, failed{false};
  std::thread echo([&] {
    while (!stop.load()) {
      if (!b.receive() || (!stop.load() && !b.send())) {
        failed.store(true);
        return;
      }
    }
  });
  for (auto _ : state) {
    if (failed.load() || !a.send() || !a.receive()) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  stop.store(true);
  (void)a.send();
  echo.join();
  a.ack_all();
  b.ack_all();
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime();

void BM_SocketPingPong(benchmark::State& state) {
  int ab[2], ba[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ab) != 0 ||
      socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ba) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  auto wait_read = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) == 1;
  };
  const char one = 1;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (wait_read(ab[1]) && !stop.load())
      if (send(ba[0], &one, 1, 0) != 1) return;
  });
  for (auto _ : state) {
    if (send(ab[0], &one, 1, 0) != 1 || !wait_read(ba[1])) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  stop.store(true);
  (void)send(ab[0], &one, 1, 0);
  echo.join();
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) close(fd);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

void BM_RnrRetries(benchmark::State& state) {
  constexpr uint8_t kRetries = 6, kTimerCode = 12;  // 0.64 ms
  sft::Pair p = sft::make_pair(/*retry_cnt=*/7, kRetries);
  sft::Region local = sft::make_region(p.a, 64);
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ibv_qp_attr init = sft::dct_init_attr(p.b), rtr = sft::dct_rtr_attr(p.b);
  rtr.min_rnr_timer = kTimerCode;
  if (!p.ok() || !local.mr || sft::modify(p.target.qp.get(), reset, IBV_QP_STATE) != 0 ||
      sft::modify(p.target.qp.get(), init, sft::kDctInitMask) != 0 ||
      sft::modify(p.target.qp.get(), rtr, sft::kDctRtrMask) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  sft::Wr w;
  w.op = sft::Op::Send;
  w.ah = p.ah.get();
  w.dctn = p.target.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 8;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (sft::post(p.dci, w) != 0 || spin_status(p.dci.cq.get()) != IBV_WC_RNR_RETRY_EXC_ERR) {
      state.SkipWithError("the SEND did not end in RNR retry exhaustion");
      break;
    }
    if (sft::modify(p.dci.qp.get(), reset, IBV_QP_STATE) != 0 || !sft::dci_to_rts(p.a, p.dci.qp.get(), 7, kRetries)) {
      state.SkipWithError("recovery failed");
      break;
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  const double modelled_s = kRetries * 0.64e-3 * 0.01;
  if (state.iterations() > 0)
    state.counters["x_model"] = spent.count() / (static_cast<double>(state.iterations()) * modelled_s);
}
BENCHMARK(BM_RnrRetries)->UseRealTime();

// The initiator side of the cross-process runs, set up once for all sizes.
struct CrossProcess {
  sft::PeerProcess peer;
  sft::PeerTarget remote;
  sft::Host host;
  sft::Initiator dci;
  sft::Ah ah;
  sft::Region local;
  bool ok = false;

  CrossProcess() {
    if (!peer.start(SF_PEER_EXE, {"target", "mlx5_1", std::to_string(kMaxBytes)})) return;
    auto line = peer.read_line(10000);
    auto t = line ? sft::parse_ready(*line) : std::nullopt;
    if (!t) return;
    remote = *t;
    host = sft::open_host("mlx5_0");
    if (!host.pd) return;
    dci = sft::make_initiator(host);
    ah = sft::make_ah(host, remote.gid, remote.lid);
    local = sft::make_region(host, kMaxBytes);
    if (!dci.qp || !ah || !local.mr) return;
    local.buf.fill(5);
    // One checked write first: a fast wrong answer is worthless.
    if (!write(kMaxBytes)) return;
    ok = peer.ask("check 0 " + std::to_string(kMaxBytes) + " 5") == std::optional<std::string>("ok");
  }

  bool write(uint32_t len) {
    sft::Wr w;
    w.ah = ah.get();
    w.dctn = remote.dctn;
    w.local_addr = local.addr();
    w.lkey = local.lkey();
    w.length = len;
    w.remote_addr = remote.addr;
    w.rkey = remote.rkey;
    return sft::post(dci, w) == 0 && spin_poll(dci.cq.get());
  }
};

CrossProcess& cross() {
  static CrossProcess c;
  return c;
}

void BM_CrossProcessWrite(benchmark::State& state) {
  CrossProcess& c = cross();
  if (!c.ok) {
    state.SkipWithError("cross-process setup failed");
    return;
  }
  const auto len = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!c.write(len)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_CrossProcessWrite)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  sft::Buffer src(len), dst(len);
  src.fill(1);
  memset(dst.data(), 0, len);  // fault the pages in outside the timed loop
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), len);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

// Eight initiators on mlx5_0 and eight DCTs on mlx5_1, each DCT with its receive queue and
// CQ and a thread that drains them in batches, reposting each batch's receives as one chain.
constexpr int kFan = 8;
constexpr uint32_t kFanReceives = 16384;

struct FanTarget {
  sft::Target t;
  sft::Ah ah;
  std::thread drain;
};

struct Fan {
  sft::Host a = sft::open_host("mlx5_0");
  sft::Host b = sft::open_host("mlx5_1");
  sft::Region src, dst, slots;
  sft::Initiator dcis[kFan];
  FanTarget targets[kFan];
  std::atomic<bool> stop{false};
  std::atomic<bool> drained_ok{true};
  bool ok = false;

  Fan() {
    if (!a.pd || !b.pd) return;
    src = sft::make_region(a, 64);
    dst = sft::make_region(b, kFan * 64);
    slots = sft::make_region(b, 64);
    if (!src.mr || !dst.mr || !slots.mr) return;
    for (int i = 0; i < kFan; ++i) {
      dcis[i] = sft::make_initiator(a);
      FanTarget& f = targets[i];
      f.t = sft::make_target(b, sft::kDcKey, 2 * kFanReceives, kFanReceives);
      f.ah = sft::make_ah(a, b);
      if (!dcis[i].qp || !f.t.qp || !f.ah) return;
      for (uint32_t k = 0; k < kFanReceives; ++k)
        if (sft::post_recv(f.t.srq.get(), slots, 64, k) != 0) return;
    }
    for (FanTarget& f : targets) f.drain = std::thread([this, &f] { drain(f.t); });
    ok = true;
  }
  Fan(const Fan&) = delete;
  Fan& operator=(const Fan&) = delete;
  ~Fan() {
    stop = true;
    for (FanTarget& f : targets)
      if (f.drain.joinable()) f.drain.join();
  }

  void drain(sft::Target& t) {
    constexpr int kBatch = 64;
    ibv_sge sges[kBatch];
    ibv_recv_wr wrs[kBatch];
    ibv_cq_ex* cq = t.recv_cq.get();
    // An empty CQ is polled again after a nap, as the library's loops do: drains of idle
    // targets take no CPU from the writers, and the receive queue outlasts a nap many times.
    while (!stop.load(std::memory_order_relaxed)) {
      ibv_poll_cq_attr attr{};
      if (ibv_start_poll(cq, &attr) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      int n = 0;
      do {
        if (cq->status != IBV_WC_SUCCESS) drained_ok = false;
        sges[n] = ibv_sge{slots.addr(), 64, slots.lkey()};
        wrs[n] = ibv_recv_wr{};
        wrs[n].wr_id = cq->wr_id;
        wrs[n].sg_list = &sges[n];
        wrs[n].num_sge = 1;
        wrs[n].next = nullptr;
        if (n > 0) wrs[n - 1].next = &wrs[n];
        ++n;
      } while (n < kBatch && ibv_next_poll(cq) == 0);
      ibv_end_poll(cq);
      ibv_recv_wr* bad = nullptr;
      if (ibv_post_srq_recv(t.srq.get(), wrs, &bad) != 0) drained_ok = false;
    }
  }
};

Fan& fan() {
  static Fan f;
  return f;
}

void BM_NotifiedWrites(benchmark::State& state) {
  Fan& f = fan();
  if (!f.ok) return state.SkipWithError("fan setup failed");
  const int me = state.thread_index();
  FanTarget& to = f.targets[state.range(0) != 0 ? me : 0];
  sft::Wr w = sft::wr_between(to.ah.get(), to.t.dctn(), f.src, f.dst, 64, 1, sft::Op::WriteImm);
  w.remote_addr = f.dst.addr() + static_cast<uint64_t>(me) * 64;
  w.imm = static_cast<uint32_t>(me);
  sft::Initiator& dci = f.dcis[me];
  for (auto _ : state) {
    if (sft::post(dci, w) != 0 || !spin_poll(dci.cq.get())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (!f.drained_ok) state.SkipWithError("receive drain failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifiedWrites)->ArgName("own")->Arg(0)->Arg(1)->ThreadRange(1, kFan)->UseRealTime();

void BM_RegDereg(benchmark::State& state) {
  const int access = static_cast<int>(state.range(0));
  const auto len = static_cast<size_t>(state.range(1));
  sft::Host h = sft::open_host("mlx5_0");
  sft::Buffer buf(len);
  if (!h.pd || !buf.data()) return state.SkipWithError("setup failed");
  buf.fill(3);
  for (auto _ : state) {
    ibv_mr* mr = ibv_reg_mr(h.pd.get(), buf.data(), len, access);
    if (!mr || ibv_dereg_mr(mr) != 0) {
      state.SkipWithError("registration failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegDereg)->ArgNames({"access", "bytes"})->ArgsProduct({{0, 7}, {64, 1 << 20}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
