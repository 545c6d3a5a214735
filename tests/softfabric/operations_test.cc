// Successful DC operations between two hosts of one process: data lands byte for byte
// and both sides complete as the hardware reports it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

struct OpCase {
  Op op;
  uint32_t length;
};

// GoogleTest accepts only letters, digits and underscores here. Underscores in the operation name
// become 'x', which leaves one underscore, in front of the length.
std::string op_case_name(const ::testing::TestParamInfo<OpCase>& info) {
  std::string n = op_name(info.param.op);
  for (auto& ch : n) {
    if (ch == '_') ch = 'x';
  }
  return n + "_" + std::to_string(info.param.length);
}

void PrintTo(const OpCase& c, std::ostream* os) { *os << op_name(c.op) << " " << c.length; }

class Operation : public ::testing::TestWithParam<OpCase> {};

// Source and destination sit at odd offsets inside larger regions so that a write past
// either end, or from the wrong place, shows up in the guard bytes.
TEST_P(Operation, DataLandsAndBothSidesComplete) {
  const OpCase c = GetParam();
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  constexpr size_t kOff = 37;
  // The payload has 37 guard bytes on each side: a length of 1 gives 75 bytes, with the payload at
  // index 37.
  const size_t span = c.length + 2 * kOff;
  Region local = make_region(p.a, span);
  Region remote = make_region(p.b, span);
  Region recv = make_region(p.b, span);
  ASSERT_TRUE(local.mr && remote.mr && recv.mr);
  // Three different seeds, so bytes taken from the wrong region do not look like the right ones.
  local.buf.fill(1);
  remote.buf.fill(101);
  recv.buf.fill(201);
  const std::vector<uint8_t> local0(local.data(), local.data() + span);
  const std::vector<uint8_t> remote0(remote.data(), remote.data() + span);
  const std::vector<uint8_t> recv0(recv.data(), recv.data() + span);
  // A receive is posted for every operation, including those that must not use it, and before the
  // request, so a SEND never has to wait. It offers exactly the payload length, at the same odd
  // offset.
  ASSERT_EQ(post_recv(p.target.srq.get(), recv, c.length, 0xabc0, kOff), 0);

  Wr w;
  w.op = c.op;
  w.ah = p.ah.get();
  w.dctn = p.target.dctn();
  w.local_addr = local.addr() + kOff;
  w.lkey = local.lkey();
  w.length = c.length;
  w.remote_addr = remote.addr() + kOff;
  w.rkey = remote.rkey();
  w.imm = 0x11223344;
  w.wr_id = 0x5150;
  ASSERT_EQ(post(p.dci, w), 0);

  auto sc = poll_one(p.dci.cq.get());
  ASSERT_TRUE(sc) << "no send completion";
  EXPECT_EQ(sc->status, IBV_WC_SUCCESS) << ibv_wc_status_str(sc->status);
  EXPECT_EQ(sc->wr_id, 0x5150u);
  EXPECT_EQ(sc->qp_num, p.dci.qp->qp_num);
  // A write with immediate shows up as a plain RDMA_WRITE on the sending side; the immediate is
  // visible only in the target's completion.
  const ibv_wc_opcode want_send_opcode = c.op == Op::Send   ? IBV_WC_SEND
                                         : c.op == Op::Read ? IBV_WC_RDMA_READ
                                                            : IBV_WC_RDMA_WRITE;
  EXPECT_EQ(sc->opcode, want_send_opcode);
  if (c.op == Op::Read) {
    EXPECT_EQ(sc->byte_len, c.length);
  }
  EXPECT_TRUE(cq_empty(p.dci.cq.get())) << "one work request, one completion";

  // The expected images start as the snapshots from before the post, and only the payload range of
  // the one destination is replaced. Comparing whole regions then covers the guard bytes and shows
  // that the other two buffers were left alone, such as the receive buffer during WriteImm.
  std::vector<uint8_t> want_local = local0, want_remote = remote0, want_recv = recv0;
  switch (c.op) {
    case Op::Write:
    case Op::WriteImm:
      std::copy(local0.begin() + kOff, local0.begin() + kOff + c.length, want_remote.begin() + kOff);
      break;
    case Op::Send:
      std::copy(local0.begin() + kOff, local0.begin() + kOff + c.length, want_recv.begin() + kOff);
      break;
    case Op::Read:
      std::copy(remote0.begin() + kOff, remote0.begin() + kOff + c.length, want_local.begin() + kOff);
      break;
  }
  EXPECT_TRUE(std::equal(want_local.begin(), want_local.end(), local.data())) << "initiator memory";
  EXPECT_TRUE(std::equal(want_remote.begin(), want_remote.end(), remote.data())) << "target memory";
  EXPECT_TRUE(std::equal(want_recv.begin(), want_recv.end(), recv.data())) << "receive buffer";

  if (c.op == Op::Send || c.op == Op::WriteImm) {
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc) << "no receive completion";
    EXPECT_EQ(rc->status, IBV_WC_SUCCESS) << ibv_wc_status_str(rc->status);
    EXPECT_EQ(rc->wr_id, 0xabc0u);
    // This holds for WriteImm too, where the length is that of the RDMA write although nothing
    // lands in the receive buffer.
    EXPECT_EQ(rc->byte_len, c.length);
    EXPECT_EQ(rc->qp_num, p.target.dctn());
    EXPECT_EQ(rc->src_qp, p.dci.qp->qp_num) << "a DCT reports the initiator";
    if (c.op == Op::WriteImm) {
      EXPECT_EQ(rc->opcode, IBV_WC_RECV_RDMA_WITH_IMM);
      EXPECT_TRUE(rc->wc_flags & IBV_WC_WITH_IMM);
      EXPECT_EQ(rc->imm, 0x11223344u) << "immediate travels without byte-order change";
    } else {
      EXPECT_EQ(rc->opcode, IBV_WC_RECV);
      EXPECT_FALSE(rc->wc_flags & IBV_WC_WITH_IMM);
    }
  }
  // For SEND and WriteImm the one completion was taken above, so this also rules out a second one.
  EXPECT_TRUE(cq_empty(p.target.recv_cq.get())) << "WRITE and READ consume no receive";
}

