// Extended CQs and their polling interface, classic polling, and shared receive queues.
#include <poll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Drives completion queues and shared receive queues through the verbs calls and checks what
// applications see: sizes, error codes, completion order and queue limits. The CQ tests post RDMA
// writes from a DCI to a DCT target and read the completions back by wr_id, through extended
// polling passes or ibv_poll_cq. The SRQ tests fill the receive ring with singles or chains, and
// two of them then use SENDs to take receives out again. Handles release their objects at scope
// end, so declaration order matters: a QP has to go before the CQs and SRQ it uses, and a region
// before its PD.
TEST(Cq, ExtendedCqHoldsAtLeastTheRequestedEntries) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  for (uint32_t want : {1u, 5u, 64u, 1000u}) {
    SCOPED_TRACE(want);
    ibv_cq_init_attr_ex attr{};
    attr.cqe = want;
    attr.wc_flags = kCqWcFlags;
    CqEx cq(ibv_create_cq_ex(h.ctx.get(), &attr));
    ASSERT_TRUE(cq) << strerror(errno);
    EXPECT_GE(ibv_cq_ex_to_cq(cq.get())->cqe, static_cast<int>(want));
    EXPECT_EQ(ibv_cq_ex_to_cq(cq.get())->context, h.ctx.get());
  }
}

TEST(Cq, UnsupportedWcFlagsOrOversizeAreRefused) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_cq_init_attr_ex attr{};
  // A small size that would be accepted on its own, so the extra flag alone can cause the refusal.
  attr.cqe = 8;
  attr.wc_flags = kCqWcFlags | IBV_WC_EX_WITH_TM_INFO;
  // Cleared first, since a value left over from an earlier call could otherwise satisfy the errno
  // check.
  errno = 0;
  CqEx cq(ibv_create_cq_ex(h.ctx.get(), &attr));
  EXPECT_FALSE(cq);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ibv_device_attr dev{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &dev), 0);
  // Supported flags again, so now only the size is at fault; max_cqe + 1 is the smallest size over
  // the limit.
  attr.wc_flags = kCqWcFlags;
  attr.cqe = static_cast<uint32_t>(dev.max_cqe) + 1;
  errno = 0;
  CqEx big(ibv_create_cq_ex(h.ctx.get(), &attr));
  EXPECT_FALSE(big);
  EXPECT_EQ(errno, EINVAL);
  // A refused create must not leave a CQ in the live count, even one it had begun to set up.
  EXPECT_EQ(sf_live_objects(SF_OBJ_CQ), 0);
}

TEST(Cq, EmptyCqAnswersEnoent) {
  Host h = open_host();
  CqEx cq = make_cq(h, 4);
  ASSERT_TRUE(cq);
  ibv_poll_cq_attr attr{};
  EXPECT_EQ(ibv_start_poll(cq.get(), &attr), ENOENT);
  // ENOENT from start_poll means no end_poll is due; polling again is fine.
  EXPECT_EQ(ibv_start_poll(cq.get(), &attr), ENOENT);
}

// Members are destroyed in reverse order: both regions are released before the pair whose PDs they
// are registered on. Keep p first.
struct Writes {
  Pair p;
  Region local;
  Region remote;
};

// Posts n writes of 16 bytes with wr_id 1000 + i to consecutive slots of the remote region: for n
// = 3 the ids are 1000 to 1002 at offsets 0, 16 and 32. The 4096-byte region has room for 256 of
// them. It returns without polling, and callers start a pass at once without retrying, so they
// count on the completions being queued when post returns. If the pair could not be made, the
// result comes back early, so callers check p.ok() first.
Writes post_writes(int n) {
  Writes w;
  w.p = make_pair();
  if (!w.p.ok()) return w;
  w.local = make_region(w.p.a, 4096);
  w.remote = make_region(w.p.b, 4096);
  for (int i = 0; i < n; ++i) {
    Wr wr;
    wr.ah = w.p.ah.get();
    wr.dctn = w.p.target.dctn();
    wr.local_addr = w.local.addr();
    wr.lkey = w.local.lkey();
    wr.length = 16;
    wr.remote_addr = w.remote.addr() + 16 * i;
    wr.rkey = w.remote.rkey();
    wr.wr_id = 1000 + i;
    // ASSERT macros need a void function, so a refused post is recorded here and the loop goes on.
    if (post(w.p.dci, wr) != 0) ADD_FAILURE() << "post " << i;
  }
  return w;
}

