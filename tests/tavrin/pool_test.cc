// The buffer pool, send pools and send regions, through the C header on the software fabric
// (default topology: mlx5_0 and mlx5_1), with the NIC contexts' send-region lists read
// directly where the header shows nothing.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/pool.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"

namespace {

using tavrin_test::CapturedLog;
using tavrin_test::internal;
using tavrin_test::IsOk;
using tavrin_test::last_error_text;
using tavrin_test::make_node;
using tavrin_test::NodePtr;

constexpr std::string_view kPoolTarget = "tavrin::pool";
constexpr std::size_t kBufSize = 4096;

// Nothing here crosses processes. Kept out of the shared fabric, registrations skip moving
// pages onto shared files, which the tests that fill the registration table repeat tens of
// thousands of times. Set during static initialisation, before the first verbs call.
const bool kLocalOnly = ::setenv("SOFTFABRIC_LOCAL_ONLY", "1", 1) == 0;

long live(sf_obj kind) { return sf_live_objects(kind); }
long live_mrs() { return live(SF_OBJ_MR); }

// Every test leaves the process without live verbs objects once its nodes and pool handles
// are gone: nothing the pool code made outlives its owner.
class PoolTest : public ::testing::Test {
 protected:
  // If the variable could not be set, the test stops here instead of running on the shared fabric.
  void SetUp() override { ASSERT_TRUE(kLocalOnly); }
  // By now the locals of the test body are gone, so remaining objects are leaks. Expectations
  // rather than assertions are used, so the fault reset at the end is reached even after a leak
  // was reported.
  void TearDown() override {
    for (int kind = 0; kind < SF_OBJ_COUNT; ++kind) {
      EXPECT_EQ(live(static_cast<sf_obj>(kind)), 0) << "live objects of kind " << kind;
    }
    sf_reset_faults();
  }
};

// Gives a descriptor back through the node that lent it. The node pointer is not owned, so the
// smart pointer has to be declared after its node and is then destroyed before it.
struct DescDeleter {
  tavrin_node* node;
  void operator()(tavrin_buffer_desc* d) const { tavrin_free_buffer(node, d); }
};

// A private read/write mapping of `len` bytes for host memory, unmapped at scope end.
class HostMemory {
 public:
  // The mapping is page-aligned and zero-filled. A failed mapping leaves a null address for the
  // test to check, and the destructor then has nothing to unmap.
  explicit HostMemory(std::size_t len) : len_(len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    addr_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~HostMemory() {
    if (addr_ != nullptr) ::munmap(addr_, len_);
  }
  // A copy would unmap the same range a second time.
  HostMemory(const HostMemory&) = delete;
  std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return len_; }

 private:
  std::uint8_t* addr_ = nullptr;
  std::size_t len_;
};

// Lets exactly `leave` more registrations succeed and fails the one after with ENOMEM, as a
// device out of MR resources does, through the fabric's fault injection. (Filling the fabric's
// table takes 65536 registrations that each read the process's memory map: minutes on a loaded
// machine.)
class RegistrationsLeft {
 public:
  // The fabric is told which registration fails, not how many pass: with `leave` 5 it is the sixth
  // from here on.
  explicit RegistrationsLeft(unsigned leave) { sf_fail_at(SF_OP_REG_MR, leave + 1, ENOMEM); }
  // Disarms the fault, so registrations later in the same test succeed whether or not the limit
  // was reached.
  ~RegistrationsLeft() { sf_fail_at(SF_OP_REG_MR, 0, 0); }
  RegistrationsLeft(const RegistrationsLeft&) = delete;
  RegistrationsLeft& operator=(const RegistrationsLeft&) = delete;
  // The refused registration was asked for.
  bool reached() const { return sf_fail_at_pending(SF_OP_REG_MR) == 0; }
};

// ---- Buffer pool ----

TEST_F(PoolTest, SecondPoolIsRefusedAndTheFirstStays) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long before = live_mrs();
  ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 2, kBufSize), 0) << last_error_text();
  EXPECT_EQ(live_mrs(), before + 2);

  // Count and size both differ from the first pool, so the checks that follow can tell which of
  // the two is installed.
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 3, 2 * kBufSize), -1);
  EXPECT_EQ(last_error_text(),
            "tavrin_init_buffer_pool failed: buffer registration failed: buffer pool already initialized");
  // The refused pool was built and released in full.
  EXPECT_EQ(live_mrs(), before + 2);

  // Still the first pool: its buffer size and its two buffers.
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), kBufSize + 1), nullptr);
  EXPECT_EQ(last_error_text(), fmt::format("tavrin_allocate_buffer failed: buffer pool cannot serve "
                                           "request: request {} > pool buf_size {}",
                                           kBufSize + 1, kBufSize));
  // Held in smart pointers so that both buffers are still out when the third request is made, and
  // go back before the node closes.
  std::unique_ptr<tavrin_buffer_desc, DescDeleter> a(tavrin_allocate_buffer(node.get(), kBufSize),
                                                     DescDeleter{node.get()});
  std::unique_ptr<tavrin_buffer_desc, DescDeleter> b(tavrin_allocate_buffer(node.get(), kBufSize),
                                                     DescDeleter{node.get()});
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 1), nullptr);
  EXPECT_EQ(live_mrs(), before + 2) << "lending registers nothing";
}

