// Buffers lent to peers: descriptors, registration on the first 8 NICs, ids, freeing, through
// the C header on the software fabric. The process sees ten RoCE devices (mlx5_0 .. mlx5_9),
// so one node can have more NICs than a descriptor holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"

namespace {

using tavrin_test::CapturedLog;
using tavrin_test::IsOk;
using tavrin_test::last_error_text;
using tavrin_test::make_node;
using tavrin_test::NodePtr;

// In place before the first verbs call of the process (static initialisation).
const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 10}));

// The count covers the whole process, and a node registers receive and scratch memory of its own.
// The tests therefore take a baseline after the node exists and compare differences, never
// absolute values.
long live_mrs() { return sf_live_objects(SF_OBJ_MR); }

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Whether [p, p + 1) is mapped in this process.
bool mapped(const void* p) {
  // mincore accepts only a page-aligned address, so the pointer is rounded down to the start of
  // its page first. With 4096-byte pages, 0x7f0000001234 becomes 0x7f0000001000.
  const long page = ::sysconf(_SC_PAGESIZE);
  auto base = reinterpret_cast<std::uintptr_t>(p) & ~static_cast<std::uintptr_t>(page - 1);
  unsigned char vec = 0;
  // Only success or failure matters here: mincore fails with ENOMEM for an unmapped page, while
  // the residency bit it writes to vec is ignored. A page that something else has mapped again at
  // the same address would also count as mapped.
  return ::mincore(reinterpret_cast<void*>(base), 1, &vec) == 0;
}

tavrin_config small_config() {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 4;
  config.recv_slot_count = 256;
  return config;
}

struct NotANode {
  std::uint64_t word = 0x1234;
};

TEST(BufferTest, OneNicDescriptorFillsEntryZeroOnly) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 8192);
  ASSERT_NE(desc, nullptr) << last_error_text();

  // The length is the size asked for, not a size rounded up to whole pages; the one-byte test
  // below depends on the same rule.
  EXPECT_EQ(desc->len, 8192u);
  EXPECT_NE(desc->addr, 0u);
  EXPECT_EQ(desc->nic_count, 1u);
  const tavrin_test::NicInfo nic = tavrin_test::nic_info(node.get(), 0);
  EXPECT_EQ(std::memcmp(desc->keys[0].gid, nic.gid.data(), 16), 0);
  EXPECT_EQ(desc->keys[0].dctn, nic.dctn);
  EXPECT_EQ(desc->keys[0].lid, nic.lid);
  EXPECT_NE(desc->keys[0].rkey, 0u);
  EXPECT_TRUE(all_zero(desc->keys[0].reserved, sizeof desc->keys[0].reserved));
  // Checks the raw bytes of keys[1] to keys[7] in one span, 7 * sizeof(tavrin_nic_key), so any
  // padding inside the entries has to be zero as well.
  EXPECT_TRUE(all_zero(&desc->keys[1], sizeof(tavrin_nic_key) * 7)) << "entries 1-7 must be zero";
  // The mapping is the library's, readable and writable by the host.
  std::memset(reinterpret_cast<void*>(desc->addr), 0xAB, desc->len);
  tavrin_free_buffer(node.get(), desc);
}

TEST(BufferTest, TenNicsRegisterOnTheFirstEightOnly) {
  // Few initiators and slots per NIC: ten default-sized NICs do not fit the fabric's arena.
  tavrin_config config = small_config();
  NodePtr node = make_node(
      {"mlx5_0", "mlx5_1", "mlx5_2", "mlx5_3", "mlx5_4", "mlx5_5", "mlx5_6", "mlx5_7", "mlx5_8", "mlx5_9"}, &config);
  ASSERT_NE(node, nullptr) << last_error_text();
  ASSERT_EQ(tavrin_nic_count(node.get()), 10u);
  // Taken after the node is up, so the regions its ten NICs hold for themselves are already
  // counted and the difference below belongs to the buffer alone.
  const long before = live_mrs();
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 4096);
  ASSERT_NE(desc, nullptr) << last_error_text();
  EXPECT_EQ(live_mrs() - before, 8) << "one region per NIC, NICs 8 and 9 none";
  EXPECT_EQ(desc->nic_count, 8u);
  // Entry i has to describe NIC i, so the keys follow the node's NIC order. The loop ends at 8
  // because the descriptor has no entry for NICs 8 and 9.
  for (std::uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const tavrin_test::NicInfo nic = tavrin_test::nic_info(node.get(), i);
    EXPECT_EQ(std::memcmp(desc->keys[i].gid, nic.gid.data(), 16), 0);
    EXPECT_EQ(desc->keys[i].dctn, nic.dctn);
  }
  tavrin_free_buffer(node.get(), desc);
  EXPECT_EQ(live_mrs(), before);
}

