// Destroying a DCT in one process while another delivers into it (see
// dct_destroy_concurrent_test.cc for the same within one process), and a target process dying
// under deliveries.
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

TEST(DctDestroyTwoProcess, AnInitiatorStoppedInsideHoldsTheDestroyUntilItDies) {
  // The other process writes 16 MiB at a time into our DCT, so when stopped it is almost
  // always inside a delivery; an attempt that stops it between two writes is repeated.
  constexpr size_t kLen = 16u << 20;
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Region mem = make_region(b, kLen);
  ASSERT_TRUE(mem.mr);
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    SCOPED_TRACE(attempt);
    Target t = make_target(b);
    ASSERT_TRUE(t.qp);
    PeerProcess writer;
    ASSERT_TRUE(writer.start(SF_PEER_EXE,
                             {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid), std::to_string(b.port.lid),
                              std::to_string(mem.rkey()), std::to_string(mem.addr()), std::to_string(kLen)}));
    ASSERT_EQ(writer.read_line(10000).value_or("<none>"), "started");
    ASSERT_TRUE(writer.pause_now());
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      EXPECT_EQ(ibv_destroy_qp(t.qp.release()), 0);
      destroyed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held = !destroyed.load();
    writer.kill_now();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!destroyed.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(destroyed.load()) << "the dead initiator still holds the destroy";
    if (!destroyed.load()) {
      destroyer.detach();  // stuck for good; the test has failed
      return;
    }
    destroyer.join();
  }
  EXPECT_TRUE(held) << "destroy never waited for a stopped initiator inside the target";
}

}  // namespace
}  // namespace sft
