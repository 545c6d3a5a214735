// Error completions of DC operations, the error state they leave behind, flushing and
// recovery, and CQ overrun.
#include <fcntl.h>
#include <poll.h>

#include <functional>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Provokes failing DC requests between a DCI on mlx5_0 and a DCT on mlx5_1 and checks what they
// leave behind. The parameterized test reads one row of operation, fault and expected statuses,
// builds both ends with that fault in place, posts one request, polls its completion and then
// compares queue states and memory. The standalone tests go on from there: flushing and recovery
// through RESET, waiting for a receive, the time that retries take, and full CQs on either side.
// State and memory are checked after polling, because the completion is what tells that the
// request has ended.
enum class Fault {
  BadRkey,
  RemoteRangeBeyondMr,
  RemoteMrWithoutWrite,
  RemoteMrWithoutRead,
  RemoteMrOfOtherPd,
  BadLkey,
  LocalRangeBeyondMr,
  ReadIntoMrWithoutLocalWrite,
  DcKeyMismatch,
  SendLargerThanReceive,
  UnknownGid,
  DestroyedDct,
  NoReceivePosted,
  DctWithoutRemoteWrite,
};

// One row of the table. The name becomes the test's suffix, so GoogleTest needs it unique and made
// of letters, digits or underscores.
struct StatusCase {
  const char* name;
  Op op;
  Fault fault;
  ibv_wc_status send_status;
  // Status of the target's receive completion; SUCCESS here means "none expected".
  ibv_wc_status recv_status;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in messages;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ErrorStatus : public ::testing::TestWithParam<StatusCase> {};

// Length of a normal request. Regions are twice as long, so a range fault can start in the second
// half and run one byte past the end, and the unused half shows stray writes.
constexpr uint32_t kLen = 256;

TEST_P(ErrorStatus, CompletesWithStatusMovesToErrorAndChangesNoMemory) {
  const StatusCase& c = GetParam();
  // Few retries and a short ACK timeout keep the retry-exhaustion cases quick.
  const uint8_t rnr_retry = c.fault == Fault::NoReceivePosted ? 2 : 7;
  Pair p;
  p.a = open_host("mlx5_0");
  p.b = open_host("mlx5_1");
  ASSERT_TRUE(p.a.pd && p.b.pd);
  // A DCT receives its access flags in the transition to INIT, so this case builds the target step
  // by step instead of calling make_target.
  if (c.fault == Fault::DctWithoutRemoteWrite) {
    p.target.srq = make_srq(p.b, 16);
    // A DCT posts no sends, but creating the QP still takes a send CQ; one entry is enough.
    p.target.send_cq = make_cq(p.b, 1);
    p.target.recv_cq = make_cq(p.b, 16);
    p.target.qp.reset(create_dct_qp(p.b, ibv_cq_ex_to_cq(p.target.send_cq.get()),
                                    ibv_cq_ex_to_cq(p.target.recv_cq.get()), p.target.srq.get(), kDcKey));
    ASSERT_TRUE(p.target.qp);
    ibv_qp_attr init = dct_init_attr(p.b);
    // REMOTE_WRITE is missing on the DCT while the memory region below is registered with
    // kAllAccess. The refusal thus comes from the QP and not from the rkey, which is why this row
    // expects REM_INV_REQ_ERR where the region faults expect REM_ACCESS_ERR.
    init.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
    ASSERT_EQ(modify(p.target.qp.get(), init, kDctInitMask), 0);
    ASSERT_EQ(modify(p.target.qp.get(), dct_rtr_attr(p.b), kDctRtrMask), 0);
  } else {
    p.target = make_target(p.b);
  }
  p.dci = make_initiator(p.a, 64, /*retry_cnt=*/2, rnr_retry);
  ibv_gid dgid = p.b.gid;
  if (c.fault == Fault::UnknownGid) dgid.raw[15] = 0x99;  // 192.0.2.153: nobody carries it
  p.ah = make_ah(p.a, dgid, 0);
  ASSERT_TRUE(p.ok());

  // Takes away just the right under test. The region without remote read still lists LOCAL_WRITE,
  // since verbs refuse to register REMOTE_WRITE without it.
  const int remote_access = c.fault == Fault::RemoteMrWithoutWrite  ? IBV_ACCESS_REMOTE_READ
                            : c.fault == Fault::RemoteMrWithoutRead ? IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE
                                                                    : kAllAccess;
  // Access 0 still lets the device read the region, so it would do as the source of a WRITE. A
  // READ has to store its response there, and that fails on the initiator's side.
  const int local_access = c.fault == Fault::ReadIntoMrWithoutLocalWrite ? 0 : IBV_ACCESS_LOCAL_WRITE;
  // Declared before the remote region so that it is destroyed after it: a protection domain cannot
  // be released while a memory region still belongs to it.
  Pd other_pd(ibv_alloc_pd(p.b.ctx.get()));
  ASSERT_TRUE(other_pd);
  Region local = make_region(p.a, 2 * kLen, local_access);
  Region remote;
  // The rkey is valid and carries full access; the one thing wrong is that its protection domain
  // is not the DCT's.
  if (c.fault == Fault::RemoteMrOfOtherPd) {
    remote.buf = Buffer(2 * kLen);
    remote.mr.reset(ibv_reg_mr(other_pd.get(), remote.buf.data(), 2 * kLen, kAllAccess));
  } else {
    remote = make_region(p.b, 2 * kLen, remote_access);
  }
  Region recv = make_region(p.b, 2 * kLen);
  ASSERT_TRUE(local.mr && remote.mr && recv.mr);
  local.buf.fill(1);
  remote.buf.fill(2);
  recv.buf.fill(3);
  // The copies span both halves of the buffers and are taken before the post, so the comparisons
  // at the end also notice bytes changed outside the requested range.
  const std::vector<uint8_t> local0(local.data(), local.data() + 2 * kLen);
  const std::vector<uint8_t> remote0(remote.data(), remote.data() + 2 * kLen);
  const std::vector<uint8_t> recv0(recv.data(), recv.data() + 2 * kLen);
  // A receive is posted for plain WRITE and READ cases too. If a failing request consumed it by
  // mistake, a completion would turn up in the target's receive CQ and the check below would fail.
  if (c.fault != Fault::NoReceivePosted) {
    // The oversized case offers 128 bytes to a SEND of 256.
    const uint32_t recv_len = c.fault == Fault::SendLargerThanReceive ? kLen / 2 : kLen;
    ASSERT_EQ(post_recv(p.target.srq.get(), recv, recv_len, 0x77), 0);
  }

  uint32_t dctn = p.target.dctn();
  // The second target is destroyed at the closing brace and just its number survives. The request
  // then names a DCT that no longer exists, while p.target stays alive for the state check at the
  // end.
  if (c.fault == Fault::DestroyedDct) {
    Target gone = make_target(p.b);
    ASSERT_TRUE(gone.qp);
    dctn = gone.dctn();
  }
  Wr w;
  w.op = c.op;
  w.ah = p.ah.get();
  w.dctn = dctn;
  // A different key is enough for the DCT to drop the request without an answer, so the initiator
  // ends with exhausted retries and not with an access error.
  w.dc_key = c.fault == Fault::DcKeyMismatch ? kDcKey ^ 0xff : kDcKey;
  w.local_addr = local.addr();
  w.lkey = c.fault == Fault::BadLkey ? local.lkey() ^ 0x5a5a00 : local.lkey();
  // With the offset on the next line, the local range starts at 256 and is 257 long. It ends at
  // 513 in a region of 512 bytes, one byte too far.
  w.length = c.fault == Fault::LocalRangeBeyondMr ? kLen + 1 : kLen;
  if (c.fault == Fault::LocalRangeBeyondMr) w.local_addr += kLen;
  w.remote_addr = remote.addr();
  // Offset 257 plus length 256 ends at 513, again one byte past the 512-byte region, so an
  // off-by-one in the bounds check would show.
  if (c.fault == Fault::RemoteRangeBeyondMr) w.remote_addr += kLen + 1;
  w.rkey = c.fault == Fault::BadRkey ? remote.rkey() ^ 0x5a5a00 : remote.rkey();
  w.imm = 9;
  w.wr_id = 42;
  ASSERT_EQ(post(p.dci, w), 0) << "errors are reported by completion, not by the post";

  // The wait has to outlast the silent cases, where the DCI sends the request, retries twice and
  // reports after the last ACK timeout.
  auto sc = poll_one(p.dci.cq.get(), std::chrono::milliseconds(3000));
  ASSERT_TRUE(sc) << "no send completion";
  EXPECT_EQ(sc->status, c.send_status) << ibv_wc_status_str(sc->status);
  EXPECT_EQ(sc->wr_id, 42u);
  EXPECT_EQ(qp_state(p.dci.qp.get()), IBV_QPS_ERR) << "an error completion moves the DCI to ERR";

  // SendLargerThanReceive is the one row with a receive completion: the SEND had already taken the
  // receive when its length proved too large, so both sides report an error.
  if (c.recv_status != IBV_WC_SUCCESS) {
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc) << "no receive completion";
    EXPECT_EQ(rc->status, c.recv_status) << ibv_wc_status_str(rc->status);
    EXPECT_EQ(rc->wr_id, 0x77u);
  } else {
    EXPECT_TRUE(cq_empty(p.target.recv_cq.get())) << "the failed request consumed a receive";
  }
  EXPECT_TRUE(std::equal(local0.begin(), local0.end(), local.data())) << "initiator memory changed";
  EXPECT_TRUE(std::equal(remote0.begin(), remote0.end(), remote.data())) << "target memory changed";
  // The oversized SEND is left out because the contents of a receive buffer are not defined after
  // its receive completed with an error.
  if (c.fault != Fault::SendLargerThanReceive) {
    EXPECT_TRUE(std::equal(recv0.begin(), recv0.end(), recv.data())) << "receive buffer changed";
  }
  // A DCT serves many initiators, so one bad request must not take it down. In the DestroyedDct
  // case this looks at the surviving target, not at the one that was addressed.
  EXPECT_EQ(qp_state(p.target.qp.get()), IBV_QPS_RTR) << "the target stays usable";
}