TEST(Cq, NextPollWalksQueuedCompletionsAndEndPollConsumesThem) {
  Writes w = post_writes(3);
  ASSERT_TRUE(w.p.ok());
  ibv_cq_ex* cq = w.p.dci.cq.get();
  ibv_poll_cq_attr attr{};
  // A successful start_poll already stands on the first completion; next_poll is needed only from
  // the second on.
  ASSERT_EQ(ibv_start_poll(cq, &attr), 0);
  EXPECT_EQ(cq->wr_id, 1000u);
  EXPECT_EQ(cq->status, IBV_WC_SUCCESS);
  EXPECT_EQ(ibv_wc_read_opcode(cq), IBV_WC_RDMA_WRITE);
  ASSERT_EQ(ibv_next_poll(cq), 0);
  EXPECT_EQ(cq->wr_id, 1001u);
  ASSERT_EQ(ibv_next_poll(cq), 0);
  EXPECT_EQ(cq->wr_id, 1002u);
  // Unlike ENOENT from start_poll, this one leaves the pass open, so end_poll is still due.
  EXPECT_EQ(ibv_next_poll(cq), ENOENT);
  ibv_end_poll(cq);
  EXPECT_EQ(ibv_start_poll(cq, &attr), ENOENT) << "all three were consumed";
}

TEST(Cq, EndPollConsumesOnlyWhatWasRead) {
  Writes w = post_writes(2);
  ASSERT_TRUE(w.p.ok());
  ibv_cq_ex* cq = w.p.dci.cq.get();
  ibv_poll_cq_attr attr{};
  ASSERT_EQ(ibv_start_poll(cq, &attr), 0);
  EXPECT_EQ(cq->wr_id, 1000u);
  // Ends the pass without a next_poll: only 1000 was read, so 1001 must be the first completion of
  // the next pass.
  ibv_end_poll(cq);
  ASSERT_EQ(ibv_start_poll(cq, &attr), 0);
  EXPECT_EQ(cq->wr_id, 1001u);
  ibv_end_poll(cq);
}

// As on mlx5, the device learns how far a CQ was drained only at end-poll: entries read in a
// pass that has not ended still occupy the queue, so one more completion overruns it (and is
// lost, the QP going to error), while the same completion after end_poll finds room.
TEST(Cq, EntriesReadInAPassKeepTheirPlaceUntilEndPoll) {
  for (const bool end_first : {false, true}) {
    SCOPED_TRACE(end_first ? "pass ended first" : "pass still open");
    Pair p = make_pair();
    ASSERT_TRUE(p.ok());
    // The pair supplies the hosts, the address handle and the target; its own DCI stays idle while
    // this one sends into the shallow CQ.
    Initiator small = make_initiator(p.a, /*cq_depth=*/3);
    ASSERT_TRUE(small.qp);
    // Has to be exact: with a CQ rounded up to 4 entries the fourth completion would fit and
    // nothing would overrun.
    ASSERT_EQ(ibv_cq_ex_to_cq(small.cq.get())->cqe, 3);
    Region local = make_region(p.a, 4096);
    Region remote = make_region(p.b, 4096);
    auto write = [&](std::uint64_t id) {
      Wr wr;
      wr.ah = p.ah.get();
      wr.dctn = p.target.dctn();
      wr.local_addr = local.addr();
      wr.lkey = local.lkey();
      wr.length = 16;
      wr.remote_addr = remote.addr();
      wr.rkey = remote.rkey();
      wr.wr_id = id;
      return post(small, wr);
    };
    // Ids 0, 1 and 2 fill the CQ to its last entry before polling begins.
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(write(i), 0);
    ibv_cq_ex* cq = small.cq.get();
    ibv_poll_cq_attr attr{};
    // start_poll reads id 0 and the two next_poll calls read 1 and 2, so the whole queue has been
    // read while the pass is still open.
    ASSERT_EQ(ibv_start_poll(cq, &attr), 0);
    ASSERT_EQ(ibv_next_poll(cq), 0);
    ASSERT_EQ(ibv_next_poll(cq), 0);
    EXPECT_EQ(cq->wr_id, 2u);
    if (end_first) ibv_end_poll(cq);
    // The post itself succeeds in both cases; an overrun shows only afterwards, in the absent
    // completion and the QP state.
    ASSERT_EQ(write(3), 0);
    // The open pass has to be closed before the same CQ is polled afresh below.
    if (!end_first) ibv_end_poll(cq);
    std::optional<Completion> fourth = poll_one(cq, std::chrono::milliseconds(50));
    if (end_first) {
      ASSERT_TRUE(fourth);
      EXPECT_EQ(fourth->wr_id, 3u);
      EXPECT_EQ(qp_state(small.qp.get()), IBV_QPS_RTS);
    } else {
      EXPECT_FALSE(fourth) << "the completion that overran the CQ is lost";
      EXPECT_EQ(qp_state(small.qp.get()), IBV_QPS_ERR);
    }
  }
}

