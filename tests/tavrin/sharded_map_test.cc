/*
 * Pins down what the sharded map promises a calling thread: the result of each call for present
 * and absent keys, which calls allocate, who ends up owning a value, and how evenly keys spread
 * over shards. Most tests fill a map, run callbacks on entries in place and compare the results.
 * Allocation tests start a counter only after the setup, as filling a map allocates too. Hash
 * tests sort or bucket the hashes of closely related keys. The last test stores values that query
 * their own map while being destroyed, which shows whether a lock was still held.
 */
#include "tavrin/src/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace tavrin {
namespace {

using tavrin_test::AllocationCounter;
using Gid = std::array<std::uint8_t, 16>;

// Long enough to live on the heap in a std::string, so a temporary key would allocate.
constexpr std::string_view kNodeA = "node-a.rack-17.example-cluster.internal";
// As long as the other name but never inserted, so looking it up exercises a miss with an equally
// long key.
constexpr std::string_view kNodeB = "node-b.rack-17.example-cluster.internal";

struct Peer {
  std::vector<std::uint32_t> dctns;
};

// Gives the IPv4-mapped form ::ffff:0.0.0.last, so GIDs made here differ in their final byte
// alone.
Gid gid_of(std::uint8_t last) {
  Gid g{};
  g[10] = 0xff;
  g[11] = 0xff;
  g[15] = last;
  return g;
}

TEST(ShardedMap, CounterSeesAllocationsAtAll) {
  // Guards the tests below: a counter that never counts would make them pass vacuously.
  AllocationCounter counter;
  // At 39 characters the text exceeds the inline buffer of the common std::string implementations,
  // so this copy must allocate.
  std::string key(kNodeA);
  EXPECT_GE(counter.count(), 1u);
}

TEST(ShardedMap, HeterogeneousLookupsAllocateNothing) {
  ShardedMap<std::string, Peer> peers;
  peers.insert_or_assign(std::string(kNodeA), Peer{{7, 8}});
  ShardedMap<Gid, std::shared_ptr<std::int64_t>> credits;
  credits.insert_or_assign(gid_of(1), std::make_shared<std::int64_t>(5));

  // Created after both maps are filled; the keys, vectors and shared counter made above would
  // otherwise be counted.
  AllocationCounter counter;
  std::uint32_t dctn = 0;
  EXPECT_TRUE(peers.with(kNodeA, [&](const Peer& p) { dctn = p.dctns[1]; }));
  const std::optional<std::size_t> n = peers.with(kNodeA, [](const Peer& p) { return p.dctns.size(); });
  EXPECT_FALSE(peers.with(kNodeB, [](const Peer&) {}));
  EXPECT_TRUE(peers.contains(kNodeA));
  EXPECT_TRUE(peers.with_mut(kNodeA, [](Peer& p) { p.dctns[0] = 70; }));
  // The key is present, so the callback sees the existing entry and no std::string is built from
  // the string_view.
  peers.get_or_insert_with(
      kNodeA, [] { return Peer{}; }, [](Peer&) {});
  const std::optional<std::int64_t> c = credits.with(gid_of(1), [](const auto& v) { return *v; });
  EXPECT_FALSE(credits.contains(gid_of(2)));
  EXPECT_EQ(counter.count(), 0u);

  EXPECT_EQ(dctn, 8u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(c, 5);
  // Reads back the 70 that with_mut stored, which shows that it changed the entry itself and not a
  // copy.
  EXPECT_EQ(peers.with(kNodeA, [](const Peer& p) { return p.dctns[0]; }), 70u);
}

// A callback returning nothing makes the lookup yield a plain yes or no, while one returning a
// value makes it yield an optional. Both forms must report a miss without running the callback.
TEST(ShardedMap, AbsentKeyCallsNothingAndReportsAbsence) {
  ShardedMap<std::uint32_t, std::size_t> arrivals;
  int calls = 0;
  EXPECT_FALSE(arrivals.with(42u, [&](const std::size_t&) { ++calls; }));
  EXPECT_EQ(arrivals.with(42u,
                          [&](const std::size_t& v) {
                            ++calls;
                            return v;
                          }),
            std::nullopt);
  EXPECT_FALSE(arrivals.with_mut(42u, [&](std::size_t&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(arrivals.take(42u), std::nullopt);
}

TEST(ShardedMap, InsertOrAssignHandsBackTheReplacedValue) {
  ShardedMap<std::string, std::unique_ptr<Peer>> peers;
  auto first = std::make_unique<Peer>(Peer{{1}});
  // The raw address identifies the object after ownership has moved into the map, so the later
  // comparison proves that this very Peer comes back.
  Peer* first_raw = first.get();
  EXPECT_EQ(peers.insert_or_assign(std::string(kNodeA), std::move(first)), std::nullopt);

  std::optional<std::unique_ptr<Peer>> old =
      peers.insert_or_assign(std::string(kNodeA), std::make_unique<Peer>(Peer{{2, 3}}));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->get(), first_raw);
  EXPECT_EQ(peers.with(kNodeA, [](const auto& p) { return p->dctns.size(); }), 2u);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(ShardedMap, TryInsertKeepsTheFirstValueAndReturnsTheSecond) {
  ShardedMap<Gid, std::unique_ptr<int>, ByteHash> handles;
  auto mine = std::make_unique<int>(1);
  // Addresses tell the two candidates apart: the map keeps owning the first, and r2.rejected owns
  // the second until the end of the test.
  int* mine_raw = mine.get();
  auto r1 = handles.try_insert(gid_of(9), std::move(mine), [](const auto& h) { return h.get(); });
  EXPECT_TRUE(r1.inserted());
  EXPECT_EQ(r1.result, mine_raw);

  auto theirs = std::make_unique<int>(2);
  int* theirs_raw = theirs.get();
  auto r2 = handles.try_insert(gid_of(9), std::move(theirs), [](const auto& h) { return h.get(); });
  EXPECT_FALSE(r2.inserted());
  EXPECT_EQ(r2.result, mine_raw) << "the loser must get the value already cached";
  ASSERT_TRUE(r2.rejected.has_value());
  EXPECT_EQ(r2.rejected->get(), theirs_raw) << "the loser must get its own value back";
}

TEST(ShardedMap, GetOrInsertWithCreatesOnceAndCopiesTheKeyOnlyThen) {
  ShardedMap<std::string, std::uint64_t> consumed;
  int made = 0;
  // Each call adds one to the entry and returns the new value, so three calls give 1, 2 and 3 from
  // a single creation at 0.
  auto bump = [&] {
    return consumed.get_or_insert_with(
        kNodeA,
        [&] {
          ++made;
          return std::uint64_t{0};
        },
        [](std::uint64_t& v) { return ++v; });
  };
  {
    AllocationCounter counter;
    EXPECT_EQ(bump(), 1u);
    EXPECT_GE(counter.count(), 1u);  // entry and key copy
  }
  // A fresh counter, because the first one has already seen the allocations of the creating call.
  AllocationCounter counter;
  EXPECT_EQ(bump(), 2u);
  EXPECT_EQ(bump(), 3u);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(made, 1);
}

TEST(ShardedMap, TakeHandsTheValueToOneCaller) {
  ShardedMap<std::uint64_t, std::unique_ptr<int>> buffers;
  buffers.insert_or_assign(5, std::make_unique<int>(55));
  auto taken = buffers.take(std::uint64_t{5});
  // Tests the inner pointer as well, since an optional can hold a null unique_ptr that the next
  // line would dereference.
  ASSERT_TRUE(taken.has_value() && *taken);
  EXPECT_EQ(**taken, 55);
  EXPECT_EQ(buffers.take(5), std::nullopt);  // an int key converts to the map's u64
  EXPECT_EQ(buffers.size(), 0u);
}

TEST(ShardedMap, SizeForEachAndTakeAllCoverEveryShard) {
  // Enough keys that every one of the 64 shards holds some.
  constexpr std::uint32_t kKeys = 5000;
  ShardedMap<std::uint32_t, std::uint32_t> map;
  for (std::uint32_t k = 0; k < kKeys; ++k) map.insert_or_assign(k, k * 3);
  EXPECT_EQ(map.size(), kKeys);

  // One slot per key: a skipped shard would leave zeros, and a shard visited twice would leave
  // twos.
  std::vector<int> visits(kKeys, 0);
  map.for_each([&](std::uint32_t k, std::uint32_t v) {
    ++visits[k];
    EXPECT_EQ(v, k * 3);
  });
  EXPECT_EQ(visits, std::vector<int>(kKeys, 1));

  // Removes the even keys 0 to 4998, leaving 2500 odd ones for take_all to return.
  for (std::uint32_t k = 0; k < kKeys; k += 2) ASSERT_TRUE(map.take(k).has_value());
  EXPECT_EQ(map.size(), kKeys / 2);

  auto all = map.take_all();
  EXPECT_EQ(all.size(), kKeys / 2);
  for (const auto& [k, v] : all) {
    EXPECT_EQ(k % 2, 1u);
    EXPECT_EQ(v, k * 3);
  }
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.contains(1u));
}

TEST(ShardedMap, SequentialKeysSpreadOverShards) {
  // Request ids and immediates are sequential; if they crowded into a few shards, their
  // locks would serialise unrelated threads.
  using Map = ShardedMap<std::uint64_t, int>;
  std::vector<int> hits(Map::shard_count, 0);
  // Gives 16 ids per shard on average; the check below asks for at least 5 in each, which leaves
  // room for ordinary unevenness.
  for (std::uint64_t id = 1; id <= Map::shard_count * 16; ++id) {
    const std::size_t s = Map::shard_of(id);
    ASSERT_LT(s, Map::shard_count);
    ++hits[s];
  }
  for (std::size_t s = 0; s < Map::shard_count; ++s) EXPECT_GT(hits[s], 4) << "shard " << s;
}

TEST(ShardedMap, GidHashSeparatesGidsThatDifferInOneByte) {
  ByteHash h;
  std::vector<std::size_t> seen;
  // Flips one bit in each byte position in turn, giving 16 variants; with the unchanged GID added,
  // 17 hashes must all differ.
  for (int byte = 0; byte < 16; ++byte) {
    Gid g = gid_of(1);
    g[byte] ^= 0x40;
    seen.push_back(h(g));
  }
  seen.push_back(h(gid_of(1)));
  // Sorting brings equal hashes next to each other, so finding no equal neighbours means there are
  // no duplicates.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The (GID, LID) key of the address-handle cache: 18 bytes, no padding.
struct GidLid {
  Gid gid;
  std::uint16_t lid;
  // Compares both members, so the same GID with another LID is a different key.
  bool operator==(const GidLid&) const = default;
};

template <class K>
class WordPairHashTest : public ::testing::Test {
 protected:
  // Builds either key type from the same arguments, dropping the LID for a plain GID. The branch
  // must be if constexpr, because the braced form in the other branch does not compile for a GID.
  static K key(const Gid& gid, std::uint16_t lid = 0) {
    if constexpr (std::is_same_v<K, Gid>) {
      (void)lid;
      return gid;
    } else {
      return K{gid, lid};
    }
  }
};
using WordPairKeys = ::testing::Types<Gid, GidLid>;
// Runs every typed test below once with a bare GID and once with the GID and LID pair.
TYPED_TEST_SUITE(WordPairHashTest, WordPairKeys);

TYPED_TEST(WordPairHashTest, SeparatesKeysThatDifferInOneByte) {
  WordPairHash h;
  std::vector<std::size_t> seen{h(this->key(gid_of(1), 1))};
  // Walks the raw bytes of the key, which works because neither type has padding: flipping a
  // padding byte would leave an equal key. With three flips per byte, a GID yields 49 hashes and a
  // GidLid 55.
  for (std::size_t byte = 0; byte < sizeof(TypeParam); ++byte) {
    for (const std::uint8_t flip : {0x01, 0x40, 0x80}) {
      TypeParam k = this->key(gid_of(1), 1);
      reinterpret_cast<unsigned char*>(&k)[byte] ^= flip;
      seen.push_back(h(k));
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// Peers of one cluster differ in few bits: the IPv4 address of a mapped GID, or the subnet
// prefix with the same interface id. Either kind must use every shard and, through the low
// bits, the buckets of a table (whose count is a prime).
TYPED_TEST(WordPairHashTest, PeersDifferingInFewBitsSpreadOverShardsAndBuckets) {
  using Map = ShardedMap<TypeParam, int, WordPairHash>;
  // 1024 keys over 97 buckets average between 10 and 11 each, and the check below asks for at
  // least 3.
  constexpr std::size_t kBuckets = 97;
  constexpr std::uint32_t kKeys = Map::shard_count * 16;
  for (const bool vary_prefix : {false, true}) {
    SCOPED_TRACE(vary_prefix ? "subnet prefixes" : "IPv4-mapped addresses");
    std::vector<int> shards(Map::shard_count, 0);
    std::vector<int> buckets(kBuckets, 0);
    for (std::uint32_t n = 0; n < kKeys; ++n) {
      Gid g = gid_of(0);
      if (vary_prefix) {
        // Only bytes 6 and 7 vary, at the end of the 64-bit prefix; n = 300 gives 1 and 44 there,
        // with the interface id unchanged.
        g = Gid{0x20,
                0x01,
                0x0d,
                0xb8,
                0,
                0,
                static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n),
                0x02,
                0x11,
                0x22,
                0xff,
                0xfe,
                0x33,
                0x44,
                0x55};
      } else {
        // The address is 10.0.x.y with n split over the last two bytes, so n = 300 gives
        // 10.0.1.44.
        g[12] = 10;
        g[14] = static_cast<std::uint8_t>(n >> 8);
        g[15] = static_cast<std::uint8_t>(n);
      }
      const TypeParam k = this->key(g);
      ++shards[Map::shard_of(k)];
      ++buckets[WordPairHash{}(k) % kBuckets];
    }
    for (std::size_t i = 0; i < shards.size(); ++i) EXPECT_GT(shards[i], 4) << "shard " << i;
    for (std::size_t i = 0; i < buckets.size(); ++i) EXPECT_GT(buckets[i], 2) << "bucket " << i;
  }
}

// A value whose destructor asks the map something from another thread: if the value were
// destroyed while its shard is locked, that question could not be answered in time.
class Probe {
 public:
  Probe(ShardedMap<std::uint32_t, Probe>* map, std::vector<std::future<std::size_t>>* pending,
        std::vector<bool>* answered)
      : map_(map), pending_(pending), answered_(answered) {}
  // Clears the source's map pointer, so a moved-from temporary asks nothing when it dies and each
  // logical value is counted once.
  Probe(Probe&& o) noexcept : map_(o.map_), pending_(o.pending_), answered_(o.answered_) { o.map_ = nullptr; }
  // Swapping hands the old state to the source object, whose destructor then asks on behalf of the
  // replaced value.
  Probe& operator=(Probe&& o) noexcept {
    std::swap(map_, o.map_);
    std::swap(pending_, o.pending_);
    std::swap(answered_, o.answered_);
    return *this;
  }
  ~Probe() {
    if (map_ == nullptr) return;
    // The thread gets a copy of the map pointer and not this, because it may still be running
    // after the Probe is gone.
    auto* map = map_;
    auto f = std::async(std::launch::async, [map] { return map->size(); });
    // size() needs every shard; if the destroying thread held one exclusively, the wait would time
    // out and record false instead of hanging.
    answered_->push_back(f.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    // The destructor of a future from std::async blocks until its thread ends, so dropping it here
    // could deadlock under a held lock.
    pending_->push_back(std::move(f));  // waited for later, when no lock is held
  }

 private:
  // Null once the value has been moved from, which turns the destructor into a no-op.
  ShardedMap<std::uint32_t, Probe>* map_;
  std::vector<std::future<std::size_t>>* pending_;
  std::vector<bool>* answered_;
};

TEST(ShardedMap, ValuesLeavingTheMapAreDestroyedOutsideItsLocks) {
  std::vector<std::future<std::size_t>> pending;
  std::vector<bool> answered;
  {
    // Declared in an inner block so that both vectors outlive the map and every Probe that writes
    // to them.
    ShardedMap<std::uint32_t, Probe> map;
    for (std::uint32_t k = 0; k < 4; ++k) map.insert_or_assign(k, Probe(&map, &pending, &answered));
    { auto old = map.insert_or_assign(0, Probe(&map, &pending, &answered)); }
    { auto taken = map.take(1u); }
    {
      auto rejected = map.try_insert(2, Probe(&map, &pending, &answered), [](Probe&) { return 0; });
    }
    // Destroys the three entries left under keys 0, 2 and 3 while the map can still answer them.
    map.clear();
    // Four initial values, one replacement and one rejected insert make six, each destroyed
    // exactly once by now.
    EXPECT_EQ(answered.size(), 6u);
  }
  for (auto& f : pending) f.wait();
  EXPECT_EQ(answered, std::vector<bool>(answered.size(), true));
}

}  // namespace
}  // namespace tavrin