// The expected status tells who noticed the fault. LOC_PROT_ERR comes from the initiator's own key
// and range checks, REM_ACCESS_ERR from the checks on the target's memory region, RETRY_EXC_ERR
// from getting no answer, and RNR_RETRY_EXC_ERR from a target that kept answering that it had no
// receive. A new Fault value needs a row here and a branch in the test body.
INSTANTIATE_TEST_SUITE_P(
    DcErrors, ErrorStatus,
    ::testing::Values(
        StatusCase{"WriteBadRkey", Op::Write, Fault::BadRkey, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"WriteImmBadRkey", Op::WriteImm, Fault::BadRkey, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"ReadBadRkey", Op::Read, Fault::BadRkey, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"WritePastRemoteMr", Op::Write, Fault::RemoteRangeBeyondMr, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"ReadPastRemoteMr", Op::Read, Fault::RemoteRangeBeyondMr, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"WriteToMrWithoutRemoteWrite", Op::Write, Fault::RemoteMrWithoutWrite, IBV_WC_REM_ACCESS_ERR,
                   IBV_WC_SUCCESS},
        StatusCase{"ReadFromMrWithoutRemoteRead", Op::Read, Fault::RemoteMrWithoutRead, IBV_WC_REM_ACCESS_ERR,
                   IBV_WC_SUCCESS},
        StatusCase{"WriteToMrOfAnotherPd", Op::Write, Fault::RemoteMrOfOtherPd, IBV_WC_REM_ACCESS_ERR, IBV_WC_SUCCESS},
        StatusCase{"WriteBadLkey", Op::Write, Fault::BadLkey, IBV_WC_LOC_PROT_ERR, IBV_WC_SUCCESS},
        StatusCase{"SendBadLkey", Op::Send, Fault::BadLkey, IBV_WC_LOC_PROT_ERR, IBV_WC_SUCCESS},
        StatusCase{"WritePastLocalMr", Op::Write, Fault::LocalRangeBeyondMr, IBV_WC_LOC_PROT_ERR, IBV_WC_SUCCESS},
        StatusCase{"ReadIntoReadOnlyMr", Op::Read, Fault::ReadIntoMrWithoutLocalWrite, IBV_WC_LOC_PROT_ERR,
                   IBV_WC_SUCCESS},
        // A DCT drops requests with the wrong key; the initiator sees silence and gives up.
        StatusCase{"WriteDcKeyMismatch", Op::Write, Fault::DcKeyMismatch, IBV_WC_RETRY_EXC_ERR, IBV_WC_SUCCESS},
        StatusCase{"SendDcKeyMismatch", Op::Send, Fault::DcKeyMismatch, IBV_WC_RETRY_EXC_ERR, IBV_WC_SUCCESS},
        StatusCase{"SendLargerThanReceive", Op::Send, Fault::SendLargerThanReceive, IBV_WC_REM_INV_REQ_ERR,
                   IBV_WC_LOC_LEN_ERR},
        StatusCase{"WriteToUnknownGid", Op::Write, Fault::UnknownGid, IBV_WC_RETRY_EXC_ERR, IBV_WC_SUCCESS},
        StatusCase{"WriteToDestroyedDct", Op::Write, Fault::DestroyedDct, IBV_WC_RETRY_EXC_ERR, IBV_WC_SUCCESS},
        StatusCase{"SendWithoutReceive", Op::Send, Fault::NoReceivePosted, IBV_WC_RNR_RETRY_EXC_ERR, IBV_WC_SUCCESS},
        StatusCase{"WriteImmWithoutReceive", Op::WriteImm, Fault::NoReceivePosted, IBV_WC_RNR_RETRY_EXC_ERR,
                   IBV_WC_SUCCESS},
        StatusCase{"WriteToDctWithoutRemoteWrite", Op::Write, Fault::DctWithoutRemoteWrite, IBV_WC_REM_INV_REQ_ERR,
                   IBV_WC_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the full 64 bytes of the regions that the tests below register. They derive failing or
// different requests from it by changing single fields afterwards.
Wr good_write(const Pair& p, const Region& local, const Region& remote, uint64_t wr_id) {
  return wr_between(p, local, remote, 64, wr_id);
}

TEST(DcErrors, ErrorStateFlushesLaterRequestsUntilRecovered) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), remote = make_region(p.b, 64);
  local.buf.fill(4);
  Wr bad = good_write(p, local, remote, 1);
  // One flipped bit makes the rkey wrong while the rest of the request stays valid, so the first
  // failure can come from nothing else.
  bad.rkey ^= 0x100;
  // One batch: the failing request first, two good ones behind it.
  ibv_wr_start(p.dci.qpx);
  for (uint64_t id : {1, 2, 3}) {
    // The conditional yields a temporary, a copy of bad or a new request, and the const reference
    // keeps it alive until the end of the iteration.
    const Wr& w = id == 1 ? bad : good_write(p, local, remote, id);
    p.dci.qpx->wr_id = id;
    p.dci.qpx->wr_flags = id == 3 ? 0 : IBV_SEND_SIGNALED;  // flushes report unsignalled WRs too
    // The order of calls matters: wr_id and wr_flags are read when the operation is added, and the
    // DC address and SGE setters then apply to the request added last.
    ibv_wr_rdma_write(p.dci.qpx, w.rkey, w.remote_addr);
    mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
    ibv_wr_set_sge(p.dci.qpx, w.lkey, w.local_addr, w.length);
  }
  // Submits the three requests together, so the two good ones are already queued when the first
  // one fails.
  ASSERT_EQ(ibv_wr_complete(p.dci.qpx), 0);
  const ibv_wc_status want[] = {IBV_WC_REM_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR, IBV_WC_WR_FLUSH_ERR};
  // Completions must come in posting order, which is why the id also serves as index: id 2 is
  // compared with want[1].
  for (uint64_t id = 1; id <= 3; ++id) {
    auto c = poll_one(p.dci.cq.get());
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->wr_id, id);
    EXPECT_EQ(c->status, want[id - 1]) << ibv_wc_status_str(c->status);
  }
  EXPECT_EQ(remote.data()[0], 0) << "flushed requests do not execute";

  // Posting in ERR is accepted and flushed at once.
  ASSERT_EQ(post(p.dci, good_write(p, local, remote, 4)), 0);
  auto f = poll_one(p.dci.cq.get());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(f->wr_id, 4u);
  EXPECT_EQ(remote.data()[0], 0);

  // A QP in ERR has to pass through RESET before it can be brought up again. It remains the same
  // QP object, so the qpx and mqpx pointers stay usable.
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(p.dci.qp.get(), reset, IBV_QP_STATE), 0);
  ASSERT_TRUE(dci_to_rts(p.a, p.dci.qp.get()));
  ASSERT_EQ(post(p.dci, good_write(p, local, remote, 5)), 0);
  auto ok = poll_one(p.dci.cq.get());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, IBV_WC_SUCCESS);
  EXPECT_EQ(ok->wr_id, 5u);
  // The remote buffer was still zero after the flushes, so a match here shows that request 5
  // itself was executed.
  EXPECT_EQ(memcmp(local.data(), remote.data(), 64), 0);
}

