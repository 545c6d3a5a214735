// A process that dies while it holds a lock of this process's rings: the target's receive CQ,
// which every delivery with an immediate takes, from whatever process it comes.
#include <atomic>
#include <thread>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

constexpr uint32_t kReceives = 4096;
constexpr int kAttempts = 400;

// Takes every receive completion queued and posts the receives again; the imm of the last.
std::optional<uint32_t> drain_and_repost(Target& t, const Region& slots) {
  std::optional<uint32_t> last;
  while (auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(0))) {
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
    last = c->imm;
    EXPECT_EQ(post_recv(t.srq.get(), slots, 64, c->wr_id), 0);
  }
  return last;
}

TEST(RingLockTwoProcess, ALockItsDeadHolderKeptIsTakenOver) {
  // The other process delivers writes with an immediate into our target without pause; it is
  // stopped at random until it is found stopped inside our ring lock (a delivery of this
  // process then waits), and then killed: the waiting delivery must go through.
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Target t = make_target(b, kDcKey, /*cq_depth=*/4 * kReceives, /*srq_depth=*/kReceives);
  Region mem = make_region(b, 4096), slots = make_region(b, 64);
  ASSERT_TRUE(t.qp && mem.mr && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  Host a = open_host("mlx5_0");
  ASSERT_TRUE(a.pd);
  Initiator probe = make_initiator(a);
  Ah ah = make_ah(a, b);
  Region src = make_region(a, 64);
  ASSERT_TRUE(probe.qp && ah && src.mr);
  Wr w = wr_between(ah.get(), t.dctn(), src, mem, 64, 1, Op::WriteImm);
  w.imm = 0x600d;

  PeerProcess writer;
  ASSERT_TRUE(writer.start(SF_PEER_EXE, {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid),
                                         std::to_string(b.port.lid), std::to_string(mem.rkey()),
                                         std::to_string(mem.addr()), "64", "imm"}));
  ASSERT_EQ(writer.read_line(10000).value_or("<none>"), "started");
  bool held = false;
  for (int attempt = 0; attempt < kAttempts && !held; ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + attempt % 7 * 50));
    ASSERT_TRUE(writer.pause_now());
    // Receives for the probe: taking completions and posting receives needs no lock the
    // writer can hold, so only the receive CQ's lock can keep the probe waiting.
    drain_and_repost(t, slots);
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    std::thread delivery([&] {
      if (post(probe, w) == 0) {
        auto c = poll_one(probe.cq.get(), std::chrono::milliseconds(10000));
        if (c) status.store(c->status);
      }
      done.store(true);
    });
    for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    held = !done.load();
    if (held) {
      writer.kill_now();
      for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done.load()) {
      ADD_FAILURE() << "a delivery still waits for the lock of a dead process";
      delivery.detach();  // stuck for good
      return;
    }
    delivery.join();
    ASSERT_EQ(status.load(), IBV_WC_SUCCESS) << "attempt " << attempt;
    if (!held) {
      ASSERT_TRUE(writer.resume());
    }
  }
  if (!held) GTEST_SKIP() << "the writer was never stopped inside a lock in " << kAttempts << " attempts";
  // The rings work on: the waiting delivery's receive completion arrives, and so does another.
  EXPECT_EQ(drain_and_repost(t, slots), std::optional<uint32_t>(0x600d));
  w.imm = 0x600e;
  ASSERT_EQ(post(probe, w), 0);
  auto c = poll_one(probe.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  EXPECT_EQ(drain_and_repost(t, slots), std::optional<uint32_t>(0x600e));
}

}  // namespace
}  // namespace sft
