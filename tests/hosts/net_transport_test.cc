// Operations between hosts over the fabric's TCP transport, with the semantics it keeps on one
// host: this process is host 1, the target is the sf_peer helper on host 2 (blocked in read()
// on its command pipe while the operations land, so only the agent places them). Hosts are
// loopback addresses of their own (loopback_hosts.h): no namespace is needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/hosts/loopback_hosts.h"
#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/hosts/CMakeLists.txt)"
#endif

namespace sft {
namespace {

constexpr size_t kPeerBytes = 2 * 1024 * 1024;

class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(LoopbackHosts::become_host1()) << "host 1 cannot be made"; }
  void TearDown() override { LoopbackHosts::remove_all(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

ibv_gid gid_of(const std::string& ip) {
  ibv_gid g{};
  g.raw[10] = g.raw[11] = 0xff;
  inet_pton(AF_INET, ip.c_str(), g.raw + 12);
  return g;
}

// The time an initiator of the kit (timeout 14) waits for an answer with
// `retry_cnt` retries at the loopback hosts' time scale of 1: (retry_cnt + 1) × 4.096 µs × 2^14.
std::chrono::microseconds ack_wait(int retry_cnt) {
  return std::chrono::microseconds(static_cast<int64_t>((retry_cnt + 1) * 4.096 * 16384));
}

class CrossHost : public ::testing::Test {
 protected:
  virtual int peer_cq_depth() const { return 256; }
  virtual uint8_t rnr_retry() const { return 7; }
  // Another process of host 2, started first: it is the host's agent, not the target.
  virtual bool with_bystander() const { return false; }

  void SetUp() override {
    if (with_bystander()) {
      ASSERT_TRUE(bystander.start("/usr/bin/env", LoopbackHosts::host_command(2, SF_PEER_EXE, {"devices"})));
      ASSERT_EQ(bystander.read_line(10000).value_or("<none>"), "devices 1");
    }
    ASSERT_TRUE(peer.start("/usr/bin/env",
                           LoopbackHosts::host_command(2, SF_PEER_EXE,
                                                       {"target", "mlx5_0", std::to_string(kPeerBytes),
                                                        std::to_string(peer_cq_depth())})));
    auto line = peer.read_line(10000);
    ASSERT_TRUE(line) << "the peer on host 2 did not announce itself";
    auto t = parse_ready(*line);
    ASSERT_TRUE(t) << *line;
    remote = *t;
    ASSERT_EQ(std::memcmp(remote.gid.raw, gid_of(LoopbackHosts::ip(2)).raw, 16), 0) << "host 2's GID is its address";
    host = open_host("mlx5_0");
    ASSERT_TRUE(host.pd);
    dci = make_initiator(host, 256, /*retry_cnt=*/1, rnr_retry());
    ah = make_ah(host, remote.gid, remote.lid);
    local = make_region(host, kPeerBytes);
    ASSERT_TRUE(dci.qp && ah && local.mr);
  }

  Wr wr(Op op, uint64_t remote_offset, uint32_t len, uint64_t wr_id) const {
    Wr w;
    w.op = op;
    w.ah = ah.get();
    w.dctn = remote.dctn;
    w.local_addr = local.addr();
    w.lkey = local.lkey();
    w.length = len;
    w.remote_addr = remote.addr + remote_offset;
    w.rkey = remote.rkey;
    w.imm = 0xc0ffee00u + static_cast<uint32_t>(wr_id);
    w.wr_id = wr_id;
    return w;
  }

  // Posts one request and returns its send completion status.
  ibv_wc_status run(const Wr& w, std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    if (post(dci, w) != 0) {
      ADD_FAILURE() << "post failed";
      return IBV_WC_GENERAL_ERR;
    }
    auto c = poll_one(dci.cq.get(), wait);
    if (!c) {
      ADD_FAILURE() << "no send completion";
      return IBV_WC_GENERAL_ERR;
    }
    EXPECT_EQ(c->wr_id, w.wr_id);
    return c->status;
  }

  // After an error completion the initiator is in ERR: back to RTS for the next case.
  void recover() { ASSERT_TRUE(modify(dci.qp.get(), ibv_qp_attr{.qp_state = IBV_QPS_RESET}, IBV_QP_STATE) == 0 &&
                               dci_to_rts(host, dci.qp.get(), 1, rnr_retry())); }

  std::string ask(const std::string& cmd, int timeout_ms = 5000) {
    return peer.ask(cmd, timeout_ms).value_or("<no reply>");
  }

  static std::string recv_line(ibv_wc_opcode op, uint32_t len, uint32_t imm, uint64_t wr_id) {
    std::ostringstream s;
    s << "recv " << IBV_WC_SUCCESS << " " << op << " " << len << " " << imm << " " << wr_id;
    return s.str();
  }

  // Members in release order: the peer processes last.
  PeerProcess bystander;
  PeerProcess peer;
  PeerTarget remote;
  Host host;
  Initiator dci;
  Ah ah;
  Region local;
};

TEST_F(CrossHost, WritesOfEverySizeLandByteForByte) {
  struct Case {
    uint64_t offset;
    uint32_t len;
    uint8_t seed;
  };
  const Case cases[] = {{0, 64, 1}, {4096 + 3, 65536, 2}, {kPeerBytes - 1048576, 1048576, 3}, {200000, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    local.buf.fill(c.seed);
    EXPECT_EQ(run(wr(Op::Write, c.offset, c.len, c.len)), IBV_WC_SUCCESS);
    EXPECT_EQ(ask("check " + std::to_string(c.offset) + " " + std::to_string(c.len) + " " + std::to_string(c.seed)),
              "ok");
  }
  EXPECT_EQ(ask("zero 64 4000"), "ok") << "bytes between the writes stay untouched";
}

class CrossHostAgent : public CrossHost {
 protected:
  bool with_bystander() const override { return true; }
};

// Host 2's agent is another of its processes: the target's stopped threads take no part.
TEST_F(CrossHostAgent, EveryOperationCompletesWhileTheTargetIsStopped) {
  ASSERT_TRUE(peer.pause_now());
  local.buf.fill(12);
  EXPECT_EQ(run(wr(Op::Write, 0, 65536, 1)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::WriteImm, 65536, 100, 2)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::Send, 0, 200, 3)), IBV_WC_SUCCESS);
  EXPECT_TRUE(peer.stopped());
  ASSERT_TRUE(peer.resume());
  EXPECT_EQ(ask("check 0 65536 12"), "ok");
  EXPECT_EQ(ask("check 65536 100 12"), "ok");
  EXPECT_EQ(ask("recv 2000"), recv_line(IBV_WC_RECV_RDMA_WITH_IMM, 100, 0xc0ffee00u + 2, 0));
  EXPECT_EQ(ask("recv 2000"), recv_line(IBV_WC_RECV, 200, 0, 1));
  EXPECT_EQ(ask("checkrecv 1 200 12"), "ok");
}

TEST_F(CrossHost, ReadBringsTheTargetsBytes) {
  ASSERT_EQ(ask("fill 33"), "ok");
  const uint32_t len = 300000;
  ASSERT_EQ(run(wr(Op::Read, 5, len, 9)), IBV_WC_SUCCESS);
  for (uint32_t i = 0; i < len; ++i)
    ASSERT_EQ(local.data()[i], pattern_byte(33, i + 5)) << "byte " << i;
}

TEST_F(CrossHost, RefusedRequestsPlaceNothing) {
  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t len;
    int rkey_delta;
    Op op;
    ibv_wc_status want;
  };
  const Case cases[] = {
      {"past the end", kPeerBytes - 100, 200, 0, Op::Write, IBV_WC_REM_ACCESS_ERR},
      {"another rkey", 0, 64, 1, Op::Write, IBV_WC_REM_ACCESS_ERR},
      {"read past the end", kPeerBytes - 10, 64, 0, Op::Read, IBV_WC_REM_ACCESS_ERR},
      {"write with immediate past the end", kPeerBytes, 1, 0, Op::WriteImm, IBV_WC_REM_ACCESS_ERR},
      {"send larger than the receive", 0, 64 * 1024 + 1, 0, Op::Send, IBV_WC_REM_INV_REQ_ERR},
  };
  local.buf.fill(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wr w = wr(c.op, c.offset, c.len, 1);
    w.rkey += static_cast<uint32_t>(c.rkey_delta);
    EXPECT_EQ(run(w), c.want);
    recover();
  }
  EXPECT_EQ(ask("zero 0 " + std::to_string(kPeerBytes)), "ok");
  // The oversized send took a receive, which completes with its error; nothing else did.
  std::ostringstream len_err;
  len_err << "recv " << IBV_WC_LOC_LEN_ERR;
  EXPECT_EQ(ask("recv 2000").rfind(len_err.str(), 0), 0u);
  EXPECT_EQ(ask("recv 100"), "none");
}

TEST_F(CrossHost, KeyMismatchGetsNoAnswerAndRunsOutOfRetries) {
  Wr w = wr(Op::Write, 0, 4096, 3);
  w.dc_key ^= 1;
  local.buf.fill(5);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(w), IBV_WC_RETRY_EXC_ERR);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ack_wait(1));
  EXPECT_EQ(ask("zero 0 4096"), "ok");
  recover();
  EXPECT_EQ(run(wr(Op::Write, 0, 4096, 4)), IBV_WC_SUCCESS) << "the right key gets through after recovery";
  EXPECT_EQ(ask("check 0 4096 5"), "ok");
}