TEST(DcErrors, UnlimitedRnrRetryWaitsForAReceive) {
  // rnr_retry 7 retries without limit: the SEND waits until a receive is posted.
  Pair p = make_pair(/*retry_cnt=*/2, /*rnr_retry=*/7);
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), recv = make_region(p.b, 64);
  local.buf.fill(6);
  // The second region is a mere filler: a SEND carries no remote address, and the operation and
  // length are replaced right below.
  Wr w = good_write(p, local, local, 3);
  w.op = Op::Send;
  w.length = 32;
  ASSERT_EQ(post(p.dci, w), 0);
  // An empty CQ and a DCI still in RTS together show waiting; a request that had given up would
  // have left a completion and the ERR state.
  EXPECT_FALSE(poll_one(p.dci.cq.get(), std::chrono::milliseconds(50))) << "completed without a receive";
  EXPECT_EQ(qp_state(p.dci.qp.get()), IBV_QPS_RTS);
  ASSERT_EQ(post_recv(p.target.srq.get(), recv, 64, 8), 0);
  auto sc = poll_one(p.dci.cq.get(), std::chrono::milliseconds(3000));
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->status, IBV_WC_SUCCESS) << ibv_wc_status_str(sc->status);
  auto rc = poll_one(p.target.recv_cq.get());
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->wr_id, 8u);
  // byte_len is the length that was sent, 32, and not the 64 bytes that the receive offered.
  EXPECT_EQ(rc->byte_len, 32u);
  EXPECT_EQ(memcmp(recv.data(), local.data(), 32), 0);
}

