// DC target and initiator creation and their state machine, with the attribute masks
// mlx5 hardware requires for each transition.
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Members are destroyed in reverse order, so the SRQ and both CQs go before the host they were
// made on. Tests declare their Qp handles after an Endpoints for the same reason: a queue pair has
// to be released before the CQs and SRQ it uses.
struct Endpoints {
  Host h;
  CqEx cq;
  CqEx cq2;
  Srq srq;
};

// If the device does not open, this returns early with empty CQ and SRQ handles instead of
// failing. Each test therefore asserts on a handle it needs before using the rest.
Endpoints make_endpoints() {
  Endpoints e;
  e.h = open_host();
  if (!e.h.pd) return e;
  e.cq = make_cq(e.h, 16);
  e.cq2 = make_cq(e.h, 16);
  e.srq = make_srq(e.h, 16);
  return e;
}

// Two DCTs share one CQ and one SRQ and differ only in their access key, which is enough to show
// that the number belongs to the queue pair and not to the queues behind it.
TEST(QpCreate, DctStartsInResetWithItsOwnNumber) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.srq);
  ibv_cq* cq = ibv_cq_ex_to_cq(e.cq.get());
  Qp a(create_dct_qp(e.h, cq, cq, e.srq.get(), kDcKey));
  Qp b(create_dct_qp(e.h, cq, cq, e.srq.get(), kDcKey + 1));
  ASSERT_TRUE(a && b) << strerror(errno);
  // Verbs has no generic type for DC, so the queue pair reports the driver type; whether it is a
  // DCT or a DCI is known only from the mlx5dv creation attributes.
  EXPECT_EQ(a->qp_type, IBV_QPT_DRIVER);
  EXPECT_EQ(qp_state(a.get()), IBV_QPS_RESET);
  // Number 0 is reserved for subnet management in InfiniBand, so an ordinary queue pair must not
  // get it.
  EXPECT_NE(a->qp_num, 0u);
  EXPECT_NE(a->qp_num, b->qp_num);
  EXPECT_EQ(a->qp_num & 0xff000000u, 0u) << "QP numbers are 24 bits";
  EXPECT_EQ(a->srq, e.srq.get());
}

// A DCT has no receive queue of its own and takes its receives from an SRQ. The null SRQ is the
// only difference from the creation that succeeds in the test above.
TEST(QpCreate, DctNeedsAnSrq) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  ibv_cq* cq = ibv_cq_ex_to_cq(e.cq.get());
  Qp q(create_dct_qp(e.h, cq, cq, nullptr, kDcKey));
  EXPECT_FALSE(q);
  // The count covers the whole process, so a zero here also relies on earlier tests having
  // released their queue pairs, which their scoped handles do.
  EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 0);
}

// The ibv_wr_* helpers call straight through these function pointers without a null check, so a
// builder left empty would crash on first use instead of returning an error.
TEST(QpCreate, DciExposesEveryBuilderOfItsSupportedOperations) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  Qp q(create_dci_qp(e.h, ibv_cq_ex_to_cq(e.cq.get()), ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q) << strerror(errno);
  EXPECT_EQ(q->qp_type, IBV_QPT_DRIVER);
  EXPECT_EQ(qp_state(q.get()), IBV_QPS_RESET);
  ibv_qp_ex* qpx = ibv_qp_to_qp_ex(q.get());
  ASSERT_NE(qpx, nullptr);
  // The plain queue pair is embedded in the extended one. Equal addresses show that the conversion
  // gives another view of the same object, so state changes made through either are seen by both.
  EXPECT_EQ(&qpx->qp_base, q.get());
  mlx5dv_qp_ex* mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(qpx);
  ASSERT_NE(mqpx, nullptr);
  EXPECT_NE(mqpx->wr_set_dc_addr, nullptr);
  EXPECT_NE(qpx->wr_start, nullptr);
  EXPECT_NE(qpx->wr_complete, nullptr);
  EXPECT_NE(qpx->wr_abort, nullptr);
  EXPECT_NE(qpx->wr_rdma_write, nullptr);
  EXPECT_NE(qpx->wr_rdma_read, nullptr);
  EXPECT_NE(qpx->wr_send, nullptr);
  EXPECT_NE(qpx->wr_set_sge, nullptr);
  // Not named in send_ops_flags, but supported on DC: the provider fills it anyway.
  EXPECT_NE(qpx->wr_rdma_write_imm, nullptr);
}

