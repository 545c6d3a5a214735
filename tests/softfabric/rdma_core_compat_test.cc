// Behaviour that programs written for rdma-core and mlx5 hardware rely on: closing a context
// that still owns objects, DC creation attributes mlx5 accepts, device attributes that match
// what the device then does, and registration access flags.
#include <ctime>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// --- closing a context with live children ---

TEST(CloseDevice, FreesTheContextAndWhatItOwnedWhileLeaksStayCounted) {
  Host h = open_host("mlx5_1");
  ASSERT_TRUE(h.pd);
  Target t = make_target(h);
  Region r = make_region(h, 8192);
  ASSERT_TRUE(t.qp && r.mr);
  Ah ah = make_ah(h, h);
  ASSERT_TRUE(ah);
  long before[SF_OBJ_COUNT];
  // Snapshot per object kind, taken while everything is still alive; the checks after the close
  // compare against it, so they hold whatever was live before this test.
  for (int k = 0; k < SF_OBJ_COUNT; ++k) before[k] = sf_live_objects(static_cast<sf_obj>(k));

  // The program forgets every child and closes the context, as perftest does at exit.
  ibv_context* ctx = h.ctx.release();
  (void)h.pd.release();
  (void)t.qp.release();
  (void)t.srq.release();
  (void)t.send_cq.release();
  (void)t.recv_cq.release();
  (void)r.mr.release();
  (void)ah.release();
  errno = 0;
  EXPECT_EQ(ibv_close_device(ctx), 0);
  // Closing takes one context off its own count. The children were given up with release(), which
  // runs no destroy call, so their counts below must equal the snapshot exactly.
  EXPECT_EQ(sf_live_objects(SF_OBJ_CONTEXT), before[SF_OBJ_CONTEXT] - 1);
  for (sf_obj k : {SF_OBJ_PD, SF_OBJ_MR, SF_OBJ_CQ, SF_OBJ_SRQ, SF_OBJ_QP, SF_OBJ_AH})
    EXPECT_EQ(sf_live_objects(k), before[k]) << "kind " << k << ": a leak of the program stays visible";
}

// The DCT of a closed context is gone: an initiator that still knows its number finds no
// target and retries out, as towards a host whose driver destroyed the QP.
TEST(CloseDevice, DctOfAClosedContextIsUnreachable) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  // A single retry keeps the failing write further down short; its completion has to arrive within
  // the ten seconds allowed there.
  Initiator dci = make_initiator(a, 64, /*retry_cnt=*/1);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 4096);
  Target t = make_target(b);
  Region remote = make_region(b, 4096);
  ASSERT_TRUE(dci.qp && ah && local.mr && t.qp && remote.mr);

  // The first write proves that the path, the keys and the DCT number all work, so the failure of
  // the second can be put down to the close.
  Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  w.wr_id = 1;
  ASSERT_EQ(post(dci, w), 0);
  auto c = poll_one(dci.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS) << "reachable while its context is open";

  // Every wrapper around an object of b lets go before the close; otherwise their destructors
  // would run at the end of the test on objects whose context is gone. The address handle stays
  // owned, since it was made on a.
  ibv_context* ctx = b.ctx.release();
  (void)b.pd.release();
  (void)t.qp.release();
  (void)t.srq.release();
  (void)t.send_cq.release();
  (void)t.recv_cq.release();
  (void)remote.mr.release();
  ASSERT_EQ(ibv_close_device(ctx), 0);

  // The request goes out again with the same DCT number, address and rkey. The new wr_id shows
  // that the completion polled next belongs to this post and not to the first one.
  w.wr_id = 2;
  ASSERT_EQ(post(dci, w), 0);
  // This wait is longer than the first because the error is reported after the retries have run
  // out, not on the first unanswered attempt.
  c = poll_one(dci.cq.get(), std::chrono::milliseconds(10000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wr_id, 2u);
  EXPECT_EQ(c->status, IBV_WC_RETRY_EXC_ERR);
}

// --- DC creation as mlx5 accepts it ---