TEST_F(PoolTest, ExhaustedPoolServesAgainWithTheFreedBuffer) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 2, kBufSize), 0) << last_error_text();

  tavrin_buffer_desc* first = tavrin_allocate_buffer(node.get(), 512);
  tavrin_buffer_desc* second = tavrin_allocate_buffer(node.get(), 512);
  ASSERT_NE(first, nullptr) << last_error_text();
  ASSERT_NE(second, nullptr) << last_error_text();
  EXPECT_NE(first->addr, second->addr);
  EXPECT_NE(first->id, second->id);

  // Drawing an id is the way to read the counter, and it advances it. If this returns 10, the
  // refused request takes 11 and the next draw gives 12, hence the + 2 below.
  const std::uint64_t id_before_third = tavrin_next_request_id(node.get());
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 512), nullptr);
  EXPECT_EQ(last_error_text(),
            "tavrin_allocate_buffer failed: buffer pool cannot serve request: all pool slots in use");
  // The refused request consumed an id all the same.
  EXPECT_EQ(tavrin_next_request_id(node.get()), id_before_third + 2);

  // Address and id are saved first because the descriptor must not be read after it has been
  // freed.
  const std::uint64_t freed_addr = first->addr;
  const std::uint64_t freed_id = first->id;
  tavrin_free_buffer(node.get(), first);
  tavrin_buffer_desc* again = tavrin_allocate_buffer(node.get(), 512);
  ASSERT_NE(again, nullptr) << last_error_text();
  // The other buffer is still lent, so the freed one is the sole candidate and its address must
  // return. The id must not: each lending gets a new one, higher than the id the refused request
  // used up.
  EXPECT_EQ(again->addr, freed_addr);
  EXPECT_NE(again->id, freed_id);
  EXPECT_GT(again->id, id_before_third + 1);
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 512), nullptr);

  tavrin_free_buffer(node.get(), second);
  tavrin_free_buffer(node.get(), again);
}

TEST_F(PoolTest, OversizeRequestFailsWithNothingLent) {
  struct Case {
    std::size_t buf_size;
    std::size_t request;
  };
  // Covers one page, the smallest possible buffer, and 12293 bytes, which is no multiple of a
  // page. In each case one byte more is refused, so the limit is the configured size and not what
  // page rounding would leave.
  const Case cases[] = {{kBufSize, kBufSize + 1}, {1, 2}, {3 * kBufSize + 5, 3 * kBufSize + 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buf_size " << c.buf_size << ", request " << c.request);
    NodePtr node = make_node({"mlx5_0"});
    ASSERT_NE(node, nullptr) << last_error_text();
    ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 1, c.buf_size), 0) << last_error_text();
    EXPECT_EQ(tavrin_allocate_buffer(node.get(), c.request), nullptr);
    EXPECT_EQ(last_error_text(), fmt::format("tavrin_allocate_buffer failed: buffer pool cannot serve request: "
                                             "request {} > pool buf_size {}",
                                             c.request, c.buf_size));
    // Exactly buf_size is still served by the one buffer, which the refusal did not take.
    tavrin_buffer_desc* full = tavrin_allocate_buffer(node.get(), c.buf_size);
    ASSERT_NE(full, nullptr) << last_error_text();
    EXPECT_EQ(full->len, c.buf_size);
    tavrin_free_buffer(node.get(), full);
  }
}

TEST_F(PoolTest, LentDescriptorShowsTheRequestedLength) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // One buffer makes every round of the loop reuse the same memory, which is what allows the
  // comparison with the previous round.
  ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 1, kBufSize), 0) << last_error_text();
  std::optional<tavrin_buffer_desc> previous;
  // The sizes go up and then down: 7 after 4096 would show a length left over from the previous
  // lending.
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, kBufSize, std::size_t{7}}) {
    SCOPED_TRACE(size);
    tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), size);
    ASSERT_NE(desc, nullptr) << last_error_text();
    EXPECT_EQ(desc->len, size);
    EXPECT_EQ(desc->nic_count, 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      const tavrin_test::NicInfo nic = tavrin_test::nic_info(node.get(), i);
      // The entries of `keys` follow the node's NIC order, and each carries what a remote writer
      // needs to reach this buffer through that NIC.
      EXPECT_EQ(std::memcmp(desc->keys[i].gid, nic.gid.data(), 16), 0) << "NIC " << i;
      EXPECT_EQ(desc->keys[i].dctn, nic.dctn) << "NIC " << i;
      EXPECT_NE(desc->keys[i].rkey, 0u) << "NIC " << i;
    }
    // The buffer is registered once per NIC, and each registration has its own key.
    EXPECT_NE(desc->keys[0].rkey, desc->keys[1].rkey);
    // The one buffer again: same memory and keys, new id and length.
    if (previous) {
      EXPECT_EQ(desc->addr, previous->addr);
      EXPECT_EQ(desc->keys[0].rkey, previous->keys[0].rkey);
      EXPECT_EQ(desc->keys[1].rkey, previous->keys[1].rkey);
      EXPECT_NE(desc->id, previous->id);
    }
    // The whole buffer is usable memory, whatever was asked for.
    std::memset(reinterpret_cast<void*>(desc->addr), 0xA5, kBufSize);
    // Copied by value, since the descriptor is freed on the next line and read again in the next
    // round.
    previous = *desc;
    tavrin_free_buffer(node.get(), desc);
  }
}

