// Many processes on one fabric: sixteen helper processes of two default library nodes each,
// every node reached from here.
#include <memory>
#include <vector>

#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/softfabric/CMakeLists.txt)"
#endif

namespace sft {
namespace {

// Runs in three phases: start all helpers, collect the address of each node, then write to the
// nodes one at a time and let the owning process confirm the bytes.
TEST(MultiProcess, SixteenProcessesOfTwoDefaultNodesEach) {
  constexpr int kProcs = 16, kNodes = 2;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  // All helpers are started before any output is read, so they build their nodes side by side.
  // Even ones use mlx5_0, odd ones mlx5_1.
  for (int i = 0; i < kProcs; ++i) {
    peers.push_back(std::make_unique<PeerProcess>());
    ASSERT_TRUE(peers.back()->start(SF_PEER_EXE, {"nodes", i % 2 ? "mlx5_1" : "mlx5_0", std::to_string(kNodes)}));
  }
  std::vector<std::vector<PeerTarget>> targets(kProcs);
  for (int i = 0; i < kProcs; ++i) {
    for (int n = 0; n < kNodes; ++n) {
      // A helper prints one line per node. The position of the line becomes the node number that
      // the "check" command uses later.
      auto line = peers[i]->read_line(60000);
      ASSERT_TRUE(line) << "process " << i << " did not build its nodes";
      auto t = parse_ready(*line);
      ASSERT_TRUE(t) << *line;
      targets[i].push_back(*t);
    }
  }
  // This process is a default node too, and writes into all the others.
  DefaultNode self = make_default_node("mlx5_0", 4096);
  ASSERT_TRUE(self.ok());
  for (int i = 0; i < kProcs; ++i) {
    for (int n = 0; n < kNodes; ++n) {
      SCOPED_TRACE(testing::Message() << "process " << i << " node " << n);
      const PeerTarget& t = targets[i][n];
      // Seeds run from 1 (process 0, node 0) to 32 (process 15, node 1: 15 * 2 + 1 + 1). No two
      // nodes share one, so data that reached the wrong node fails its check.
      const uint8_t seed = static_cast<uint8_t>(i * kNodes + n + 1);
      self.mem.buf.fill(seed);
      Ah ah = make_ah(self.host, t.gid, t.lid);
      Wr w;
      w.ah = ah.get();
      w.dctn = t.dctn;
      w.local_addr = self.mem.addr();
      w.lkey = self.mem.lkey();
      w.length = 1024;
      // The 1024 bytes start 512 bytes into the node's memory; the "check" request below must name
      // the same offset, length and seed.
      w.remote_addr = t.addr + 512;
      w.rkey = t.rkey;
      // Each target gets its own DCI, so the default node must come with at least 32 of them.
      Initiator& dci = self.dcis[static_cast<size_t>(i * kNodes + n)];
      ASSERT_EQ(post(dci, w), 0);
      auto c = poll_one(dci.cq.get(), std::chrono::milliseconds(5000));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->status, IBV_WC_SUCCESS);
      // Asked only after the completion was taken, when the data must be in place. A missing reply
      // turns into an empty string and fails the comparison.
      EXPECT_EQ(peers[i]->ask("check " + std::to_string(n) + " 512 1024 " + std::to_string(seed)).value_or(""), "ok");
    }
  }
  for (auto& p : peers) EXPECT_EQ(p->stop(), 0);
}

}  // namespace
}  // namespace sft
