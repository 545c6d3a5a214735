// Completion channels: one event per arming, solicited-only arming, a descriptor that poll and
// O_NONBLOCK work on, acknowledgement before a CQ goes, a channel that outlives no CQ, and
// events raised by a writer in another process.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"
#include "tests/support/wait.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

using Channel = std::unique_ptr<ibv_comp_channel, Deleter<ibv_destroy_comp_channel>>;

CqEx make_cq_on(const Host& h, int depth, ibv_comp_channel* ch, void* cq_context = nullptr) {
  ibv_cq_init_attr_ex attr{};
  attr.cqe = static_cast<uint32_t>(depth);
  attr.wc_flags = kCqWcFlags;
  attr.channel = ch;
  attr.cq_context = cq_context;
  CqEx cq(ibv_create_cq_ex(h.ctx.get(), &attr));
  if (!cq) ADD_FAILURE() << "ibv_create_cq_ex: " << strerror(errno);
  return cq;
}

// make_target, with its receive CQ on `ch`.
Target target_on(const Host& h, ibv_comp_channel* ch, int cq_depth = 64, void* cq_context = nullptr) {
  Target t;
  t.srq = make_srq(h, 64);
  t.send_cq = make_cq(h, 1);
  t.recv_cq = make_cq_on(h, cq_depth, ch, cq_context);
  if (!t.srq || !t.send_cq || !t.recv_cq) return t;
  t.qp.reset(create_dct_qp(h, ibv_cq_ex_to_cq(t.send_cq.get()), ibv_cq_ex_to_cq(t.recv_cq.get()), t.srq.get(), kDcKey));
  if (!t.qp || modify(t.qp.get(), dct_init_attr(h), kDctInitMask) != 0 ||
      modify(t.qp.get(), dct_rtr_attr(h), kDctRtrMask) != 0) {
    ADD_FAILURE() << "DCT to RTR: " << strerror(errno);
    t.qp.reset();
  }
  return t;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

void set_nonblocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

ibv_cq* rcq(const Target& t) { return ibv_cq_ex_to_cq(t.recv_cq.get()); }

// Hosts a and b, a DCI on a, and a target on b whose receive CQ is on a channel.
class ChannelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = open_host("mlx5_0");
    b = open_host("mlx5_1");
    ASSERT_TRUE(a.pd && b.pd);
    ch.reset(ibv_create_comp_channel(b.ctx.get()));
    ASSERT_TRUE(ch) << strerror(errno);
    t = target_on(b, ch.get(), 64, &marker);
    dci = make_initiator(a, 64);
    ah = make_ah(a, b);
    local = make_region(a, 4096);
    slots = make_region(b, 64 * 64);
    ASSERT_TRUE(t.qp && dci.qp && ah && local.mr && slots.mr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, static_cast<uint64_t>(i), 64 * i), 0);
  }

  // A WRITE WITH IMMEDIATE into the target; its receive completion is left in the CQ.
  void write_imm(unsigned send_flags = 0) {
    Wr w = wr_between(ah.get(), t.dctn(), local, slots, 8, ++sent, Op::WriteImm);
    w.send_flags = send_flags;
    ASSERT_EQ(post(dci, w), 0);
    auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
  }

  size_t drain() {
    size_t n = 0;
    while (poll_one(t.recv_cq.get(), std::chrono::milliseconds(0))) ++n;
    return n;
  }

  // The next event, or nullptr when the (non-blocking) channel has none.
  ibv_cq* next_event() {
    ibv_cq* cq = nullptr;
    void* context = nullptr;
    if (ibv_get_cq_event(ch.get(), &cq, &context) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      return nullptr;
    }
    EXPECT_EQ(context, &marker);
    ibv_ack_cq_events(cq, 1);
    return cq;
  }

  int marker = 0;
  Host a, b;
  Channel ch;
  Target t;
  Initiator dci;
  Ah ah;
  Region local, slots;
  uint64_t sent = 0;
};