TEST(BufferTest, UnregistrableHostMemoryFailsAndConsumesTheId) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long page = ::sysconf(_SC_PAGESIZE);
  // Mapping a page and unmapping it at once yields an aligned, non-null address with nothing
  // behind it. The call therefore gets past the null and zero-size checks and fails in the
  // registration itself.
  void* gone = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(::munmap(gone, page), 0);

  const long mrs = live_mrs();
  // Reading the next request id uses one up. If this returns n, the failed registration takes n +
  // 1 and the second reading returns n + 2, hence the expected before + 2.
  const std::uint64_t before = tavrin_next_request_id(node.get());
  EXPECT_EQ(tavrin_register_buffer(node.get(), gone, page), nullptr);
  EXPECT_EQ(tavrin_next_request_id(node.get()), before + 2) << "the failed call took one id";
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message, after the last colon, is left open and printed on failure.
  EXPECT_EQ(last_error_text().rfind("tavrin_register_buffer failed: buffer registration failed: ", 0), 0u)
      << last_error_text();
  EXPECT_EQ(live_mrs(), mrs);
}

TEST(BufferTest, RegisteredHostMemoryStaysTheHosts) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // The known fill pattern lets the end of the test show that registering and freeing left the
  // host's bytes alone. The size is deliberately no multiple of a 4096-byte page, and len must
  // still report exactly 10000.
  std::vector<std::uint8_t> memory(10000, 0x5A);
  const long mrs = live_mrs();
  tavrin_buffer_desc* desc = tavrin_register_buffer(node.get(), memory.data(), memory.size());
  ASSERT_NE(desc, nullptr) << last_error_text();
  EXPECT_EQ(desc->addr, reinterpret_cast<std::uint64_t>(memory.data()));
  EXPECT_EQ(desc->len, memory.size());
  EXPECT_EQ(desc->nic_count, 2u);
  EXPECT_NE(desc->keys[0].dctn, desc->keys[1].dctn);
  EXPECT_EQ(live_mrs() - mrs, 2);
  tavrin_free_buffer(node.get(), desc);
  EXPECT_EQ(live_mrs(), mrs);
  // Not unmapped: the vector's memory is still there with its contents.
  EXPECT_TRUE(mapped(memory.data()));
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::uint8_t b) { return b == 0x5A; }));
}

TEST(BufferTest, ZeroSizesAndNullsFailWithoutRecordOrId) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  std::uint8_t byte = 0;
  // Rejected arguments must leave the last error as it was, so the text is saved here and compared
  // after all the calls.
  const std::string error_before = last_error_text();
  const std::uint64_t before = tavrin_next_request_id(node.get());
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 0), nullptr);
  EXPECT_EQ(tavrin_register_buffer(node.get(), nullptr, 16), nullptr);
  EXPECT_EQ(tavrin_register_buffer(node.get(), &byte, 0), nullptr);
  EXPECT_EQ(tavrin_register_buffer(nullptr, &byte, 1), nullptr);
  EXPECT_EQ(tavrin_allocate_buffer(nullptr, 16), nullptr);
  tavrin_free_buffer(node.get(), nullptr);
  // The difference of 1 is this reading's own id. Had any of the rejected calls taken an id, it
  // would be larger; compare the failed registration above, where it is 2.
  EXPECT_EQ(tavrin_next_request_id(node.get()), before + 1);
  EXPECT_EQ(last_error_text(), error_before);
}

