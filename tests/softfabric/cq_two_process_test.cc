// Other processes writing into this process's rings: the target's receive CQ, which every
// delivery with an immediate fills, from whatever process it comes. Writer processes side by
// side keep each one's order and overrun the CQ exactly at its depth; a process that dies while
// it writes a slot leaves it to be skipped.
#include <map>
#include <thread>
#include <vector>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

constexpr uint32_t kReceives = 4096;
constexpr int kAttempts = 400;
constexpr int kWriterProcesses = 4;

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

// Writer processes into one target of this process, each with a DCI of its own.
struct WriterProcesses {
  PeerProcess procs[kWriterProcesses];

  // Started, and each has announced its first write done unless `announced` is false.
  bool start(const Host& b, const Target& t, const Region& mem, bool announced = true) {
    for (PeerProcess& p : procs) {
      if (!p.start(SF_PEER_EXE, {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid),
                                 std::to_string(b.port.lid), std::to_string(mem.rkey()), std::to_string(mem.addr()),
                                 "64", "imm"}))
        return false;
    }
    if (!announced) return true;
    for (PeerProcess& p : procs) {
      const auto line = p.read_line(10000);
      if (line != std::optional<std::string>("started")) {
        ADD_FAILURE() << "a writer process answered " << line.value_or("nothing") << ", exit status " << p.stop();
        return false;
      }
    }
    return true;
  }
};

// Receive completions by the initiator that sent them, their immediates in the order polled.
using BySender = std::map<uint32_t, std::vector<uint32_t>>;

// True when every sender's immediates are the writer helper's numbers 0, 1, 2, ... in order.
::testing::AssertionResult numbered_in_order(const BySender& got) {
  for (const auto& [qpn, imms] : got) {
    for (size_t k = 0; k < imms.size(); ++k) {
      if (imms[k] != (kWriterImm | static_cast<uint32_t>(k)))
        return ::testing::AssertionFailure() << "initiator " << qpn << ": completion " << k << " has immediate "
                                             << (imms[k] & ~kWriterImm) << " of " << imms.size();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CqManyProcesses, WritersInProcessesOfTheirOwnKeepEachOnesOrder) {
  // Four processes write with immediates into one DCT without pause while this one polls and
  // reposts: every initiator's completions come in the order it wrote, none lost or doubled.
  constexpr size_t kEach = 3000;
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Target t = make_target(b, kDcKey, /*cq_depth=*/2 * kReceives, /*srq_depth=*/kReceives);
  Region mem = make_region(b, 4096), slots = make_region(b, 64);
  ASSERT_TRUE(t.qp && mem.mr && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  WriterProcesses w;
  // Polled from the start: the first writers may take every receive before the last has begun.
  ASSERT_TRUE(w.start(b, t, mem, /*announced=*/false));
  BySender got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto enough = [&] {
    if (got.size() < kWriterProcesses) return false;
    for (const auto& [qpn, imms] : got)
      if (imms.size() < kEach) return false;
    return true;
  };
  while (!enough() && std::chrono::steady_clock::now() < deadline) {
    auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(100));
    if (!c) continue;
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
    got[c->src_qp].push_back(c->imm);
    ASSERT_EQ(post_recv(t.srq.get(), slots, 64, c->wr_id), 0);
  }
  for (PeerProcess& p : w.procs) p.kill_now();
  ASSERT_TRUE(enough()) << "the writers did not get " << kEach << " writes each through in 120 s";
  EXPECT_TRUE(numbered_in_order(got));
}

TEST(CqManyProcesses, WritersInProcessesOfTheirOwnOverrunTheCqExactlyAtItsDepth) {
  // Nobody polls: the writers fill the CQ together until one finds it full; that one and every
  // later write fail, so each writer process ends on its failed write. The CQ then holds exactly
  // its depth of completions, each writer's a run 0, 1, 2, ... in order, the DCT is in error and
  // the overrun is reported once.
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(b.pd);
  Target t = make_target(b, kDcKey, /*cq_depth=*/1000, /*srq_depth=*/kReceives);
  Region mem = make_region(b, 4096);
  Region slots = make_region(b, 64);
  ASSERT_TRUE(t.qp && mem.mr && slots.mr);
  for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i), 0);
  const int cqe = ibv_cq_ex_to_cq(t.recv_cq.get())->cqe;
  ASSERT_LT(cqe, static_cast<int>(kReceives));
  WriterProcesses w;
  // A writer whose first write already finds the CQ full ends without a word.
  ASSERT_TRUE(w.start(b, t, mem, /*announced=*/false));
  for (PeerProcess& p : w.procs) {
    auto line = p.read_line(30000);
    if (line == std::optional<std::string>("started")) line = p.read_line(30000);
    EXPECT_FALSE(line) << "a writer said " << *line;
    EXPECT_EQ(p.stop(), 4) << "a writer did not end on a failed write";
  }
  BySender got;
  int polled = 0;
  while (auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(0))) {
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
    got[c->src_qp].push_back(c->imm);
    ++polled;
  }
  EXPECT_EQ(polled, cqe);
  EXPECT_TRUE(numbered_in_order(got));
  EXPECT_EQ(qp_state(t.qp.get()), IBV_QPS_ERR);
  auto ev = next_async_event(b.ctx.get(), 2000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, IBV_EVENT_CQ_ERR);
  EXPECT_FALSE(next_async_event(b.ctx.get(), 50)) << "the overrun is reported once";
}

