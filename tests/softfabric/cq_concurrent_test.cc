// A target's receive CQ and SRQ under many writers at once: one DCT written with immediates
// by initiators on threads of their own, the rules of a single writer kept for each of them
// (order per initiator, the exact overrun, RNR only without receives, the SRQ limit over the
// whole queue) while their deliveries take slots side by side; and a DCI's reset cleaning its
// completions out of a CQ that other DCIs go on filling.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

constexpr int kWriters = 8;

// Writers on mlx5_0, each with a DCI and AH of its own, towards DCTs on mlx5_1.
struct Writers {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  Region src, dst;
  std::vector<Initiator> dcis;
  std::vector<Ah> ahs;

  explicit Writers(uint8_t rnr_retry = 7) {
    if (!a.pd || !b.pd) return;
    src = make_region(a, 64);
    dst = make_region(b, kWriters * 64);
    for (int i = 0; i < kWriters; ++i) {
      dcis.push_back(make_initiator(a, 64, 7, rnr_retry));
      ahs.push_back(make_ah(a, b));
    }
  }
  bool ok() const {
    if (!src.mr || !dst.mr || dcis.size() != kWriters) return false;
    for (int i = 0; i < kWriters; ++i)
      if (!dcis[i].qp || !ahs[i]) return false;
    return true;
  }
  uint32_t qpn(int i) const { return dcis[i].qp->qp_num; }
  int writer_of(uint32_t src_qp) const {
    for (int i = 0; i < kWriters; ++i)
      if (qpn(i) == src_qp) return i;
    return -1;
  }

  // Writer i's 64 B write with immediate `imm` into `dctn`; its send completion's status.
  ibv_wc_status write_imm(int i, uint32_t dctn, uint32_t imm) {
    Wr w = wr_between(ahs[i].get(), dctn, src, dst, 64, /*wr_id=*/imm, Op::WriteImm);
    w.remote_addr = dst.addr() + static_cast<uint64_t>(i) * 64;
    w.imm = imm;
    if (post(dcis[i], w) != 0) return IBV_WC_GENERAL_ERR;
    auto c = poll_one(dcis[i].cq.get(), std::chrono::seconds(30));
    return c ? c->status : IBV_WC_GENERAL_ERR;
  }

  // Every writer runs `body(i)` on a thread of its own, all started together.
  template <class F>
  void run(F body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        body(i);
      });
    }
    for (auto& t : threads) t.join();
  }
};

// Receive completions per writer, in the order polled.
using ByWriter = std::map<int, std::vector<uint32_t>>;

// Polls everything queued (the CQ is not written any more).
ByWriter drain(const Writers& w, ibv_cq_ex* cq, int* foreign) {
  ByWriter out;
  while (auto c = poll_one(cq, std::chrono::milliseconds(0))) {
    const int i = w.writer_of(c->src_qp);
    if (i < 0 || c->status != IBV_WC_SUCCESS || c->opcode != IBV_WC_RECV_RDMA_WITH_IMM)
      ++*foreign;
    else
      out[i].push_back(c->imm);
  }
  return out;
}

TEST(CqConcurrent, ManyWritersIntoOneDctKeepEachWritersOrderAcrossManyTurnsOfTheRing) {
  // A 63-entry CQ over a 32-receive SRQ that the consumer refills as it polls: the ring turns
  // over hundreds of times while eight writers reserve its slots at once, and never fills.
  constexpr uint32_t kReceives = 32, kPerWriter = 1500;
  Writers w;
  ASSERT_TRUE(w.ok());
  Target t = make_target(w.b, kDcKey, /*cq_depth=*/63, kReceives);
  Region slots = make_region(w.b, 64);
  ASSERT_TRUE(t.qp && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  std::atomic<bool> writing{true};
  ByWriter seen;
  int bad = 0;
  std::thread consumer([&] {
    for (;;) {
      auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(0));
      if (!c) {
        if (!writing.load()) break;
        continue;
      }
      const int i = w.writer_of(c->src_qp);
      if (i < 0 || c->status != IBV_WC_SUCCESS) ++bad;
      if (i >= 0) seen[i].push_back(c->imm);
      if (post_recv(t.srq.get(), slots, 64, c->wr_id) != 0) ++bad;
    }
  });
  std::atomic<int> failed{0};
  w.run([&](int i) {
    for (uint32_t k = 0; k < kPerWriter; ++k) {
      if (w.write_imm(i, t.dctn(), static_cast<uint32_t>(i) << 16 | k) != IBV_WC_SUCCESS) {
        failed.fetch_add(1);
        break;
      }
    }
  });
  writing = false;
  consumer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad, 0);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint32_t>& got = seen[i];
    ASSERT_EQ(got.size(), kPerWriter);
    for (uint32_t k = 0; k < kPerWriter; ++k) ASSERT_EQ(got[k], static_cast<uint32_t>(i) << 16 | k) << k;
  }
}