TEST_F(PoolTest, ZeroCountOrSizeFailsWithoutText) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // A known text beforehand: the refusals must leave it alone.
  ASSERT_EQ(tavrin_register_send_region_on_nic(node.get(), &node, 8, 5), -1);
  const std::string marker = last_error_text();
  ASSERT_FALSE(marker.empty());
  const long before = live_mrs();

  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 0, kBufSize), -1);
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 4, 0), -1);
  EXPECT_EQ(tavrin_init_buffer_pool(nullptr, 4, kBufSize), -1);
  EXPECT_EQ(last_error_text(), marker);
  EXPECT_EQ(live_mrs(), before);
  // No pool was installed: allocation still maps fresh memory of any size.
  tavrin_buffer_desc* big = tavrin_allocate_buffer(node.get(), 4 * kBufSize);
  ASSERT_NE(big, nullptr) << last_error_text();
  tavrin_free_buffer(node.get(), big);
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 1, kBufSize), 0) << last_error_text();
}

TEST_F(PoolTest, PoolReportsItsSize) {
  struct Case {
    std::size_t count;
    std::size_t buf_size;
    const char* expected;
  };
  // The total is divided, not the size of one buffer, and the fraction is dropped: 2 x 4096 gives
  // 0 MiB, and 3 x 700000 = 2100000 bytes is just over 2 MiB and reports 2.
  const Case cases[] = {
      {2, 4096, "BufferPool: allocated 2 x 4096 bytes (0 MiB total)"},
      {3, 1 << 20, "BufferPool: allocated 3 x 1048576 bytes (3 MiB total)"},
      {3, 700000, "BufferPool: allocated 3 x 700000 bytes (2 MiB total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    NodePtr node = make_node({"mlx5_0"});
    ASSERT_NE(node, nullptr) << last_error_text();
    // The capture has to exist before the pool is created, as the line is logged during that call.
    CapturedLog log;
    ASSERT_EQ(tavrin_init_buffer_pool(node.get(), c.count, c.buf_size), 0) << last_error_text();
    EXPECT_EQ(log.count(kPoolTarget, c.expected), 1u);
  }
}

TEST_F(PoolTest, UnmappablePoolFailsAndLeavesNothing) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long before = live_mrs();
  // Two halves of SIZE_MAX add up to SIZE_MAX - 1, so the product does not wrap. The request fails
  // because no address space can hold such a mapping.
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 2, SIZE_MAX / 2), -1);
  EXPECT_EQ(last_error_text(), "tavrin_init_buffer_pool failed: buffer registration failed: pool mmap failed");
  EXPECT_EQ(live_mrs(), before);
  // The slot stayed empty.
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 1, kBufSize), 0) << last_error_text();
}

TEST_F(PoolTest, RegistrationFailureReleasesEveryBufferMadeSoFar) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long before = live_mrs();
  {
    // Room for two buffers on both NICs and the first NIC of the third.
    RegistrationsLeft left(5);
    // Three buffers on two NICs need six registrations. Five succeed and the sixth is refused, so
    // the call has to undo two complete buffers and one half-registered buffer.
    EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 3, kBufSize), -1);
    EXPECT_EQ(last_error_text().rfind("tavrin_init_buffer_pool failed: buffer registration failed: ", 0), 0u)
        << last_error_text();
    // Confirms that the call failed at the injected limit and not earlier for another reason.
    EXPECT_TRUE(left.reached());
  }
  EXPECT_EQ(live_mrs(), before);
  EXPECT_EQ(tavrin_init_buffer_pool(node.get(), 3, kBufSize), 0) << last_error_text();
  // The limit is lifted once the block ends, and the same request now makes its 3 x 2
  // registrations.
  EXPECT_EQ(live_mrs(), before + 6);
}

TEST_F(PoolTest, ReturnToAFullPoolReleasesTheBuffer) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const tavrin::NicList& nics = internal(node.get()).nics();
  const long before = live_mrs();
  // The pools are created directly because a node accepts one pool at most, and this test needs
  // two.
  auto full = tavrin::BufferPool::create(nics, 1, kBufSize);
  auto other = tavrin::BufferPool::create(nics, 1, kBufSize);
  ASSERT_TRUE(full.ok() && other.ok());
  ASSERT_EQ(live_mrs(), before + 2);

  tavrin::BufferMap lent;
  // Lending records the buffer in `lent` under id 77 and returns a descriptor for it. Taking the
  // entry out of the map below gives the test the buffer itself, which it can then hand to the
  // wrong pool.
  auto desc = (*other)->lend(77, 10, lent);
  ASSERT_THAT(desc, IsOk());
  EXPECT_EQ(desc->id, 77u);
  EXPECT_EQ(desc->len, 10u);
  std::optional<tavrin::BufferEntry> entry = lent.take(std::uint64_t{77});
  ASSERT_TRUE(entry.has_value());
  auto* pooled = std::get_if<tavrin::PooledBuffer>(&entry->value);
  ASSERT_NE(pooled, nullptr);

  CapturedLog log;
  (*full)->put(std::move(*pooled));
  EXPECT_EQ(log.count(kPoolTarget, "BufferPool: pool full, dropping buffer (pool capacity permanently reduced)"), 1u);
  // One registration is left, that of the full pool's own buffer. The surplus buffer was released
  // when it was turned away, not kept unreachable.
  EXPECT_EQ(live_mrs(), before + 1);
  // The full pool is unchanged: one buffer, then none.
  auto kept = (*full)->lend(78, kBufSize, lent);
  // A lending that succeeds followed by one that fails shows that the capacity is still one.
  EXPECT_TRUE(kept.ok());
  EXPECT_FALSE((*full)->lend(79, 1, lent).ok());
}

