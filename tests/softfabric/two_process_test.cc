// Operations between two processes: the target is the sf_peer helper, blocked in read()
// on its command pipe while the operations land, so delivery is one-sided.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

// Drives RDMA operations from a DCI in this process against a DCT owned by a helper process, then
// asks the helper what it sees. SetUp starts the helper first, since its ready line carries the
// address, key and DCT number that wr() puts into requests. run() posts one request and waits for
// its send completion; ask() then sends a text command over the pipe and returns the reply.
// Effects are thus checked from the target's own side, and a helper that was stopped has to run
// again before it is asked.
constexpr size_t kPeerBytes = 2 * 1024 * 1024;

class TwoProcess : public ::testing::Test {
 protected:
  // Depth of the peer DCT's receive CQ.
  virtual int peer_cq_depth() const { return 256; }

  // peer_cq_depth() is called here rather than in a constructor, so an override in a derived
  // fixture takes effect. A failed ASSERT skips the test body, which is why the tests use remote,
  // dci, ah and local unchecked.
  void SetUp() override {
    ASSERT_TRUE(
        peer.start(SF_PEER_EXE, {"target", "mlx5_1", std::to_string(kPeerBytes), std::to_string(peer_cq_depth())}));
    auto line = peer.read_line(10000);
    ASSERT_TRUE(line) << "the peer did not announce itself";
    auto t = parse_ready(*line);
    ASSERT_TRUE(t) << *line;
    remote = *t;
    host = open_host("mlx5_0");
    ASSERT_TRUE(host.pd);
    dci = make_initiator(host, 64, /*retry_cnt=*/1);
    ah = make_ah(host, remote.gid, remote.lid);
    local = make_region(host, kPeerBytes);
    ASSERT_TRUE(dci.qp && ah && local.mr);
  }

  // The payload is taken from the start of local whatever remote_offset is, so byte i of the
  // pattern lands at remote_offset + i.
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
    // Ties the immediate to the request: wr_id 5 gives 0xc0ffee05, which the test then expects in
    // the target's receive completion.
    w.imm = 0xc0ffee00u + static_cast<uint32_t>(wr_id);
    w.wr_id = wr_id;
    return w;
  }

  // Posts one request and returns its send completion status.
  ibv_wc_status run(const Wr& w) {
    // ADD_FAILURE and an error status instead of ASSERT, whose bare return does not compile in a
    // function that returns a value.
    if (post(dci, w) != 0) {
      ADD_FAILURE() << "post failed";
      return IBV_WC_GENERAL_ERR;
    }
    auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(5000));
    if (!c) {
      ADD_FAILURE() << "no send completion";
      return IBV_WC_GENERAL_ERR;
    }
    EXPECT_EQ(c->wr_id, w.wr_id);
    return c->status;
  }

  std::string ask(const std::string& cmd) { return peer.ask(cmd).value_or("<no reply>"); }

  // Members in release order: the peer process last.
  PeerProcess peer;
  PeerTarget remote;
  // Declared before dci, ah and local, so that these are destroyed while the host they were made
  // from still exists.
  Host host;
  Initiator dci;
  Ah ah;
  Region local;
};

