// The fabric's fault injection: each verb made to fail, forced completion statuses,
// withheld and delayed completions.
#include <functional>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Everything a verb under test needs, built before the fault is armed.
struct Bench {
  // Members are destroyed in reverse order, so the hosts with their contexts and protection
  // domains go last, after the queues, regions and address handle built on them.
  Host a;
  Host b;
  Target target;
  Initiator dci;
  Ah ah;
  Region local;
  Region remote;
  Region recv;
  // Stands before fresh because that QP uses it for both directions: a CQ cannot be destroyed
  // while a QP still refers to it.
  CqEx spare_cq;
  Qp fresh;  // a DCI in RESET, for the modify cases
};

// Builds the complete setup with no fault armed, since it calls the same verbs that the tests make
// fail. If a host cannot be opened it returns early with empty members, so callers have to check
// the handles they need before using them.
Bench make_bench() {
  Bench s;
  s.a = open_host("mlx5_0");
  s.b = open_host("mlx5_1");
  if (!s.a.pd || !s.b.pd) return s;
  s.target = make_target(s.b);
  s.dci = make_initiator(s.a);
  s.ah = make_ah(s.a, s.b);
  s.local = make_region(s.a, 4096);
  s.remote = make_region(s.b, 4096);
  s.recv = make_region(s.b, 4096);
  s.spare_cq = make_cq(s.a, 8);
  if (s.spare_cq) {
    ibv_cq* cq = ibv_cq_ex_to_cq(s.spare_cq.get());
    s.fresh.reset(create_dci_qp(s.a, cq, cq));
  }
  return s;
}

// The immediate value is set for any operation but matters for WriteImm alone. The 128 bytes are
// the length that the tests compare afterwards.
Wr write_wr(Bench& s, Op op, uint64_t wr_id) {
  Wr w = wr_between(s.ah.get(), s.target.dctn(), s.local, s.remote, 128, wr_id, op);
  w.imm = 5;
  return w;
}

// Runs the verb once; returns 0 on success or the error number it reported.
using Attempt = std::function<int(Bench&)>;

// Turns the result of a creating verb into an error number. The argument must wrap the verb call
// directly, so that errno still belongs to it when the pointer is null. The parameter owns the
// object, so a successful attempt releases it again and leaves nothing alive.
template <class T, class D>
int keep(std::unique_ptr<T, D> obj) {
  return obj ? 0 : errno;
}

// An attempt has to issue exactly one call of its op. A second one would use up armed failures or
// move a position, and the counts in the tests below would no longer fit.
struct FaultCase {
  const char* name;
  sf_op op;
  Attempt attempt;
  // Every attempt that succeeds creates one object of this kind (SF_OBJ_COUNT: none).
  sf_obj creates;
  int fresh_steps = 0;  // good transitions of the RESET DCI before the fault is armed
};

ibv_qp_attr reset_attr() {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RESET;
  return a;
}

