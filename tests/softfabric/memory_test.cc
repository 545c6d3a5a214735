// Protection domains and memory registration.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "tests/support/fabric_fixture.h"
#include "tests/support/mappings.h"

namespace sft {
namespace {

TEST(Memory, RegistrationDescribesTheRangeWithDistinctKeys) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  Region a = make_region(h, 8192);
  Region b = make_region(h, 4096);
  ASSERT_TRUE(a.mr && b.mr);
  EXPECT_EQ(a.mr->addr, a.data());
  EXPECT_EQ(a.mr->length, 8192u);
  EXPECT_EQ(a.mr->pd, h.pd.get());
  EXPECT_EQ(a.mr->context, h.ctx.get());
  // Two equal keys would collapse into one element. Lkeys are compared with lkeys and rkeys with
  // rkeys; whether a region's lkey equals its own rkey is left open.
  std::set<uint32_t> keys{a.lkey(), b.lkey()};
  EXPECT_EQ(keys.size(), 2u) << "lkeys";
  keys = {a.rkey(), b.rkey()};
  EXPECT_EQ(keys.size(), 2u) << "rkeys";
}

// Registering with full access can move whole pages onto shared memory (see
// OnlyRegionsOthersReachMoveOntoSharedMemory), so bytes outside the range are at stake as well as
// those inside it.
TEST(Memory, RegistrationKeepsContentsAndNeighbours) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  // Heap memory, not page aligned, with live bytes on both sides in the same pages.
  std::vector<uint8_t> heap(3 * 4096 + 100);
  for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<uint8_t>(i * 13);
  const std::vector<uint8_t> before = heap;
  // Bytes 1000 to 8999 of the 12388 are registered, which leaves 1000 live bytes before the range
  // and 3388 after it.
  uint8_t* start = heap.data() + 1000;
  Mr mr(ibv_reg_mr(h.pd.get(), start, 8000, kAllAccess));
  ASSERT_TRUE(mr) << strerror(errno);
  EXPECT_EQ(heap, before) << "registration changes no byte";
  // Writes on both sides of the range and inside it must still work while the region is
  // registered.
  heap[0] = 0xaa;
  heap[heap.size() - 1] = 0xbb;
  start[10] = 0xcc;
  EXPECT_EQ(heap[0], 0xaa);
  EXPECT_EQ(heap[heap.size() - 1], 0xbb);
  EXPECT_EQ(start[10], 0xcc);
  mr.reset();
  EXPECT_EQ(start[10], 0xcc) << "deregistration keeps contents";
  // A neighbour this test did not write since the pattern was laid down: it must still hold 13
  // after both registration and deregistration.
  EXPECT_EQ(heap[1], before[1]);
}

// Deregistering over memory that is gone is counted (first or last page unmapped); the usual
// order, or memory that is still mapped, is not.
TEST(Memory, DeregistrationAfterUnmapIsCounted) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  constexpr size_t kLen = 3 * 4096;
  struct Case {
    const char* name;
    size_t unmap_offset, unmap_len;  // unmapped before deregistration (length 0: nothing)
    // By how much the counter must grow over this one case.
    long counted;
  };
  // Of the three pages, offset 0 is the first and 8192 the last. A hole in the middle page counts
  // 0, because the ends of the range are still mapped.
  for (const Case& c :
       {Case{"in order", 0, 0, 0}, Case{"whole range first", 0, kLen, 1}, Case{"first page first", 0, 4096, 1},
        Case{"last page first", 2 * 4096, 4096, 1}, Case{"middle page first", 4096, 4096, 0}}) {
    SCOPED_TRACE(c.name);
    void* p = ::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // The counter carries over from one case to the next, so each case looks at the difference.
    const long before = sf_unmapped_deregistrations();
    Mr mr(ibv_reg_mr(h.pd.get(), p, kLen, kAllAccess));
    ASSERT_TRUE(mr) << strerror(errno);
    // Must come before the deregistration, since that order is what is being counted. A length of
    // 0 is skipped because munmap rejects it; the range then goes at the end of the loop body,
    // after the deregistration.
    if (c.unmap_len > 0) ::munmap(static_cast<uint8_t*>(p) + c.unmap_offset, c.unmap_len);
    mr.reset();
    EXPECT_EQ(sf_unmapped_deregistrations() - before, c.counted);
    ::munmap(p, kLen);  // what is left (unmapping a hole is harmless)
  }
}

