#include "tavrin/src/sharded_map.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using Gid = std::array<std::uint8_t, 16>;

// Starts all threads at once so that they contend from the first operation.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

Gid gid_of(std::uint32_t n) {
  Gid g{};
  g[12] = static_cast<std::uint8_t>(n >> 24);
  g[13] = static_cast<std::uint8_t>(n >> 16);
  g[14] = static_cast<std::uint8_t>(n >> 8);
  g[15] = static_cast<std::uint8_t>(n);
  return g;
}

// The address-handle race: several threads miss one key, each builds its own value and
// tries to insert it. Exactly one value stays; every thread is told that one, and every
// loser gets back the value it built, to destroy it itself.
TEST(ShardedMapConcurrent, InsertIfAbsentRaceLeavesOneValueAndReturnsTheOthers) {
  constexpr int kThreads = 16;
  constexpr std::uint32_t kKeys = 200;
  struct Handle {
    int owner;
  };
  ShardedMap<Gid, std::unique_ptr<Handle>> cache;
  // Per key and thread: the owner of the surviving handle as told to that thread, and the
  // owner of what it got back (-1 when it won).
  std::vector<std::array<int, kThreads>> told(kKeys);
  std::vector<std::array<int, kThreads>> returned(kKeys);
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::uint32_t k = 0; k < kKeys; ++k) {
        auto r = cache.try_insert(gid_of(k), std::make_unique<Handle>(Handle{t}),
                                  [](const std::unique_ptr<Handle>& h) { return h->owner; });
        told[k][t] = r.result;
        returned[k][t] = r.rejected ? (*r.rejected)->owner : -1;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(cache.size(), kKeys);
  for (std::uint32_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    const std::optional<int> survivor = cache.with(gid_of(k), [](const auto& h) { return h->owner; });
    ASSERT_TRUE(survivor.has_value());
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(told[k][t], *survivor) << "thread " << t;
      if (returned[k][t] == -1) {
        ++winners;
        EXPECT_EQ(t, *survivor);
      } else {
        EXPECT_EQ(returned[k][t], t) << "thread " << t << " got someone else's value";
      }
    }
    EXPECT_EQ(winners, 1);
  }
}