INSTANTIATE_TEST_SUITE_P(DcOps, Operation,
                         ::testing::Values(OpCase{Op::Write, 1}, OpCase{Op::Write, 64}, OpCase{Op::Write, 65537},
                                           OpCase{Op::WriteImm, 64}, OpCase{Op::WriteImm, 9000}, OpCase{Op::Send, 40},
                                           OpCase{Op::Send, 4097}, OpCase{Op::Read, 64}, OpCase{Op::Read, 70000}),
                         op_case_name);

// Tests take this request as a starting point and then change the operation, address handle or
// addresses where they need to.
Wr write_to(const Pair& p, const Region& local, const Region& remote, uint32_t len, uint64_t wr_id) {
  return wr_between(p, local, remote, len, wr_id);
}

TEST(DcOps, ZeroImmediateAndAllOnesImmediateArriveIntact) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64);
  Region remote = make_region(p.b, 64);
  Region recv = make_region(p.b, 64);
  // Zero must not be mistaken for "no immediate". 0x80000001 reads differently when its bytes are
  // swapped (0x01000080), which the other two values would not reveal.
  for (uint32_t imm : {0u, 0xffffffffu, 0x80000001u}) {
    SCOPED_TRACE(imm);
    ASSERT_EQ(post_recv(p.target.srq.get(), recv, 64, imm), 0);
    Wr w = write_to(p, local, remote, 8, 1);
    w.op = Op::WriteImm;
    w.imm = imm;
    ASSERT_EQ(post(p.dci, w), 0);
    auto sc = poll_one(p.dci.cq.get());
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->status, IBV_WC_SUCCESS);
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->imm, imm);
    EXPECT_EQ(rc->wr_id, imm);
  }
}

