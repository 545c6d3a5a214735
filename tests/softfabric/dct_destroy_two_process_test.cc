// Destroying a DCT in one process while another delivers into it (see
// dct_destroy_concurrent_test.cc for the same within one process), a target process dying
// under deliveries, and an initiator stopped inside a delivery.
#include <atomic>
#include <thread>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

constexpr int kRounds = 150;

class PeerChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.start(SF_PEER_EXE, {"churn", "mlx5_1"}));
    auto t = next_target();
    ASSERT_TRUE(t);
    remote = *t;
    host = open_host("mlx5_0");
    ASSERT_TRUE(host.pd);
  }
  std::optional<PeerTarget> next_target() {
    auto line = peer.read_line(10000);
    if (!line) return std::nullopt;
    auto t = parse_ready(*line);
    if (!t) ADD_FAILURE() << *line;
    return t;
  }
  PeerProcess peer;
  PeerTarget remote;
  Host host;
};

TEST_F(PeerChurn, WhileThisProcessDeliversIntoIt) {
  Senders senders(host, remote.gid, remote.lid, 4);
  ASSERT_TRUE(senders.ok());
  senders.start(remote.dctn);
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_TRUE(peer.send("renew"));
    auto t = next_target();
    ASSERT_TRUE(t) << round;
    senders.retarget(t->dctn);
  }
  senders.stop();
  EXPECT_EQ(peer.ask("verify").value_or("<no reply>"), "ok");
  EXPECT_EQ(senders.hung(), 0);
  EXPECT_GT(senders.delivered(), 0);
  EXPECT_GT(std::stol(peer.ask("received").value_or("0")), 0);
}

TEST_F(PeerChurn, DeliveriesEndWhenTheTargetsProcessDiesUnderThem) {
  // Killed while deliveries run into it (possibly holding its ring locks): every request
  // ends, none waits on the dead process.
  Senders senders(host, remote.gid, remote.lid, 2);
  ASSERT_TRUE(senders.ok());
  senders.start(remote.dctn);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.kill_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  senders.stop();
  EXPECT_EQ(senders.hung(), 0);
  EXPECT_GT(senders.delivered(), 0);
}

// Waits until `done` holds, for at most `limit`.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DctDestroyTwoProcess, AStoppedInitiatorHoldsUpNeitherTheDestroyNorLaterObjects) {
  // The other process writes 128 MiB with an immediate at a time into our DCT, one write per
  // posted receive, so when stopped it is almost always inside a delivery that still has the
  // receive CQ to write; an attempt that stops it before its first write or between two writes
  // (a loaded machine does both) is repeated.
  constexpr size_t kLen = 128u << 20;
  constexpr int kReceives = 8;
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Region mem = make_region(b, kLen), slot = make_region(b, 64);
  ASSERT_TRUE(mem.mr && slot.mr);
  bool held = false;
  for (int attempt = 0; attempt < 30 && !held; ++attempt) {
    SCOPED_TRACE(attempt);
    Target t = make_target(b, kDcKey, 2 * kReceives, kReceives);
    ASSERT_TRUE(t.qp);
    for (int i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slot, 64, i), 0);
    PeerProcess writer;
    ASSERT_TRUE(writer.start(SF_PEER_EXE, {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid),
                                           std::to_string(b.port.lid), std::to_string(mem.rkey()),
                                           std::to_string(mem.addr()), std::to_string(kLen), "imm"}));
    ASSERT_EQ(writer.read_line(30000).value_or("<none>"), "started");
    // Into its first 128 MiB copy, which takes tens of milliseconds, before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(writer.pause_now());
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      EXPECT_EQ(ibv_destroy_qp(t.qp.release()), 0);
      destroyed.store(true);
    });
    // However busy the machine, the destroy does not wait for the stopped process to go on.
    const bool returned = wait_until([&] { return destroyed.load(); }, std::chrono::milliseconds(20000));
    EXPECT_TRUE(returned) << "the destroy waits for a stopped initiator";
    EXPECT_TRUE(writer.stopped());
    if (!returned) {
      writer.kill_now();
      destroyer.join();
      return;
    }
    destroyer.join();
    held = sf_held_targets() == 1;
    if (!held) continue;  // stopped between two writes
    // The SRQ and CQs go, and new ones of the same sizes take arena memory, while the stopped
    // delivery still has a receive CQ entry to write.
    t.srq.reset();
    t.recv_cq.reset();
    t.send_cq.reset();
    Target fresh = make_target(b, kDcKey, 2 * kReceives, kReceives);
    ASSERT_TRUE(fresh.qp);
    ASSERT_EQ(post_recv(fresh.srq.get(), slot, 64, 100), 0);
    ASSERT_TRUE(writer.resume());
    EXPECT_TRUE(wait_until([] { return sf_held_targets() == 0; }, std::chrono::milliseconds(60000)))
        << "the late delivery never ended";
    EXPECT_FALSE(poll_one(fresh.recv_cq.get(), std::chrono::milliseconds(0)))
        << "the late delivery wrote into a receive CQ made after the destroy";
  }
  EXPECT_TRUE(held) << "no attempt stopped the initiator inside the target";
}

}  // namespace
}  // namespace sft