TEST(CqTwoProcess, ASlotItsDeadProducerLeftHalfWrittenIsSkipped) {
  // The other process delivers writes with an immediate into our target without pause; it is
  // stopped at random until it is found stopped while writing a slot of our receive CQ (the
  // completions behind that slot, such as a probe's, cannot be polled then), and then killed:
  // the slot is skipped and the probe's completion comes.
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

  PeerProcess writer;
  ASSERT_TRUE(writer.start(SF_PEER_EXE, {"writer", "mlx5_0", std::to_string(t.dctn()), gid_hex(b.gid),
                                         std::to_string(b.port.lid), std::to_string(mem.rkey()),
                                         std::to_string(mem.addr()), "64", "imm"}));
  ASSERT_EQ(writer.read_line(10000).value_or("<none>"), "started");
  bool held = false;
  for (int attempt = 0; attempt < kAttempts && !held; ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + attempt % 7 * 50));
    ASSERT_TRUE(writer.pause_now());
    drain_and_repost(t, slots);
    // Delivering never waits for the stopped writer: the probe's write completes either way.
    w.imm = 0x6000 + static_cast<uint32_t>(attempt);
    ASSERT_EQ(post(probe, w), 0);
    auto sent = poll_one(probe.cq.get(), std::chrono::milliseconds(10000));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, IBV_WC_SUCCESS) << "attempt " << attempt;
    held = drain_and_repost(t, slots) != std::optional<uint32_t>(w.imm);
    if (!held) {
      ASSERT_TRUE(writer.resume());
    }
  }
  if (!held) GTEST_SKIP() << "the writer was never stopped inside a delivery in " << kAttempts << " attempts";
  writer.kill_now();
  EXPECT_EQ(drain_and_repost(t, slots), std::optional<uint32_t>(w.imm)) << "the dead writer's slot still blocks";
  // The ring works on: the slot serves again as the ring turns over.
  for (uint32_t k = 0; k < 8 * kReceives; ++k) {
    w.imm = 0x7000 + k;
    ASSERT_EQ(post(probe, w), 0);
    auto c = poll_one(probe.cq.get());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
    ASSERT_EQ(drain_and_repost(t, slots), std::optional<uint32_t>(w.imm));
  }
  // The dead writer's room came back with its slot: with nobody polling, exactly the CQ's
  // depth of completions fit, and the next write overruns it.
  const int cqe = ibv_cq_ex_to_cq(t.recv_cq.get())->cqe;
  ASSERT_GT(static_cast<uint32_t>(cqe), kReceives);
  for (int k = 0; k <= cqe; ++k) {
    ASSERT_EQ(post(probe, w), 0);
    auto c = poll_one(probe.cq.get());
    ASSERT_TRUE(c) << "write " << k;
    ASSERT_EQ(c->status, k < cqe ? IBV_WC_SUCCESS : IBV_WC_REM_OP_ERR) << "write " << k << " of a CQ of " << cqe;
    ASSERT_EQ(post_recv(t.srq.get(), slots, 64, 0), 0);  // the SRQ stays as full as it was
  }
}

}  // namespace
}  // namespace sft
