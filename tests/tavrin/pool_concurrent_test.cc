// The buffer pool, send pools and send regions used from many threads at once, through the
// C header on the software fabric.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tests/support/node_fixture.h"
#include "tests/support/wait.h"

namespace {

using tavrin_test::internal;
using tavrin_test::last_error_text;
using tavrin_test::make_node;
using tavrin_test::NodePtr;

constexpr int kThreads = 8;
constexpr std::size_t kBufSize = 4096;

// Counts registrations in the whole process, those a node makes for itself included, so tests
// compare against a count taken after the node was opened.
long live_mrs() { return sf_live_objects(SF_OBJ_MR); }

// Starts every thread's work at once, so that the calls overlap.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  // Each arrival lowers the count and then spins until it reaches zero, so the last thread
  // releases the others. It works once, as nothing raises the count again, and it needs as many
  // arrivals as the constructor was told: with fewer, the waiting threads would spin forever.
  void arrive_and_wait() {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Runs `body(t)` on eight threads and returns after all have been joined, which is why the lambdas
// may hold `start` and `body` by reference. The index is captured by value because the loop goes
// on changing it. Bodies run at the same time, so they may write shared state only through atomics
// or in elements that belong to their own index.
template <class Body>
void run_threads(Body body) {
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

class PoolConcurrentTest : public ::testing::Test {
 protected:
  // Runs once the test body's locals are destroyed, so the nodes are already closed and an object
  // still alive has been leaked.
  void TearDown() override {
    for (int kind = 0; kind < SF_OBJ_COUNT; ++kind) {
      EXPECT_EQ(sf_live_objects(static_cast<sf_obj>(kind)), 0) << "live objects of kind " << kind;
    }
  }
};

TEST_F(PoolConcurrentTest, LendingAndFreeingNeverSharesOrLosesABuffer) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  constexpr std::size_t kPoolSize = 4;  // fewer buffers than threads: refusals happen
  ASSERT_EQ(tavrin_init_buffer_pool(node.get(), kPoolSize, kBufSize), 0) << last_error_text();
  const long mrs = live_mrs();

  // The pool's buffers, by address.
  std::set<std::uint64_t> pool_addrs;
  {
    // The buffers are held together before being freed; taking and freeing one at a time could
    // show the same address repeatedly.
    std::vector<tavrin_buffer_desc*> all;
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      all.push_back(tavrin_allocate_buffer(node.get(), kBufSize));
      ASSERT_NE(all.back(), nullptr) << last_error_text();
      pool_addrs.insert(all.back()->addr);
    }
    for (tavrin_buffer_desc* d : all) tavrin_free_buffer(node.get(), d);
  }
  ASSERT_EQ(pool_addrs.size(), kPoolSize);

  constexpr int kRounds = 400;
  // Sized before the threads start, so each thread appends to its own inner vector without a lock
  // and the outer one does not move.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::atomic<int> lent{0};
  std::atomic<int> refused{0};
  std::atomic<int> faults{0};
  run_threads([&](int t) {
    tavrin_test::Turns turns;
    for (int round = 0; round < kRounds; ++round) {
      // Taking the remainder before adding 1 keeps sizes between 1 and 4096, so no request is
      // empty or too large. Thread 7 in round 399 gets 917 + 6783 = 7700, remainder 3604, size
      // 3605.
      const std::size_t size = 1 + static_cast<std::size_t>((t * 131 + round * 17) % kBufSize);
      tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), size);
      if (desc == nullptr) {
        // An exhausted pool is the one acceptable reason for a refusal here; another text counts
        // as a fault.
        if (last_error_text() !=
            "tavrin_allocate_buffer failed: buffer pool cannot serve request: all pool slots in use") {
          faults.fetch_add(1);
        }
        refused.fetch_add(1);
        turns.wait();
        continue;
      }
      turns.reset();
      lent.fetch_add(1);
      ids[t].push_back(desc->id);
      // The address set is no longer modified once the threads run, so they can search it without
      // a lock.
      if (desc->len != size || pool_addrs.count(desc->addr) != 1) faults.fetch_add(1);
      // Stamp the whole buffer; a buffer lent twice at once would show another stamp.
      auto* mem = reinterpret_cast<std::uint8_t*>(desc->addr);
      // Stamps run from 1 to 8, one per thread, so foreign bytes point to a second holder.
      const auto stamp = static_cast<std::uint8_t>(t + 1);
      std::memset(mem, stamp, kBufSize);
      tavrin_test::hold_briefly();
      // Samples eight places in the buffer, and stops at the first mismatch so that one bad
      // lending counts once.
      for (std::size_t i = 0; i < kBufSize; i += 512) {
        if (mem[i] != stamp) {
          faults.fetch_add(1);
          break;
        }
      }
      tavrin_free_buffer(node.get(), desc);
    }
  });

  EXPECT_EQ(faults.load(), 0);
  // Each round ends as either lent or refused, so the two add up to 8 x 400 = 3200.
  EXPECT_EQ(lent.load() + refused.load(), kThreads * kRounds);
  EXPECT_GT(lent.load(), 0);
  std::set<std::uint64_t> unique;
  std::size_t total = 0;
  for (const auto& v : ids) {
    unique.insert(v.begin(), v.end());
    total += v.size();
  }
  EXPECT_EQ(unique.size(), total) << "two lendings shared an id";

  // Every buffer came back: the pool lends its full count again, then refuses.
  std::set<std::uint64_t> after;
  std::vector<tavrin_buffer_desc*> all;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    all.push_back(tavrin_allocate_buffer(node.get(), kBufSize));
    ASSERT_NE(all.back(), nullptr) << last_error_text();
    after.insert(all.back()->addr);
  }
  // The same addresses must come back: a buffer lost and replaced by a new one would show here,
  // and a buffer returned twice would let the next request succeed.
  EXPECT_EQ(after, pool_addrs);
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 1), nullptr);
  for (tavrin_buffer_desc* d : all) tavrin_free_buffer(node.get(), d);
  EXPECT_EQ(live_mrs(), mrs) << "lending and freeing register and release nothing";
}