TEST(CqConcurrent, AnOverrunByManyWritersIsExactAndReportedOnce) {
  // Nobody polls: of all the writes racing for the last slots, exactly `cqe` complete, their
  // completions are what the CQ holds (each writer's in order), the one that found the CQ full
  // and every later one fail with a remote operation error, and the DCT is in error.
  Writers w;
  ASSERT_TRUE(w.ok());
  Target t = make_target(w.b, kDcKey, /*cq_depth=*/200, /*srq_depth=*/4096);
  Region slots = make_region(w.b, 64);
  ASSERT_TRUE(t.qp && slots.mr);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  const int cqe = ibv_cq_ex_to_cq(t.recv_cq.get())->cqe;
  std::vector<std::vector<uint32_t>> done(kWriters);
  std::vector<ibv_wc_status> last(kWriters, IBV_WC_SUCCESS);
  w.run([&](int i) {
    for (uint32_t k = 0;; ++k) {
      const ibv_wc_status st = w.write_imm(i, t.dctn(), static_cast<uint32_t>(i) << 16 | k);
      if (st != IBV_WC_SUCCESS) {
        last[i] = st;
        break;
      }
      done[i].push_back(static_cast<uint32_t>(i) << 16 | k);
    }
  });
  size_t completed = 0;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(last[i], IBV_WC_REM_OP_ERR) << "writer " << i;
    completed += done[i].size();
  }
  EXPECT_EQ(completed, static_cast<size_t>(cqe));
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_ERR);
  int foreign = 0;
  ByWriter held = drain(w, t.recv_cq.get(), &foreign);
  EXPECT_EQ(foreign, 0);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(held[i], done[i]) << "writer " << i;
  auto ev = next_async_event(w.b.ctx.get(), 2000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, IBV_EVENT_CQ_ERR);
  EXPECT_EQ(ev->element.cq, ibv_cq_ex_to_cq(t.recv_cq.get()));
  EXPECT_FALSE(next_async_event(w.b.ctx.get(), 50)) << "the overrun is reported once";
}

TEST(CqConcurrent, RnrComesOnlyOnceEveryReceiveIsTaken) {
  // Writers with no RNR retry race for a fixed number of receives: exactly that many writes
  // complete, each on a receive of its own, and every writer then ends with an RNR error.
  constexpr uint32_t kReceives = 500;
  Writers w(/*rnr_retry=*/0);
  ASSERT_TRUE(w.ok());
  Target t = make_target(w.b, kDcKey, /*cq_depth=*/1024, kReceives);
  Region slots = make_region(w.b, 64);
  ASSERT_TRUE(t.qp && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  std::vector<uint32_t> ok(kWriters, 0);
  std::vector<ibv_wc_status> last(kWriters, IBV_WC_SUCCESS);
  w.run([&](int i) {
    for (uint32_t k = 0;; ++k) {
      const ibv_wc_status st = w.write_imm(i, t.dctn(), k);
      if (st != IBV_WC_SUCCESS) {
        last[i] = st;
        break;
      }
      ++ok[i];
    }
  });
  uint32_t total = 0;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(last[i], IBV_WC_RNR_RETRY_EXC_ERR) << "writer " << i;
    total += ok[i];
  }
  EXPECT_EQ(total, kReceives);
  std::vector<bool> taken(kReceives, false);
  uint32_t polled = 0;
  while (auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(0))) {
    ASSERT_LT(c->wr_id, kReceives);
    EXPECT_FALSE(taken[c->wr_id]) << "receive " << c->wr_id << " taken twice";
    taken[c->wr_id] = true;
    ++polled;
  }
  EXPECT_EQ(polled, kReceives);
}

