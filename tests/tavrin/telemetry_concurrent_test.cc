// Readers of a telemetry file beside its writer: a reader never keeps a copy that mixes two
// publications, however the writer's records grow and shrink meanwhile; and the publisher
// runs beside nodes that come and go.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/telemetry.h"
#include "tavrin/src/telemetry_file.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"

namespace {

using tavrin::TelemetryRecords;
using tavrin_test::IsOk;

// Publication k: 1 + k % 5 NICs and k % 9 peers, every field of every record derived from k.
TelemetryRecords publication(std::uint64_t k) {
  TelemetryRecords r;
  for (std::uint64_t n = 0; n < 1 + k % 5; ++n) {
    tavrin::TelemetryNicRecord rec{};
    rec.node = static_cast<std::uint32_t>(k);
    rec.nic = static_cast<std::uint32_t>(n);
    std::memset(rec.gid, static_cast<int>(k & 0xff), sizeof rec.gid);
    std::uint64_t* words = &rec.stats.writes_posted;
    for (std::size_t i = 0; i < sizeof rec.stats / 8; ++i) words[i] = k;
    r.nics.push_back(rec);
  }
  for (std::uint64_t n = 0; n < k % 9; ++n) {
    tavrin::TelemetryPeerRecord p{};
    p.node = static_cast<std::uint32_t>(k);
    p.nic = static_cast<std::uint32_t>(n);
    p.credits = static_cast<std::int64_t>(k);
    p.window = static_cast<std::int64_t>(k);
    p.in_flight = static_cast<std::int64_t>(k);
    r.peers.push_back(p);
  }
  return r;
}

// Whether `r` is exactly publication `k`.
bool is_publication(const TelemetryRecords& r, std::uint64_t k) {
  const TelemetryRecords want = publication(k);
  if (r.nics.size() != want.nics.size() || r.peers.size() != want.peers.size()) return false;
  for (std::size_t i = 0; i < r.nics.size(); ++i) {
    if (std::memcmp(&r.nics[i], &want.nics[i], sizeof r.nics[i]) != 0) return false;
  }
  for (std::size_t i = 0; i < r.peers.size(); ++i) {
    if (std::memcmp(&r.peers[i], &want.peers[i], sizeof r.peers[i]) != 0) return false;
  }
  return true;
}

TEST(TelemetryConcurrentTest, ReadersNeverSeeATornPublication) {
  tavrin_test::ScratchDir dir;
  // Little room at first: the writer grows the file while the readers read.
  auto file = tavrin::TelemetryFile::create(dir.path(), std::chrono::milliseconds(100), 1, 1);
  ASSERT_THAT(file, IsOk());
  constexpr std::uint64_t kPublications = 3000;
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> backwards{0};
  std::atomic<std::uint64_t> failed{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        auto snap = tavrin::read_telemetry_file(file->path(), std::chrono::seconds(30));
        if (!snap.ok()) {
          failed.fetch_add(1);
          continue;
        }
        if (snap->publication < last) backwards.fetch_add(1);
        last = snap->publication;
        if (snap->publication > 0 &&
            (!is_publication(snap->records, snap->publication) || snap->published_ns != snap->publication)) {
          torn.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    // Until every reader has read a few times while the writer writes, however slow they are.
    for (std::uint64_t k = 1; k <= kPublications || reads.load() < 100; ++k) {
      ASSERT_THAT(file->publish(publication(k), k), IsOk());
    }
    done.store(true, std::memory_order_release);
  });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GE(reads.load(), 100u);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_EQ(failed.load(), 0u);
}

// Nodes made and shut down on several threads while the publisher publishes and a reader
// reads: every publication holds whole nodes, and the last node to go removes the file.
TEST(TelemetryConcurrentTest, NodesComeAndGoBesideThePublisher) {
  tavrin_test::ScratchDir dir;
  tavrin_test::ScopedEnv env("TAVRIN_TELEMETRY_DIR", dir.path());
  const std::string path = dir.file(tavrin::telemetry_file_name(::getpid()));
  tavrin_test::NodePtr anchor = tavrin_test::make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(anchor, nullptr) << tavrin_test::last_error_text();

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> partial{0};
  std::atomic<std::uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto snap = tavrin::read_telemetry_file(path, std::chrono::seconds(30));
      if (!snap.ok()) continue;
      reads.fetch_add(1);
      // Every node has two NICs here: a node is published whole or not at all.
      std::map<std::uint32_t, int> per_node;
      for (const auto& n : snap->records.nics) ++per_node[n.node];
      for (const auto& [node, count] : per_node) {
        if (count != 2) partial.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        tavrin_test::NodePtr n = tavrin_test::make_node({"mlx5_0", "mlx5_1"});
        EXPECT_NE(n, nullptr) << tavrin_test::last_error_text();
      }
    });
  }
  for (auto& m : makers) m.join();
  ASSERT_TRUE(tavrin_test::eventually([&] { return reads.load() > 0; }, std::chrono::seconds(60)));
  done.store(true);
  reader.join();
  EXPECT_EQ(partial.load(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  anchor.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
