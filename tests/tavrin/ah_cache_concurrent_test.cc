// Threads missing the address-handle cache at the same time: each creates a handle without
// a lock, one insertion wins, the losers destroy their own, and everyone gets the winner's.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/log.h"
#include "softfabric/include/softfabric.h"
#include "tavrin/src/nic.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"
#include "tests/support/wait.h"

namespace {

using tavrin::NicContext;
using tavrin_test::IsOk;

constexpr int kThreads = 16;

tavrin_config config() {
  tavrin_config c = tavrin::default_config();
  c.dci_count = 2;
  c.recv_slot_count = 16;
  c.traffic_class = 96;
  return c;
}

tavrin::Gid gid_for(std::uint8_t n) {
  tavrin::Gid g{};
  g[0] = 0xfe;
  g[1] = 0x80;
  g[15] = n;
  return g;
}

// Counts create_ah records: more than one for a key means the race really happened and a
// loser's handle was destroyed.
std::size_t creations(const tavrin_test::CapturedLog& log) { return log.count_prefix("", "create_ah "); }

TEST(AhCacheConcurrent, RacersOnOneKeyShareOneHandle) {
  auto opened = NicContext::open("mlx5_0", 0, config());
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<NicContext> nic = std::move(*opened);
  const long base = sf_live_objects(SF_OBJ_AH);
  tavrin_test::CapturedLog log;

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const tavrin::Gid gid = gid_for(static_cast<std::uint8_t>(round));
    std::vector<morvane_core::AddressHandle> got(kThreads);
    std::atomic<int> failures{0};
    tavrin_test::run_together(kThreads, [&](std::size_t t) {
      auto ah = nic->get_or_create_ah(gid, 0);
      if (ah) {
        got[t] = *ah;
      } else {
        failures.fetch_add(1);
      }
    });
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(got[0]);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << "thread " << t;
    // Exactly one handle per key survives, whatever the number created.
    ASSERT_EQ(sf_live_objects(SF_OBJ_AH), base + round + 1);
    auto later = nic->get_or_create_ah(gid, 0);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, got[0]);
  }
  EXPECT_GE(creations(log), static_cast<std::size_t>(kRounds));
  nic.reset();
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), base);
}

TEST(AhCacheConcurrent, ManyKeysFromManyThreads) {
  auto opened = NicContext::open("mlx5_0", 0, config());
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<NicContext> nic = std::move(*opened);
  const long base = sf_live_objects(SF_OBJ_AH);

  // Every thread asks for every (GID, LID) key in its own order.
  constexpr int kGids = 4;
  constexpr int kLids = 4;
  std::vector<std::map<std::pair<int, int>, morvane_core::AddressHandle>> seen(kThreads);
  tavrin_test::run_together(kThreads, [&](std::size_t t) {
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < kGids * kLids; ++i) {
        const int k = (i * 5 + t) % (kGids * kLids);
        const int g = k / kLids;
        const int l = k % kLids;
        auto ah = nic->get_or_create_ah(gid_for(static_cast<std::uint8_t>(g)), static_cast<std::uint16_t>(l));
        const morvane_core::AddressHandle h = ah ? *ah : morvane_core::AddressHandle{};
        auto [it, fresh] = seen[t].emplace(std::pair{g, l}, h);
        if (!fresh && it->second != h) it->second = {};  // changed between calls
      }
    }
  });

  std::set<morvane_core::AddressHandle> distinct;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kGids * kLids));
    for (const auto& [key, h] : seen[t]) {
      ASSERT_TRUE(h) << "thread " << t << " key " << key.first << "/" << key.second;
      EXPECT_EQ(h, seen[0].at(key));
      distinct.insert(h);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kGids * kLids));
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), base + kGids * kLids);
}

}  // namespace