TEST(Memory, OverlappingRegistrationsAreIndependent) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  // Declared ahead of the registrations and so destroyed after them: the memory has to outlive
  // each region over it.
  Buffer buf(4 * 4096);
  buf.fill(3);
  Mr whole(ibv_reg_mr(h.pd.get(), buf.data(), buf.size(), kAllAccess));
  Mr middle(ibv_reg_mr(h.pd.get(), buf.data() + 4096, 4096, kAllAccess));
  Mr again(ibv_reg_mr(h.pd.get(), buf.data(), buf.size(), kAllAccess));
  ASSERT_TRUE(whole && middle && again);
  // Both cover exactly the same range and are alive together, so a key derived from address and
  // length alone would fail here.
  EXPECT_NE(whole->rkey, again->rkey);
  // Released in an order other than that of creation, and while a region over the same bytes lives
  // on. Only `again` may remain in the count below.
  middle.reset();
  whole.reset();
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 1);
}

struct RegCase {
  const char* name;
  // What is done to a three-page mapping before it is registered. Mapped leaves it whole, so that
  // the access flags alone cause the failure.
  enum { Unmapped, PartlyUnmapped, MiddleInaccessible, ReadOnly, Mapped } memory;
  int access;
  int expected_errno;
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class RegFailure : public ::testing::TestWithParam<RegCase> {};

TEST_P(RegFailure, FailsWithErrno) {
  const RegCase& c = GetParam();
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The range is mapped in full first and damaged afterwards, which gives a page-aligned address
  // and a known state for each page.
  void* p = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(p);
  if (c.memory == RegCase::Unmapped) munmap(base, 3 * page);
  if (c.memory == RegCase::PartlyUnmapped) munmap(base + page, page);
  // Unlike the hole above, this page is still mapped but cannot be read, so a check for the mere
  // presence of a mapping would miss it.
  if (c.memory == RegCase::MiddleInaccessible) {
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  }
  // Refused because of the flags asked for, not the memory alone: a read-only page registered with
  // access 0 is accepted further down.
  if (c.memory == RegCase::ReadOnly) {
    ASSERT_EQ(mprotect(base, 3 * page, PROT_READ), 0);
  }
  // Cleared so that a value left by an earlier call cannot pass for the expected one.
  errno = 0;
  Mr mr(ibv_reg_mr(h.pd.get(), base, 3 * page, c.access));
  EXPECT_FALSE(mr);
  EXPECT_EQ(errno, c.expected_errno);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), 0);
  // Unmapped has nothing left to release. For PartlyUnmapped the two outer pages go one by one,
  // because something else may have been mapped into the hole since.
  if (c.memory == RegCase::Mapped || c.memory == RegCase::MiddleInaccessible || c.memory == RegCase::ReadOnly) {
    munmap(base, 3 * page);
  } else if (c.memory == RegCase::PartlyUnmapped) {
    munmap(base, page);
    munmap(base + 2 * page, page);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, RegFailure,
                         ::testing::Values(RegCase{"Unmapped", RegCase::Unmapped, kAllAccess, EFAULT},
                                           RegCase{"HoleInTheMiddle", RegCase::PartlyUnmapped, kAllAccess, EFAULT},
                                           RegCase{"InaccessibleMiddle", RegCase::MiddleInaccessible, kAllAccess,
                                                   EFAULT},
                                           RegCase{"ReadOnlyForLocalWrite", RegCase::ReadOnly,
                                                   IBV_ACCESS_LOCAL_WRITE, EFAULT},
                                           // Sources (no access flags) take the short check.
                                           RegCase{"UnmappedSource", RegCase::Unmapped, 0, EFAULT},
                                           RegCase{"HoleInTheMiddleOfSource", RegCase::PartlyUnmapped, 0, EFAULT},
                                           RegCase{"InaccessibleMiddleOfSource", RegCase::MiddleInaccessible, 0,
                                                   EFAULT},
                                           // Remote write needs local write (ibv_reg_mr(3)).
                                           RegCase{"RemoteWriteWithoutLocalWrite", RegCase::Mapped,
                                                   IBV_ACCESS_REMOTE_WRITE, EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only regions other processes may reach move onto shared memory; a region that only its own
// process's operations read (no local write, no remote access) stays where it is, and still
// serves as the source of writes (read-only memory included) but never as a destination.
TEST(Memory, OnlyRegionsOthersReachMoveOntoSharedMemory) {
  // Unset, empty or "0" runs the test; another value, such as "1", skips it.
  const char* local_only = std::getenv("SOFTFABRIC_LOCAL_ONLY");
  if (local_only && *local_only && std::strcmp(local_only, "0") != 0) GTEST_SKIP() << "no shared fabric here";
  Host a = open_host("mlx5_0"), b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  struct Case {
    const char* name;
    int access;
    bool moved;
  };
  // Memory window binding alone gives neither local write nor remote access, so that region stays.
  // Remote read alone is enough to move one, though nobody writes to it.
  for (const Case& c : {Case{"none", 0, false}, Case{"mw bind", IBV_ACCESS_MW_BIND, false},
                        Case{"local write", IBV_ACCESS_LOCAL_WRITE, true},
                        Case{"remote read", IBV_ACCESS_REMOTE_READ, true}, Case{"all", kAllAccess, true}}) {
    SCOPED_TRACE(c.name);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 0x5a, 2 * page);
    // Starts 100 bytes into the first page and is one page long, so it reaches into the second.
    // The check below looks at p itself, ahead of the range: a move takes whole pages.
    Mr mr(ibv_reg_mr(a.pd.get(), static_cast<uint8_t*>(p) + 100, page, c.access));
    ASSERT_TRUE(mr) << strerror(errno);
    EXPECT_EQ(moved_to_fabric(p), c.moved) << mapping_backing(p);
    mr.reset();
    munmap(p, 2 * page);
  }

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Written before the page turns read-only; a store after the mprotect would fault.
  for (size_t i = 0; i < 64; ++i) static_cast<uint8_t*>(p)[i] = pattern_byte(9, i);
  ASSERT_EQ(mprotect(p, page, PROT_READ), 0);
  Mr src(ibv_reg_mr(a.pd.get(), p, 64, 0));
  ASSERT_TRUE(src) << strerror(errno);
  Initiator dci = make_initiator(a);
  Target t = make_target(b);
  Ah ah = make_ah(a, b);
  Region dst = make_region(b, 64);
  ASSERT_TRUE(dci.qp && t.qp && ah && dst.mr);
  // Built with dst on both sides because src is a bare registration and not a Region; the next two
  // lines point the local side at src. The remote side stays dst.
  Wr w = wr_between(ah.get(), t.dctn(), dst, dst, 64, 1, Op::Write);
  w.local_addr = reinterpret_cast<uint64_t>(p);
  w.lkey = src->lkey;
  ASSERT_EQ(post(dci, w), 0);
  auto c = poll_one(dci.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(dst.data()[i], pattern_byte(9, i)) << i;
  // A READ lands in its source: that needs local write.
  Initiator reader = make_initiator(a);
  ASSERT_TRUE(reader.qp);
  // Only the operation changes, so the read-only source becomes the place where data would land.
  // The region lacks local write, and the error must therefore be the local protection one, not a
  // remote access error.
  w.op = Op::Read;
  ASSERT_EQ(post(reader, w), 0);
  c = poll_one(reader.cq.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, IBV_WC_LOC_PROT_ERR);
  // Deregistered before the page is unmapped; the other order is what
  // DeregistrationAfterUnmapIsCounted counts.
  src.reset();
  munmap(p, page);
}

TEST(Memory, UnmappedRegistrationLeavesNoMapping) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Leaves a well-formed address with nothing behind it. A registration that put its own memory
  // there before finding the range invalid would leave a page for mincore to find.
  munmap(p, page);
  Mr mr(ibv_reg_mr(h.pd.get(), p, page, kAllAccess));
  ASSERT_FALSE(mr);
  // The range must still be unmapped: probing it must not find a page.
  unsigned char vec = 0;
  // mincore fails with ENOMEM when the range is unmapped, and it asks the kernel without touching
  // the memory, so the test itself cannot fault.
  EXPECT_EQ(mincore(p, page, &vec), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(Memory, PdsAreCountedAndReleased) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  Pd second(ibv_alloc_pd(h.ctx.get()));
  ASSERT_TRUE(second);
  // One from open_host and the second allocated here. The count is exact, so a domain left alive
  // by an earlier test in this process would fail it too.
  EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 2);
  second.reset();
  EXPECT_EQ(sf_live_objects(SF_OBJ_PD), 1);
}

}  // namespace
}  // namespace sft
