// Destroying a DCT in one process while another delivers into it (see
// dct_destroy_concurrent_test.cc for the same within one process), and a target process dying
// under deliveries.
#include <thread>

#include "tests/softfabric/fabric_fixture.h"
#include "tests/softfabric/peer_process.h"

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

}  // namespace
}  // namespace sft