struct DcCreateCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  bool dct;
  uint64_t create_flags;  // mlx5dv create_flags (mask set when non-zero)
  // Matters for a DCI alone: a DCT is given the SRQ in every case.
  bool name_srq;          // a DCI naming an SRQ in shared attributes
  uint32_t max_send_wr;   // a DCT's send capabilities are ignored
  uint32_t max_inline;
  int expected_errno;  // 0: created
  uint64_t more_mask = 0;     // shared attributes' comp_mask bits beyond the PD (and a DCI's send ops)
  uint64_t more_dv_mask = 0;  // mlx5dv comp_mask bits beyond DC and create flags
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const DcCreateCase& c, std::ostream* os) { *os << c.name; }

class DcCreate : public ::testing::TestWithParam<DcCreateCase> {};

// Turns one table row into the two attribute structures, creates the QP and checks the outcome: a
// QP that is counted, or the expected errno with nothing left counted. The valid base attributes
// come first and the row's extra bits last, so a refusal can be traced to what the row added.
TEST_P(DcCreate, AcceptsWhatMlx5Accepts) {
  const DcCreateCase& c = GetParam();
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  CqEx cq = make_cq(h, 16);
  Srq srq = make_srq(h, 16);
  ASSERT_TRUE(cq && srq);
  ibv_qp_init_attr_ex attr{};
  attr.qp_type = IBV_QPT_DRIVER;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD;
  attr.pd = h.pd.get();
  attr.send_cq = attr.recv_cq = ibv_cq_ex_to_cq(cq.get());
  // A DCT takes its receives from an SRQ, so it needs one to be valid; for a DCI it is an extra
  // that must be tolerated.
  if (c.dct || c.name_srq) attr.srq = srq.get();
  attr.cap.max_send_wr = c.max_send_wr;
  attr.cap.max_send_sge = 1;
  attr.cap.max_inline_data = c.max_inline;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = c.dct ? MLX5DV_DCTYPE_DCT : MLX5DV_DCTYPE_DCI;
  dv.dc_init_attr.dct_access_key = kDcKey;
  if (!c.dct) {
    attr.comp_mask |= IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    attr.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND;
  }
  // With zero flags the mask bit stays clear too, so those rows leave create_flags undeclared
  // instead of declaring an empty set.
  if (c.create_flags) {
    dv.comp_mask |= MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS;
    dv.create_flags = static_cast<uint32_t>(c.create_flags);
  }
  // Added after the DCI branch so that a DCT can carry bits it does not normally get.
  // DctWithSendOps ends up with PD and SEND_OPS_FLAGS in comp_mask and RDMA write in
  // send_ops_flags. DctWithSharedCreateFlags sets the mask bit while attr.create_flags stays zero,
  // so the bit by itself must be refused.
  attr.comp_mask |= static_cast<uint32_t>(c.more_mask);
  attr.send_ops_flags |= c.more_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS ? IBV_QP_EX_WITH_RDMA_WRITE : 0;
  dv.comp_mask |= c.more_dv_mask;
  // Both values are base-2 logarithms: 2 asks for 4 concurrent streams, 1 for 2 errored ones. In
  // mlx5dv they share a union with dct_access_key, so this overwrites the key set above and has to
  // stay conditional.
  if (c.more_dv_mask & MLX5DV_QP_INIT_ATTR_MASK_DCI_STREAMS) {
    dv.dc_init_attr.dci_streams.log_num_concurent = 2;
    dv.dc_init_attr.dci_streams.log_num_errored = 1;
  }
  // Cleared so that a refusal that sets no errno shows up as 0 instead of passing on a stale
  // value.
  errno = 0;
  Qp q(mlx5dv_create_qp(h.ctx.get(), &attr, &dv));
  if (c.expected_errno == 0) {
    ASSERT_TRUE(q) << strerror(errno);
    // Creation alone would not show that the accepted attributes give a working DCI, so it is also
    // taken to the ready-to-send state.
    if (!c.dct) {
      EXPECT_TRUE(dci_to_rts(h, q.get()));
    }
    // An absolute count, unlike the before-and-after comparison in CloseDevice: it relies on no
    // other QP being counted when the case runs.
    EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 1);
  } else {
    EXPECT_FALSE(q);
    EXPECT_EQ(errno, c.expected_errno);
    EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 0);
  }
}