TEST(BufferTest, FreeAfterFreeByIdReleasesOnlyTheBlock) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long mrs = live_mrs();
  tavrin_buffer_desc* first = tavrin_allocate_buffer(node.get(), 4096);
  tavrin_buffer_desc* second = tavrin_allocate_buffer(node.get(), 4096);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const void* first_addr = reinterpret_cast<void*>(first->addr);
  ASSERT_EQ(live_mrs() - mrs, 2);

  // Freeing by id deregisters and unmaps the buffer but leaves the descriptor block to the host.
  // That is why first->id may still be read below, and why the block needs its own
  // tavrin_free_buffer, which must come last.
  tavrin_free_buffer_by_id(node.get(), first->id);
  EXPECT_EQ(live_mrs() - mrs, 1);
  EXPECT_FALSE(mapped(first_addr)) << "the library's mapping goes with the buffer";
  // The block is still the host's and still readable.
  EXPECT_NE(first->id, second->id);

  tavrin_free_buffer_by_id(node.get(), first->id);  // no longer live: nothing happens
  tavrin_free_buffer(node.get(), first);            // releases the block alone
  EXPECT_EQ(live_mrs() - mrs, 1) << "the other buffer stays registered";
  EXPECT_TRUE(mapped(reinterpret_cast<void*>(second->addr)));
  tavrin_free_buffer(node.get(), second);
  EXPECT_EQ(live_mrs(), mrs);
}

TEST(BufferTest, OneByteAllocationMapsOnePage) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 1);
  ASSERT_NE(desc, nullptr) << last_error_text();
  EXPECT_EQ(desc->len, 1u);
  auto* p = reinterpret_cast<std::uint8_t*>(desc->addr);
  const long page = ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u) << "a fresh mapping starts a page";
  p[0] = 1;
  // The last byte of the page lies beyond desc->len but inside the mapping, since mmap works in
  // whole pages. A smaller mapping would crash here.
  p[page - 1] = 1;  // the rest of the page is mapped too
  tavrin_free_buffer(node.get(), desc);
  EXPECT_FALSE(mapped(p));
}

TEST(BufferTest, IdsNeverRepeatAndNeverMeetRequestIds) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  std::vector<std::uint8_t> host(256);
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> in_order;
  std::vector<tavrin_buffer_desc*> blocks;
  // insert reports through second whether the id was new, so a repeat is caught at once, while
  // in_order keeps the sequence for the ordering check at the end.
  auto note = [&](std::uint64_t id) {
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
    in_order.push_back(id);
  };
  // Each round draws three ids from the one counter: an allocation, a request id and a
  // registration. Round one gives 1, 2, 3 and round two 4, 5, 6, although the registered buffer is
  // freed in between. The allocated buffers stay in blocks until the end.
  for (int round = 0; round < 5; ++round) {
    tavrin_buffer_desc* a = tavrin_allocate_buffer(node.get(), 64);
    ASSERT_NE(a, nullptr);
    note(a->id);
    blocks.push_back(a);
    note(tavrin_next_request_id(node.get()));
    tavrin_buffer_desc* r = tavrin_register_buffer(node.get(), host.data(), host.size());
    ASSERT_NE(r, nullptr);
    note(r->id);
    blocks.push_back(r);
    // Freeing does not give ids back.
    tavrin_free_buffer(node.get(), blocks.back());
    blocks.pop_back();
  }
  // is_sorted accepts equal neighbours, but note has already ruled out repeats, so together they
  // prove strictly rising ids.
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
  // Holds only as long as creating a node uses up no id, because the first allocation must get 1.
  EXPECT_EQ(in_order.front(), 1u);
  for (tavrin_buffer_desc* b : blocks) tavrin_free_buffer(node.get(), b);
}

TEST(BufferTest, FreeWithWrongHandleReleasesNothing) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 4096);
  ASSERT_NE(desc, nullptr);
  // Taken after the allocation, so it includes this buffer's region: it must stay unchanged
  // through the wrong-handle calls and drop by one with the right handle.
  const long mrs = live_mrs();
  NotANode fake;
  {
    CapturedLog log;
    tavrin_free_buffer(reinterpret_cast<tavrin_node*>(&fake), desc);
    tavrin_free_buffer_by_id(reinterpret_cast<tavrin_node*>(&fake), desc->id);
    EXPECT_EQ(log.count("tavrin",
                        "tavrin_free_buffer: bad handle magic 0x0, expected 0x544156524e4f4445 "
                        "\xE2\x80\x94 refusing to deref"),
              1u);
    EXPECT_EQ(log.count_prefix("tavrin", "tavrin_free_buffer_by_id: bad handle magic 0x0"), 1u);
  }
  tavrin_free_buffer(nullptr, desc);
  EXPECT_EQ(live_mrs(), mrs);
  // Block and buffer are intact: the id reads back and the right handle frees both.
  std::memset(reinterpret_cast<void*>(desc->addr), 1, 4096);
  tavrin_free_buffer(node.get(), desc);
  EXPECT_EQ(live_mrs(), mrs - 1);
}

