// Destroying a DCT while initiators deliver into it, from threads of this process and from
// another process: destroy waits for deliveries already inside the target, none starts after
// it, so nothing lands in the memory of the destroyed SRQ and CQs once they are reused.
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/softfabric/fabric_fixture.h"
#include "tests/softfabric/peer_process.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

// Threads, each with its own DCI on `h`, sending a receive's worth to whatever DCT `dctn` names until
// stopped; an initiator whose target vanished (or ran out of receives) is reset and goes on.
class Senders {
 public:
  Senders(Host& h, const ibv_gid& gid, uint16_t lid, int threads) : h_(h) {
    ah_ = make_ah(h, gid, lid);
    local_ = make_region(h, ChurningTarget::kSlot);
    for (int i = 0; i < threads; ++i) dcis_.push_back(make_initiator(h, 64, /*retry_cnt=*/0, /*rnr_retry=*/0));
  }
  ~Senders() { stop(); }
  bool ok() const {
    for (const Initiator& d : dcis_)
      if (!d.qp) return false;
    return ah_ && local_.mr;
  }
  void start(uint32_t dctn) {
    dctn_.store(dctn);
    for (Initiator& d : dcis_) threads_.emplace_back([this, &d] { run(d); });
  }
  void retarget(uint32_t dctn) { dctn_.store(dctn); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  long delivered() const { return delivered_.load(); }
  long hung() const { return hung_.load(); }

 private:
  void run(Initiator& d) {
    while (!stop_.load()) {
      Wr w;
      w.op = Op::Send;
      w.ah = ah_.get();
      w.dctn = dctn_.load();
      w.local_addr = local_.addr();
      w.lkey = local_.lkey();
      w.length = ChurningTarget::kSlot;
      if (post(d, w) != 0) {
        hung_.fetch_add(1);
        return;
      }
      auto c = poll_one(d.cq.get(), std::chrono::milliseconds(5000));
      if (!c) {
        hung_.fetch_add(1);
        return;
      }
      if (c->status == IBV_WC_SUCCESS) {
        delivered_.fetch_add(1);
        continue;
      }
      ibv_qp_attr reset{};
      reset.qp_state = IBV_QPS_RESET;
      if (modify(d.qp.get(), reset, IBV_QP_STATE) != 0 || !dci_to_rts(h_, d.qp.get(), 0, 0)) {
        hung_.fetch_add(1);
        return;
      }
    }
  }

  Host& h_;
  Ah ah_;
  Region local_;
  std::vector<Initiator> dcis_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> dctn_{0};
  std::atomic<bool> stop_{false};
  std::atomic<long> delivered_{0};
  std::atomic<long> hung_{0};
};

constexpr int kRounds = 150;

TEST(DctDestroy, WhileThreadsOfThisProcessDeliverIntoIt) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  ChurningTarget target;
  ASSERT_TRUE(target.start(b));
  Senders senders(a, b.gid, b.port.lid, 4);
  ASSERT_TRUE(senders.ok());
  senders.start(target.cur.dctn());
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_TRUE(target.renew()) << round;
    senders.retarget(target.cur.dctn());
  }
  senders.stop();
  EXPECT_EQ(target.verify(), "ok");
  EXPECT_EQ(senders.hung(), 0);
  EXPECT_GT(senders.delivered(), 0);
  EXPECT_GT(target.received, 0);
}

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