// Values follow the field order: name, dct, create_flags, name_srq, max_send_wr, max_inline,
// expected_errno, then the optional extra masks. The rows with 1024 and 1025 inline bytes pin the
// limit from both sides. Tunnel offloads give EOPNOTSUPP on a DCI but EINVAL on a DCT, so the two
// errnos are not interchangeable. The closing lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Mlx5, DcCreate,
    ::testing::Values(
        DcCreateCase{"DciDisablingScatterToCqe", false, MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE, false, 16, 0, 0},
        DcCreateCase{"DciAllowingScatterToCqe", false, MLX5DV_QP_CREATE_ALLOW_SCATTER_TO_CQE, false, 16, 0, 0},
        DcCreateCase{"DciNamingAnSrq", false, 0, true, 16, 0, 0},
        DcCreateCase{"DciWith512BytesInline", false, 0, false, 16, 512, 0},
        DcCreateCase{"DciWith1KiBInline", false, 0, false, 16, 1024, 0},
        DcCreateCase{"DciWithMoreInlineThanAWqeHolds", false, 0, false, 16, 1025, EINVAL},
        DcCreateCase{"DciWithTunnelOffloads", false, MLX5DV_QP_CREATE_TUNNEL_OFFLOADS, false, 16, 0, EOPNOTSUPP},
        DcCreateCase{"DctWithSendCapabilities", true, 0, false, 128, 64, 0},
        DcCreateCase{"DctDisablingScatterToCqe", true, MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE, false, 0, 0, 0},
        // mlx5's DCT creation refuses with EINVAL what it does not take.
        DcCreateCase{"DctAllowingScatterToCqe", true, MLX5DV_QP_CREATE_ALLOW_SCATTER_TO_CQE, false, 0, 0, EINVAL},
        DcCreateCase{"DctWithTunnelOffloads", true, MLX5DV_QP_CREATE_TUNNEL_OFFLOADS, false, 0, 0, EINVAL},
        DcCreateCase{"DctWithSharedCreateFlags", true, 0, false, 0, 0, EINVAL, IBV_QP_INIT_ATTR_CREATE_FLAGS},
        DcCreateCase{"DctWithSendOps", true, 0, false, 0, 0, EINVAL, IBV_QP_INIT_ATTR_SEND_OPS_FLAGS},
        DcCreateCase{"DctWithDciStreams", true, 0, false, 0, 0, EINVAL, 0, MLX5DV_QP_INIT_ATTR_MASK_DCI_STREAMS},
        DcCreateCase{"DctWithDriverSendOps", true, 0, false, 0, 0, EINVAL, 0, MLX5DV_QP_INIT_ATTR_MASK_SEND_OPS_FLAGS}),
    [](const auto& info) { return std::string(info.param.name); });

// Inline data beyond the old 256-byte limit travels whole.
TEST(DcCreate, InlineWriteOf1KiBLands) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  // The test builds its own DCI on host a instead of using the pair's, because it has to ask for
  // 1024 bytes of inline space itself.
  CqEx cq = make_cq(p.a, 16);
  ASSERT_TRUE(cq);
  ibv_qp_init_attr_ex attr{};
  attr.qp_type = IBV_QPT_DRIVER;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  attr.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE;
  attr.pd = p.a.pd.get();
  attr.send_cq = attr.recv_cq = ibv_cq_ex_to_cq(cq.get());
  attr.cap.max_send_wr = 4;
  attr.cap.max_send_sge = 1;
  attr.cap.max_inline_data = 1024;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
  Qp q(mlx5dv_create_qp(p.a.ctx.get(), &attr, &dv));
  ASSERT_TRUE(q) << strerror(errno);
  ASSERT_TRUE(dci_to_rts(p.a, q.get()));
  // The extended post interface is available because send_ops_flags was declared at creation, and
  // it covers just the operations named there, here RDMA write.
  ibv_qp_ex* qpx = ibv_qp_to_qp_ex(q.get());
  Region remote = make_region(p.b, 4096);
  ASSERT_TRUE(remote.mr);
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = pattern_byte(9, i);
  ibv_wr_start(qpx);
  // The id and flags must be set before the operation call, which takes them up. Without
  // IBV_SEND_SIGNALED a successful write would leave no completion to poll, as sq_sig_all is not
  // set.
  qpx->wr_id = 5;
  qpx->wr_flags = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
  ibv_wr_rdma_write(qpx, remote.rkey(), remote.addr());
  mlx5dv_wr_set_dc_addr(mlx5dv_qp_ex_from_ibv_qp_ex(qpx), p.ah.get(), p.target.dctn(), kDcKey);
  ibv_wr_set_inline_data(qpx, data.data(), data.size());
  // Wiped before ibv_wr_complete on purpose: if the bytes were fetched any later than the setter
  // call, zeros would land and the comparison below would fail. The vector is not registered
  // either, since inline data needs no lkey.
  data.assign(data.size(), 0);  // inline data is copied at the post
  ASSERT_EQ(ibv_wr_complete(qpx), 0);
  auto c = poll_one(cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(remote.data()[i], pattern_byte(9, i)) << "byte " << i;
}