TEST_F(ChannelPair, OneEventPerArmingAndNoneUnarmed) {
  set_nonblocking(ch->fd);
  write_imm();
  EXPECT_FALSE(readable(ch->fd, 0)) << "an event without arming";
  EXPECT_EQ(next_event(), nullptr);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  write_imm();
  write_imm();
  EXPECT_TRUE(readable(ch->fd, 0));
  EXPECT_EQ(next_event(), rcq(t));
  EXPECT_FALSE(readable(ch->fd, 0)) << "two events from one arming";
  EXPECT_EQ(next_event(), nullptr);
  EXPECT_EQ(drain(), 3u) << "events take no completion away";
  // Arming twice before a completion still raises one event.
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  write_imm();
  EXPECT_EQ(next_event(), rcq(t));
  EXPECT_EQ(next_event(), nullptr);
}

// sf_hold_arming keeps ibv_req_notify_cq from arming until it is lifted: a completion that
// comes meanwhile raises no event, one after the arming does.
TEST_F(ChannelPair, AHeldArmingArmsOnlyOnceLifted) {
  set_nonblocking(ch->fd);
  sf_hold_arming(1);
  std::atomic<bool> armed{false};
  std::thread arming([&] {
    EXPECT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
    armed = true;
  });
  ASSERT_TRUE(tavrin_test::eventually([] { return sf_arming_held() == 1; }));
  write_imm();
  EXPECT_FALSE(armed.load());
  EXPECT_FALSE(readable(ch->fd, 0)) << "an event before the arming";
  sf_hold_arming(0);
  arming.join();
  EXPECT_EQ(sf_arming_held(), 0u);
  EXPECT_EQ(next_event(), nullptr);
  write_imm();
  EXPECT_EQ(next_event(), rcq(t));
  EXPECT_EQ(drain(), 2u);
}

TEST_F(ChannelPair, SolicitedOnlyArmingWaitsForASolicitedCompletion) {
  set_nonblocking(ch->fd);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 1), 0);
  write_imm();
  EXPECT_EQ(next_event(), nullptr) << "an unsolicited completion raised a solicited-only event";
  write_imm(IBV_SEND_SOLICITED);
  EXPECT_EQ(next_event(), rcq(t));
  // The solicited mark is the fabric's own: completions read as any other, through either
  // polling interface.
  auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(0));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wc_flags, static_cast<unsigned>(IBV_WC_WITH_IMM));
  ibv_wc wc{};
  ASSERT_EQ(ibv_poll_cq(rcq(t), 1, &wc), 1);
  EXPECT_EQ(wc.wc_flags, static_cast<unsigned>(IBV_WC_WITH_IMM));
}