TEST(CqConcurrent, TheSrqLimitCountsEveryWritersReceives) {
  // The limit event comes with the receive that leaves fewer than the limit posted, whichever
  // writer takes it: after all but `limit` receives are taken by eight writers it has not
  // fired; the next one fires it, once.
  constexpr uint32_t kReceives = 800, kLimit = 40, kPerWriter = (kReceives - kLimit) / kWriters;
  static_assert((kReceives - kLimit) % kWriters == 0);
  Writers w;
  ASSERT_TRUE(w.ok());
  Target t = make_target(w.b, kDcKey, /*cq_depth=*/1024, kReceives);
  Region slots = make_region(w.b, 64);
  ASSERT_TRUE(t.qp && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  ibv_srq_attr arm{};
  arm.srq_limit = kLimit;
  ASSERT_EQ(ibv_modify_srq(t.srq.get(), &arm, IBV_SRQ_LIMIT), 0);
  std::atomic<int> failed{0};
  w.run([&](int i) {
    for (uint32_t k = 0; k < kPerWriter; ++k) {
      if (w.write_imm(i, t.dctn(), k) != IBV_WC_SUCCESS) {
        failed.fetch_add(1);
        break;
      }
    }
  });
  ASSERT_EQ(failed.load(), 0);
  ibv_srq_attr now{};
  ASSERT_EQ(ibv_query_srq(t.srq.get(), &now), 0);
  EXPECT_EQ(now.srq_limit, kLimit) << "armed while exactly the limit is posted";
  EXPECT_FALSE(next_async_event(w.b.ctx.get(), 50));
  ASSERT_EQ(w.write_imm(0, t.dctn(), 0), IBV_WC_SUCCESS);
  auto ev = next_async_event(w.b.ctx.get(), 2000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, IBV_EVENT_SRQ_LIMIT_REACHED);
  EXPECT_EQ(ev->element.srq, t.srq.get());
  ASSERT_EQ(ibv_query_srq(t.srq.get(), &now), 0);
  EXPECT_EQ(now.srq_limit, 0u);
  ASSERT_EQ(w.write_imm(1, t.dctn(), 0), IBV_WC_SUCCESS);
  EXPECT_FALSE(next_async_event(w.b.ctx.get(), 50)) << "the limit fires once";
}

TEST(CqConcurrent, ResettingOneDciCleansItsCompletionsWhileOthersComplete) {
  // Nine DCIs share one send CQ. The first has completions queued and is reset while eight
  // threads post on the others without polling: the CQ then holds none of the first's, and
  // every completion of the others, each DCI's in order.
  constexpr uint32_t kBefore = 100, kPerWriter = 400;
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  CqEx shared = make_cq(a, 8192), unused = make_cq(a, 1);
  Target t = make_target(b);
  Region src = make_region(a, 64), dst = make_region(b, (kWriters + 1) * 64);
  Ah ah = make_ah(a, b);
  ASSERT_TRUE(shared && unused && t.qp && src.mr && dst.mr && ah);
  std::vector<Initiator> dcis(kWriters + 1);
  for (Initiator& d : dcis) {
    d.qp.reset(create_dci_qp(a, ibv_cq_ex_to_cq(shared.get()), ibv_cq_ex_to_cq(unused.get()), 1024));
    ASSERT_TRUE(d.qp);
    d.qpx = ibv_qp_to_qp_ex(d.qp.get());
    d.mqpx = mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx);
    ASSERT_TRUE(dci_to_rts(a, d.qp.get()));
  }
  Wr w = wr_between(ah.get(), t.dctn(), src, dst, 64, 0);
  for (uint32_t k = 0; k < kBefore; ++k) ASSERT_EQ(post(dcis[0], w), 0);
  std::atomic<int> failed{0};
  std::atomic<uint32_t> posted{0};
  std::thread resetter([&] {
    // Once the others are well under way, so that the cleaning runs beside their completions.
    while (posted.load() < kWriters * kPerWriter / 4) std::this_thread::yield();
    ibv_qp_attr reset{};
    reset.qp_state = IBV_QPS_RESET;
    if (modify(dcis[0].qp.get(), reset, IBV_QP_STATE) != 0) failed.fetch_add(1);
  });
  std::vector<std::thread> writers;
  for (int i = 1; i <= kWriters; ++i) {
    writers.emplace_back([&, i] {
      Wr mine = w;
      mine.remote_addr = dst.addr() + static_cast<uint64_t>(i) * 64;  // the writers' data apart
      for (uint32_t k = 0; k < kPerWriter; ++k) {
        mine.wr_id = k;
        if (post(dcis[i], mine) != 0) failed.fetch_add(1);
        posted.fetch_add(1);
      }
    });
  }
  for (auto& th : writers) th.join();
  resetter.join();
  ASSERT_EQ(failed.load(), 0);
  std::map<uint32_t, std::vector<uint64_t>> got;
  int bad = 0;
  while (auto c = poll_one(shared.get(), std::chrono::milliseconds(100))) {
    if (c->status != IBV_WC_SUCCESS) ++bad;
    got[c->qp_num].push_back(c->wr_id);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(got.count(dcis[0].qp->qp_num), 0u) << "completions of the reset DCI remain";
  for (int i = 1; i <= kWriters; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint64_t>& ids = got[dcis[i].qp->qp_num];
    ASSERT_EQ(ids.size(), kPerWriter);
    for (uint32_t k = 0; k < kPerWriter; ++k) ASSERT_EQ(ids[k], k);
  }
}

}  // namespace
}  // namespace sft