// Resetting a DCI takes its completions out of its CQ, as the mlx5 provider does, so none of
// them can be taken for a request posted after the recovery. Another DCI's completions on the
// same CQ stay, in their order.
TEST(Cq, ResetRemovesOnlyThatQpsCompletions) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 4096);
  Region remote = make_region(p.b, 4096);
  Initiator other;  // shares p.dci's send CQ; destroyed first
  // This DCI only posts writes, which leave no completion here, so one entry is enough.
  other.recv_cq = make_cq(p.a, 1);
  ASSERT_TRUE(other.recv_cq);
  other.qp.reset(create_dci_qp(p.a, ibv_cq_ex_to_cq(p.dci.cq.get()), ibv_cq_ex_to_cq(other.recv_cq.get())));
  ASSERT_TRUE(other.qp) << strerror(errno);
  // Both are views of the QP owned by other.qp, not objects to be released on their own.
  other.qpx = ibv_qp_to_qp_ex(other.qp.get());
  other.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(other.qpx);
  ASSERT_TRUE(dci_to_rts(p.a, other.qp.get()));

  // Even ids go to p.dci and odd ids to other, so the shared CQ holds the two QPs' completions
  // interleaved, 0 to 5. Removing the even ones has to close gaps between entries that stay.
  for (std::uint64_t i = 0; i < 6; ++i) {
    Wr wr;
    wr.ah = p.ah.get();
    wr.dctn = p.target.dctn();
    wr.local_addr = local.addr();
    wr.lkey = local.lkey();
    wr.length = 16;
    wr.remote_addr = remote.addr() + 16 * i;
    wr.rkey = remote.rkey();
    wr.wr_id = i;
    ASSERT_EQ(post(i % 2 == 0 ? p.dci : other, wr), 0) << i;
  }
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(modify(p.dci.qp.get(), reset, IBV_QP_STATE), 0);

  std::vector<std::uint64_t> left;
  // The loop ends when 50 ms pass without a completion, so entries wrongly kept would be collected
  // too and show up in the comparison.
  while (std::optional<Completion> c = poll_one(p.dci.cq.get(), std::chrono::milliseconds(50))) {
    EXPECT_EQ(c->qp_num, other.qp->qp_num);
    left.push_back(c->wr_id);
  }
  EXPECT_EQ(left, (std::vector<std::uint64_t>{1, 3, 5}));

  // The reset DCI works again, and its new completion is the only one it finds.
  ASSERT_TRUE(dci_to_rts(p.a, p.dci.qp.get()));
  Wr again;
  again.ah = p.ah.get();
  again.dctn = p.target.dctn();
  again.local_addr = local.addr();
  again.lkey = local.lkey();
  again.length = 16;
  again.remote_addr = remote.addr();
  again.rkey = remote.rkey();
  again.wr_id = 77;
  ASSERT_EQ(post(p.dci, again), 0);
  // A stale completion of ids 0, 2 or 4 would come out here ahead of 77.
  std::optional<Completion> c = poll_one(p.dci.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wr_id, 77u);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_TRUE(cq_empty(p.dci.cq.get()));
}

