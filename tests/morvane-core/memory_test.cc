// Slab pool over the software fabric: hand-out order, reuse order, misuse that must change
// nothing, the huge-page fallback, and what a failed creation leaves behind.
#include "morvane-core/src/memory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/log.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"

namespace {

using morvane_core::DeviceContext;
using morvane_core::Slab;
using morvane_core::SlabPool;
using morvane_core::SlabPoolError;
using tavrin_test::IsOk;
namespace log = morvane_core::log;

// The misaligned case below spells this size as 4096 in its expected log text, so the two change
// together.
constexpr std::size_t kSlab = 4096;

// Opens a fresh device for each test and notes two fabric counters, which TearDown checks again.
// Pools are locals of the test bodies, so they are already destroyed when TearDown runs and the
// counters must be back at their starting values.
class SlabPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears faults an earlier test may have left armed, which could otherwise hit the device open
    // below.
    sf_reset_faults();
    auto dev = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(dev, IsOk());
    device_.emplace(std::move(dev).value());
    // Both baselines are read after the open, so whatever the device itself holds is not counted
    // against a pool.
    mrs_before_ = sf_live_objects(SF_OBJ_MR);
    unmapped_deregs_before_ = sf_unmapped_deregistrations();
  }
  void TearDown() override {
    sf_reset_faults();
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_) << "a registration outlived its pool";
    // Guards the teardown order inside the pool: the memory must be deregistered while it is still
    // mapped, then unmapped.
    EXPECT_EQ(sf_unmapped_deregistrations(), unmapped_deregs_before_)
        << "a registration was released after its mapping";
  }

  // Creates a pool or ends the process. ASSERT macros need a function returning void, and after a
  // failure there is no pool to return, hence the recorded failure followed by abort.
  SlabPool make_pool(std::size_t count, std::size_t size, bool huge = false) {
    auto pool = SlabPool::create(*device_, count, size, huge);
    if (!pool.ok()) {
      ADD_FAILURE() << pool.error().message();
      std::abort();
    }
    return std::move(pool).value();
  }

  // Debug records of the memory target since the last call.
  std::vector<std::string> memory_records() { return log_.take("morvane_core::memory", log::Level::Debug); }

  // Allocates until the pool is empty and returns the indices in hand-out order. A Slab going out
  // of scope does not return itself, so the pool stays exhausted afterwards, which the free tests
  // rely on.
  static std::vector<std::size_t> drain(SlabPool& pool) {
    std::vector<std::size_t> out;
    while (std::optional<Slab> s = pool.alloc()) out.push_back(s->index);
    return out;
  }

  std::optional<DeviceContext> device_;
  long mrs_before_ = 0;
  long unmapped_deregs_before_ = 0;
  tavrin_test::CapturedLog log_;
};

TEST_F(SlabPoolTest, HandsOutSlabsInAscendingOrderThenNothing) {
  SlabPool pool = make_pool(4, kSlab);
  ASSERT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_ + 1) << "one registration for the whole pool";
  auto* base = static_cast<std::uint8_t*>(pool.base());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(pool.total_len(), 4 * kSlab);
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<Slab> s = pool.alloc();
    ASSERT_TRUE(s.has_value()) << "slab " << i;
    EXPECT_EQ(s->index, i);
    EXPECT_EQ(s->addr, base + i * kSlab);
    EXPECT_EQ(s->len, kSlab);
    // Every byte of the slab is mapped and writable.
    std::memset(s->addr, static_cast<int>(0xa0 + i), s->len);
  }
  EXPECT_FALSE(pool.alloc().has_value());
  // Read back only after all four slabs were filled, so an overlap would show: base[4095] must
  // still be 0xa0 after slab 1 was filled with 0xa1, and base[16383] must be 0xa3.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(base[i * kSlab + kSlab - 1], 0xa0 + i);
  // Running out of slabs is an ordinary result, reported by the empty optional and not logged.
  EXPECT_TRUE(memory_records().empty());
}