// fresh_steps brings the RESET DCI to the state from which the tested transition is legal: 1
// applies INIT before ModifyRtr, 2 applies INIT and RTR before ModifyRts. Rows without the value
// start from RESET.
const FaultCase kFaultCases[] = {
    {"OpenDevice", SF_OP_OPEN_DEVICE, [](Bench& s) { return keep(Context(ibv_open_device(s.a.ctx->device))); },
     SF_OBJ_CONTEXT},
    {"AllocPd", SF_OP_ALLOC_PD, [](Bench& s) { return keep(Pd(ibv_alloc_pd(s.a.ctx.get()))); }, SF_OBJ_PD},
    {"RegMr", SF_OP_REG_MR, [](Bench& s) { return keep(Mr(ibv_reg_mr(s.a.pd.get(), s.local.data(), 64, kAllAccess))); },
     SF_OBJ_MR},
    {"CreateCq", SF_OP_CREATE_CQ,
     [](Bench& s) { return keep(Cq(ibv_create_cq(s.a.ctx.get(), 4, nullptr, nullptr, 0))); }, SF_OBJ_CQ},
    {"CreateCqEx", SF_OP_CREATE_CQ,
     [](Bench& s) {
       ibv_cq_init_attr_ex attr{};
       attr.cqe = 4;
       attr.wc_flags = kCqWcFlags;
       return keep(CqEx(ibv_create_cq_ex(s.a.ctx.get(), &attr)));
     },
     SF_OBJ_CQ},
    {"CreateSrq", SF_OP_CREATE_SRQ,
     [](Bench& s) {
       ibv_srq_init_attr attr{};
       attr.attr.max_wr = 4;
       attr.attr.max_sge = 1;
       return keep(Srq(ibv_create_srq(s.a.pd.get(), &attr)));
     },
     SF_OBJ_SRQ},
    {"CreateDct", SF_OP_CREATE_QP,
     [](Bench& s) {
       return keep(Qp(create_dct_qp(s.b, ibv_cq_ex_to_cq(s.target.send_cq.get()),
                                    ibv_cq_ex_to_cq(s.target.recv_cq.get()), s.target.srq.get(), kDcKey)));
     },
     SF_OBJ_QP},
    {"CreateDci", SF_OP_CREATE_QP,
     [](Bench& s) {
       ibv_cq* cq = ibv_cq_ex_to_cq(s.spare_cq.get());
       return keep(Qp(create_dci_qp(s.a, cq, cq)));
     },
     SF_OBJ_QP},
    {"ModifyInit", SF_OP_MODIFY_INIT, [](Bench& s) { return modify(s.fresh.get(), dci_init_attr(s.a), kDciInitMask); },
     SF_OBJ_COUNT},
    {"ModifyRtr", SF_OP_MODIFY_RTR, [](Bench& s) { return modify(s.fresh.get(), dci_rtr_attr(s.a), kDciRtrMask); },
     SF_OBJ_COUNT, 1},
    {"ModifyRts", SF_OP_MODIFY_RTS, [](Bench& s) { return modify(s.fresh.get(), dci_rts_attr(), kDciRtsMask); },
     SF_OBJ_COUNT, 2},
    {"ModifyReset", SF_OP_MODIFY_RESET, [](Bench& s) { return modify(s.dci.qp.get(), reset_attr(), IBV_QP_STATE); },
     SF_OBJ_COUNT},
    {"CreateAh", SF_OP_CREATE_AH,
     [](Bench& s) {
       ibv_ah_attr attr{};
       attr.is_global = 1;
       attr.grh.dgid = s.b.gid;
       attr.grh.sgid_index = s.a.gid_index;
       attr.grh.hop_limit = 64;
       attr.port_num = s.a.port_num;
       return keep(Ah(ibv_create_ah(s.a.pd.get(), &attr)));
     },
     SF_OBJ_AH},
    {"PostSend", SF_OP_POST_SEND,
     [](Bench& s) {
       int rc = post(s.dci, write_wr(s, Op::Write, 1));
       // Takes the completion of a successful post out of the CQ, so that repeated attempts do not
       // pile up there. A rejected post queues nothing, and polling would just wait in vain.
       if (rc == 0) poll_one(s.dci.cq.get());
       return rc;
     },
     SF_OBJ_COUNT},
    {"PostSrqRecv", SF_OP_POST_SRQ_RECV, [](Bench& s) { return post_recv(s.target.srq.get(), s.recv, 64, 1); },
     SF_OBJ_COUNT},
    {"QueryGid", SF_OP_QUERY_GID,
     [](Bench& s) {
       ibv_gid gid{};
       // ibv_query_gid reports failure as -1 with the reason in errno, so it is translated here.
       return ibv_query_gid(s.a.ctx.get(), s.a.port_num, s.a.gid_index, &gid) == 0 ? 0 : errno;
     },
     SF_OBJ_COUNT},
    {"QueryPort", SF_OP_QUERY_PORT,
     [](Bench& s) {
       ibv_port_attr attr{};
       // Unlike the GID query, ibv_query_port returns the error number itself.
       return ibv_query_port(s.a.ctx.get(), s.a.port_num, &attr);
     },
     SF_OBJ_COUNT},
    {"GetDeviceList", SF_OP_GET_DEVICE_LIST,
     [](Bench&) {
       // Starting at -1 shows whether the failing call really set the count to 0. The result -1 is
       // neither success nor an armed errno, so a wrong count or a list without exactly two
       // devices fails the test.
       int n = -1;
       ibv_device** list = ibv_get_device_list(&n);
       if (list == nullptr) return n == 0 ? errno : -1;
       ibv_free_device_list(list);
       return n == 2 ? 0 : -1;
     },
     SF_OBJ_COUNT},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FailNext : public ::testing::TestWithParam<FaultCase> {
 protected:
  // Armed faults belong to the fabric and not to a Bench, so they must be cleared even when an
  // ASSERT leaves the test early; otherwise they would hit the setup of the next test.
  void TearDown() override { sf_reset_faults(); }
};

TEST_P(FailNext, FailsExactlyTheArmedCallsWithTheErrno) {
  const FaultCase& c = GetParam();
  Bench s = make_bench();
  ASSERT_TRUE(s.fresh && s.dci.qp && s.target.qp && s.ah && s.recv.mr);
  // Both arrays are in transition order, so the loop applies the first fresh_steps entries: none,
  // INIT, or INIT and RTR.
  const int masks[] = {kDciInitMask, kDciRtrMask};
  const ibv_qp_attr attrs[] = {dci_init_attr(s.a), dci_rtr_attr(s.a)};
  for (int i = 0; i < c.fresh_steps; ++i) ASSERT_EQ(modify(s.fresh.get(), attrs[i], masks[i]), 0);
  // SF_OBJ_COUNT marks a row that creates nothing and is no object kind to ask for, hence the
  // guard here and below.
  const long live_before = c.creates == SF_OBJ_COUNT ? 0 : sf_live_objects(c.creates);
  const ibv_qp_state fresh_before = qp_state(s.fresh.get());
  const ibv_qp_state dci_before = qp_state(s.dci.qp.get());
  // Armed after the bench is complete and the states are recorded, so the two failures go to the
  // attempts below: calls one and two return ENOSPC, call three succeeds.
  sf_fail_next(c.op, 2, ENOSPC);
  EXPECT_EQ(c.attempt(s), ENOSPC) << "first armed call";
  EXPECT_EQ(c.attempt(s), ENOSPC) << "second armed call";
  if (c.creates != SF_OBJ_COUNT) {
    EXPECT_EQ(sf_live_objects(c.creates), live_before) << "a failed call left an object";
  }
  // Checked in all rows, but it matters for the modify ones: a transition that reports failure has
  // to leave the QP where it was, or the third attempt would start from the wrong state.
  EXPECT_EQ(qp_state(s.fresh.get()), fresh_before) << "a failed modify changed the state";
  EXPECT_EQ(qp_state(s.dci.qp.get()), dci_before);
  EXPECT_EQ(s.remote.data()[0], 0) << "a failed post executed";
  s.local.buf.fill(3);
  EXPECT_EQ(c.attempt(s), 0) << "the third call is not armed";
}

// The k-th call from now fails, the ones before and after it succeed, and the pending count
// tells how far the fault still is.
TEST_P(FailNext, FailAtFailsOnlyTheKthCall) {
  const FaultCase& c = GetParam();
  Bench s = make_bench();
  ASSERT_TRUE(s.fresh && s.dci.qp && s.target.qp && s.ah && s.recv.mr);
  // ModifyRtr and ModifyRts are recognised by their steps; ModifyInit and ModifyReset have none
  // and are named. For these rows the fault sits at position 1, the very next call, so no
  // successful transition is needed first.
  if (c.fresh_steps != 0 || c.op == SF_OP_MODIFY_INIT || c.op == SF_OP_MODIFY_RESET) {
    // A state change succeeds once; its positions are walked by the sweep of node creation.
    const int masks[] = {kDciInitMask, kDciRtrMask};
    const ibv_qp_attr attrs[] = {dci_init_attr(s.a), dci_rtr_attr(s.a)};
    for (int i = 0; i < c.fresh_steps; ++i) ASSERT_EQ(modify(s.fresh.get(), attrs[i], masks[i]), 0);
    sf_fail_at(c.op, 1, ENOSPC);
    EXPECT_EQ(sf_fail_at_pending(c.op), 1u);
    EXPECT_EQ(c.attempt(s), ENOSPC);
    EXPECT_EQ(sf_fail_at_pending(c.op), 0u);
    return;
  }
  // Traced: the position starts at 3, two successful calls bring it down to 1, the third call
  // fails and leaves 0, and the fourth succeeds.
  sf_fail_at(c.op, 3, ENOSPC);
  EXPECT_EQ(sf_fail_at_pending(c.op), 3u);
  EXPECT_EQ(c.attempt(s), 0) << "first call";
  EXPECT_EQ(c.attempt(s), 0) << "second call";
  EXPECT_EQ(sf_fail_at_pending(c.op), 1u);
  EXPECT_EQ(c.attempt(s), ENOSPC) << "third call";
  EXPECT_EQ(sf_fail_at_pending(c.op), 0u);
  EXPECT_EQ(c.attempt(s), 0) << "fired once only";
}

INSTANTIATE_TEST_SUITE_P(Faults, FailNext, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, EveryOperationKindIsCovered) {
  // Uses the sf_op values as indices, so an operation added to the enum without a row in
  // kFaultCases fails here.
  std::vector<bool> seen(SF_OP_COUNT, false);
  for (const auto& c : kFaultCases) seen[c.op] = true;
  for (int op = 0; op < SF_OP_COUNT; ++op) EXPECT_TRUE(seen[op]) << "sf_op " << op << " has no case";
}

TEST(Faults, ResetClearsArmedFailures) {
  Bench s = make_bench();
  ASSERT_TRUE(s.a.pd);
  // Arms both kinds of fault on the same operation. If the reset missed either of them, the
  // allocation at the end would return ENOMEM.
  sf_fail_next(SF_OP_ALLOC_PD, 5, ENOMEM);
  sf_fail_at(SF_OP_ALLOC_PD, 1, ENOMEM);
  sf_reset_faults();
  EXPECT_EQ(sf_fail_at_pending(SF_OP_ALLOC_PD), 0u);
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), 0);
}