TEST(Cq, ClassicCqAndPollCqWork) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  // Both CQs are declared before the initiator, so its QP is destroyed first; a CQ still used by a
  // QP refuses to be destroyed.
  Cq scq(ibv_create_cq(p.a.ctx.get(), 8, nullptr, nullptr, 0));
  Cq rcq(ibv_create_cq(p.a.ctx.get(), 1, nullptr, nullptr, 0));
  ASSERT_TRUE(scq && rcq);
  Initiator d;
  d.qp.reset(create_dci_qp(p.a, scq.get(), rcq.get()));
  ASSERT_TRUE(d.qp);
  d.qpx = ibv_qp_to_qp_ex(d.qp.get());
  d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
  ASSERT_TRUE(dci_to_rts(p.a, d.qp.get()));
  Region local = make_region(p.a, 64), remote = make_region(p.b, 64);
  local.buf.fill(1);
  const Wr w = wr_between(p, local, remote, 64, 77);
  ASSERT_EQ(post(d, w), 0);
  // Room for two although one is expected, so that a surplus completion would show as n == 2.
  ibv_wc wc[2]{};
  int n = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (n == 0 && std::chrono::steady_clock::now() < deadline) n = ibv_poll_cq(scq.get(), 2, wc);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(wc[0].wr_id, 77u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc[0].opcode, IBV_WC_RDMA_WRITE);
  EXPECT_EQ(wc[0].qp_num, d.qp->qp_num);
  // Classic polling reports an empty queue as a count of 0, not as ENOENT.
  EXPECT_EQ(ibv_poll_cq(scq.get(), 2, wc), 0);
  EXPECT_EQ(memcmp(local.data(), remote.data(), 64), 0);
}

TEST(Srq, QueryReportsAtLeastTheRequestedCapacity) {
  Host h = open_host();
  Srq srq = make_srq(h, 100);
  ASSERT_TRUE(srq);
  ibv_srq_attr a{};
  // The query returns the capacity actually granted, which may be larger than the 100 asked for.
  ASSERT_EQ(ibv_query_srq(srq.get(), &a), 0);
  EXPECT_GE(a.max_wr, 100u);
  EXPECT_GE(a.max_sge, 1u);
}

TEST(Srq, OversizeSrqIsRefused) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  ibv_device_attr dev{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &dev), 0);
  ibv_srq_init_attr attr{};
  // One over the device limit, with a legal max_sge, so the size alone is refused.
  attr.attr.max_wr = static_cast<uint32_t>(dev.max_srq_wr) + 1;
  attr.attr.max_sge = 1;
  errno = 0;
  Srq srq(ibv_create_srq(h.pd.get(), &attr));
  EXPECT_FALSE(srq);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Srq, ChainedReceivesArePostedAndOverflowStopsAtTheFirstMisfit) {
  Host h = open_host();
  Srq srq = make_srq(h, 4);
  Region r = make_region(h, 4096);
  ASSERT_TRUE(srq && r.mr);
  ibv_srq_attr a{};
  ASSERT_EQ(ibv_query_srq(srq.get(), &a), 0);
  // The chain is built from the granted capacity, since make_srq's 4 is only a minimum. With cap =
  // 4 it has 6 requests: 0 to 3 go in and wrs[4] is reported as bad.
  const uint32_t cap = a.max_wr;
  // Both vectors get their full size up front, because the requests hold pointers into them that a
  // reallocation would break.
  std::vector<ibv_sge> sges(cap + 2);
  std::vector<ibv_recv_wr> wrs(cap + 2);
  for (size_t i = 0; i < wrs.size(); ++i) {
    sges[i] = ibv_sge{r.addr(), 16, r.lkey()};
    wrs[i].wr_id = i;
    wrs[i].sg_list = &sges[i];
    wrs[i].num_sge = 1;
    wrs[i].next = i + 1 < wrs.size() ? &wrs[i + 1] : nullptr;
  }
  ibv_recv_wr* bad = nullptr;
  EXPECT_EQ(ibv_post_srq_recv(srq.get(), wrs.data(), &bad), ENOMEM);
  EXPECT_EQ(bad, &wrs[cap]) << "the first request that did not fit";
  bad = nullptr;
  EXPECT_EQ(post_recv(srq.get(), r, 16, 99), ENOMEM) << "still full";
}