TEST(DcOps, SrqReceivesAreConsumedInPostingOrder) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 256);
  Region recv = make_region(p.b, 3 * 256);
  local.buf.fill(9);
  // Three slots of 256 bytes at offsets 0, 256 and 512, with ids 100, 101 and 102.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(post_recv(p.target.srq.get(), recv, 256, 100 + i, i * 256), 0);
  for (uint64_t i = 0; i < 3; ++i) {
    // `local` is passed as the remote region just to fill the fields, because a SEND names no
    // remote address. Lengths of 16, 17 and 18 and a source shifted by i make the three messages
    // distinguishable.
    Wr w = write_to(p, local, local, 16 + static_cast<uint32_t>(i), i);
    w.op = Op::Send;
    w.local_addr = local.addr() + i;
    ASSERT_EQ(post(p.dci, w), 0);
  }
  for (uint64_t i = 0; i < 3; ++i) {
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->wr_id, 100 + i);
    EXPECT_EQ(rc->byte_len, 16 + i);
    EXPECT_EQ(memcmp(recv.data() + i * 256, local.data() + i, 16 + i), 0);
  }
}

// A receive slot reposted after every use, far more times than the SRQ or CQ holds: the
// rings must wrap, not fill up.
TEST(DcOps, ReceiveSlotRecycledManyTimesStaysUsable) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), slot = make_region(p.b, 64), remote = make_region(p.b, 64);
  local.buf.fill(2);
  // 3072 rounds. Odd rounds use SEND and even ones WriteImm, so each round consumes one receive,
  // and both completions are taken before the next round starts.
  const int rounds = 3 * 1024;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(post_recv(p.target.srq.get(), slot, 64, static_cast<uint64_t>(i)), 0) << "round " << i;
    Wr w = write_to(p, local, remote, 16, static_cast<uint64_t>(i));
    w.op = i % 2 ? Op::Send : Op::WriteImm;
    w.imm = static_cast<uint32_t>(i);
    ASSERT_EQ(post(p.dci, w), 0) << "round " << i;
    auto sc = poll_one(p.dci.cq.get());
    ASSERT_TRUE(sc) << "round " << i;
    ASSERT_EQ(sc->status, IBV_WC_SUCCESS) << "round " << i << ": " << ibv_wc_status_str(sc->status);
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc) << "round " << i;
    ASSERT_EQ(rc->wr_id, static_cast<uint64_t>(i));
  }
}

TEST(DcOps, SendWithImmediateCarriesItIntoTheReceive) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), recv = make_region(p.b, 64);
  local.buf.fill(4);
  ASSERT_EQ(post_recv(p.target.srq.get(), recv, 64, 6), 0);
  ibv_wr_start(p.dci.qpx);
  // The id and flags are read from the queue pair when the operation call below is made, so they
  // must be set first. The address and data calls that follow apply to the operation just started.
  p.dci.qpx->wr_id = 1;
  p.dci.qpx->wr_flags = IBV_SEND_SIGNALED;
  ibv_wr_send_imm(p.dci.qpx, 0xabcdef01u);
  mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_sge(p.dci.qpx, local.lkey(), local.addr(), 24);
  ASSERT_EQ(ibv_wr_complete(p.dci.qpx), 0);
  auto sc = poll_one(p.dci.cq.get());
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->status, IBV_WC_SUCCESS);
  // The sender sees an ordinary SEND; only the receiver's flag and value tell that an immediate
  // came with it.
  EXPECT_EQ(sc->opcode, IBV_WC_SEND);
  auto rc = poll_one(p.target.recv_cq.get());
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->opcode, IBV_WC_RECV);
  EXPECT_TRUE(rc->wc_flags & IBV_WC_WITH_IMM);
  EXPECT_EQ(rc->imm, 0xabcdef01u);
  EXPECT_EQ(rc->byte_len, 24u);
  EXPECT_EQ(memcmp(recv.data(), local.data(), 24), 0);
}

