// What a destroyed DCT leaves behind: its number reaches nothing afterwards, not even a later
// DCT that took its place in this process's target table.
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Status of one signalled request, or -1 when no completion came.
int status_of(Initiator& dci, const Wr& w) {
  if (post(dci, w) != 0) return -1;
  auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(10000));
  return c ? static_cast<int>(c->status) : -1;
}

TEST(DctDestroy, ItsNumberReachesNoLaterDct) {
  Pair p = make_pair(/*retry_cnt=*/0, /*rnr_retry=*/0);
  ASSERT_TRUE(p.ok());
  // Every DCT below shares one receive CQ and one SRQ holding a single receive, so a delivery
  // into any of them shows there.
  CqEx send_cq = make_cq(p.b, 1), recv_cq = make_cq(p.b, 16);
  Srq srq = make_srq(p.b, 16);
  Region local = make_region(p.a, 64), mem = make_region(p.b, 64), slot = make_region(p.b, 64);
  ASSERT_TRUE(send_cq && recv_cq && srq && local.mr && mem.mr && slot.mr);
  auto make_dct = [&]() -> Qp {
    Qp q(create_dct_qp(p.b, ibv_cq_ex_to_cq(send_cq.get()), ibv_cq_ex_to_cq(recv_cq.get()), srq.get(), kDcKey));
    if (q && (modify(q.get(), dct_init_attr(p.b), kDctInitMask) != 0 ||
              modify(q.get(), dct_rtr_attr(p.b), kDctRtrMask) != 0)) {
      ADD_FAILURE() << "DCT to RTR: " << strerror(errno);
      q.reset();
    }
    return q;
  };
  Qp old = make_dct();
  ASSERT_TRUE(old);
  const uint32_t old_dctn = old->qp_num;
  ASSERT_EQ(status_of(p.dci, wr_between(p.ah.get(), old_dctn, local, mem, 64, 1)), IBV_WC_SUCCESS);
  ASSERT_EQ(ibv_destroy_qp(old.release()), 0);
  EXPECT_EQ(status_of(p.dci, wr_between(p.ah.get(), old_dctn, local, mem, 64, 2)), IBV_WC_RETRY_EXC_ERR);

  // Every target of this process taken, the destroyed DCT's among them.
  std::vector<Qp> later;
  for (;;) {
    errno = 0;
    Qp q = make_dct();
    if (!q) break;
    later.push_back(std::move(q));
  }
  ASSERT_EQ(errno, ENOMEM) << "DCT creation stopped for another reason than a full target table";
  ASSERT_GT(later.size(), 1u);
  ASSERT_EQ(post_recv(srq.get(), slot, 64, 77), 0);
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(p.dci.qp.get(), reset, IBV_QP_STATE), 0);
  ASSERT_TRUE(dci_to_rts(p.a, p.dci.qp.get(), 0, 0));
  local.buf.fill(0x5a);
  mem.buf.fill(0);
  Wr w = wr_between(p.ah.get(), old_dctn, local, mem, 64, 3, Op::WriteImm);
  w.imm = 0xdead;
  EXPECT_EQ(status_of(p.dci, w), IBV_WC_RETRY_EXC_ERR) << "the destroyed DCT's number reached a later DCT";
  EXPECT_FALSE(poll_one(recv_cq.get(), std::chrono::milliseconds(0))) << "a later DCT received the old traffic";
  EXPECT_EQ(mem.data()[0], 0) << "the old traffic landed";
}

}  // namespace
}  // namespace sft