// A chain the SRQ refuses part-way: the requests before the refused one are posted, in
// order, and nothing else; *bad names the refused one. Checked by filling the rest of the
// ring with single receives and taking every receive with a SEND.
struct ChainCase {
  const char* what;
  uint32_t posted_before;  // single receives already in the 8-entry ring
  size_t chain;            // requests in the chain
  int bad_sge_at;          // request with too many scatter entries, -1 for none
  int err;                 // expected return
  size_t taken;            // requests of the chain that go in
};

TEST(Srq, ChainRefusedPartWayPostsExactlyTheRequestsBeforeTheRefusedOne) {
  constexpr uint32_t kCap = 8;
  // Checks run request by request in chain order, so whichever obstacle comes first decides the
  // error. In the row with 6 posted and a bad request at 3, two places are free: requests 0 and 1
  // go in, and request 2 fails with ENOMEM before the bad one is reached.
  const ChainCase cases[] = {
      {"bad scatter count in the middle", 0, 6, 3, EINVAL, 3},
      {"bad scatter count first", 2, 4, 0, EINVAL, 0},
      {"bad scatter count last", 0, 5, 4, EINVAL, 4},
      {"ring fills part-way", 5, 6, -1, ENOMEM, 3},
      {"ring already full", 8, 2, -1, ENOMEM, 0},
      {"ring fills before a bad request", 6, 5, 3, ENOMEM, 2},
      {"chain fits exactly", 3, 5, -1, 0, 5},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets new hosts, so its ring starts empty and no completion of the previous case is
    // left.
    Pair p;
    p.a = open_host("mlx5_0");
    p.b = open_host("mlx5_1");
    ASSERT_TRUE(p.a.pd && p.b.pd);
    p.target = make_target(p.b, kDcKey, 64, kCap);
    p.dci = make_initiator(p.a);
    p.ah = make_ah(p.a, p.b);
    ASSERT_TRUE(p.ok());
    Region local = make_region(p.a, 64), recv = make_region(p.b, 64);
    ASSERT_TRUE(local.mr && recv.mr);
    ibv_srq* srq = p.target.srq.get();
    // Ids tell where a receive came from: 100 and up were posted before the chain, small ones
    // belong to the chain, 200 and up follow it.
    for (uint32_t i = 0; i < c.posted_before; ++i) ASSERT_EQ(post_recv(srq, recv, 64, 100 + i), 0);

    ibv_srq_attr a{};
    ASSERT_EQ(ibv_query_srq(srq, &a), 0);
    // Each request owns max_sge + 1 valid entries, so the refused one fails for its count and not
    // for a bad address or key. With max_sge = 2 the stride is 3 and request 3 starts at entry 9.
    std::vector<ibv_sge> sges(c.chain * (a.max_sge + 1), ibv_sge{recv.addr(), 64, recv.lkey()});
    std::vector<ibv_recv_wr> wrs(c.chain);
    for (size_t i = 0; i < wrs.size(); ++i) {
      wrs[i].wr_id = i;
      wrs[i].sg_list = &sges[i * (a.max_sge + 1)];
      // A bad_sge_at of -1 equals no index, so then each request has one entry.
      wrs[i].num_sge = static_cast<int>(i) == c.bad_sge_at ? static_cast<int>(a.max_sge) + 1 : 1;
      wrs[i].next = i + 1 < wrs.size() ? &wrs[i + 1] : nullptr;
    }
    ibv_recv_wr* bad = nullptr;
    EXPECT_EQ(ibv_post_srq_recv(srq, wrs.data(), &bad), c.err);
    // The bad pointer is only meaningful after a failure, so the fitting chain does not look at
    // it.
    if (c.err != 0) {
      EXPECT_EQ(bad, &wrs[c.taken]);
    }

    // The rest of the ring takes exactly what the chain left room for.
    const uint32_t left = kCap - c.posted_before - static_cast<uint32_t>(c.taken);
    for (uint32_t i = 0; i < left; ++i) ASSERT_EQ(post_recv(srq, recv, 64, 200 + i), 0) << "single " << i;
    // If the chain had posted too few requests, this one would still fit; if too many, one of the
    // singles above would have failed.
    EXPECT_EQ(post_recv(srq, recv, 64, 299), ENOMEM);

    // Receives leave the ring in posting order. The first row gives 0, 1, 2, 200 to 204; the row
    // that fills part-way gives 100 to 104, 0, 1, 2.
    std::vector<uint64_t> expected;
    for (uint32_t i = 0; i < c.posted_before; ++i) expected.push_back(100 + i);
    for (size_t i = 0; i < c.taken; ++i) expected.push_back(i);
    for (uint32_t i = 0; i < left; ++i) expected.push_back(200 + i);
    std::vector<uint64_t> got;
    for (uint32_t i = 0; i < kCap; ++i) {
      // A SEND names no remote memory, the receive decides where it lands, so local fills both
      // region arguments.
      ASSERT_EQ(post(p.dci, wr_between(p, local, local, 8, i, Op::Send)), 0);
      auto sent = poll_one(p.dci.cq.get());
      ASSERT_TRUE(sent);
      ASSERT_EQ(sent->status, IBV_WC_SUCCESS);
      // Waiting for both sides before the next SEND ties each receive to one message.
      auto received = poll_one(p.target.recv_cq.get());
      ASSERT_TRUE(received);
      EXPECT_EQ(received->status, IBV_WC_SUCCESS);
      got.push_back(received->wr_id);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(cq_empty(p.target.recv_cq.get()));
  }
}

// ibv_modify_srq(3): once armed, the limit event fires when the number of posted receives
// drops below the limit, and disarms itself.
TEST(Srq, LimitEventFiresOnceWhenReceivesRunLow) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, 64), recv = make_region(p.b, 4 * 64);
  for (uint64_t i = 0; i < 4; ++i) ASSERT_EQ(post_recv(p.target.srq.get(), recv, 64, i, i * 64), 0);
  ibv_srq_attr lim{};
  lim.srq_limit = 2;
  // Armed after the four receives are in, so the count starts above the limit. The mask selects
  // srq_limit alone; the zero max_wr is ignored.
  ASSERT_EQ(ibv_modify_srq(p.target.srq.get(), &lim, IBV_SRQ_LIMIT), 0);
  // Asynchronous events arrive on the context that owns the SRQ, here the target's host.
  auto event = [&](int timeout_ms) { return next_async_event(p.b.ctx.get(), timeout_ms); };
  // Returns once the sender's completion is in, so the receive has been used up by then. An ASSERT
  // in here leaves only the lambda, not the test.
  auto send_one = [&](uint64_t id) {
    ASSERT_EQ(post(p.dci, wr_between(p, local, local, 8, id, Op::Send)), 0);
    auto c = poll_one(p.dci.cq.get());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
  };
  send_one(1);  // 3 left: not below 2
  send_one(2);  // 2 left: not below 2
  EXPECT_FALSE(event(20));
  send_one(3);  // 1 left: below the limit
  auto ev = event(2000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, IBV_EVENT_SRQ_LIMIT_REACHED);
  EXPECT_EQ(ev->element.srq, p.target.srq.get());
  send_one(4);
  EXPECT_FALSE(event(20)) << "the event disarms after firing";
}

TEST(Srq, TooManyScatterEntriesIsRefused) {
  Host h = open_host();
  Srq srq = make_srq(h, 4);
  Region r = make_region(h, 4096);
  ASSERT_TRUE(srq && r.mr);
  ibv_srq_attr a{};
  ASSERT_EQ(ibv_query_srq(srq.get(), &a), 0);
  // The entries are valid ones, one more than the SRQ allows, so only their number can be refused.
  std::vector<ibv_sge> sges(a.max_sge + 1, ibv_sge{r.addr(), 16, r.lkey()});
  ibv_recv_wr wr{};
  wr.sg_list = sges.data();
  wr.num_sge = static_cast<int>(sges.size());
  ibv_recv_wr* bad = nullptr;
  EXPECT_EQ(ibv_post_srq_recv(srq.get(), &wr, &bad), EINVAL);
  // Even for a single request, bad must name the one refused.
  EXPECT_EQ(bad, &wr);
}

}  // namespace
}  // namespace sft