// A positional fault and a count of failing calls on the same operation: the calls before
// the position are not taken from the count, the position fires first.
TEST(Faults, FailAtAndFailNextCombine) {
  Bench s = make_bench();
  ASSERT_TRUE(s.a.pd);
  // The different error numbers tell which fault fired. Call one takes the single counted failure,
  // ENOMEM, and moves the position from 2 to 1; call two hits the position, EBUSY; call three
  // finds nothing armed.
  sf_fail_at(SF_OP_ALLOC_PD, 2, EBUSY);
  sf_fail_next(SF_OP_ALLOC_PD, 1, ENOMEM);
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), ENOMEM);
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), EBUSY);
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), 0);
  // A new position replaces the pending one; 0 disarms.
  sf_fail_at(SF_OP_ALLOC_PD, 1, EBUSY);
  // Had position 1 stayed armed, the next allocation would return EBUSY.
  sf_fail_at(SF_OP_ALLOC_PD, 0, EBUSY);
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), 0);
  sf_reset_faults();
}

TEST(Faults, FailuresOfOneKindLeaveOthersAlone) {
  Bench s = make_bench();
  ASSERT_TRUE(s.a.pd);
  sf_fail_next(SF_OP_CREATE_AH, 1, EINVAL);
  // These calls must succeed without using up the failure armed for address handles, which is
  // still there for the ibv_create_ah below.
  EXPECT_EQ(keep(Pd(ibv_alloc_pd(s.a.ctx.get()))), 0);
  EXPECT_EQ(keep(Cq(ibv_create_cq(s.a.ctx.get(), 4, nullptr, nullptr, 0))), 0);
  ibv_ah_attr attr{};
  attr.is_global = 1;
  attr.grh.dgid = s.b.gid;
  attr.grh.sgid_index = s.a.gid_index;
  attr.port_num = 1;
  // Cleared first, so that the EINVAL checked below must come from this call.
  errno = 0;
  Ah failed(ibv_create_ah(s.a.pd.get(), &attr));
  EXPECT_FALSE(failed);
  EXPECT_EQ(errno, EINVAL);
  // The same attributes are accepted now, which shows that the EINVAL was injected and not caused
  // by the attributes.
  Ah ok(ibv_create_ah(s.a.pd.get(), &attr));
  EXPECT_TRUE(ok);
  sf_reset_faults();
}

class CompletionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    s = make_bench();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body but still run TearDown, so the
    // bodies can use the bench without further checks.
    ASSERT_TRUE(s.dci.qp && s.target.qp && s.ah && s.recv.mr);
    s.local.buf.fill(11);
  }
  void TearDown() override { sf_reset_faults(); }
  Bench s;
};

TEST_F(CompletionFaults, CompleteNextWithForcesStatusAndMovesNoData) {
  // Posted before the fault is armed, so that the end of the test can show that this receive
  // survived the forced failure.
  ASSERT_EQ(post_recv(s.target.srq.get(), s.recv, 4096, 9), 0);
  // One request is armed; the status and the vendor code given here must come back unchanged in
  // its completion.
  sf_complete_next_with(1, IBV_WC_RETRY_EXC_ERR, 0x81);
  ASSERT_EQ(post(s.dci, write_wr(s, Op::WriteImm, 1)), 0);
  auto c = poll_one(s.dci.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(c->vendor_err, 0x81u);
  EXPECT_EQ(c->wr_id, 1u);
  EXPECT_EQ(s.remote.data()[0], 0) << "the request was not executed";
  EXPECT_FALSE(poll_one(s.target.recv_cq.get(), std::chrono::milliseconds(20))) << "nothing arrived";
  EXPECT_EQ(qp_state(s.dci.qp.get()), IBV_QPS_ERR);

  // The forced error has the same effect on the DCI as a real one, so the DCI has to go through
  // RESET and back to RTS before the next post.
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(s.dci.qp.get(), reset, IBV_QP_STATE), 0);
  ASSERT_TRUE(dci_to_rts(s.a, s.dci.qp.get()));
  ASSERT_EQ(post(s.dci, write_wr(s, Op::WriteImm, 2)), 0);
  auto ok = poll_one(s.dci.cq.get());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, IBV_WC_SUCCESS) << "only one request was armed";
  EXPECT_EQ(memcmp(s.local.data(), s.remote.data(), 128), 0);
  // Wr_id 9 is the one receive that was posted; had the failed request taken it, the second one
  // would have found none.
  auto rc = poll_one(s.target.recv_cq.get());
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->wr_id, 9u) << "the receive slot was not consumed by the forced failure";
}