TEST_F(SlabPoolTest, ReturnedSlabsComeBackInTheOrderTheyWereFreed) {
  SlabPool pool = make_pool(4, kSlab);
  ASSERT_EQ(drain(pool).size(), 4u);
  pool.free_index(2);
  pool.free_ptr(static_cast<std::uint8_t*>(pool.base()));  // slab 0, by address
  // Index 2 was freed first and comes out first. A last-in, first-out list or a sorted one would
  // give 0, 2 instead.
  EXPECT_EQ(drain(pool), (std::vector<std::size_t>{2, 0}));
  EXPECT_TRUE(memory_records().empty());
}

TEST_F(SlabPoolTest, DoubleFreeIsLoggedAndTheSlabIsHandedOutOnce) {
  SlabPool pool = make_pool(4, kSlab);
  ASSERT_EQ(drain(pool).size(), 4u);
  pool.free_index(2);
  // Shows that the first free is silent, and so ties the record checked next to the second free.
  EXPECT_TRUE(memory_records().empty());
  pool.free_index(2);
  EXPECT_EQ(memory_records(), (std::vector<std::string>{"SlabPool: double-free of slab index 2 ignored"}));
  // If the second free had queued the index again, this would be 2, 2 and two users would share
  // one slab.
  EXPECT_EQ(drain(pool), (std::vector<std::size_t>{2}));
}

TEST_F(SlabPoolTest, FreeingASlabNeverHandedOutIsADoubleFree) {
  SlabPool pool = make_pool(4, kSlab);
  pool.free_index(3);  // still in the free list
  // The pool reports a slab that was never handed out just like one already returned: either way
  // it is in the free list.
  EXPECT_EQ(memory_records(), (std::vector<std::string>{"SlabPool: double-free of slab index 3 ignored"}));
  EXPECT_EQ(drain(pool), (std::vector<std::size_t>{0, 1, 2, 3}));
}

// Each bad return leaves every slab handed out (nothing comes back) and logs one record.
TEST_F(SlabPoolTest, BadReturnsAreLoggedAndChangeNothing) {
  SlabPool pool = make_pool(4, kSlab);
  ASSERT_EQ(drain(pool).size(), 4u);
  // Kept as an integer because some cases need addresses outside the mapping, which pointer
  // arithmetic may not form.
  const auto base = reinterpret_cast<std::uintptr_t>(pool.base());
  const std::string end = fmt::format("{:#x}", base + 4 * kSlab);
  const std::string lo = fmt::format("{:#x}", base);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string record;
  };
  // Valid indices are 0 to 3, so 4 is the first one refused. base + 100 is inside the range and
  // fails on alignment alone. The end and base - 4096 are whole slabs away from the base, so only
  // the range check can refuse them. Null is reported as an address outside the pool.
  const std::vector<Case> cases = {
      {"index == count", [&] { pool.free_index(4); }, "SlabPool: free of out-of-range slab index 4 ignored"},
      {"huge index", [&] { pool.free_index(SIZE_MAX); },
       fmt::format("SlabPool: free of out-of-range slab index {} ignored", SIZE_MAX)},
      {"misaligned", [&] { pool.free_ptr(reinterpret_cast<void*>(base + 100)); },
       fmt::format("SlabPool::free_ptr: pointer {:#x} not aligned to slab size 4096", base + 100)},
      {"one past the end", [&] { pool.free_ptr(reinterpret_cast<void*>(base + 4 * kSlab)); },
       fmt::format("SlabPool::free_ptr: pointer {} outside pool [{}, {})", end, lo, end)},
      {"below the base", [&] { pool.free_ptr(reinterpret_cast<void*>(base - kSlab)); },
       fmt::format("SlabPool::free_ptr: pointer {:#x} outside pool [{}, {})", base - kSlab, lo, end)},
      {"null", [&] { pool.free_ptr(nullptr); },
       fmt::format("SlabPool::free_ptr: pointer 0x0 outside pool [{}, {})", lo, end)},
  };
  // The cases share one drained pool. A return wrongly accepted shows at once in alloc, and each
  // check takes the records, so the next case starts with an empty log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    EXPECT_EQ(memory_records(), (std::vector<std::string>{c.record}));
    EXPECT_FALSE(pool.alloc().has_value()) << "a bad return made a slab available";
  }
}