TEST_F(CrossHost, AnAbsentTargetOrHostRunsOutOfRetries) {
  struct Case {
    const char* what;
    ibv_gid gid;
    uint32_t dctn_delta;
  };
  const Case cases[] = {{"no such DCT on the host", remote.gid, 1},
                        {"no agent at the address", gid_of(LoopbackHosts::ip(200)), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ah other = make_ah(host, c.gid, 0);
    Wr w = wr(Op::Write, 0, 64, 5);
    w.ah = other.get();
    w.dctn += c.dctn_delta;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(w), IBV_WC_RETRY_EXC_ERR);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ack_wait(1));
    recover();
  }
}

TEST_F(CrossHost, ADeadHostRunsOutOfRetriesAndTheInitiatorRecoversForAnother) {
  local.buf.fill(8);
  ASSERT_EQ(run(wr(Op::Write, 0, 64, 1)), IBV_WC_SUCCESS);
  peer.kill_now();
  EXPECT_EQ(run(wr(Op::Write, 0, 64, 2)), IBV_WC_RETRY_EXC_ERR);
  recover();
  // A new process on the same host: the same initiator reaches it.
  PeerProcess again;
  ASSERT_TRUE(again.start("/usr/bin/env", LoopbackHosts::host_command(2, SF_PEER_EXE, {"target", "mlx5_0", "65536"})));
  auto line = again.read_line(10000);
  ASSERT_TRUE(line);
  auto t = parse_ready(*line);
  ASSERT_TRUE(t) << *line;
  Wr w = wr(Op::Write, 0, 4096, 3);
  w.dctn = t->dctn;
  w.rkey = t->rkey;
  w.remote_addr = t->addr;
  EXPECT_EQ(run(w), IBV_WC_SUCCESS);
  EXPECT_EQ(again.ask("check 0 4096 8").value_or(""), "ok");
}