TEST(DcOps, MoreScatterEntriesThanTheQpTakesAreRefused) {
  Pair p = make_pair();  // DCIs are created with max_send_sge 1
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 128), remote = make_region(p.b, 128);
  local.buf.fill(4);
  ibv_sge sges[2] = {{local.addr(), 64, local.lkey()}, {local.addr() + 64, 64, local.lkey()}};
  ibv_wr_start(p.dci.qpx);
  p.dci.qpx->wr_id = 1;
  p.dci.qpx->wr_flags = IBV_SEND_SIGNALED;
  ibv_wr_rdma_write(p.dci.qpx, remote.rkey(), remote.addr());
  mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_sge_list(p.dci.qpx, 2, sges);
  // The setter calls return nothing, so an error in a batch is held back and comes out of
  // ibv_wr_complete.
  EXPECT_EQ(ibv_wr_complete(p.dci.qpx), EINVAL);
  // A short wait instead of a single poll gives a wrongly executed request time to show up.
  EXPECT_FALSE(poll_one(p.dci.cq.get(), std::chrono::milliseconds(20)));
  EXPECT_EQ(remote.data()[0], 0);
  EXPECT_EQ(qp_state(p.dci.qp.get()), IBV_QPS_RTS) << "a refused post leaves the QP as it was";
}

TEST(DcOps, SendQueueHoldsMaxSendWrUntilCompletionsArePolled) {
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  Initiator d = make_initiator(a, /*cq_depth=*/64, 7, 7, /*sq_depth=*/4);
  Ah ah = make_ah(a, b);
  ASSERT_TRUE(t.qp && d.qp && ah);
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  ASSERT_EQ(ibv_query_qp(d.qp.get(), &attr, IBV_QP_CAP, &init), 0);
  // The queue may be given more slots than the four asked for, so the loops use the reported
  // value. Staying below 60 keeps all its completions within the 64 entries of the completion
  // queue.
  const uint32_t cap = init.cap.max_send_wr;
  ASSERT_GE(cap, 4u);
  ASSERT_LT(cap, 60u);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 8;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  for (uint32_t i = 0; i < cap; ++i) {
    w.wr_id = i;
    ASSERT_EQ(post(d, w), 0) << i;
  }
  w.wr_id = cap;
  // The earlier writes may well have run by now. What holds their slots is that nobody has polled
  // their completions yet.
  EXPECT_EQ(post(d, w), ENOMEM) << "every slot holds a request whose completion was not taken";
  for (uint32_t i = 0; i < cap; ++i) {
    auto c = poll_one(d.cq.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->wr_id, i);
  }
  EXPECT_TRUE(cq_empty(d.cq.get())) << "the refused request was not executed";
  // `w` still carries the refused id, so the very same request now goes through and completes
  // under the id `cap`.
  EXPECT_EQ(post(d, w), 0) << "polling freed the slots";
  auto c = poll_one(d.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wr_id, cap);
}