// ---- Send pools ----

struct PoolHandleDeleter {
  // Gives up the host's handle. The node holds a reference of its own, so the pool itself can live
  // on after this.
  void operator()(tavrin_send_pool* p) const { tavrin_destroy_send_pool(p); }
};
using PoolPtr = std::unique_ptr<tavrin_send_pool, PoolHandleDeleter>;

TEST_F(PoolTest, OneSlabIsTakenGivenBackAndTakenAgain) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // With a single slab, a second get must fail, and each later get tells whether the slab really
  // went back.
  PoolPtr pool(tavrin_create_send_pool(node.get(), 1, 4096));
  ASSERT_NE(pool, nullptr) << last_error_text();

  void* slab = tavrin_pool_get(pool.get());
  ASSERT_NE(slab, nullptr);
  std::memset(slab, 0x5A, 4096);
  EXPECT_EQ(tavrin_pool_get(pool.get()), nullptr);
  tavrin_pool_put(pool.get(), nullptr);
  // Without a pool the slab has nowhere to go, so it stays taken and the next get must still fail.
  tavrin_pool_put(nullptr, slab);
  EXPECT_EQ(tavrin_pool_get(pool.get()), nullptr) << "a NULL put must not give anything back";
  tavrin_pool_put(pool.get(), slab);
  // Getting the same address back shows that the slab was returned to the pool and not replaced.
  EXPECT_EQ(tavrin_pool_get(pool.get()), slab);
  EXPECT_EQ(tavrin_pool_get(nullptr), nullptr);
  tavrin_destroy_send_pool(nullptr);
}

TEST_F(PoolTest, SendPoolIsListedOnTheFirstNicOnly) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  CapturedLog log;
  PoolPtr pool(tavrin_create_send_pool(node.get(), 3, 8192));
  ASSERT_NE(pool, nullptr) << last_error_text();
  ASSERT_EQ(tavrin_test::send_pool_count(n), 1u);
  // The pool has one registration for its whole slab area, so the same key is expected in the log
  // line and in the lookup of every slab.
  const std::uint32_t lkey = tavrin_test::send_pool(n, 0).slabs().lkey();
  // Whole mebibytes are reported: 3 x 8192 = 24576 bytes come out as 0 MiB.
  EXPECT_EQ(log.count(kPoolTarget, fmt::format("SendPool: 3 slabs x 8192 bytes = 0 MiB, lkey={:#x}", lkey)), 1u);

  std::vector<void*> slabs;
  for (int i = 0; i < 3; ++i) slabs.push_back(tavrin_pool_get(pool.get()));
  for (void* slab : slabs) {
    ASSERT_NE(slab, nullptr);
    const auto p = reinterpret_cast<std::uint64_t>(slab);
    EXPECT_EQ(n.nics()[0]->find_send_region(p, 8192), lkey);
    EXPECT_EQ(n.nics()[1]->find_send_region(p, 8192), std::nullopt);
  }
  // The listed range is the slab area exactly.
  const auto base = reinterpret_cast<std::uint64_t>(tavrin_test::send_pool(n, 0).slabs().base());
  EXPECT_EQ(n.nics()[0]->find_send_region(base, 3 * 8192), lkey);
  // One byte past the 24576 registered bytes must miss, since a write that trusted this key for
  // the longer range would fail on the device.
  EXPECT_EQ(n.nics()[0]->find_send_region(base, 3 * 8192 + 1), std::nullopt);
}

TEST_F(PoolTest, SendPoolReportsMebibytes) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  CapturedLog log;
  // 5 x 524288 bytes are 2.5 MiB and are reported as 2: the fraction is cut off, not rounded up.
  PoolPtr pool(tavrin_create_send_pool(node.get(), 5, 1 << 19));
  ASSERT_NE(pool, nullptr) << last_error_text();
  const std::uint32_t lkey = tavrin_test::send_pool(internal(node.get()), 0).slabs().lkey();
  EXPECT_EQ(log.count(kPoolTarget, fmt::format("SendPool: 5 slabs x 524288 bytes = 2 MiB, lkey={:#x}", lkey)), 1u);
}