// Get-or-create from many threads: one creation per key, and all threads share its value.
TEST(ShardedMapConcurrent, GetOrInsertWithCreatesEachEntryOnce) {
  constexpr int kThreads = 16;
  constexpr int kKeys = 100;
  constexpr int kBumps = 200;
  ShardedMap<Gid, std::shared_ptr<std::atomic<std::int64_t>>> credits;
  std::atomic<int> made{0};
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kBumps; ++i) {
        for (std::uint32_t k = 0; k < kKeys; ++k) {
          // Take the shared counter under the write lock, change it after the lock is gone.
          auto counter = credits.get_or_insert_with(
              gid_of(k),
              [&] {
                made.fetch_add(1);
                return std::make_shared<std::atomic<std::int64_t>>(0);
              },
              [](const auto& v) { return v; });
          counter->fetch_add(1);
          // And through a read-locked lookup, as the window operations do.
          EXPECT_TRUE(credits.with(gid_of(k), [](const auto& v) { v->fetch_add(1); }));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(made.load(), kKeys);
  EXPECT_EQ(credits.size(), static_cast<std::size_t>(kKeys));
  credits.for_each([&](const Gid&, const auto& v) { EXPECT_EQ(v->load(), 2 * kThreads * kBumps); });
}

// Readers look values up (string_view keys, as the peer registry is read) and read them
// field by field while writers replace, take and re-insert them. A reader must always see
// a whole value, never a half-written or freed one; the sanitizers check the memory side.
TEST(ShardedMapConcurrent, ReadersSeeWholeValuesWhileWritersReplaceAndTake) {
  constexpr int kReaders = 8;
  constexpr int kWriters = 4;
  constexpr int kKeys = 32;
  constexpr int kWrites = 3000;
  struct Value {
    std::uint64_t a;
    std::vector<std::uint64_t> copies;  // each equal to a
  };
  ShardedMap<std::string, Value> peers;
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back("peer-node-with-a-long-name-" + std::to_string(k));
  for (const auto& k : keys) peers.insert_or_assign(k, Value{0, {0, 0, 0}});

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> too_big{0};
  std::atomic<std::uint64_t> reads{0};
  StartLine start(kReaders + kWriters);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      std::uint64_t local = 0;
      for (int i = r; !done.load(std::memory_order_relaxed); ++i) {
        std::string_view key = keys[i % kKeys];
        peers.with(key, [&](const Value& v) {
          for (std::uint64_t c : v.copies) {
            if (c != v.a) torn.fetch_add(1);
          }
          ++local;
        });
        if (i % 64 == 0 && peers.size() > static_cast<std::size_t>(kKeys)) too_big.fetch_add(1);
      }
      reads.fetch_add(local);
    });
  }
  std::atomic<int> writers_left{kWriters};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        const std::string& key = keys[(i * 7 + w) % kKeys];
        const std::uint64_t a = static_cast<std::uint64_t>(w) << 32 | static_cast<std::uint64_t>(i);
        if (i % 5 == 0) {
          // Remove and put back: the taken value is this thread's alone.
          if (auto v = peers.take(key)) {
            for (auto& c : v->copies) c = a;
            v->a = a;
            peers.insert_or_assign(key, std::move(*v));
          }
        } else if (i % 5 == 1) {
          peers.with_mut(key, [&](Value& v) {
            v.a = a;
            for (auto& c : v.copies) c = a;
          });
        } else {
          peers.insert_or_assign(key, Value{a, std::vector<std::uint64_t>(3 + i % 4, a)});
        }
      }
      if (writers_left.fetch_sub(1) == 1) done.store(true);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(too_big.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(kKeys));
  std::size_t whole = 0;
  peers.for_each([&](const std::string&, const Value& v) {
    bool same = true;
    for (std::uint64_t c : v.copies) same = same && c == v.a;
    whole += same;
  });
  EXPECT_EQ(whole, static_cast<std::size_t>(kKeys));
}

// Buffers freed by two threads at once: each entry goes to exactly one of them.
TEST(ShardedMapConcurrent, TakeGivesEachValueToOneThread) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kIds = 20000;
  ShardedMap<std::uint64_t, std::unique_ptr<std::uint64_t>> buffers;
  for (std::uint64_t id = 0; id < kIds; ++id) buffers.insert_or_assign(id, std::make_unique<std::uint64_t>(id));
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::uint64_t id = 0; id < kIds; ++id) {
        if (auto v = buffers.take(id)) got[t].push_back(**v);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<int> owners(kIds, 0);
  for (const auto& list : got) {
    for (std::uint64_t id : list) ++owners[id];
  }
  EXPECT_EQ(owners, std::vector<int>(kIds, 1));
  EXPECT_EQ(buffers.size(), 0u);
}

// Teardown while an event loop still records arrivals: take_all and the inserts interleave
// per shard, and no entry is both taken and left behind.
TEST(ShardedMapConcurrent, TakeAllRacingInsertsLosesNothing) {
  constexpr std::uint32_t kInserts = 50000;
  ShardedMap<std::uint32_t, std::size_t> arrivals;
  std::vector<std::pair<std::uint32_t, std::size_t>> taken;
  std::thread inserter([&] {
    for (std::uint32_t imm = 0; imm < kInserts; ++imm) arrivals.insert_or_assign(imm, imm % 3);
  });
  for (int round = 0; round < 50; ++round) {
    auto part = arrivals.take_all();
    taken.insert(taken.end(), part.begin(), part.end());
  }
  inserter.join();
  auto rest = arrivals.take_all();
  taken.insert(taken.end(), rest.begin(), rest.end());

  std::vector<int> count(kInserts, 0);
  for (const auto& [imm, nic] : taken) {
    ASSERT_LT(imm, kInserts);
    EXPECT_EQ(nic, imm % 3);
    ++count[imm];
  }
  EXPECT_EQ(count, std::vector<int>(kInserts, 1));
}

}  // namespace
}  // namespace tavrin