TEST(DcErrors, RequestsBehindAnRnrWaitKeepTheirOrder) {
  Pair p = make_pair(2, 7);
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), remote = make_region(p.b, 64), recv = make_region(p.b, 64);
  local.buf.fill(6);
  Wr send = good_write(p, local, local, 1);
  send.op = Op::Send;
  send.length = 8;
  ASSERT_EQ(post(p.dci, send), 0);
  // The WRITE needs no receive and could run at once, so posting order is the one thing that holds
  // it back.
  ASSERT_EQ(post(p.dci, good_write(p, local, remote, 2)), 0);
  EXPECT_FALSE(poll_one(p.dci.cq.get(), std::chrono::milliseconds(30)));
  EXPECT_EQ(remote.data()[0], 0) << "the WRITE overtook the stalled SEND";
  ASSERT_EQ(post_recv(p.target.srq.get(), recv, 64, 8), 0);
  // The single receive releases both: the SEND consumes it and completes first, then the WRITE
  // behind it.
  for (uint64_t id : {1, 2}) {
    auto c = poll_one(p.dci.cq.get(), std::chrono::milliseconds(3000));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->wr_id, id);
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  }
  EXPECT_EQ(memcmp(remote.data(), local.data(), 64), 0);
}

TEST(DcErrors, RetryExhaustionTakesTheAckTimeout) {
  // (retry_cnt + 1) x 4.096 us x 2^timeout, shortened by the fabric's time scale (0.01 by
  // default): timeout 18 and retry_cnt 1 give 21 ms here, over 2 s on real hardware.
  Pair p;
  p.a = open_host("mlx5_0");
  p.b = open_host("mlx5_1");
  ASSERT_TRUE(p.a.pd && p.b.pd);
  p.target = make_target(p.b);
  p.dci.cq = make_cq(p.a, 8);
  p.dci.recv_cq = make_cq(p.a, 1);
  // The DCI is built by hand because the ACK timeout is set in the transition to RTS. Both CQs
  // have to exist before the QP that refers to them.
  p.dci.qp.reset(create_dci_qp(p.a, ibv_cq_ex_to_cq(p.dci.cq.get()), ibv_cq_ex_to_cq(p.dci.recv_cq.get())));
  ASSERT_TRUE(p.dci.qp);
  p.dci.qpx = ibv_qp_to_qp_ex(p.dci.qp.get());
  p.dci.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(p.dci.qpx);
  ASSERT_EQ(modify(p.dci.qp.get(), dci_init_attr(p.a), kDciInitMask), 0);
  ASSERT_EQ(modify(p.dci.qp.get(), dci_rtr_attr(p.a), kDciRtrMask), 0);
  ASSERT_EQ(modify(p.dci.qp.get(), dci_rts_attr(/*retry_cnt=*/1, 7, /*timeout=*/18), kDciRtsMask), 0);
  p.ah = make_ah(p.a, p.b);
  Region local = make_region(p.a, 64), remote = make_region(p.b, 64);
  Wr w = good_write(p, local, remote, 1);
  // With a wrong key the DCT drops the request silently, so both attempts run into the full ACK
  // timeout.
  w.dc_key ^= 1;
  // The clock starts before the post, so the measured time cannot come out shorter than the wait
  // itself.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post(p.dci, w), 0);
  auto c = poll_one(p.dci.cq.get(), std::chrono::milliseconds(5000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
  // One timeout is about 10.7 ms at the default scale and two are about 21 ms. The limit of 15 ms
  // lies between them, so giving up without the retry fails the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(15)) << "gave up before the retries were spent";
}

TEST(CqOverrun, FullCqEntersErrorAndKeepsQueuedEntries) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  Initiator d = make_initiator(a, /*cq_depth=*/4);
  ASSERT_TRUE(t.qp && d.qp);
  // The device may round the requested depth up, so the loops below count with the real capacity
  // and not with 4.
  const int cqe = ibv_cq_ex_to_cq(d.cq.get())->cqe;
  ASSERT_GE(cqe, 4);
  // The loop posts cqe + 1 requests without polling; this bound keeps that at 60 or fewer.
  ASSERT_LT(cqe, 60);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  // Posts one request more than the CQ can hold. With a capacity of 4 the ids run from 0 to 4, and
  // the completion of id 4 finds no room.
  for (int i = 0; i <= cqe; ++i) {
    Wr w;
    w.ah = ah.get();
    w.dctn = t.dctn();
    w.local_addr = local.addr();
    w.lkey = local.lkey();
    w.length = 8;
    w.remote_addr = remote.addr();
    w.rkey = remote.rkey();
    w.wr_id = static_cast<uint64_t>(i);
    ASSERT_EQ(post(d, w), 0) << i;
  }
  // The event arrives on the initiator's context, because the CQ that overflowed was created
  // there.
  auto ev = next_async_event(a.ctx.get(), 2000);
  ASSERT_TRUE(ev) << "no async event";
  EXPECT_EQ(ev->event_type, IBV_EVENT_CQ_ERR);
  EXPECT_EQ(ev->element.cq, ibv_cq_ex_to_cq(d.cq.get()));
  // A CQ in error can still be read: the entries stored before the overrun come out complete and
  // in order.
  for (int i = 0; i < cqe; ++i) {
    auto c = poll_one(d.cq.get(), std::chrono::milliseconds(100));
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->wr_id, static_cast<uint64_t>(i));
  }
  EXPECT_FALSE(poll_one(d.cq.get(), std::chrono::milliseconds(20))) << "the overflowing completion is lost";
  EXPECT_EQ(qp_state(d.qp.get()), IBV_QPS_ERR);
}