TEST_F(PoolTest, DestroyedHandleLeavesThePoolToTheNode) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  const long before = live_mrs();
  tavrin_send_pool* pool = tavrin_create_send_pool(node.get(), 2, 4096);
  ASSERT_NE(pool, nullptr) << last_error_text();
  const auto base = reinterpret_cast<std::uint64_t>(tavrin_test::send_pool(n, 0).slabs().base());
  tavrin_destroy_send_pool(pool);
  // Still registered and listed until the node goes.
  EXPECT_EQ(live_mrs(), before + 1);
  EXPECT_TRUE(n.nics()[0]->find_send_region(base, 4096).has_value());
  ASSERT_EQ(tavrin_test::send_pool_count(n), 1u);
  // The remaining holder is the node. A count of 2 would mean that the destroyed handle had kept
  // its reference.
  EXPECT_EQ(tavrin_test::send_pool_holders(n, 0), 1);
}

TEST_F(PoolTest, HandleKeptAfterShutdownKeepsPoolAndNicAlive) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_send_pool* pool = tavrin_create_send_pool(node.get(), 2, 4096);
  ASSERT_NE(pool, nullptr) << last_error_text();
  void* slab = tavrin_pool_get(pool);
  ASSERT_NE(slab, nullptr);
  node.reset();
  // The host's reference holds the pool with its registration, and through it the NIC
  // context (its own areas included) and the device.
  EXPECT_GT(live_mrs(), 1);
  EXPECT_EQ(live(SF_OBJ_CONTEXT), 1);
  // Writing through the slab would crash if closing the node had unmapped the memory.
  std::memset(slab, 1, 4096);
  // The second of the two slabs can still be taken, and then the pool is empty: the free list
  // works without the node.
  EXPECT_NE(tavrin_pool_get(pool), nullptr);
  EXPECT_EQ(tavrin_pool_get(pool), nullptr);
  tavrin_destroy_send_pool(pool);
  // TearDown checks that everything is gone now.
}

// A send pool that goes takes its send-region entry with it, whoever lets it go last: the
// node at shutdown while the host's handle is gone, or the host's handle after the node.
// A NIC that outlives the pool must not keep listing a key whose region is deregistered.
TEST_F(PoolTest, DestroyedSendPoolIsNoLongerListed) {
  struct Case {
    const char* name;
    bool handle_outlives_node;
  };
  // Both orders are run because the last reference is dropped from different places, by the
  // closing node or by the destroyed handle, and the list entry has to go either way.
  for (const Case& c : {Case{"node last", false}, Case{"handle last", true}}) {
    SCOPED_TRACE(c.name);
    NodePtr node = make_node({"mlx5_0"});
    ASSERT_NE(node, nullptr) << last_error_text();
    tavrin::TavNode& n = internal(node.get());
    // Held by the test, so the NIC outlives both node and pool and can still be asked.
    const tavrin::NicRef nic = n.nics()[0];
    tavrin_send_pool* pool = tavrin_create_send_pool(node.get(), 2, 4096);
    ASSERT_NE(pool, nullptr) << last_error_text();
    const auto base = reinterpret_cast<std::uint64_t>(tavrin_test::send_pool(n, 0).slabs().base());
    ASSERT_TRUE(nic->find_send_region(base, 2 * 4096).has_value());
    if (c.handle_outlives_node) {
      node.reset();
      EXPECT_TRUE(nic->find_send_region(base, 2 * 4096).has_value()) << "the handle still holds it";
      tavrin_destroy_send_pool(pool);
    } else {
      tavrin_destroy_send_pool(pool);
      node.reset();
    }
    // A single byte is asked for as well as the whole range, so an entry that was merely shortened
    // would be noticed too.
    EXPECT_EQ(nic->find_send_region(base, 1), std::nullopt);
    EXPECT_EQ(nic->find_send_region(base, 2 * 4096), std::nullopt);
  }
  // A pool made and dropped while the node runs.
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const tavrin::NicRef nic = internal(node.get()).nics()[0];
  // Created without the node's list, so the result is the reference that keeps the pool alive.
  // Moving it into the inner scope below destroys the pool while the node is still running, and
  // the entry must vanish with it.
  auto made = tavrin::SendPool::create(nic, 3, 4096);
  ASSERT_THAT(made, IsOk());
  const auto base = reinterpret_cast<std::uint64_t>((*made)->slabs().base());
  ASSERT_TRUE(nic->find_send_region(base, 3 * 4096).has_value());
  { std::shared_ptr<tavrin::SendPool> gone = std::move(made).value(); }
  EXPECT_EQ(nic->find_send_region(base, 3 * 4096), std::nullopt);
}