// A slab size that does not divide the page: the last slab still ends inside the mapping and
// an address inside a slab is refused even where it is page-aligned.
TEST_F(SlabPoolTest, OddSlabSizeAddressesAndAlignment) {
  constexpr std::size_t kOdd = 1000;
  SlabPool pool = make_pool(5, kOdd);
  auto* base = static_cast<std::uint8_t*>(pool.base());
  std::vector<Slab> slabs;
  while (std::optional<Slab> s = pool.alloc()) slabs.push_back(*s);
  ASSERT_EQ(slabs.size(), 5u);
  // Slabs are packed without padding to the page: 4 * 1000 = 4000. This slab covers bytes 4000 to
  // 4999 and so crosses the page boundary at 4096.
  EXPECT_EQ(slabs[4].addr, base + 4000);
  std::memset(slabs[4].addr, 0x5a, kOdd);
  // Offset 4096 lies inside the 5000-byte pool but 4096 % 1000 is 96, so it is not the start of a
  // slab.
  pool.free_ptr(base + 4096);
  EXPECT_EQ(memory_records(),
            (std::vector<std::string>{fmt::format("SlabPool::free_ptr: pointer {:#x} not aligned to slab size 1000",
                                                  reinterpret_cast<std::uintptr_t>(base + 4096))}));
  // 3000 / 1000 = 3 with no remainder, so slab 3 is the only one that comes back.
  pool.free_ptr(base + 3000);
  EXPECT_EQ(drain(pool), (std::vector<std::size_t>{3}));
}

// Tells whether the kernel has a huge page to give. The two huge page tests skip on opposite
// answers. An unreadable file or a missing line counts as none.
bool free_huge_pages() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long n = 0;
    // sscanf returns 1 only if the label matches and a number follows, so other lines are passed
    // over.
    if (std::sscanf(line.c_str(), "HugePages_Free: %lu", &n) == 1) return n > 0;
  }
  return false;
}

TEST_F(SlabPoolTest, WithoutHugePagesFallsBackToRegularPagesAndSaysSo) {
  if (free_huge_pages()) GTEST_SKIP() << "this machine has free huge pages; no fallback to see";
  SlabPool pool = make_pool(4, kSlab, /*huge=*/true);
  EXPECT_EQ(memory_records(), (std::vector<std::string>{"hugepage mmap failed, falling back to regular pages"}));
  EXPECT_EQ(drain(pool), (std::vector<std::size_t>{0, 1, 2, 3}));
  std::memset(pool.base(), 1, pool.total_len());
}

TEST_F(SlabPoolTest, WithHugePagesAvailableUsesThemSilently) {
  if (!free_huge_pages()) GTEST_SKIP() << "no free huge pages on this machine";
  // 15000 bytes is less than a huge page and no multiple of one, so the requested size does not
  // match the page size.
  SlabPool pool = make_pool(3, 5000, /*huge=*/true);
  EXPECT_TRUE(memory_records().empty());
  std::memset(pool.base(), 1, pool.total_len());
}

TEST_F(SlabPoolTest, WithoutHugePagesRequestedNoFallbackRecord) {
  SlabPool pool = make_pool(2, kSlab, /*huge=*/false);
  EXPECT_TRUE(memory_records().empty());
}