TEST(CqOverrun, IgnoreOverrunDropsSilently) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  ibv_cq_init_attr_ex attr{};
  attr.cqe = 4;
  attr.wc_flags = kCqWcFlags;
  // Without this bit in comp_mask the flags field is ignored, and the CQ would treat an overrun as
  // an error as in the test above.
  attr.comp_mask = IBV_CQ_INIT_ATTR_MASK_FLAGS;
  attr.flags = IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN;
  Initiator d;
  d.cq.reset(ibv_create_cq_ex(a.ctx.get(), &attr));
  d.recv_cq = make_cq(a, 1);
  ASSERT_TRUE(d.cq && d.recv_cq) << strerror(errno);
  d.qp.reset(create_dci_qp(a, ibv_cq_ex_to_cq(d.cq.get()), ibv_cq_ex_to_cq(d.recv_cq.get())));
  ASSERT_TRUE(d.qp);
  d.qpx = ibv_qp_to_qp_ex(d.qp.get());
  d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
  ASSERT_TRUE(dci_to_rts(a, d.qp.get()));
  const int cqe = ibv_cq_ex_to_cq(d.cq.get())->cqe;
  ASSERT_LT(cqe, 60);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  // Three completions more than fit. They are dropped, yet the DCI must stay in RTS and no event
  // may be raised.
  for (int i = 0; i < cqe + 3; ++i) {
    Wr w;
    w.ah = ah.get();
    w.dctn = t.dctn();
    w.local_addr = local.addr();
    w.lkey = local.lkey();
    w.length = 8;
    w.remote_addr = remote.addr();
    w.rkey = remote.rkey();
    w.wr_id = static_cast<uint64_t>(i);
    ASSERT_EQ(post(d, w), 0) << i;
  }
  // Counts until the CQ has been quiet for 50 ms. Exactly cqe entries must come out; which ids
  // they carry is not checked.
  int polled = 0;
  while (poll_one(d.cq.get(), std::chrono::milliseconds(50))) ++polled;
  EXPECT_EQ(polled, cqe);
  EXPECT_EQ(qp_state(d.qp.get()), IBV_QPS_RTS);
  EXPECT_FALSE(next_async_event(a.ctx.get(), 0));
}

}  // namespace
}  // namespace sft