TEST_F(PoolTest, SendPoolCreationFailuresAreReported) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // Zero counts, zero sizes and a null node are refused by argument checks that leave the last
  // error untouched, so the text must be the same afterwards.
  const std::string text_before = last_error_text();
  EXPECT_EQ(tavrin_create_send_pool(node.get(), 0, 4096), nullptr);
  EXPECT_EQ(tavrin_create_send_pool(node.get(), 4, 0), nullptr);
  EXPECT_EQ(tavrin_create_send_pool(nullptr, 4, 4096), nullptr);
  EXPECT_EQ(last_error_text(), text_before);

  const long before = live_mrs();
  // Fails the registration of the slab area. The node must not have listed the pool by then, or it
  // would hold one without a key.
  sf_fail_next(SF_OP_REG_MR, 1, ENOMEM);
  EXPECT_EQ(tavrin_create_send_pool(node.get(), 4, 4096), nullptr);
  EXPECT_EQ(last_error_text().rfind("tavrin_create_send_pool failed: buffer registration failed: ", 0), 0u)
      << last_error_text();
  EXPECT_EQ(live_mrs(), before);
  EXPECT_TRUE(tavrin_test::send_pool_count(internal(node.get())) == 0);

  // A product that overflows is refused as a mapping failure, not wrapped around.
  EXPECT_EQ(tavrin_create_send_pool(node.get(), SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(last_error_text().rfind("tavrin_create_send_pool failed: buffer registration failed: ", 0), 0u)
      << last_error_text();
  EXPECT_TRUE(tavrin_test::send_pool_count(internal(node.get())) == 0);
}

// ---- Send regions ----

TEST_F(PoolTest, SendRegionOnEveryNicReturnsTheFirstKey) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  HostMemory mem(3 * 4096);
  ASSERT_NE(mem.data(), nullptr);
  const long before = live_mrs();
  const std::uint64_t id_before = tavrin_next_request_id(node.get());

  // The region starts 100 bytes into a page and its 5000 bytes run on into the next one. Listing
  // keeps the exact bounds, so a lookup of 5001 bytes fails although the page goes on.
  const std::int64_t key = tavrin_register_send_region(node.get(), mem.data() + 100, 5000);
  ASSERT_NE(key, -1) << last_error_text();
  EXPECT_GE(key, 0);
  // Keys are 32 bits wide and returned in 64, which leaves -1 free to signal failure without
  // clashing with a real key.
  EXPECT_LE(key, std::int64_t{UINT32_MAX});
  EXPECT_EQ(live_mrs(), before + 2);
  const auto start = reinterpret_cast<std::uint64_t>(mem.data() + 100);
  const auto on0 = n.nics()[0]->find_send_region(start, 5000);
  const auto on1 = n.nics()[1]->find_send_region(start, 5000);
  ASSERT_TRUE(on0 && on1);
  EXPECT_EQ(*on0, static_cast<std::uint32_t>(key));
  // The caller receives the first NIC's key alone; on other NICs a write finds the right key
  // through the list.
  EXPECT_NE(*on1, *on0);
  EXPECT_EQ(n.nics()[0]->find_send_region(start, 5001), std::nullopt);
  // One id went to the region's entry.
  EXPECT_EQ(tavrin_next_request_id(node.get()), id_before + 2);
}

TEST_F(PoolTest, SendRegionOnOneNic) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  HostMemory mem(4096);
  ASSERT_NE(mem.data(), nullptr);
  const auto start = reinterpret_cast<std::uint64_t>(mem.data());
  const long before = live_mrs();

  // The key returned here belongs to the NIC that was asked for, not to the first one.
  const std::int64_t key = tavrin_register_send_region_on_nic(node.get(), mem.data(), 4096, 1);
  ASSERT_NE(key, -1) << last_error_text();
  EXPECT_EQ(n.nics()[1]->find_send_region(start, 4096), static_cast<std::uint32_t>(key));
  EXPECT_EQ(n.nics()[0]->find_send_region(start, 4096), std::nullopt);
  EXPECT_EQ(live_mrs(), before + 1);

  // 2 is the first index past the end, and SIZE_MAX would slip through a check that adds to the
  // index and wraps.
  for (std::size_t nic : {std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(nic);
    EXPECT_EQ(tavrin_register_send_region_on_nic(node.get(), mem.data(), 4096, nic), -1);
    EXPECT_EQ(last_error_text(), "tavrin_register_send_region_on_nic failed: no NIC available");
  }
  EXPECT_EQ(live_mrs(), before + 1);
}

// A send region's registration is kept under an ordinary request id, which the host never
// gets but can hit by accident (ids are sequential). Freeing by that id leaves the region
// registered and listed, so writes from its memory keep working, with its own key.
TEST_F(PoolTest, SendRegionCannotBeFreedByItsId) {
  for (const bool one_nic : {false, true}) {
    SCOPED_TRACE(one_nic ? "region on one NIC" : "region on every NIC");
    tavrin_test::NodePair pair = tavrin_test::make_node_pair();
    ASSERT_TRUE(pair.ok()) << last_error_text();
    tavrin::TavNode& a = internal(pair.a.get());
    HostMemory mem(4096);
    ASSERT_NE(mem.data(), nullptr);
    std::memset(mem.data(), 0x5A, mem.size());
    // Ids are handed out one after another, so the region registered next takes the one after this
    // draw. A call that draws an id in between would make the guess wrong.
    const std::uint64_t region_id = tavrin_next_request_id(pair.a.get()) + 1;
    const std::int64_t key = one_nic ? tavrin_register_send_region_on_nic(pair.a.get(), mem.data(), 4096, 0)
                                     : tavrin_register_send_region(pair.a.get(), mem.data(), 4096);
    ASSERT_NE(key, -1) << last_error_text();
    // Counted after the region exists, so the comparison below shows that freeing by id left its
    // registration in place.
    const long mrs = live_mrs();

    CapturedLog log;
    tavrin_free_buffer_by_id(pair.a.get(), region_id);
    EXPECT_EQ(live_mrs(), mrs);
    const auto start = reinterpret_cast<std::uint64_t>(mem.data());
    EXPECT_EQ(a.nics()[0]->find_send_region(start, 4096), static_cast<std::uint32_t>(key));
    EXPECT_EQ(log.count("tavrin::node", fmt::format("free_buffer: id {} names a send region, which "
                                                    "stays registered until shutdown",
                                                    region_id)),
              1u)
        << ::testing::PrintToString(log.messages());

    std::unique_ptr<tavrin_buffer_desc, DescDeleter> target(tavrin_allocate_buffer(pair.b.get(), 4096),
                                                            DescDeleter{pair.b.get()});
    ASSERT_NE(target, nullptr) << last_error_text();
    // This counter rises when a write has to register its source on the fly. Staying equal across
    // the write shows that the memory was found among the send regions.
    const std::uint64_t registrations = a.nics()[0]->counters().lkey_registrations.load();
    ASSERT_EQ(tavrin_write_one_on_nic(pair.a.get(), 0, target.get(), mem.data(), 4096, 0, 0), 0) << last_error_text();
    EXPECT_EQ(a.nics()[0]->counters().lkey_registrations.load(), registrations);
    // Both nodes live in this process, so the target can be compared directly through its address.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(target->addr), mem.data(), 4096), 0);
  }
}

