// A consumer that sleeps on its completion channel between bursts while another thread
// writes: armed, it polls once more before it sleeps, so a completion that lands between its
// last poll and the arming is seen, and thousands of sleep/wake cycles lose none.
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

TEST(ChannelConcurrent, SleepWakeCyclesLoseNoCompletion) {
  constexpr int kWrites = 4000;
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  std::unique_ptr<ibv_comp_channel, Deleter<ibv_destroy_comp_channel>> ch(ibv_create_comp_channel(b.ctx.get()));
  ASSERT_TRUE(ch);
  Target t;
  t.srq = make_srq(b, 1024);
  t.send_cq = make_cq(b, 1);
  ibv_cq_init_attr_ex attr{};
  attr.cqe = 2048;
  attr.wc_flags = kCqWcFlags;
  attr.channel = ch.get();
  t.recv_cq.reset(ibv_create_cq_ex(b.ctx.get(), &attr));
  ASSERT_TRUE(t.srq && t.send_cq && t.recv_cq);
  ibv_cq* cq = ibv_cq_ex_to_cq(t.recv_cq.get());
  t.qp.reset(create_dct_qp(b, ibv_cq_ex_to_cq(t.send_cq.get()), cq, t.srq.get(), kDcKey));
  ASSERT_TRUE(t.qp);
  ASSERT_EQ(modify(t.qp.get(), dct_init_attr(b), kDctInitMask), 0);
  ASSERT_EQ(modify(t.qp.get(), dct_rtr_attr(b), kDctRtrMask), 0);
  Region slots = make_region(b, 64);
  Region local = make_region(a, 64);
  Initiator dci = make_initiator(a, 64);
  Ah ah = make_ah(a, b);
  ASSERT_TRUE(slots.mr && local.mr && dci.qp && ah);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 8, 0), 0);

  // Writes in bursts of 1 to 7 with pauses of varying length between them, so the consumer
  // sometimes sleeps and sometimes finds the next write as it arms.
  std::atomic<int> receives_posted{1024};
  std::atomic<bool> writer_failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      while (receives_posted.load() <= i) std::this_thread::yield();
      if (post(dci, wr_between(ah.get(), t.dctn(), local, slots, 8, static_cast<uint64_t>(i), Op::WriteImm)) != 0 ||
          !poll_one(dci.cq.get(), std::chrono::milliseconds(10000))) {
        writer_failed.store(true);
        return;
      }
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
    }
  });
  int got = 0, sleeps = 0, unacked = 0;
  bool stuck = false;
  auto drain = [&] {
    while (poll_one(t.recv_cq.get(), std::chrono::milliseconds(0))) {
      ++got;
      ASSERT_EQ(post_recv(t.srq.get(), slots, 8, 0), 0);
      receives_posted.fetch_add(1);
    }
  };
  while (got < kWrites && !writer_failed.load()) {
    drain();
    ASSERT_EQ(ibv_req_notify_cq(cq, 0), 0);
    const int before = got;
    drain();  // what landed before the arming raised no event
    if (got != before || got == kWrites) continue;
    pollfd p{ch->fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      stuck = true;
      break;
    }
    ibv_cq* ev = nullptr;
    void* ctx = nullptr;
    ASSERT_EQ(ibv_get_cq_event(ch.get(), &ev, &ctx), 0);
    ASSERT_EQ(ev, cq);
    ++sleeps;
    if (++unacked == 16) {
      ibv_ack_cq_events(cq, 16);
      unacked = 0;
    }
  }
  writer.join();
  ibv_ack_cq_events(cq, static_cast<unsigned>(unacked));
  EXPECT_FALSE(stuck) << "the consumer slept through a completion after " << got << " of " << kWrites;
  EXPECT_FALSE(writer_failed.load());
  EXPECT_EQ(got, kWrites);
  EXPECT_GT(sleeps, 0) << "the consumer never slept";
}

}  // namespace
}  // namespace sft