TEST(Srq, SrqNumbersAreDistinctAndStable) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  Srq a = make_srq(h, 8);
  // Both SRQs are alive together, so equal numbers would be a real clash and not the reuse of a
  // freed one.
  Srq b = make_srq(h, 8);
  ASSERT_TRUE(a && b);
  uint32_t na = 0, nb = 0, again = 0;
  ASSERT_EQ(ibv_get_srq_num(a.get(), &na), 0);
  ASSERT_EQ(ibv_get_srq_num(b.get(), &nb), 0);
  ASSERT_EQ(ibv_get_srq_num(a.get(), &again), 0);
  EXPECT_NE(na, 0u);
  EXPECT_NE(na, nb);
  EXPECT_EQ(na, again);
  // SRQ numbers are 24 bits wide, so the largest allowed is 0xffffff.
  EXPECT_LT(na, 1u << 24);
}

// --- device attributes agree with behaviour ---

TEST(DeviceAttr, ExtendedAttributesDescribeTheDevice) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_device_attr_ex x{};
  ASSERT_EQ(ibv_query_device_ex(h.ctx.get(), nullptr, &x), 0);
  EXPECT_EQ(x.phys_port_cnt_ex, x.orig_attr.phys_port_cnt);
  EXPECT_EQ(x.phys_port_cnt_ex, 1u);
  EXPECT_GT(x.orig_attr.max_ah, 0);
  EXPECT_STRNE(x.orig_attr.fw_ver, "");
  // Agrees with the Memory test at the end, where registering with IBV_ACCESS_ON_DEMAND is
  // refused.
  EXPECT_EQ(x.odp_caps.general_caps, 0u);
  EXPECT_EQ(h.port.port_cap_flags & IBV_PORT_IP_BASED_GIDS, static_cast<uint32_t>(IBV_PORT_IP_BASED_GIDS))
      << "a RoCE port's GIDs follow its IP addresses";
}

TEST(DeviceAttr, AsManyAddressHandlesAsMaxAhSays) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  ibv_device_attr a{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &a), 0);
  // Capped at 1000 to bound the loop, so the assertion below passes only when n is exactly 1000. A
  // max_ah of 256 would give n = 256 and stop the test there.
  const int n = std::min(a.max_ah, 1000);
  ASSERT_GE(n, 1000) << "max_ah is below what a node of the library uses";
  // Holding the handles here keeps all of them alive at once; dropping each after its check would
  // not test the limit.
  std::vector<Ah> ahs;
  for (int i = 0; i < n; ++i) {
    ahs.push_back(make_ah(h, h));
    ASSERT_TRUE(ahs.back()) << "address handle " << i;
  }
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), n);
}

TEST(DeviceAttr, SrqResizeIsOfferedOnlyWhenAdvertised) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  ibv_device_attr a{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &a), 0);
  Srq srq = make_srq(h, 16);
  ASSERT_TRUE(srq);
  ibv_srq_attr sa{};
  sa.max_wr = 32;
  // The mask limits the change to max_wr, so the zero srq_limit in sa is not applied. Which
  // outcome is right depends on the capability bit read above.
  int rc = ibv_modify_srq(srq.get(), &sa, IBV_SRQ_MAX_WR);
  if (a.device_cap_flags & IBV_DEVICE_SRQ_RESIZE) {
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(ibv_query_srq(srq.get(), &sa), 0);
    // At least 32, not exactly 32: a device may round the requested size up.
    EXPECT_GE(sa.max_wr, 32u);
  } else {
    EXPECT_NE(rc, 0);
  }
}

// Raw device clock as one nanosecond count: 2 s and 5 ns give 2000000005. Returns 0 when the query
// fails, which the caller has to check for.
uint64_t rt_ns(ibv_context* ctx) {
  ibv_values_ex v{};
  v.comp_mask = IBV_VALUES_MASK_RAW_CLOCK;
  if (ibv_query_rt_values_ex(ctx, &v) != 0) return 0;
  return static_cast<uint64_t>(v.raw_clock.tv_sec) * 1000000000ull + static_cast<uint64_t>(v.raw_clock.tv_nsec);
}