TEST_F(ChannelPair, EpollSeesTheDescriptorAndABlockingReadWaits) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, ch->fd, &ev), 0);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 0);
  write_imm();
  EXPECT_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
  close(ep);
  EXPECT_EQ(next_event(), rcq(t));

  // A reader blocked in ibv_get_cq_event is woken by the completion.
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  std::atomic<bool> reading{false}, got{false};
  std::thread reader([&] {
    reading.store(true);
    EXPECT_EQ(next_event(), rcq(t));
    got.store(true);
  });
  ASSERT_TRUE(tavrin_test::eventually([&] { return reading.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(got.load()) << "an event before the completion";
  write_imm();
  reader.join();
  EXPECT_TRUE(got.load());
}

TEST_F(ChannelPair, DestroyingACqWaitsForItsEventsToBeAcknowledged) {
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  write_imm();
  ibv_cq* cq = nullptr;
  void* context = nullptr;
  ASSERT_EQ(ibv_get_cq_event(ch.get(), &cq, &context), 0);
  ASSERT_EQ(ibv_destroy_qp(t.qp.release()), 0);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(ibv_destroy_cq(ibv_cq_ex_to_cq(t.recv_cq.release())), 0);
    destroyed.store(true);
  });
  // Whatever the machine's load, the destroy cannot return before the acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load()) << "the CQ went with an event unacknowledged";
  ibv_ack_cq_events(cq, 1);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

TEST_F(ChannelPair, EventsNotHandedOutGoWithTheirCq) {
  set_nonblocking(ch->fd);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  write_imm();
  ASSERT_TRUE(readable(ch->fd, 0));
  ASSERT_EQ(ibv_destroy_qp(t.qp.release()), 0);
  ASSERT_EQ(ibv_destroy_cq(ibv_cq_ex_to_cq(t.recv_cq.release())), 0);
  EXPECT_EQ(next_event(), nullptr);
  EXPECT_FALSE(readable(ch->fd, 0));
}

TEST_F(ChannelPair, AChannelWithCqsCannotBeDestroyed) {
  errno = 0;
  EXPECT_EQ(ibv_destroy_comp_channel(ch.get()), EBUSY);
  EXPECT_EQ(errno, EBUSY);
  t.qp.reset();
  t.srq.reset();
  t.recv_cq.reset();
  EXPECT_EQ(ibv_destroy_comp_channel(ch.release()), 0);
}

// More CQs on one channel than a socket queues datagrams by default: every one's event is
// handed out, one per call, and the descriptor stays readable until the last.
TEST(Channel, ManyCqsShareOneChannel) {
  constexpr int kCqs = 24;
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Channel ch(ibv_create_comp_channel(b.ctx.get()));
  ASSERT_TRUE(ch);
  set_nonblocking(ch->fd);
  std::vector<Target> targets;
  for (int i = 0; i < kCqs; ++i) targets.push_back(target_on(b, ch.get()));
  Initiator dci = make_initiator(a, 64);
  Ah ah = make_ah(a, b);
  Region local = make_region(a, 64), remote = make_region(b, 64);
  ASSERT_TRUE(dci.qp && ah && local.mr && remote.mr);
  for (auto& t : targets) {
    ASSERT_TRUE(t.qp);
    ASSERT_EQ(post_recv(t.srq.get(), remote, 8, 1), 0);
    ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
    ASSERT_EQ(post(dci, wr_between(ah.get(), t.dctn(), local, remote, 8, 1, Op::WriteImm)), 0);
    ASSERT_TRUE(poll_one(dci.cq.get(), std::chrono::milliseconds(5000)));
  }
  std::vector<int> seen(kCqs, 0);
  for (int i = 0; i < kCqs; ++i) {
    ASSERT_TRUE(readable(ch->fd, 0)) << "after " << i << " events";
    ibv_cq* cq = nullptr;
    void* context = nullptr;
    ASSERT_EQ(ibv_get_cq_event(ch.get(), &cq, &context), 0);
    ibv_ack_cq_events(cq, 1);
    for (int k = 0; k < kCqs; ++k)
      if (cq == rcq(targets[k])) ++seen[k];
  }
  EXPECT_EQ(seen, std::vector<int>(kCqs, 1));
  ibv_cq* cq = nullptr;
  void* context = nullptr;
  EXPECT_EQ(ibv_get_cq_event(ch.get(), &cq, &context), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// The writer is another process; this one sleeps in poll() on the channel, and its event is
// raised by the writer's delivery itself.
TEST(Channel, AWriterInAnotherProcessRaisesTheEvent) {
  constexpr int kRounds = 20;
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Channel ch(ibv_create_comp_channel(b.ctx.get()));
  ASSERT_TRUE(ch);
  Target t = target_on(b, ch.get(), 256);
  Region mem = make_region(b, 64), slot = make_region(b, 64);
  ASSERT_TRUE(t.qp && mem.mr && slot.mr);
  ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
  ASSERT_EQ(post_recv(t.srq.get(), slot, 64, 0), 0);
  PeerProcess writer;
  ASSERT_TRUE(writer.start(SF_PEER_EXE, {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid),
                                         std::to_string(b.port.lid), std::to_string(mem.rkey()),
                                         std::to_string(mem.addr()), "8", "imm"}));
  // Each round: one receive posted, so one write lands; the writer then waits for the next.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(readable(ch->fd, 30000)) << "no event from the other process";
    ibv_cq* cq = nullptr;
    void* context = nullptr;
    ASSERT_EQ(ibv_get_cq_event(ch.get(), &cq, &context), 0);
    EXPECT_EQ(cq, rcq(t));
    ibv_ack_cq_events(cq, 1);
    auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
    EXPECT_FALSE(poll_one(t.recv_cq.get(), std::chrono::milliseconds(0)));
    ASSERT_EQ(ibv_req_notify_cq(rcq(t), 0), 0);
    ASSERT_EQ(post_recv(t.srq.get(), slot, 64, static_cast<uint64_t>(round + 1)), 0);
  }
  writer.kill_now();
}

}  // namespace
}  // namespace sft