// Total size of the process's mappings (first field of /proc/self/statm), in bytes.
std::size_t mapped_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  in >> pages;
  // The field counts pages of address space, not resident memory, so a mapping shows up even if it
  // was never touched.
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(SlabPoolTest, RegistrationFailureLeavesNoMappingBehind) {
  // Large enough that a leaked mapping cannot hide in the noise of other allocations.
  constexpr std::size_t kCount = 1024, kSize = 64 * 1024;
  for (bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "huge pages asked" : "regular pages");
    const std::size_t before = mapped_bytes();
    // Fails just the next registration. By then the memory is mapped, so create has to undo the
    // mapping itself.
    sf_fail_next(SF_OP_REG_MR, 1, EFAULT);
    auto pool = SlabPool::create(*device_, kCount, kSize, huge);
    ASSERT_FALSE(pool.ok());
    ASSERT_TRUE(pool.error().is<SlabPoolError::RegisterFailed>());
    const std::string msg = pool.error().message();
    // rfind with position 0 tests for a prefix. The address after it varies from run to run, so
    // the text is checked in two pieces around it.
    EXPECT_EQ(msg.rfind("memory registration failed: failed to register memory region at 0x", 0), 0u) << msg;
    EXPECT_NE(msg.find(fmt::format(" len {}: failed to register memory region (for GPU memory, "
                                   "ensure nvidia_peermem is loaded)",
                                   kCount * kSize)),
              std::string::npos)
        << msg;
    // The pool would take 64 MiB. Allowing 32 MiB of growth tolerates unrelated allocations and
    // still catches a leak.
    EXPECT_LT(mapped_bytes(), before + kCount * kSize / 2) << "the mapping was not unmapped";
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_);
  }
  // Drops the records unread: the huge page pass may log the fallback, depending on the machine.
  memory_records();
  // The fault was consumed; the next creation works.
  EXPECT_TRUE(SlabPool::create(*device_, 4, kSlab, false).ok());
}

TEST_F(SlabPoolTest, DroppingThePoolReleasesRegistrationAndMapping) {
  constexpr std::size_t kCount = 1024, kSize = 64 * 1024;
  const std::size_t before = mapped_bytes();
  {
    SlabPool pool = make_pool(kCount, kSize);
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_ + 1);
    EXPECT_GE(mapped_bytes(), before + kCount * kSize);
    // A moved pool keeps the one registration and mapping.
    SlabPool moved = std::move(pool);
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_ + 1);
    EXPECT_TRUE(moved.alloc().has_value());
    // Assigned over, a pool gives up its own registration and mapping first.
    SlabPool other = make_pool(4, kSlab);
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_ + 2);
    // The 4-slab pool's registration goes and the large pool's changes hands, so the count falls
    // from two above the baseline to one.
    other = std::move(moved);
    EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_ + 1);
    EXPECT_TRUE(other.alloc().has_value());
  }
  // Three pool objects were destroyed but only one still owned anything. Moved-from pools must
  // release nothing.
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_);
  EXPECT_LT(mapped_bytes(), before + kCount * kSize / 2);
}

TEST_F(SlabPoolTest, MappingFailuresAreReported) {
  struct Case {
    const char* what;
    std::size_t count, size;
  };
  // 2^40 slabs of 2^20 bytes make 2^60 bytes, which fits in size_t but not in the address space.
  // In the second case (2^63 - 1) * 3 does not fit in 64 bits at all. Both must end in the same
  // out-of-memory error.
  const std::vector<Case> cases = {
      {"more than the address space", std::size_t{1} << 40, std::size_t{1} << 20},
      {"product overflows", SIZE_MAX / 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = mapped_bytes();
    auto pool = SlabPool::create(*device_, c.count, c.size, false);
    ASSERT_FALSE(pool.ok());
    ASSERT_TRUE(pool.error().is<SlabPoolError::MmapFailed>());
    EXPECT_EQ(pool.error().message(), "mmap failed: Cannot allocate memory (os error 12)");
    EXPECT_LT(mapped_bytes(), before + (std::size_t{1} << 30));
  }
  // A pool of no slabs has length zero, which mmap refuses with EINVAL, so the message differs
  // from the cases above.
  auto zero = SlabPool::create(*device_, 0, kSlab, false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "mmap failed: Invalid argument (os error 22)");
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs_before_);
}

}  // namespace