TEST_F(CompletionFaults, CompleteNextWithCoversUnsignalledRequests) {
  sf_complete_next_with(1, IBV_WC_REM_ACCESS_ERR, 7);
  ibv_wr_start(s.dci.qpx);
  s.dci.qpx->wr_id = 3;
  // Without the signalled flag a successful WRITE would leave no completion, so whatever appears
  // in the CQ comes from the forced error.
  s.dci.qpx->wr_flags = 0;
  ibv_wr_rdma_write(s.dci.qpx, s.remote.rkey(), s.remote.addr());
  mlx5dv_wr_set_dc_addr(s.dci.mqpx, s.ah.get(), s.target.dctn(), kDcKey);
  ibv_wr_set_sge(s.dci.qpx, s.local.lkey(), s.local.addr(), 64);
  ASSERT_EQ(ibv_wr_complete(s.dci.qpx), 0);
  auto c = poll_one(s.dci.cq.get());
  ASSERT_TRUE(c) << "error completions appear even when unsignalled";
  EXPECT_EQ(c->status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(c->vendor_err, 7u);
}

TEST_F(CompletionFaults, WithheldCompletionStillDeliversTheData) {
  ASSERT_EQ(post_recv(s.target.srq.get(), s.recv, 4096, 9), 0);
  sf_withhold_next_completions(1);
  ASSERT_EQ(post(s.dci, write_wr(s, Op::WriteImm, 1)), 0);
  // Waits for the target's completion first: once it is there the data has been placed, and the
  // comparison below does not race with the transfer.
  auto rc = poll_one(s.target.recv_cq.get());
  ASSERT_TRUE(rc) << "the target sees the write";
  EXPECT_EQ(rc->opcode, IBV_WC_RECV_RDMA_WITH_IMM);
  EXPECT_EQ(memcmp(s.local.data(), s.remote.data(), 128), 0);
  EXPECT_FALSE(poll_one(s.dci.cq.get(), std::chrono::milliseconds(50))) << "the sender's completion is withheld";
  // Withholding a completion is no error for the DCI, so the next request can be posted without
  // recovery.
  ASSERT_EQ(post(s.dci, write_wr(s, Op::Write, 2)), 0);
  auto c = poll_one(s.dci.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wr_id, 2u) << "only the armed completion is dropped";
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
}

TEST_F(CompletionFaults, DelayedCompletionAppearsAfterTheDelay) {
  // The delay is in microseconds: 300'000 corresponds to the 300 ms checked below.
  sf_delay_completions(300'000);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post(s.dci, write_wr(s, Op::Write, 1)), 0);
  // Compared without polling first, so it holds only if the data has been written by the time post
  // returns.
  EXPECT_EQ(memcmp(s.local.data(), s.remote.data(), 128), 0) << "execution itself is not delayed";
  // 20 ms is far below the delay, so finding a completion here would mean that it was not held
  // back.
  EXPECT_FALSE(poll_one(s.dci.cq.get(), std::chrono::milliseconds(20)));
  auto c = poll_one(s.dci.cq.get(), std::chrono::milliseconds(3000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  sf_delay_completions(0);
  ASSERT_EQ(post(s.dci, write_wr(s, Op::Write, 2)), 0);
  // A timeout of 0 leaves no time to wait, so the completion must already be in the CQ when post
  // returns.
  EXPECT_TRUE(poll_one(s.dci.cq.get(), std::chrono::milliseconds(0))) << "0 restores immediate completions";
}

}  // namespace
}  // namespace sft