TEST_F(CrossHost, CompletionsKeepTheInitiatorsOrder) {
  constexpr uint32_t kWrites = 48, kLen = 8192;
  // Every write goes to the same bytes, each from its own part of the source: the last one
  // posted is what stays, and the receive completions come in posting order.
  for (uint32_t i = 0; i < kWrites; ++i) std::memset(local.data() + i * kLen, static_cast<int>(i + 1), kLen);
  ibv_wr_start(dci.qpx);
  for (uint32_t i = 0; i < kWrites; ++i) {
    dci.qpx->wr_id = i;
    dci.qpx->wr_flags = IBV_SEND_SIGNALED;
    if (i % 8 == 7)
      ibv_wr_rdma_write_imm(dci.qpx, remote.rkey, remote.addr, i);
    else
      ibv_wr_rdma_write(dci.qpx, remote.rkey, remote.addr);
    mlx5dv_wr_set_dc_addr(dci.mqpx, ah.get(), remote.dctn, kDcKey);
    ibv_wr_set_sge(dci.qpx, local.lkey(), local.addr() + i * kLen, kLen);
  }
  ASSERT_EQ(ibv_wr_complete(dci.qpx), 0);
  for (uint32_t i = 0; i < kWrites; ++i) {
    auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(10000));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->wr_id, i);
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  }
  for (uint32_t i = 7; i < kWrites; i += 8) EXPECT_EQ(ask("recv 2000"), recv_line(IBV_WC_RECV_RDMA_WITH_IMM, kLen, i, i / 8));
  std::vector<uint8_t> last(kLen, static_cast<uint8_t>(kWrites));
  EXPECT_EQ(ask("zero 8192 4096"), "ok");
  // The target holds the last write's bytes (checked through a READ back).
  Wr back = wr(Op::Read, 0, kLen, 99);
  ASSERT_EQ(run(back), IBV_WC_SUCCESS);
  EXPECT_EQ(std::memcmp(local.data(), last.data(), kLen), 0);
}

// The peer's DCT has 8 receive slots.
class CrossHostRnr : public CrossHost {
 protected:
  uint8_t rnr_retry() const override { return rnr_retry_; }
  uint8_t rnr_retry_ = 7;
};