TEST_F(PoolTest, SendRegionArgumentChecksComeFirst) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  HostMemory mem(4096);
  ASSERT_NE(mem.data(), nullptr);
  const long before = live_mrs();
  const std::string text_before = last_error_text();
  const std::uint64_t id_before = tavrin_next_request_id(node.get());
  EXPECT_EQ(tavrin_register_send_region(node.get(), nullptr, 4096), -1);
  EXPECT_EQ(tavrin_register_send_region(node.get(), mem.data(), 0), -1);
  EXPECT_EQ(tavrin_register_send_region(nullptr, mem.data(), 4096), -1);
  EXPECT_EQ(tavrin_register_send_region_on_nic(node.get(), nullptr, 4096, 0), -1);
  EXPECT_EQ(tavrin_register_send_region_on_nic(node.get(), mem.data(), 0, 0), -1);
  EXPECT_EQ(tavrin_register_send_region_on_nic(nullptr, mem.data(), 4096, 0), -1);
  // Invalid length comes before the NIC index.
  EXPECT_EQ(tavrin_register_send_region_on_nic(node.get(), mem.data(), 0, 9), -1);
  EXPECT_EQ(last_error_text(), text_before);
  EXPECT_EQ(live_mrs(), before);
  // None of the refused calls drew an id: the second draw directly follows the first.
  EXPECT_EQ(tavrin_next_request_id(node.get()), id_before + 1);
}

TEST_F(PoolTest, UnregistrableSendRegionLeavesNothing) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  // A range that is reserved but not accessible.
  void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  const long before = live_mrs();
  const std::uint64_t id_before = tavrin_next_request_id(node.get());
  const std::string prefix = "failed: buffer registration failed: ";
  EXPECT_EQ(tavrin_register_send_region(node.get(), hole, 4096), -1);
  // Only the beginning is compared, because the rest of the text depends on the registration
  // error.
  EXPECT_EQ(last_error_text().rfind("tavrin_register_send_region " + prefix, 0), 0u) << last_error_text();
  EXPECT_EQ(tavrin_register_send_region_on_nic(node.get(), hole, 4096, 1), -1);
  EXPECT_EQ(last_error_text().rfind("tavrin_register_send_region_on_nic " + prefix, 0), 0u) << last_error_text();
  EXPECT_EQ(live_mrs(), before);
  const auto start = reinterpret_cast<std::uint64_t>(hole);
  EXPECT_EQ(n.nics()[0]->find_send_region(start, 4096), std::nullopt);
  EXPECT_EQ(n.nics()[1]->find_send_region(start, 4096), std::nullopt);
  // This differs from a refused buffer request, which does use up its id.
  EXPECT_EQ(tavrin_next_request_id(node.get()), id_before + 1) << "a failed registration takes no id";
  ::munmap(hole, 4096);
}