// A completion timestamp lies between two readings of the device clock taken around the
// operation, in the units hca_core_clock gives.
TEST(DeviceAttr, CompletionTimestampsFollowTheDeviceClock) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  ibv_device_attr_ex x{};
  ASSERT_EQ(ibv_query_device_ex(p.a.ctx.get(), nullptr, &x), 0);
  ASSERT_GT(x.hca_core_clock, 0u);
  ASSERT_NE(x.completion_timestamp_mask, 0u);
  ibv_cq_init_attr_ex ca{};
  ca.cqe = 16;
  // The timestamp has to be requested when the CQ is created; ibv_wc_read_completion_ts may not be
  // used on a CQ made without this flag.
  ca.wc_flags = static_cast<uint64_t>(IBV_WC_STANDARD_FLAGS) | IBV_WC_EX_WITH_COMPLETION_TIMESTAMP;
  CqEx cq(ibv_create_cq_ex(p.a.ctx.get(), &ca));
  ASSERT_TRUE(cq) << strerror(errno);
  Qp q(create_dci_qp(p.a, ibv_cq_ex_to_cq(cq.get()), ibv_cq_ex_to_cq(cq.get())));
  ASSERT_TRUE(q);
  ASSERT_TRUE(dci_to_rts(p.a, q.get()));
  // Borrows the QP just to be passed to post(): q and cq stay owned by the locals above, and the
  // completion is polled from cq directly, not through d.
  Initiator d;
  d.qpx = ibv_qp_to_qp_ex(q.get());
  d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
  Region local = make_region(p.a, 4096), remote = make_region(p.b, 4096);
  ASSERT_TRUE(local.mr && remote.mr);
  Wr w;
  w.ah = p.ah.get();
  w.dctn = p.target.dctn();
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = 64;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  // Read before the post, as t1 is read after the completion has been taken, so the two enclose
  // the whole operation.
  const uint64_t t0 = rt_ns(p.a.ctx.get());
  ASSERT_NE(t0, 0u) << "ibv_query_rt_values_ex failed";
  ASSERT_EQ(post(d, w), 0);
  ibv_poll_cq_attr pa{};
  int rc;
  // ENOENT means the CQ is still empty, and such a start needs no ibv_end_poll. Once it returns 0
  // the entry is open, and its status and timestamp must be read before ibv_end_poll closes it.
  while ((rc = ibv_start_poll(cq.get(), &pa)) == ENOENT) {
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cq->status, IBV_WC_SUCCESS);
  const uint64_t ticks = ibv_wc_read_completion_ts(cq.get());
  ibv_end_poll(cq.get());
  const uint64_t t1 = rt_ns(p.a.ctx.get());
  // A tick count may use no bits outside the advertised mask.
  EXPECT_EQ(ticks & ~x.completion_timestamp_mask, 0u);
  // Ticks of a hca_core_clock kHz clock, in nanoseconds.
  const double ns = static_cast<double>(ticks) * 1e6 / static_cast<double>(x.hca_core_clock);
  // The clock is given in kHz, so one tick lasts 1e6 / hca_core_clock ns: 1 ns at 1000000 kHz, 4
  // ns at 250000 kHz.
  EXPECT_GE(ns, static_cast<double>(t0));
  EXPECT_LE(ns, static_cast<double>(t1));
}

// --- registration access flags ---

TEST(Memory, MwBindAccessIsAcceptedAndOdpRefusedAsUnsupported) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  Buffer buf(8192);
  ASSERT_NE(buf.data(), nullptr);
  Mr mr(ibv_reg_mr(h.pd.get(), buf.data(), buf.size(), IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND));
  EXPECT_TRUE(mr) << strerror(errno);
  errno = 0;
  // Same buffer and length as the registration that succeeded, so the on-demand flag is what gets
  // refused.
  Mr odp(ibv_reg_mr(h.pd.get(), buf.data(), buf.size(), IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_ON_DEMAND));
  EXPECT_FALSE(odp);
  EXPECT_EQ(errno, EOPNOTSUPP) << "the device reports no on-demand paging";
  // The first registration is still held and the refused one must leave nothing behind, hence
  // exactly one.
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 1);
}

}  // namespace
}  // namespace sft