TEST(QpCreate, DciWithUnsupportedSendOpIsRefused) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  ibv_qp_init_attr_ex attr{};
  attr.qp_type = IBV_QPT_DRIVER;
  // Fields outside the base set count only if their comp_mask bit is set. Without the
  // SEND_OPS_FLAGS bit the TSO request below would not be part of the request at all.
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  attr.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_TSO;  // TSO is a UD/raw feature
  attr.pd = e.h.pd.get();
  attr.send_cq = ibv_cq_ex_to_cq(e.cq.get());
  attr.recv_cq = ibv_cq_ex_to_cq(e.cq2.get());
  attr.cap.max_send_wr = 8;
  attr.cap.max_send_sge = 1;
  mlx5dv_qp_init_attr dv{};
  // This bit makes dc_init_attr valid, and dc_type then selects an initiator. With both in place,
  // TSO is the only thing left to refuse.
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
  Qp q(mlx5dv_create_qp(e.h.ctx.get(), &attr, &dv));
  EXPECT_FALSE(q);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 0);
}

// Selects the creation call, the attribute builders and the mask table used by the parameterized
// tests.
enum class Kind { Dct, Dci };

// A transition attempt from a QP already moved through `reached` good steps.
struct TransitionCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* name;
  Kind kind;
  // Also the number of mask table entries used for setup, so a DCT case can go no higher than 2:
  // its path ends in RTR and its table has no RTS entry.
  int reached;  // 0 = RESET, 1 = INIT, 2 = RTR, 3 = RTS
  ibv_qp_state to;
  int mask;
  // True expects return code 0 and the state `to`; false expects EINVAL and the state left as it
  // was.
  bool ok;
};

// Starts from the builder for the requested step, then overwrites the shared fields with valid
// values whatever the step is. An out-of-order attempt, such as RESET straight to RTR, thus cannot
// be refused for a bad value. ERR and RESET have no builder and take the default branch.
ibv_qp_attr attr_for(const Host& h, Kind kind, ibv_qp_state to) {
  ibv_qp_attr a{};
  switch (to) {
    case IBV_QPS_INIT:
      a = kind == Kind::Dct ? dct_init_attr(h) : dci_init_attr(h);
      break;
    case IBV_QPS_RTR:
      a = kind == Kind::Dct ? dct_rtr_attr(h) : dci_rtr_attr(h);
      break;
    case IBV_QPS_RTS:
      a = dci_rts_attr();
      break;
    default:
      a.qp_state = to;
      break;
  }
  // Good attribute values throughout: only the mask or the order is wrong.
  ibv_qp_attr full = dci_rts_attr();
  a.timeout = full.timeout;
  a.retry_cnt = full.retry_cnt;
  a.rnr_retry = full.rnr_retry;
  a.max_rd_atomic = full.max_rd_atomic;
  a.path_mtu = h.port.active_mtu;
  a.ah_attr = self_av(h);
  a.port_num = h.port_num;
  a.min_rnr_timer = 1;
  if (kind == Kind::Dct) a.qp_access_flags = kAllAccess;
  // Set last so that the requested state holds whatever a builder put there.
  a.qp_state = to;
  return a;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// parameter type. Without it, a failure would print the struct's raw bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

class Transition : public ::testing::TestWithParam<TransitionCase> {};

// Walks a new queue pair through `reached` correct steps, then makes the one attempt under test.
// DciRtsWithoutTimeout has reached = 2: it goes RESET to INIT to RTR, tries RTS with the timeout
// bit cleared, and must get EINVAL and still be in RTR.
TEST_P(Transition, AcceptedOnlyInOrderWithTheRequiredMask) {
  const TransitionCase& c = GetParam();
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.srq);
  ibv_cq* cq = ibv_cq_ex_to_cq(e.cq.get());
  Qp q(c.kind == Kind::Dct ? create_dct_qp(e.h, cq, cq, e.srq.get(), kDcKey)
                           : create_dci_qp(e.h, cq, ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q);
  // Entry i leads from state i to state i + 1 in the numbering of `reached`; the mask tables below
  // follow the same index.
  const ibv_qp_state steps[] = {IBV_QPS_INIT, IBV_QPS_RTR, IBV_QPS_RTS};
  const int masks_dct[] = {kDctInitMask, kDctRtrMask};
  const int masks_dci[] = {kDciInitMask, kDciRtrMask, kDciRtsMask};
  for (int i = 0; i < c.reached; ++i) {
    int mask = c.kind == Kind::Dct ? masks_dct[i] : masks_dci[i];
    // A failed setup step has to end the test here, or the attempt would start from the wrong
    // state and could be refused for an unrelated reason.
    ASSERT_EQ(modify(q.get(), attr_for(e.h, c.kind, steps[i]), mask), 0) << "step " << i;
  }
  const ibv_qp_state before = qp_state(q.get());
  int rc = modify(q.get(), attr_for(e.h, c.kind, c.to), c.mask);
  if (c.ok) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qp_state(q.get()), c.to);
  } else {
    EXPECT_EQ(rc, EINVAL);
    EXPECT_EQ(qp_state(q.get()), before) << "a refused transition changes nothing";
  }
}