// A send queue holds its full depth however deep it is and wherever its ring position is:
// requests pile up behind a SEND waiting for a receive and then run in posting order, and
// one batch takes max_send_wr requests but not one more. (The fabric sizes its request
// entries by use, so the depths cross several growth steps, from a queue that has already
// turned over.)
class SendQueueDepth : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SendQueueDepth, FillsBehindAStallAndOneBatchTakesTheDepth) {
  const uint32_t depth = GetParam();
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  // An rnr_retry of 7 means retrying without limit, so the SEND that lacks a receive waits instead
  // of failing. The completion queue has room for two full queues and two more: 602 entries for a
  // depth of 300.
  Initiator d = make_initiator(a, /*cq_depth=*/static_cast<int>(2 * depth + 2), 7, /*rnr_retry=*/7, depth);
  Ah ah = make_ah(a, b);
  ASSERT_TRUE(t.qp && d.qp && ah);
  Region local = make_region(a, depth), remote = make_region(b, depth), recv = make_region(b, 64);
  // Neighbouring bytes differ by 7, so a one-byte write that took the wrong source offset is
  // noticed.
  for (uint32_t i = 0; i < depth; ++i) local.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.lkey = local.lkey();
  w.rkey = remote.rkey();
  w.length = 1;
  // Works on the shared `w` and returns the result of post(), so callers can expect either success
  // or ENOMEM.
  const auto write_byte = [&](uint32_t i, uint64_t id) {
    w.op = Op::Write;
    w.local_addr = local.addr() + i;
    w.remote_addr = remote.addr() + i;
    w.wr_id = id;
    return post(d, w);
  };
  // A SEND without a receive waits; `n` - 1 writes of bytes 1 .. n - 1 queue up behind it.
  // The receive then lets all n complete, in posting order.
  Wr send = w;
  // The copy was taken before write_byte changes `w`; it keeps the address handle, the target and
  // the length of 1.
  send.op = Op::Send;
  send.local_addr = local.addr();
  // A failed ASSERT leaves only the lambda, which is why the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  const auto stall_and_fill = [&](uint32_t n, uint64_t first_id) {
    send.wr_id = first_id;
    ASSERT_EQ(post(d, send), 0);
    for (uint32_t i = 1; i < n; ++i) ASSERT_EQ(write_byte(i, first_id + i), 0) << i;
  };
  const auto release = [&](uint32_t n, uint64_t first_id) {
    // One receive is enough for all n requests, since the writes consume none.
    ASSERT_EQ(post_recv(t.srq.get(), recv, 64, first_id), 0);
    for (uint32_t i = 0; i < n; ++i) {
      auto c = poll_one(d.cq.get(), std::chrono::milliseconds(3000));
      ASSERT_TRUE(c) << i;
      EXPECT_EQ(c->wr_id, first_id + i);
      EXPECT_EQ(c->status, IBV_WC_SUCCESS);
    }
  };
  // Three requests first, so that the queue's ring has turned over partly before it fills.
  const uint32_t first = std::min(3u, depth);
  ASSERT_NO_FATAL_FAILURE(stall_and_fill(first, 100));
  ASSERT_NO_FATAL_FAILURE(release(first, 100));
  // Clears what the warm-up wrote, so that bytes found later belong to the full round.
  std::memset(remote.data(), 0, depth);

  ASSERT_NO_FATAL_FAILURE(stall_and_fill(depth, 1000));
  EXPECT_EQ(write_byte(0, 1000 + depth), ENOMEM) << "the queue holds " << depth << " requests, not more";
  EXPECT_TRUE(cq_empty(d.cq.get())) << "a request overtook the stalled SEND";
  // The last queued write has not run. At depth 1 no write is queued, and the byte stays zero
  // because a SEND goes to the receive buffer.
  EXPECT_EQ(remote.data()[depth - 1], 0);
  ASSERT_NO_FATAL_FAILURE(release(depth, 1000));
  // Starts at 1 because byte 0 travelled with the SEND into `recv`; the write of byte 0 was the
  // refused one.
  for (uint32_t i = 1; i < depth; ++i) ASSERT_EQ(remote.data()[i], local.data()[i]) << i;

  // Puts n writes between one start and one complete, so they are accepted or refused together.
  // All carry source byte 0, and the modulo keeps the extra request in range: at depth 3, request
  // 3 targets byte 0 again.
  const auto post_batch = [&](uint32_t n, uint64_t first_id) {
    ibv_wr_start(d.qpx);
    for (uint32_t i = 0; i < n; ++i) {
      d.qpx->wr_id = first_id + i;
      d.qpx->wr_flags = IBV_SEND_SIGNALED;
      ibv_wr_rdma_write(d.qpx, remote.rkey(), remote.addr() + i % depth);
      mlx5dv_wr_set_dc_addr(d.mqpx, ah.get(), t.dctn(), kDcKey);
      ibv_wr_set_sge(d.qpx, local.lkey(), local.addr(), 1);
    }
    return ibv_wr_complete(d.qpx);
  };
  std::memset(remote.data(), 0, depth);
  // One request too many refuses the whole batch; the first `depth` requests must not run either.
  EXPECT_EQ(post_batch(depth + 1, 5000), ENOMEM);
  EXPECT_TRUE(cq_empty(d.cq.get())) << "a refused batch executed";
  EXPECT_EQ(remote.data()[0], 0);
  // Comes right after the refusal, so it also shows that the refused batch kept no slots.
  ASSERT_EQ(post_batch(depth, 6000), 0);
  for (uint32_t i = 0; i < depth; ++i) {
    auto c = poll_one(d.cq.get());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->wr_id, 6000 + i);
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  }
  EXPECT_EQ(remote.data()[0], local.data()[0]);
}