TEST(BufferTest, RegistrationFailureOnAnyNicLeavesNothingRegistered) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const long mrs = live_mrs();
  const std::uint64_t before = tavrin_next_request_id(node.get());
  sf_fail_next(SF_OP_REG_MR, 1, ENOMEM);
  EXPECT_EQ(tavrin_allocate_buffer(node.get(), 4096), nullptr);
  // Clears whatever fault is still armed, so that it cannot hit a later registration in this
  // process.
  sf_reset_faults();
  EXPECT_EQ(last_error_text().rfind("tavrin_allocate_buffer failed: buffer registration failed: ", 0), 0u)
      << last_error_text();
  EXPECT_EQ(live_mrs(), mrs);
  // A failed allocation uses up an id just as a failed registration does: one for the call and one
  // for this reading.
  EXPECT_EQ(tavrin_next_request_id(node.get()), before + 2);
}

}  // namespace

// Every way memory the library mapped is given back deregisters it while it is still mapped:
// freed buffers (by descriptor and by id), pooled buffers with their pool, send pools, host
// memory, and the NICs' own receive and scratch areas at shutdown. The fabric counts a region
// deregistered over a hole, which hardware would let pass unseen.
TEST(BufferTest, EveryReleaseDeregistersBeforeUnmapping) {
  // The fabric's counter runs for the whole process, so earlier tests may have raised it; only a
  // change from this value counts.
  const long before = sf_unmapped_deregistrations();
  {
    // The node lives in an inner scope so that its shutdown, which releases the lent buffers, the
    // pool and the NICs' own areas, has finished before the last check.
    NodePtr node = make_node({"mlx5_0", "mlx5_1"}, nullptr);
    ASSERT_NE(node, nullptr) << last_error_text();

    tavrin_buffer_desc* plain = tavrin_allocate_buffer(node.get(), 3 * 4096);
    ASSERT_NE(plain, nullptr) << last_error_text();
    tavrin_free_buffer(node.get(), plain);
    tavrin_buffer_desc* by_id = tavrin_allocate_buffer(node.get(), 4096);
    ASSERT_NE(by_id, nullptr) << last_error_text();
    tavrin_free_buffer_by_id(node.get(), by_id->id);
    tavrin_free_buffer(node.get(), by_id);

    std::vector<unsigned char> host(8192);
    tavrin_buffer_desc* registered = tavrin_register_buffer(node.get(), host.data(), host.size());
    ASSERT_NE(registered, nullptr) << last_error_text();
    tavrin_free_buffer(node.get(), registered);

    tavrin_send_pool* send_pool = tavrin_create_send_pool(node.get(), 4, 4096);
    ASSERT_NE(send_pool, nullptr) << last_error_text();
    tavrin_destroy_send_pool(send_pool);

    // Three pooled buffers cover everything taken below: one is lent and returned, then two are
    // lent and kept. Each request for 100 bytes fits the 8192-byte buffers.
    ASSERT_EQ(tavrin_init_buffer_pool(node.get(), 3, 8192), 0) << last_error_text();
    tavrin_buffer_desc* pooled = tavrin_allocate_buffer(node.get(), 100);
    ASSERT_NE(pooled, nullptr) << last_error_text();
    tavrin_free_buffer(node.get(), pooled);
    // Two stay lent (taken without a descriptor block): the node releases them, then the
    // pool, at shutdown.
    for (int i = 0; i < 2; ++i) {
      auto lent = tavrin_test::internal(node.get()).allocate_buffer(100);
      ASSERT_THAT(lent, IsOk());
    }
    // Checking before shutdown as well tells a wrong order in the explicit releases apart from one
    // in the node's teardown.
    ASSERT_EQ(sf_unmapped_deregistrations(), before);
  }
  EXPECT_EQ(sf_unmapped_deregistrations(), before);
}