// Moves to ERR and RESET carry no attribute besides the state itself.
constexpr int S = IBV_QP_STATE;

// The "Without" rows clear a single bit of a good mask, so the result depends on that attribute
// alone. Rows that skip or reverse a step keep the full mask, so only the order is wrong.
INSTANTIATE_TEST_SUITE_P(
    QpState, Transition,
    ::testing::Values(
        TransitionCase{"DctInit", Kind::Dct, 0, IBV_QPS_INIT, kDctInitMask, true},
        TransitionCase{"DctInitWithoutAccessFlags", Kind::Dct, 0, IBV_QPS_INIT, kDctInitMask & ~IBV_QP_ACCESS_FLAGS,
                       false},
        TransitionCase{"DctInitWithoutPort", Kind::Dct, 0, IBV_QPS_INIT, kDctInitMask & ~IBV_QP_PORT, false},
        TransitionCase{"DctInitWithoutPkeyIndex", Kind::Dct, 0, IBV_QPS_INIT, kDctInitMask & ~IBV_QP_PKEY_INDEX, false},
        TransitionCase{"DctResetToRtr", Kind::Dct, 0, IBV_QPS_RTR, kDctRtrMask, false},
        TransitionCase{"DctRtr", Kind::Dct, 1, IBV_QPS_RTR, kDctRtrMask, true},
        TransitionCase{"DctRtrWithoutAv", Kind::Dct, 1, IBV_QPS_RTR, kDctRtrMask & ~IBV_QP_AV, false},
        TransitionCase{"DctRtrWithoutPathMtu", Kind::Dct, 1, IBV_QPS_RTR, kDctRtrMask & ~IBV_QP_PATH_MTU, false},
        TransitionCase{"DctRtrWithoutMinRnrTimer", Kind::Dct, 1, IBV_QPS_RTR, kDctRtrMask & ~IBV_QP_MIN_RNR_TIMER,
                       false},
        TransitionCase{"DctInitToInitAgainFromRtr", Kind::Dct, 2, IBV_QPS_INIT, kDctInitMask, false},
        TransitionCase{"DctToErr", Kind::Dct, 2, IBV_QPS_ERR, S, true},
        TransitionCase{"DctToReset", Kind::Dct, 2, IBV_QPS_RESET, S, true},
        TransitionCase{"DciInit", Kind::Dci, 0, IBV_QPS_INIT, kDciInitMask, true},
        TransitionCase{"DciInitWithoutPort", Kind::Dci, 0, IBV_QPS_INIT, kDciInitMask & ~IBV_QP_PORT, false},
        TransitionCase{"DciInitWithoutPkeyIndex", Kind::Dci, 0, IBV_QPS_INIT, kDciInitMask & ~IBV_QP_PKEY_INDEX, false},
        TransitionCase{"DciInitWithAccessFlags", Kind::Dci, 0, IBV_QPS_INIT, kDciInitMask | IBV_QP_ACCESS_FLAGS, false},
        TransitionCase{"DctInitWithQkey", Kind::Dct, 0, IBV_QPS_INIT, kDctInitMask | IBV_QP_QKEY, false},
        TransitionCase{"DciToErrWithExtraMask", Kind::Dci, 3, IBV_QPS_ERR, S | IBV_QP_PORT, false},
        TransitionCase{"DciResetToErr", Kind::Dci, 0, IBV_QPS_ERR, S, false},
        TransitionCase{"DciResetToRtr", Kind::Dci, 0, IBV_QPS_RTR, kDciRtrMask, false},
        TransitionCase{"DciResetToRts", Kind::Dci, 0, IBV_QPS_RTS, kDciRtsMask, false},
        TransitionCase{"DciRtr", Kind::Dci, 1, IBV_QPS_RTR, kDciRtrMask, true},
        // The AV is optional for a DCI (each WR names its destination); PATH_MTU is not.
        TransitionCase{"DciRtrWithoutAv", Kind::Dci, 1, IBV_QPS_RTR, kDciRtrMask & ~IBV_QP_AV, true},
        TransitionCase{"DciRtrWithoutPathMtu", Kind::Dci, 1, IBV_QPS_RTR, kDciRtrMask & ~IBV_QP_PATH_MTU, false},
        TransitionCase{"DciInitToRts", Kind::Dci, 1, IBV_QPS_RTS, kDciRtsMask, false},
        TransitionCase{"DciRts", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask, true},
        TransitionCase{"DciRtsWithoutTimeout", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask & ~IBV_QP_TIMEOUT, false},
        TransitionCase{"DciRtsWithoutRetryCnt", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask & ~IBV_QP_RETRY_CNT, false},
        TransitionCase{"DciRtsWithoutRnrRetry", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask & ~IBV_QP_RNR_RETRY, false},
        TransitionCase{"DciRtsWithoutSqPsn", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask & ~IBV_QP_SQ_PSN, false},
        TransitionCase{"DciRtsWithoutMaxRdAtomic", Kind::Dci, 2, IBV_QPS_RTS, kDciRtsMask & ~IBV_QP_MAX_QP_RD_ATOMIC,
                       false},
        TransitionCase{"DciRtsToErr", Kind::Dci, 3, IBV_QPS_ERR, S, true},
        TransitionCase{"DciRtsToReset", Kind::Dci, 3, IBV_QPS_RESET, S, true},
        TransitionCase{"DciInitToReset", Kind::Dci, 1, IBV_QPS_RESET, S, true},
        TransitionCase{"DciRtsToInit", Kind::Dci, 3, IBV_QPS_INIT, kDciInitMask, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Right masks, wrong values: refused with EINVAL and no state change.
struct ValueCase {
  const char* name;
  Kind kind;
  // Both the number of setup steps and the index of the step under test, so it must stay below the
  // table length: at most 1 for a DCT and 2 for a DCI.
  int reached;
  // Changes a field of otherwise good attributes. A plain function pointer is enough because the
  // lambdas in the table capture nothing.
  void (*spoil)(ibv_qp_attr&);
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class BadValue : public ::testing::TestWithParam<ValueCase> {};

// DciRtsTimeout32 has reached = 2, so INIT and RTR succeed, steps[2] picks RTS, and the timeout is
// changed to 32 just before the call. The mask is the complete one for that step, which leaves the
// value as the only cause for refusal.
TEST_P(BadValue, IsRefused) {
  const ValueCase& c = GetParam();
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.srq);
  ibv_cq* cq = ibv_cq_ex_to_cq(e.cq.get());
  Qp q(c.kind == Kind::Dct ? create_dct_qp(e.h, cq, cq, e.srq.get(), kDcKey)
                           : create_dci_qp(e.h, cq, ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q);
  const ibv_qp_state steps[] = {IBV_QPS_INIT, IBV_QPS_RTR, IBV_QPS_RTS};
  const int masks_dct[] = {kDctInitMask, kDctRtrMask};
  const int masks_dci[] = {kDciInitMask, kDciRtrMask, kDciRtsMask};
  for (int i = 0; i < c.reached; ++i) {
    int mask = c.kind == Kind::Dct ? masks_dct[i] : masks_dci[i];
    ASSERT_EQ(modify(q.get(), attr_for(e.h, c.kind, steps[i]), mask), 0) << "step " << i;
  }
  const ibv_qp_state before = qp_state(q.get());
  ibv_qp_attr a = attr_for(e.h, c.kind, steps[c.reached]);
  c.spoil(a);
  const int mask = c.kind == Kind::Dct ? masks_dct[c.reached] : masks_dci[c.reached];
  EXPECT_EQ(modify(q.get(), a, mask), EINVAL);
  EXPECT_EQ(qp_state(q.get()), before);
}

// Several values sit just past a limit: timeout and min_rnr_timer are 5-bit fields (0 to 31), both
// retry counts are 3-bit (0 to 7), and ibv_mtu runs from 1 to 5, so 0 and 6 miss it on either
// side. The port, P_Key, SGID and max_rd_atomic rows depend on what the test device offers.
INSTANTIATE_TEST_SUITE_P(
    QpState, BadValue,
    ::testing::Values(
        ValueCase{"DctInitPort2", Kind::Dct, 0, [](ibv_qp_attr& a) { a.port_num = 2; }},
        ValueCase{"DctInitPkeyIndex1", Kind::Dct, 0, [](ibv_qp_attr& a) { a.pkey_index = 1; }},
        ValueCase{"DctRtrRoceAvWithoutGrh", Kind::Dct, 1, [](ibv_qp_attr& a) { a.ah_attr.is_global = 0; }},
        ValueCase{"DctRtrEmptySgidIndex", Kind::Dct, 1, [](ibv_qp_attr& a) { a.ah_attr.grh.sgid_index = 9; }},
        ValueCase{"DctRtrMinRnrTimer32", Kind::Dct, 1, [](ibv_qp_attr& a) { a.min_rnr_timer = 32; }},
        ValueCase{"DciRtrPathMtuZero", Kind::Dci, 1, [](ibv_qp_attr& a) { a.path_mtu = static_cast<ibv_mtu>(0); }},
        ValueCase{"DciRtrPathMtuBeyond4096", Kind::Dci, 1,
                  [](ibv_qp_attr& a) { a.path_mtu = static_cast<ibv_mtu>(6); }},
        ValueCase{"DciRtsTimeout32", Kind::Dci, 2, [](ibv_qp_attr& a) { a.timeout = 32; }},
        ValueCase{"DciRtsRetryCnt8", Kind::Dci, 2, [](ibv_qp_attr& a) { a.retry_cnt = 8; }},
        ValueCase{"DciRtsRnrRetry8", Kind::Dci, 2, [](ibv_qp_attr& a) { a.rnr_retry = 8; }},
        ValueCase{"DciRtsMaxRdAtomicBeyondDevice", Kind::Dci, 2, [](ibv_qp_attr& a) { a.max_rd_atomic = 17; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QpState, DciInitOnNonexistentPortIsRefused) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  Qp q(create_dci_qp(e.h, ibv_cq_ex_to_cq(e.cq.get()), ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q);
  ibv_qp_attr a = dci_init_attr(e.h);
  // Changed after the builder has run, so the port is the only bad value in an otherwise complete
  // INIT request.
  a.port_num = 2;
  EXPECT_EQ(modify(q.get(), a, kDciInitMask), EINVAL);
  EXPECT_EQ(qp_state(q.get()), IBV_QPS_RESET);
}

// Follows the recovery path an initiator needs after a failed work request: ERR, then RESET, then
// the whole way up again.
TEST(QpState, DciInErrorRecoversThroughReset) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  Qp q(create_dci_qp(e.h, ibv_cq_ex_to_cq(e.cq.get()), ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q);
  ASSERT_TRUE(dci_to_rts(e.h, q.get()));
  ibv_qp_attr err{};
  err.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(modify(q.get(), err, IBV_QP_STATE), 0);
  EXPECT_EQ(qp_state(q.get()), IBV_QPS_ERR);
  // An errored QP goes nowhere but RESET (or ERR).
  EXPECT_NE(modify(q.get(), dci_rts_attr(), kDciRtsMask), 0);
  EXPECT_NE(modify(q.get(), dci_init_attr(e.h), kDciInitMask), 0);
  EXPECT_EQ(qp_state(q.get()), IBV_QPS_ERR);
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(q.get(), reset, IBV_QP_STATE), 0);
  // The same helper that brought up the new queue pair must work again, which shows that RESET
  // leaves it ready for the full INIT, RTR, RTS sequence.
  EXPECT_TRUE(dci_to_rts(e.h, q.get()));
  EXPECT_EQ(qp_state(q.get()), IBV_QPS_RTS);
}

TEST(QpState, QueryReportsTheAttributesSet) {
  Endpoints e = make_endpoints();
  ASSERT_TRUE(e.cq);
  Qp q(create_dci_qp(e.h, ibv_cq_ex_to_cq(e.cq.get()), ibv_cq_ex_to_cq(e.cq2.get())));
  ASSERT_TRUE(q);
  // Retry count 5 and RNR retry 3 differ on purpose: if the two fields were swapped on the way in
  // or out, the checks below would fail.
  ASSERT_TRUE(dci_to_rts(e.h, q.get(), 5, 3));
  ibv_qp_attr a{};
  ibv_qp_init_attr init{};
  // Only attributes named in the mask are sure to be filled in, so a new check below needs its bit
  // added here. The init attributes are a required output even though nothing reads them.
  ASSERT_EQ(ibv_query_qp(q.get(), &a, IBV_QP_STATE | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_PATH_MTU, &init), 0);
  EXPECT_EQ(a.qp_state, IBV_QPS_RTS);
  EXPECT_EQ(a.retry_cnt, 5);
  EXPECT_EQ(a.rnr_retry, 3);
  EXPECT_EQ(a.path_mtu, IBV_MTU_4096);
}

}  // namespace
}  // namespace sft