namespace sft {
namespace {

TEST(CqOverrun, DctReceiveCqOverrunFailsTheSenderAndErrorsTheDctAndItsCq) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b, kDcKey, /*cq_depth=*/4, /*srq_depth=*/64);
  ASSERT_TRUE(t.qp);
  const int cqe = ibv_cq_ex_to_cq(t.recv_cq.get())->cqe;
  // Keeps the requests needed to fill the CQ well below the 64 posted receives, so the failure
  // comes from the full CQ and not from a lack of receives.
  ASSERT_LT(cqe, 32);
  Region slots = make_region(b, 64 * 64);
  // Receive i gets its own 64-byte slot at offset 64 * i, for example 192 for i = 3, and its index
  // as wr_id.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, static_cast<uint64_t>(i), 64u * i), 0);
  Initiator d = make_initiator(a, 64);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  ASSERT_TRUE(d.qp && ah && local.mr && remote.mr);
  Wr w;
  // A WRITE with immediate consumes a receive and so adds an entry to the target's receive CQ,
  // which a plain WRITE would not do.
  w.op = Op::WriteImm;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 8;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  // Captures w by reference, so the later change of w.op applies to the next call. The lambda
  // returns a value, which rules out ASSERT macros; a missing completion is reported as
  // GENERAL_ERR, a status that the callers do not expect.
  auto send = [&](uint64_t id) {
    w.wr_id = id;
    EXPECT_EQ(post(d, w), 0);
    auto c = poll_one(d.cq.get());
    return c ? c->status : IBV_WC_GENERAL_ERR;
  };
  // Fills the receive CQ exactly to its capacity; the DCT has to remain in RTR up to this point.
  for (int i = 0; i < cqe; ++i) ASSERT_EQ(send(static_cast<uint64_t>(i)), IBV_WC_SUCCESS) << i;
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_RTR);
  EXPECT_EQ(send(99), IBV_WC_REM_OP_ERR) << "the completion that found the CQ full";
  auto ev = next_async_event(b.ctx.get(), 2000);
  ASSERT_TRUE(ev) << "no async event on the receiver";
  EXPECT_EQ(ev->event_type, IBV_EVENT_CQ_ERR);
  EXPECT_EQ(ev->element.cq, ibv_cq_ex_to_cq(t.recv_cq.get()));
  EXPECT_FALSE(next_async_event(a.ctx.get(), 0)) << "the sender's CQ is fine";
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_ERR);
  // Later requests fail the same way; the CQ error is reported once.
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(d.qp.get(), reset, IBV_QP_STATE), 0);
  ASSERT_TRUE(dci_to_rts(a, d.qp.get()));
  // A plain WRITE needs no room in the receive CQ, so this failure shows that the DCT itself is in
  // ERR.
  w.op = Op::Write;
  EXPECT_EQ(send(100), IBV_WC_REM_OP_ERR);
  EXPECT_FALSE(next_async_event(b.ctx.get(), 50));
  for (int i = 0; i < cqe; ++i) {
    auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(100));
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->wr_id, static_cast<uint64_t>(i)) << "entries queued before the overrun stay";
  }
  EXPECT_TRUE(cq_empty(t.recv_cq.get()));
  // The DCT leaves ERR through RESET, as any QP.
  ASSERT_EQ(modify(t.qp.get(), reset, IBV_QP_STATE), 0);
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_RESET);
  // A DCT is ready to receive in RTR, so recovery ends there, without the RTS step that a DCI
  // needs.
  ASSERT_EQ(modify(t.qp.get(), dct_init_attr(b), kDctInitMask), 0);
  ASSERT_EQ(modify(t.qp.get(), dct_rtr_attr(b), kDctRtrMask), 0);
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_RTR);
}

}  // namespace
}  // namespace sft