TEST_F(PoolTest, SendRegionFailingOnTheSecondNicIsRolledBack) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  HostMemory mem(2 * 4096);
  ASSERT_NE(mem.data(), nullptr);
  const auto start = reinterpret_cast<std::uint64_t>(mem.data());
  // The same range listed earlier on NIC 0: the failed call must not take it away.
  const std::int64_t earlier = tavrin_register_send_region_on_nic(node.get(), mem.data(), mem.size(), 0);
  ASSERT_NE(earlier, -1) << last_error_text();
  const long before = live_mrs();
  // Counts the node's kept registrations. A failed call that left an entry for NIC 0 alone would
  // raise it.
  const std::size_t entries_before = tavrin_test::buffer_count(n);
  {
    RegistrationsLeft left(1);  // NIC 0 gets the last one, NIC 1 none
    EXPECT_EQ(tavrin_register_send_region(node.get(), mem.data(), mem.size()), -1);
    EXPECT_EQ(last_error_text().rfind("tavrin_register_send_region failed: buffer registration failed: ", 0), 0u)
        << last_error_text();
    EXPECT_TRUE(left.reached());
  }
  EXPECT_EQ(live_mrs(), before);
  EXPECT_EQ(tavrin_test::buffer_count(n), entries_before);
  // The earlier entry covers the very same range, so an undo that removed by range would take it
  // away as well. The lookup must still give the earlier key.
  EXPECT_EQ(n.nics()[0]->find_send_region(start, mem.size()), static_cast<std::uint32_t>(earlier));
  EXPECT_EQ(n.nics()[1]->find_send_region(start, mem.size()), std::nullopt);

  // With room again the same call succeeds and lists the range on both.
  const std::int64_t key = tavrin_register_send_region(node.get(), mem.data(), mem.size());
  ASSERT_NE(key, -1) << last_error_text();
  // Two entries now cover this range on NIC 0, and the lookup returns the key of the newer one.
  EXPECT_EQ(n.nics()[0]->find_send_region(start, mem.size()), static_cast<std::uint32_t>(key));
  EXPECT_TRUE(n.nics()[1]->find_send_region(start, mem.size()).has_value());
}

TEST_F(PoolTest, SendRegionsOutliveNothingAtShutdown) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  HostMemory mem(4096);
  ASSERT_NE(mem.data(), nullptr);
  ASSERT_NE(tavrin_register_send_region(node.get(), mem.data(), 4096), -1) << last_error_text();
  // Lists the same memory a second time on NIC 1, so shutdown has to release two registrations of
  // one range there.
  ASSERT_NE(tavrin_register_send_region_on_nic(node.get(), mem.data(), 4096, 1), -1) << last_error_text();
  ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 2, kBufSize), 0) << last_error_text();
  // Left lent on purpose: closing the node has to release a buffer that was not given back.
  tavrin_buffer_desc* lent = tavrin_allocate_buffer(node.get(), 64);
  ASSERT_NE(lent, nullptr) << last_error_text();
  PoolPtr pool(tavrin_create_send_pool(node.get(), 2, 4096));
  ASSERT_NE(pool, nullptr) << last_error_text();
  // The handle goes first here, which leaves the node as the pool's last holder when it closes.
  pool.reset();
  node.reset();  // the descriptor block goes with its node (under ASan: no leak, no double free)
  // Host memory is never unmapped by the library.
  mem.data()[0] = 1;
}

// ---- Writes from send-pool slabs ----

TEST_F(PoolTest, WriteFromSlabThroughSecondNicRegistersOnTheFly) {
  // The second node lists its devices in the opposite order, so equal NIC indexes on the two nodes
  // mean different devices.
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_1", "mlx5_0"});
  ASSERT_TRUE(pair.ok()) << last_error_text();
  tavrin_buffer_desc* target = tavrin_allocate_buffer(pair.b.get(), 4096);
  ASSERT_NE(target, nullptr) << last_error_text();
  PoolPtr pool(tavrin_create_send_pool(pair.a.get(), 2, 4096));
  ASSERT_NE(pool, nullptr) << last_error_text();
  auto* slab = static_cast<std::uint8_t*>(tavrin_pool_get(pool.get()));
  ASSERT_NE(slab, nullptr);
  for (int i = 0; i < 4096; ++i) slab[i] = static_cast<std::uint8_t>(i * 7);

  tavrin_stats nic0{};
  tavrin_stats nic1{};
  ASSERT_EQ(tavrin_nic_stats(pair.a.get(), 0, &nic0), 0);
  ASSERT_EQ(tavrin_nic_stats(pair.a.get(), 1, &nic1), 0);
  // The counters accumulate over the life of the NIC, so the checks compare with these starting
  // values.
  const std::uint64_t regs0 = nic0.lkey_registrations;
  const std::uint64_t regs1 = nic1.lkey_registrations;

  ASSERT_EQ(tavrin_write_one_on_nic(pair.a.get(), 0, target, slab, 4096, 0, 0), 0) << last_error_text();
  ASSERT_EQ(tavrin_nic_stats(pair.a.get(), 0, &nic0), 0);
  EXPECT_EQ(nic0.lkey_registrations, regs0) << "NIC 0 finds the slab among its send regions";

  // The slab is registered on NIC 0 alone, so NIC 1 finds no region for it and has to register the
  // source itself, exactly once. Starting 1024 bytes into the slab makes the source an inner part
  // of it.
  ASSERT_EQ(tavrin_write_one_on_nic(pair.a.get(), 1, target, slab + 1024, 1024, 0, 0), 0) << last_error_text();
  ASSERT_EQ(tavrin_nic_stats(pair.a.get(), 1, &nic1), 0);
  EXPECT_EQ(nic1.lkey_registrations, regs1 + 1);

  const auto* landed = reinterpret_cast<const std::uint8_t*>(target->addr);
  EXPECT_EQ(std::memcmp(landed, slab + 1024, 1024), 0);
  // The second write covered bytes 0 to 1023 of the target, so bytes 1024 to 4095 must still hold
  // what the first write put there.
  EXPECT_EQ(std::memcmp(landed + 1024, slab + 1024, 3072), 0);
  tavrin_free_buffer(pair.b.get(), target);
}

}  // namespace