TEST_F(PoolConcurrentTest, RacingPoolInitialisationsInstallExactlyOne) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long before = live_mrs();
  std::atomic<int> won{0};
  std::atomic<int> bad_text{0};
  run_threads([&](int t) {
    // Each thread asks for a pool of its own shape, so the winner can be told apart.
    const std::size_t count = 2;
    // Sizes run from 4096 for thread 0 to 32768 for thread 7.
    const std::size_t buf_size = kBufSize * static_cast<std::size_t>(t + 1);
    if (tavrin_init_buffer_pool(node.get(), count, buf_size) == 0) {
      won.fetch_add(1);
    } else if (last_error_text() !=
               "tavrin_init_buffer_pool failed: buffer registration failed: buffer pool already initialized") {
      bad_text.fetch_add(1);
    }
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(bad_text.load(), 0);
  // Only the winner's buffers stay registered (2 buffers on 2 NICs).
  EXPECT_EQ(live_mrs(), before + 4);
  tavrin::BufferPool* pool = tavrin_test::buffer_pool(internal(node.get()));
  ASSERT_NE(pool, nullptr);
  // Which thread won is not known, so the size is asked from the installed pool. Two buffers and
  // then a refusal confirm the requested count.
  tavrin_buffer_desc* a = tavrin_allocate_buffer(node.get(), pool->buf_size());
  tavrin_buffer_desc* b = tavrin_allocate_buffer(node.get(), pool->buf_size());
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 1), nullptr);
  tavrin_free_buffer(node.get(), a);
  tavrin_free_buffer(node.get(), b);
}

TEST_F(PoolConcurrentTest, SlabsTakenFromManyThreadsAreNeverShared) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // Fewer slabs than threads, so that some calls find the pool empty.
  constexpr std::size_t kSlabs = 5;
  constexpr std::size_t kSlabSize = 1024;
  tavrin_send_pool* pool = tavrin_create_send_pool(node.get(), kSlabs, kSlabSize);
  ASSERT_NE(pool, nullptr) << last_error_text();

  std::atomic<int> faults{0};
  std::atomic<int> taken{0};
  run_threads([&](int t) {
    tavrin_test::Turns turns;
    for (int round = 0; round < 400; ++round) {
      auto* slab = static_cast<std::uint8_t*>(tavrin_pool_get(pool));
      if (slab == nullptr) {
        turns.wait();
        continue;
      }
      turns.reset();
      taken.fetch_add(1);
      const auto stamp = static_cast<std::uint8_t>(t + 1);
      std::memset(slab, stamp, kSlabSize);
      tavrin_test::hold_briefly();
      // A second holder would have stamped the slab from end to end, so its first and last bytes
      // are enough to notice one.
      if (slab[0] != stamp || slab[kSlabSize - 1] != stamp) faults.fetch_add(1);
      tavrin_pool_put(pool, slab);
    }
  });
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(taken.load(), 0);
  std::set<void*> slabs;
  for (std::size_t i = 0; i < kSlabs; ++i) slabs.insert(tavrin_pool_get(pool));
  EXPECT_EQ(slabs.size(), kSlabs);
  // Needed beside the size check: if one slab were lost, the null pointer would take its place in
  // the set and the size would still be 5.
  EXPECT_EQ(slabs.count(nullptr), 0u);
  EXPECT_EQ(tavrin_pool_get(pool), nullptr);
  tavrin_destroy_send_pool(pool);
}

