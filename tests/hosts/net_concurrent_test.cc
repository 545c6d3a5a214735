// Many initiators of this process (host 1) at once towards one target on host 2, over the one
// connection they share: each thread's writes land whole in its own part of the target and
// complete in its order, while other threads read back the target's bytes.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/hosts/loopback_hosts.h"
#include "tests/softfabric/peer_process.h"
#include "tests/support/fabric_fixture.h"

#ifndef SF_PEER_EXE
#error "SF_PEER_EXE names the helper executable (tests/hosts/CMakeLists.txt)"
#endif

namespace sft {
namespace {

constexpr size_t kPeerBytes = 1 << 20;
constexpr int kWriters = 4, kReaders = 2, kRounds = 40;
constexpr uint32_t kSlice = 64 * 1024;  // each writer's part of the target
constexpr uint64_t kReadArea = kWriters * kSlice;  // filled by the peer, read back

class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(LoopbackHosts::become_host1()) << "host 1 cannot be made"; }
  void TearDown() override { LoopbackHosts::remove_all(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

TEST(CrossHostConcurrent, InitiatorsShareTheConnectionAndKeepTheirOwnOrder) {
  PeerProcess peer;
  ASSERT_TRUE(peer.start("/usr/bin/env",
                         LoopbackHosts::host_command(2, SF_PEER_EXE, {"target", "mlx5_0", std::to_string(kPeerBytes)})));
  auto line = peer.read_line(20000);
  ASSERT_TRUE(line);
  auto remote = parse_ready(*line);
  ASSERT_TRUE(remote) << *line;
  ASSERT_EQ(peer.ask("fill 9").value_or(""), "ok");
  Host host = open_host("mlx5_0");
  ASSERT_TRUE(host.pd);
  Ah ah = make_ah(host, remote->gid, remote->lid);
  ASSERT_TRUE(ah);
  std::atomic<int> failures{0};
  auto worker = [&](int id, bool reader) {
    Initiator dci = make_initiator(host, 64, 7);
    Region local = make_region(host, kSlice);
    if (!dci.qp || !local.mr) {
      failures.fetch_add(1);
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      Wr w;
      w.op = reader ? Op::Read : Op::Write;
      w.ah = ah.get();
      w.dctn = remote->dctn;
      w.local_addr = local.addr();
      w.lkey = local.lkey();
      w.length = kSlice;
      w.rkey = remote->rkey;
      w.remote_addr = remote->addr + (reader ? kReadArea : static_cast<uint64_t>(id) * kSlice);
      w.wr_id = static_cast<uint64_t>(round);
      if (!reader) local.buf.fill(static_cast<uint8_t>(id * 50 + round));
      auto c = post(dci, w) == 0 ? poll_one(dci.cq.get(), std::chrono::milliseconds(20000)) : std::nullopt;
      if (!c || c->status != IBV_WC_SUCCESS || c->wr_id != w.wr_id) {
        failures.fetch_add(1);
        return;
      }
      if (reader)
        for (uint32_t i = 0; i < kSlice; ++i)
          if (local.data()[i] != pattern_byte(9, kReadArea + i)) {
            failures.fetch_add(1);
            return;
          }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) threads.emplace_back(worker, i, false);
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(worker, i, true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(peer.ask("check " + std::to_string(i * kSlice) + " " + std::to_string(kSlice) + " " +
                       std::to_string(i * 50 + kRounds - 1))
                  .value_or(""),
              "ok")
        << "writer " << i << "'s last write";
}

}  // namespace
}  // namespace sft