INSTANTIATE_TEST_SUITE_P(DcOps, SendQueueDepth, ::testing::Values(1u, 3u, 64u, 300u));

TEST(DcOps, BatchOfWorkRequestsCompletesInOrder) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 4096);
  Region remote = make_region(p.b, 4096);
  local.buf.fill(5);
  ibv_qp_ex* qx = p.dci.qpx;
  // Nothing is posted until ibv_wr_complete; the four writes of 1024 bytes together cover the 4096
  // bytes compared at the end.
  ibv_wr_start(qx);
  for (uint64_t i = 0; i < 4; ++i) {
    qx->wr_id = 700 + i;
    qx->wr_flags = IBV_SEND_SIGNALED;
    ibv_wr_rdma_write(qx, remote.rkey(), remote.addr() + i * 1024);
    mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
    ibv_wr_set_sge(qx, local.lkey(), local.addr() + i * 1024, 1024);
  }
  ASSERT_EQ(ibv_wr_complete(qx), 0);
  for (uint64_t i = 0; i < 4; ++i) {
    auto sc = poll_one(p.dci.cq.get());
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->status, IBV_WC_SUCCESS);
    EXPECT_EQ(sc->wr_id, 700 + i);
  }
  EXPECT_EQ(memcmp(local.data(), remote.data(), 4096), 0);
}

TEST(DcOps, AbortedBatchExecutesNothing) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64);
  Region remote = make_region(p.b, 64);
  local.buf.fill(5);
  ibv_wr_start(p.dci.qpx);
  p.dci.qpx->wr_id = 1;
  p.dci.qpx->wr_flags = IBV_SEND_SIGNALED;
  ibv_wr_rdma_write(p.dci.qpx, remote.rkey(), remote.addr());
  mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_sge(p.dci.qpx, local.lkey(), local.addr(), 64);
  // Takes the place of ibv_wr_complete and drops everything queued since ibv_wr_start, so no
  // completion and no data may appear.
  ibv_wr_abort(p.dci.qpx);
  EXPECT_FALSE(poll_one(p.dci.cq.get(), std::chrono::milliseconds(20)));
  EXPECT_EQ(remote.data()[0], 0);
  // The QP is still usable.
  ASSERT_EQ(post(p.dci, write_to(p, local, remote, 64, 2)), 0);
  auto sc = poll_one(p.dci.cq.get());
  ASSERT_TRUE(sc);
  // Id 2 arrives first, so the aborted request with id 1 did not come out late.
  EXPECT_EQ(sc->wr_id, 2u);
  EXPECT_EQ(memcmp(local.data(), remote.data(), 64), 0);
}