TEST_F(CrossHostRnr, AWriteWithImmediateWaitsForAReceive) {
  local.buf.fill(3);
  for (uint64_t i = 0; i < 8; ++i) ASSERT_EQ(run(wr(Op::WriteImm, 0, 64, i)), IBV_WC_SUCCESS);
  // No receive left: the ninth waits on the target's RNR timer until one is posted.
  ASSERT_EQ(post(dci, wr(Op::WriteImm, 4096, 64, 8)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(cq_empty(dci.cq.get())) << "completed without a receive";
  EXPECT_EQ(ask("zero 4096 64"), "ok") << "bytes placed before a receive was there";
  for (uint64_t i = 0; i < 8; ++i) ASSERT_EQ(ask("recv 2000"), recv_line(IBV_WC_RECV_RDMA_WITH_IMM, 64, 0xc0ffee00u + static_cast<uint32_t>(i), i));
  ASSERT_EQ(ask("repost 5"), "ok");
  auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(10000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_EQ(ask("recv 2000"), recv_line(IBV_WC_RECV_RDMA_WITH_IMM, 64, 0xc0ffee00u + 8, 5));
  EXPECT_EQ(ask("check 4096 64 3"), "ok");
}

TEST_F(CrossHostRnr, RetriesRunOutWithoutAReceive) {
  rnr_retry_ = 2;
  recover();
  for (uint64_t i = 0; i < 8; ++i) ASSERT_EQ(run(wr(Op::Send, 0, 64, i)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::Send, 0, 64, 8)), IBV_WC_RNR_RETRY_EXC_ERR);
}

class CrossHostOverrun : public CrossHost {
 protected:
  int peer_cq_depth() const override { return 2; }  // 3 entries
};

TEST_F(CrossHostOverrun, AFullReceiveCqPutsTheTargetInError) {
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(run(wr(Op::WriteImm, 0, 64, i)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::WriteImm, 0, 64, 3)), IBV_WC_REM_OP_ERR);
  std::ostringstream err;
  err << "state " << IBV_QPS_ERR;
  EXPECT_EQ(ask("state"), err.str());
  EXPECT_EQ(ask("event 5000"), std::string("event ") + ibv_event_type_str(IBV_EVENT_CQ_ERR) + " rcq");
  recover();
  EXPECT_EQ(run(wr(Op::Write, 0, 64, 4)), IBV_WC_REM_OP_ERR) << "a target in error answers every request";
}

TEST_F(CrossHost, AHostThatVanishesMidWriteEndsItInRetryExhaustion) {
  local.buf.fill(4);
  ASSERT_EQ(run(wr(Op::Write, 0, 64, 1)), IBV_WC_SUCCESS);
  // The agent stops taking bytes: the large write fills the connection and waits; then the
  // host's only process dies under it.
  ASSERT_TRUE(peer.pause_now());
  ASSERT_EQ(post(dci, wr(Op::Write, 0, kPeerBytes, 2)), 0);
  peer.kill_now();
  auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(20000));
  ASSERT_TRUE(c) << "no completion once the host went";
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
}

// This process is the target; writers are sf_peer processes on host 2.
class CrossHostWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    host = open_host("mlx5_0");
    ASSERT_TRUE(host.pd);
    ASSERT_EQ(std::memcmp(host.gid.raw, gid_of(LoopbackHosts::ip(1)).raw, 16), 0);
  }

  // Starts a writer on host 2 towards this host's DCT `dctn` and region `r` (len bytes).
  void start_writer(PeerProcess& w, uint32_t dctn, const Region& r, size_t len, bool imm) {
    std::vector<std::string> args{"writer", "mlx5_0", std::to_string(dctn), gid_hex(host.gid),
                                  std::to_string(host.port.lid), std::to_string(r.rkey()), std::to_string(r.addr()),
                                  std::to_string(len)};
    if (imm) args.push_back("imm");
    ASSERT_TRUE(w.start("/usr/bin/env", LoopbackHosts::host_command(2, SF_PEER_EXE, args)));
  }

  // Exit status of a writer that ends by itself (its output closes) within `ms`, or -1.
  static int exit_status(PeerProcess& p, int ms) {
    while (auto line = p.read_line(ms)) {
    }
    return p.stop();
  }

  Host host;
};