TEST_F(PoolConcurrentTest, SendRegionsAndPoolsFromManyThreadsAreAllListed) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  constexpr std::size_t kRegion = 4096;
  // Each thread gets two pages and registers the first, so thread 3 starts at 3 x 2 x 4096 =
  // 24576. The page left out between regions keeps a neighbour's entry from covering a lookup.
  const std::size_t len = kThreads * kRegion * 2;
  void* mapped = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* memory = static_cast<std::uint8_t*>(mapped);
  // Starts at the value that signals failure. Threads write separate elements, so no lock is
  // needed.
  std::vector<std::int64_t> keys(kThreads, -1);
  std::vector<tavrin_send_pool*> pools(kThreads, nullptr);
  run_threads([&](int t) {
    keys[t] = tavrin_register_send_region(node.get(), memory + t * 2 * kRegion, kRegion);
    pools[t] = tavrin_create_send_pool(node.get(), 2, kRegion);
  });
  std::set<std::int64_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(keys[t], -1);
    ASSERT_NE(pools[t], nullptr);
    distinct.insert(keys[t]);
    const auto start = reinterpret_cast<std::uint64_t>(memory + t * 2 * kRegion);
    // The returned key is the one of NIC 0. NIC 1 has its own registration, so there the test asks
    // just for presence.
    EXPECT_EQ(n.nics()[0]->find_send_region(start, kRegion), static_cast<std::uint32_t>(keys[t]));
    EXPECT_TRUE(n.nics()[1]->find_send_region(start, kRegion).has_value());
    const auto slab = reinterpret_cast<std::uint64_t>(tavrin_pool_get(pools[t]));
    ASSERT_NE(slab, 0u);
    EXPECT_TRUE(n.nics()[0]->find_send_region(slab, kRegion).has_value());
    EXPECT_FALSE(n.nics()[1]->find_send_region(slab, kRegion).has_value());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(tavrin_test::send_pool_count(n), static_cast<std::size_t>(kThreads));
  run_threads([&](int t) { tavrin_destroy_send_pool(pools[t]); });
  // The node goes before the mapping, since its registrations still refer to this memory.
  node.reset();
  ::munmap(mapped, len);
}

// Lookups run without the list's lock while another thread appends and removes entries: a
// range only a fixed entry covers is always found with its key, a range that newer entries
// cover at times with the key of one of them or the fixed one, and an entry removed before
// the lookups began is never seen.
TEST_F(PoolConcurrentTest, SendRegionLookupsDuringAppendsAndRemovals) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::NicContext& nic = *internal(node.get()).nics()[0];
  // Made-up addresses are enough: entries go straight into the list and the lookups ask for keys,
  // without touching memory there.
  constexpr std::uint64_t kBase = 0x100000;
  constexpr std::uint32_t kFixed = 7;
  constexpr std::uint32_t kChurnKey = 0x1000;  // keys of the churning entries start here
  constexpr int kRounds = 2000;
  nic.add_send_region({kBase, kBase + 0x10000, kFixed});
  nic.add_send_region({kBase + 0x20000, kBase + 0x30000, 8});
  nic.remove_send_regions(kBase + 0x20000, kBase + 0x30000);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Seven readers run beside the main thread, which does the appending and removing.
  for (int t = 0; t < kThreads - 1; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        // Covered by the fixed entry alone.
        if (nic.find_send_region(kBase + 0x8000, 0x100) != kFixed) wrong.fetch_add(1);
        // Covered by the fixed entry and, at times, by a newer churning one.
        const auto both = nic.find_send_region(kBase, 0x100);
        // Valid churn keys run from 0x1000 to 0x17CF, one per round. A key outside them that is
        // not 7 would come from a half-written or foreign entry.
        if (!both || (*both != kFixed && (*both < kChurnKey || *both >= kChurnKey + kRounds))) {
          wrong.fetch_add(1);
        }
        if (nic.find_send_region(kBase + 0x20000, 1)) wrong.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    const std::uint64_t end = kBase + 0x1000 + static_cast<std::uint64_t>(i % 16) * 0x100;
    nic.add_send_region({kBase, end, kChurnKey + static_cast<std::uint32_t>(i)});
    // Removal goes by the exact range. Round 2 takes out the entries ending at kBase + 0x1200,
    // while those of rounds 0 and 1 stay listed for now. The fixed entry shares the start but not
    // the end, so it survives.
    if (i % 3 == 2) nic.remove_send_regions(kBase, end);
  }
  // One call per end value has to clear repeated entries as well: rounds 0 and 16 both added the
  // range ending at kBase + 0x1000, and neither removed it.
  for (int e = 0; e < 16; ++e) nic.remove_send_regions(kBase, kBase + 0x1000 + static_cast<std::uint64_t>(e) * 0x100);
  // Set after the last removal, so the readers also overlap the final clean-up. The release store
  // pairs with the acquire load in their loop condition.
  done.store(true, std::memory_order_release);
  for (std::thread& th : readers) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(nic.find_send_region(kBase, 0x100), kFixed);
}

}  // namespace
