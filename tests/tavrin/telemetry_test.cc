// Live telemetry of the nodes of a process: switched by TAVRIN_TELEMETRY_DIR alone, what is
// published (every NIC's counters as tavrin_nic_stats reports them, the flow state towards
// each peer NIC), published again and again without any call, and removed at shutdown.
#include "tavrin/src/telemetry.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "tests/support/result.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"

namespace {

using tavrin_test::ScopedEnv;
using tavrin_test::ScratchDir;

constexpr const char* kVariable = "TAVRIN_TELEMETRY_DIR";

std::string own_file(const ScratchDir& dir) { return dir.file(tavrin::telemetry_file_name(::getpid())); }

// The first publication whose copy began after this call.
tavrin::TelemetrySnapshot next_publication(const std::string& path) {
  auto now = tavrin::read_telemetry_file(path);
  EXPECT_TRUE(now.ok()) << now.error().message();
  // One under way now may have begun before: the one after it began after.
  const std::uint64_t after = (now.ok() ? now->publication : 0) + 2;
  tavrin::TelemetrySnapshot found;
  EXPECT_TRUE(tavrin_test::eventually(
      [&] {
        auto s = tavrin::read_telemetry_file(path);
        if (!s.ok() || s->publication < after) return false;
        found = std::move(s).value();
        return true;
      },
      std::chrono::seconds(60)));
  return found;
}

const tavrin::TelemetryNicRecord* record_of(const tavrin::TelemetrySnapshot& s, const tavrin::Gid& gid) {
  for (const auto& r : s.records.nics) {
    if (std::memcmp(r.gid, gid.data(), gid.size()) == 0) return &r;
  }
  return nullptr;
}

TEST(TelemetryTest, OnlyADirectoryNamedSwitchesItOn) {
  ScratchDir dir;
  const tavrin_test::NodePtr probe = tavrin_test::make_node();
  ASSERT_NE(probe, nullptr) << tavrin_test::last_error_text();
  const tavrin::NicList& nics = tavrin_test::internal(probe.get()).nics();
  {
    ScopedEnv env(kVariable, std::nullopt);
    EXPECT_FALSE(tavrin::telemetry_dir_from_environment().has_value());
    EXPECT_FALSE(tavrin::TelemetryRegistration::join(nics).active());
  }
  {
    ScopedEnv env(kVariable, "");
    EXPECT_FALSE(tavrin::telemetry_dir_from_environment().has_value());
    EXPECT_FALSE(tavrin::TelemetryRegistration::join(nics).active());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ScopedEnv env(kVariable, dir.path());
  EXPECT_EQ(tavrin::telemetry_dir_from_environment(), dir.path());
  std::uint32_t first = 0;
  {
    tavrin::TelemetryRegistration r = tavrin::TelemetryRegistration::join(nics);
    ASSERT_TRUE(r.active());
    first = r.node();
    EXPECT_EQ(r.publisher()->path(), own_file(dir));
    EXPECT_TRUE(std::filesystem::exists(own_file(dir)));
  }
  EXPECT_FALSE(std::filesystem::exists(own_file(dir)));
  // A publisher started again numbers on: a node's number is never another's of the process.
  tavrin::TelemetryRegistration again = tavrin::TelemetryRegistration::join(nics);
  ASSERT_TRUE(again.active());
  EXPECT_GT(again.node(), first);
  EXPECT_TRUE(std::filesystem::exists(own_file(dir)));
}

std::atomic<std::uint64_t> g_received{0};
void count_receive(std::uint32_t, std::size_t) { g_received.fetch_add(1); }

// After writes between two nodes, at a quiet moment: what the file says of every NIC is what
// tavrin_nic_stats says, and the writer's flow state towards the peer NIC is the one it keeps.
TEST(TelemetryTest, PublishesTheCountersAndFlowStateOfEveryNode) {
  ScratchDir dir;
  ScopedEnv env(kVariable, dir.path());
  tavrin_test::NodePair pair = tavrin_test::make_node_pair();
  ASSERT_TRUE(pair.ok()) << tavrin_test::last_error_text();
  const std::string path = own_file(dir);
  ASSERT_TRUE(std::filesystem::exists(path));

  g_received = 0;
  tavrin_set_receive_callback(pair.b.get(), count_receive);
  tavrin_start_event_loops(pair.a.get());
  tavrin_start_event_loops(pair.b.get());
  tavrin_buffer_desc* target = tavrin_allocate_buffer(pair.b.get(), 1 << 16);
  ASSERT_NE(target, nullptr) << tavrin_test::last_error_text();
  constexpr int kWrites = 50;
  std::vector<char> src(4096, 'x');
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(tavrin_write_one(pair.a.get(), target, src.data(), src.size(), 0, 1), 0) << tavrin_test::last_error_text();
  }
  // Quiet: every write has arrived and been handled; nothing moves any more.
  ASSERT_TRUE(tavrin_test::eventually([&] { return g_received.load() == kWrites; }));
  const tavrin::TelemetrySnapshot snap = next_publication(path);

  const tavrin::Gid gid_a = tavrin_test::nic_info(pair.a.get(), 0).gid;
  const tavrin::Gid gid_b = tavrin_test::nic_info(pair.b.get(), 0).gid;
  ASSERT_EQ(snap.records.nics.size(), 2u);
  const auto* rec_a = record_of(snap, gid_a);
  const auto* rec_b = record_of(snap, gid_b);
  ASSERT_NE(rec_a, nullptr);
  ASSERT_NE(rec_b, nullptr);
  EXPECT_NE(rec_a->node, rec_b->node);
  for (const auto& [node, rec] : {std::pair{pair.a.get(), rec_a}, std::pair{pair.b.get(), rec_b}}) {
    tavrin_stats inside{};
    ASSERT_EQ(tavrin_nic_stats(node, 0, &inside), 0);
    EXPECT_EQ(std::memcmp(&inside, &rec->stats, sizeof inside), 0);
    const tavrin::NicContext& nic = *tavrin_test::internal(node).nics()[0];
    EXPECT_EQ(rec->nic, 0u);
    EXPECT_STREQ(rec->device, nic.device().name().c_str());
    EXPECT_EQ(rec->port, nic.device().port());
    EXPECT_EQ(rec->gid_index, nic.device().gid_index());
  }
  EXPECT_EQ(rec_a->stats.writes_completed, static_cast<std::uint64_t>(kWrites));
  EXPECT_EQ(rec_b->stats.recv_completions, static_cast<std::uint64_t>(kWrites));

  // The writer's state towards b's NIC.
  const tavrin::FlowControl& flow = tavrin_test::internal(pair.a.get()).nics()[0]->flow();
  const tavrin::TelemetryPeerRecord* towards_b = nullptr;
  for (const auto& p : snap.records.peers) {
    if (p.node == rec_a->node && std::memcmp(p.peer_gid, gid_b.data(), gid_b.size()) == 0) towards_b = &p;
  }
  ASSERT_NE(towards_b, nullptr);
  EXPECT_EQ(towards_b->flags, tavrin::TelemetryPeerRecord::kHasCredits | tavrin::TelemetryPeerRecord::kHasWindow);
  EXPECT_EQ(towards_b->credits, flow.credits(gid_b).value());
  EXPECT_EQ(towards_b->window, flow.window(gid_b)->window);
  EXPECT_EQ(towards_b->in_flight, 0);
  EXPECT_GT(towards_b->window, 0);

  tavrin_free_buffer(pair.b.get(), target);
  pair.a.reset();
  // The other node still publishes; the last one's shutdown removes the file.
  const tavrin::TelemetrySnapshot alone = next_publication(path);
  ASSERT_EQ(alone.records.nics.size(), 1u);
  EXPECT_NE(record_of(alone, gid_b), nullptr);
  pair.b.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TelemetryTest, PublishesWithoutAnyCall) {
  ScratchDir dir;
  ScopedEnv env(kVariable, dir.path());
  const tavrin_test::NodePtr node = tavrin_test::make_node();
  ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
  const std::string path = own_file(dir);
  EXPECT_TRUE(tavrin_test::eventually(
      [&] {
        auto s = tavrin::read_telemetry_file(path);
        return s.ok() && s->publication >= 3;
      },
      std::chrono::seconds(60)));
  auto s = tavrin::read_telemetry_file(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->interval_ns, 100000000u);
  EXPECT_EQ(s->records.nics.size(), 1u);
  EXPECT_EQ(s->pid, ::getpid());
}

TEST(TelemetryTest, ADirectoryThatCannotHoldTheFileIsToldAndTheNodeRuns) {
  ScratchDir dir;
  const std::string absent = dir.file("absent");
  ScopedEnv env(kVariable, absent);
  testing::internal::CaptureStderr();
  tavrin_test::NodePtr node = tavrin_test::make_node();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
  EXPECT_THAT(err, ::testing::HasSubstr("[tavrin] telemetry is off: cannot open the directory " + absent +
                                        ": No such file or directory\n"));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