TEST_F(TwoProcess, WritesOfEverySizeLandWhileTheTargetSleeps) {
  struct Case {
    uint64_t offset;
    uint32_t len;
    uint8_t seed;
  };
  // An aligned start, an odd offset, a write ending exactly at the region's end (1048576 + 1048576
  // = kPeerBytes) and a single byte. The ranges do not overlap.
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

// Stopped (SIGSTOP) status of a process, read from /proc/<pid>/stat.
bool is_stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself contain ')' or spaces, so the state letter is found
  // from the last ')': in "12 (a) b) T 1" it is two characters on. An unreadable file gives an
  // empty string and so false.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

TEST_F(TwoProcess, OperationsCompleteWhileTheTargetIsStopped) {
  // A stopped process runs no thread at all: whatever completes now was done by us.
  ASSERT_EQ(kill(peer.pid(), SIGSTOP), 0);
  // kill() may return before the stop has taken effect, so wait up to about a second for it.
  for (int i = 0; i < 1000 && !is_stopped(peer.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(is_stopped(peer.pid()));
  local.buf.fill(12);
  EXPECT_EQ(run(wr(Op::Write, 0, 65536, 1)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::WriteImm, 65536, 100, 2)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::Send, 0, 200, 3)), IBV_WC_SUCCESS);
  EXPECT_EQ(run(wr(Op::Read, 0, 64, 4)), IBV_WC_SUCCESS);
  EXPECT_TRUE(is_stopped(peer.pid()));
  ASSERT_EQ(kill(peer.pid(), SIGCONT), 0);
  EXPECT_EQ(ask("check 0 65536 12"), "ok");
  EXPECT_EQ(ask("check 65536 100 12"), "ok");
  std::ostringstream imm, send;
  // The fields after status and opcode are length, immediate and receive slot. The write with
  // immediate used up slot 0 although its data went to the addressed memory, so the send lands in
  // slot 1.
  imm << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV_RDMA_WITH_IMM << " 100 " << (0xc0ffee00u + 2) << " 0";
  send << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV << " 200 0 1";
  EXPECT_EQ(ask("recv 2000"), imm.str());
  EXPECT_EQ(ask("recv 2000"), send.str());
  EXPECT_EQ(ask("checkrecv 1 200 12"), "ok");
}

TEST_F(TwoProcess, WriteWithImmediateReachesTheTargetsReceiveQueue) {
  local.buf.fill(7);
  ASSERT_EQ(run(wr(Op::WriteImm, 128, 4000, 5)), IBV_WC_SUCCESS);
  std::ostringstream want;
  want << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV_RDMA_WITH_IMM << " 4000 " << (0xc0ffee00u + 5) << " 0";
  EXPECT_EQ(ask("recv 2000"), want.str());
  EXPECT_EQ(ask("check 128 4000 7"), "ok");
  EXPECT_EQ(ask("zero 0 128"), "ok");
}

TEST_F(TwoProcess, SendFillsTheNextReceiveSlot) {
  local.buf.fill(9);
  ASSERT_EQ(run(wr(Op::Send, 0, 3000, 6)), IBV_WC_SUCCESS);
  ASSERT_EQ(run(wr(Op::Send, 0, 10, 7)), IBV_WC_SUCCESS);
  std::ostringstream first, second;
  first << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV << " 3000 0 0";
  second << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV << " 10 0 1";
  EXPECT_EQ(ask("recv 2000"), first.str());
  EXPECT_EQ(ask("recv 2000"), second.str());
  EXPECT_EQ(ask("checkrecv 0 3000 9"), "ok");
  EXPECT_EQ(ask("checkrecv 1 10 9"), "ok");
}

TEST_F(TwoProcess, ReadFetchesTheTargetsMemory) {
  ASSERT_EQ(ask("fill 21"), "ok");
  ASSERT_EQ(run(wr(Op::Read, 0, 100000, 8)), IBV_WC_SUCCESS);
  for (size_t i = 0; i < 100000; ++i) {
    if (local.data()[i] != pattern_byte(21, i)) {
      FAIL() << "byte " << i;
    }
  }
  EXPECT_EQ(local.data()[100000], 0);
}

TEST_F(TwoProcess, RemoteKeyAndRangeAreChecked) {
  Wr bad_key = wr(Op::Write, 0, 64, 1);
  bad_key.rkey ^= 0x10000;
  EXPECT_EQ(run(bad_key), IBV_WC_REM_ACCESS_ERR);
  // The failed request left the DCI in the error state, where further requests are flushed; it
  // goes through RESET back to RTS so that the second one is really tried.
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(dci.qp.get(), reset, IBV_QP_STATE), 0);
  ASSERT_TRUE(dci_to_rts(host, dci.qp.get(), 1));
  // Starts 32 bytes before the region's end and runs 32 past it: a partly valid range is refused
  // too.
  EXPECT_EQ(run(wr(Op::Write, kPeerBytes - 32, 64, 2)), IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(ask("zero 0 64"), "ok");
}

// A lock-file check far apart, so that only the liveness mutex can tell that the target died.
class LockFileLookedAtHourly {
 public:
  LockFileLookedAtHourly() { sf_set_liveness_fallback(3600ull * 1000 * 1000); }
  ~LockFileLookedAtHourly() { sf_set_liveness_fallback(0); }
  LockFileLookedAtHourly(const LockFileLookedAtHourly&) = delete;
  LockFileLookedAtHourly& operator=(const LockFileLookedAtHourly&) = delete;
};

TEST_F(TwoProcess, DeadTargetIsUnreachable) {
  LockFileLookedAtHourly hourly;
  local.buf.fill(1);
  // Shows that the target was reachable, so the later error comes from its death.
  ASSERT_EQ(run(wr(Op::Write, 0, 64, 1)), IBV_WC_SUCCESS);
  peer.kill_now();
  EXPECT_EQ(run(wr(Op::Write, 0, 64, 2)), IBV_WC_RETRY_EXC_ERR);
}

TEST_F(TwoProcess, WarmPathSeesADeadTargetAtOnce) {
  LockFileLookedAtHourly hourly;
  // Many operations first, so that whatever the liveness check caches is warm.
  local.buf.fill(2);
  for (uint64_t i = 0; i < 2000; ++i) ASSERT_EQ(run(wr(Op::Write, 0, 64, i)), IBV_WC_SUCCESS) << i;
  peer.kill_now();
  EXPECT_EQ(run(wr(Op::Write, 0, 64, 5000)), IBV_WC_RETRY_EXC_ERR) << "the dead target's memory was written";
}

// The peer's DCT has a receive CQ of 7 entries over its 8 receive slots.
class TwoProcessSmallCq : public TwoProcess {
 protected:
  // Must leave fewer CQ entries than receive slots, or the writes would run out of receives before
  // they overrun the CQ.
  int peer_cq_depth() const override { return 4; }
};

TEST_F(TwoProcessSmallCq, ReceiveCqOverrunIsReportedInTheTargetsProcess) {
  local.buf.fill(3);
  // No recv is asked for in between, as polling would free entries: seven completions fill the CQ
  // and the eighth finds no room.
  for (uint64_t i = 0; i < 7; ++i) ASSERT_EQ(run(wr(Op::WriteImm, 0, 16, i)), IBV_WC_SUCCESS) << i;
  EXPECT_EQ(ask("state"), "state " + std::to_string(IBV_QPS_RTR));
  EXPECT_EQ(run(wr(Op::WriteImm, 0, 16, 7)), IBV_WC_REM_OP_ERR);
  // Raised by the target's process, while its main thread sits in read().
  EXPECT_EQ(ask("event 2000"), "event " + std::string(ibv_event_type_str(IBV_EVENT_CQ_ERR)) + " rcq");
  EXPECT_EQ(ask("state"), "state " + std::to_string(IBV_QPS_ERR));
  EXPECT_EQ(ask("event 50"), "none") << "one event per overrun";
  std::ostringstream first;
  first << "recv " << IBV_WC_SUCCESS << " " << IBV_WC_RECV_RDMA_WITH_IMM << " 16 " << (0xc0ffee00u + 0) << " 0";
  EXPECT_EQ(ask("recv 100"), first.str()) << "entries queued before the overrun stay";
}

// The one QP is dci and the one context is host's.
TEST_F(TwoProcess, PeerLeavesNoObjectsInThisProcess) {
  // Objects are counted per process: ours only.
  EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 1);
  EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), 1);
  EXPECT_EQ(peer.stop(), 0) << "the peer exits cleanly";
}

}  // namespace
}  // namespace sft