TEST_F(CrossHostWriters, ARemoteDeliveryRaisesTheCompletionChannel) {
  std::unique_ptr<ibv_comp_channel, Deleter<ibv_destroy_comp_channel>> ch(ibv_create_comp_channel(host.ctx.get()));
  ASSERT_TRUE(ch);
  Target t;
  t.srq = make_srq(host, 64);
  t.send_cq = make_cq(host, 1);
  ibv_cq_init_attr_ex attr{};
  attr.cqe = 64;
  attr.wc_flags = kCqWcFlags;
  attr.channel = ch.get();
  t.recv_cq.reset(ibv_create_cq_ex(host.ctx.get(), &attr));
  ASSERT_TRUE(t.srq && t.send_cq && t.recv_cq);
  ibv_cq* rcq = ibv_cq_ex_to_cq(t.recv_cq.get());
  t.qp.reset(create_dct_qp(host, ibv_cq_ex_to_cq(t.send_cq.get()), rcq, t.srq.get(), kDcKey));
  ASSERT_TRUE(t.qp && modify(t.qp.get(), dct_init_attr(host), kDctInitMask) == 0 &&
              modify(t.qp.get(), dct_rtr_attr(host), kDctRtrMask) == 0);
  Region mem = make_region(host, 64), slot = make_region(host, 64);
  ASSERT_TRUE(mem.mr && slot.mr);
  ASSERT_EQ(ibv_req_notify_cq(rcq, 0), 0);
  ASSERT_EQ(post_recv(t.srq.get(), slot, 64, 7), 0);
  PeerProcess writer;
  start_writer(writer, t.dctn(), mem, 8, true);
  pollfd p{ch->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "no event for a write from another host";
  ibv_cq* cq = nullptr;
  void* context = nullptr;
  ASSERT_EQ(ibv_get_cq_event(ch.get(), &cq, &context), 0);
  EXPECT_EQ(cq, rcq);
  ibv_ack_cq_events(cq, 1);
  auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_EQ(c->wr_id, 7u);
  EXPECT_EQ(c->opcode, IBV_WC_RECV_RDMA_WITH_IMM);
  writer.kill_now();
}

TEST_F(CrossHostWriters, ADctDestroyedUnderARemoteWriterEndsItsWrites) {
  constexpr size_t kLen = 1 << 20;
  Target t = make_target(host);
  Region mem = make_region(host, kLen);
  ASSERT_TRUE(t.qp && mem.mr);
  PeerProcess writer;
  start_writer(writer, t.dctn(), mem, kLen, false);
  ASSERT_EQ(writer.read_line(20000).value_or("<none>"), "started");
  // The writer keeps 1 MiB writes coming while the target goes; its next write after that is
  // not answered (its initiator has retry count 0): it ends with a completion error (status 4).
  ASSERT_EQ(ibv_destroy_qp(t.qp.release()), 0);
  EXPECT_EQ(exit_status(writer, 20000), 4);
  EXPECT_EQ(sf_held_targets(), 0);
}

// A helper on host 2 that never speaks the fabric's protocol version: it answers a hello with
// version 99.
class ForeignAgent {
 public:
  explicit ForeignAgent(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LoopbackHosts::kAgentPort);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    if (ok_)
      thread_ = std::thread([this] {
        for (;;) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          uint32_t hello[2];
          if (recv(c, hello, sizeof hello, MSG_WAITALL) == sizeof hello) {
            hello[1] = 99;
            (void)!send(c, hello, sizeof hello, MSG_NOSIGNAL);
          }
          close(c);
        }
      });
  }
  ~ForeignAgent() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Standard error of this process into a pipe, for the lines the fabric writes there.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    if (pipe2(p_, O_CLOEXEC | O_NONBLOCK) == 0) dup2(p_[1], 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(p_[1]);
    saved_ = -1;
  }
  int saved_ = -1;
  int p_[2] = {-1, -1};
};

TEST(CrossHostVersion, AHostOfAnotherProtocolVersionIsRefusedWithAReason) {
  Host host = open_host("mlx5_0");
  ASSERT_TRUE(host.pd);
  const std::string ip = LoopbackHosts::ip(201);
  ForeignAgent foreign(ip);
  ASSERT_TRUE(foreign.ok());
  Initiator dci = make_initiator(host, 16, 1);
  Ah ah = make_ah(host, gid_of(ip), 0);
  Region local = make_region(host, 4096);
  ASSERT_TRUE(dci.qp && ah && local.mr);
  StderrCapture err;
  Wr w;
  w.ah = ah.get();
  w.dctn = 0x1234;
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.rkey = 1;
  w.wr_id = 1;
  ASSERT_EQ(post(dci, w), 0);
  auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(10000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_NE(err.text().find("the host at " + ip + " speaks version 99 of the fabric's network protocol"),
            std::string::npos);
}

}  // namespace
}  // namespace sft