TEST(DcOps, UnsignalledWriteLandsWithoutCompletion) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 128);
  Region remote = make_region(p.b, 128);
  local.buf.fill(77);
  ibv_wr_start(p.dci.qpx);
  p.dci.qpx->wr_id = 1;
  // Without IBV_SEND_SIGNALED a successful request produces no completion.
  p.dci.qpx->wr_flags = 0;
  ibv_wr_rdma_write(p.dci.qpx, remote.rkey(), remote.addr());
  mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_sge(p.dci.qpx, local.lkey(), local.addr(), 64);
  // The signalled write follows on the same queue, so its completion implies that the silent one
  // before it is done as well. That makes it valid to compare all 128 bytes below.
  p.dci.qpx->wr_id = 2;
  p.dci.qpx->wr_flags = IBV_SEND_SIGNALED;
  ibv_wr_rdma_write(p.dci.qpx, remote.rkey(), remote.addr() + 64);
  mlx5dv_wr_set_dc_addr(p.dci.mqpx, p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_sge(p.dci.qpx, local.lkey(), local.addr() + 64, 64);
  ASSERT_EQ(ibv_wr_complete(p.dci.qpx), 0);
  auto sc = poll_one(p.dci.cq.get());
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->wr_id, 2u) << "only the signalled request completes";
  EXPECT_TRUE(cq_empty(p.dci.cq.get()));
  EXPECT_EQ(memcmp(local.data(), remote.data(), 128), 0);
}

TEST(DcOps, PostingOnDciBeforeRtsIsRefused) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b);
  CqEx cq = make_cq(a, 8), rcq = make_cq(a, 1);
  // Built step by step, because the test needs a DCI that stops short of RTS; the two transitions
  // below go to INIT and RTR and no further.
  Qp q(create_dci_qp(a, ibv_cq_ex_to_cq(cq.get()), ibv_cq_ex_to_cq(rcq.get())));
  ASSERT_TRUE(q && t.qp);
  ASSERT_EQ(modify(q.get(), dci_init_attr(a), kDciInitMask), 0);
  ASSERT_EQ(modify(q.get(), dci_rtr_attr(a), kDciRtrMask), 0);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  local.buf.fill(1);
  // Carries just the two extended handles that the post uses. Ownership stays with `q` and `cq`,
  // so completions have to be looked for in `cq` and not in `d`.
  Initiator d;
  d.qpx = ibv_qp_to_qp_ex(q.get());
  d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  EXPECT_EQ(post(d, w), EINVAL) << "an RTR DCI cannot send";
  EXPECT_TRUE(cq_empty(cq.get()));
  EXPECT_EQ(remote.data()[0], 0);
}

TEST(DcOps, OneDctServesManyInitiators) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Initiator second = make_initiator(p.b);  // a loopback initiator on the target's own host
  Ah self = make_ah(p.b, p.b);
  ASSERT_TRUE(second.qp && self);
  // `dst` is shared: bytes 0 to 63 come from the remote initiator and 64 to 127 from the loopback
  // one, so neither can cover up a missing write of the other.
  Region src_a = make_region(p.a, 64), src_b = make_region(p.b, 64), dst = make_region(p.b, 128);
  src_a.buf.fill(10);
  src_b.buf.fill(20);
  ASSERT_EQ(post(p.dci, write_to(p, src_a, dst, 64, 1)), 0);
  Wr w = write_to(p, src_b, dst, 64, 2);
  // write_to fills in the pair's address handle, which serves the initiator on p.a. The second
  // initiator lives on p.b and needs the handle made there.
  w.ah = self.get();
  w.remote_addr = dst.addr() + 64;
  ASSERT_EQ(post(second, w), 0);
  // Each initiator has its own completion queue, so the order in which the two writes finish does
  // not matter.
  auto c1 = poll_one(p.dci.cq.get());
  auto c2 = poll_one(second.cq.get());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->status, IBV_WC_SUCCESS);
  EXPECT_EQ(c2->status, IBV_WC_SUCCESS);
  EXPECT_EQ(memcmp(dst.data(), src_a.data(), 64), 0);
  EXPECT_EQ(memcmp(dst.data() + 64, src_b.data(), 64), 0);
}

}  // namespace
}  // namespace sft
