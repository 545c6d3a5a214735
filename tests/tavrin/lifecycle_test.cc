// Building and releasing nodes and the NIC queries, through the C header on the software
// fabric (default topology: mlx5_0 and mlx5_1, RoCE v2, LID 0).
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/gid.h"
#include "tests/support/node_fixture.h"
#include "tests/support/sysfs_tree.h"

namespace {

using tavrin_test::CapturedLog;
using tavrin_test::last_error_text;
using tavrin_test::make_node;
using tavrin_test::NodePtr;

// GID index 0 of a device of the default topology (what a bare device name opens).
tavrin::Gid link_local_gid(const char* device) {
  // Any name other than mlx5_0 yields the second device's address, so callers must pass one of the
  // two default device names.
  const char* text = std::strcmp(device, "mlx5_0") == 0 ? "fe80::200:ff:fe00:1" : "fe80::200:ff:fe00:2";
  tavrin::Gid gid{};
  // inet_pton returns 1 only when it could parse the text, and it stores the 16 bytes in network
  // order, the form in which the tests compare GIDs.
  EXPECT_EQ(inet_pton(AF_INET6, text, gid.data()), 1);
  return gid;
}

// Runs fn on a thread that has never recorded an error, and returns that thread's
// last-error text afterwards (and its kind through `code`).
template <class F>
std::string last_error_on_fresh_thread(F fn, std::uint32_t* code = nullptr) {
  std::string text;
  // Both the text and the code are read inside the thread, because the error record belongs to the
  // thread that made the failing call. Reading them after the join would return the calling
  // thread's own record instead.
  std::thread t([&] {
    fn();
    text = last_error_text();
    if (code != nullptr) *code = tavrin_last_error_code();
  });
  // The join puts the thread's writes before the return, so text and *code need no lock, and
  // whatever fn captures by reference outlives the thread that uses it.
  t.join();
  return text;
}

// Takes one count per object kind, so comparing two snapshots shows a leak of one kind even if
// another kind went down by as much. The counts are not tied to a node, so the first snapshot has
// to be taken before the nodes under test exist and the second after they are gone.
std::array<long, SF_OBJ_COUNT> live_objects() {
  std::array<long, SF_OBJ_COUNT> counts{};
  for (int k = 0; k < SF_OBJ_COUNT; ++k) counts[k] = sf_live_objects(static_cast<sf_obj>(k));
  return counts;
}

// Memory that is not a node handle (the library never reads it).
struct NotANode {
  // The value is nonzero on purpose for the checks: a library that took this word for the magic
  // would log 0x1234, while the tests expect 0x0, and a stray write to it would show in the
  // shutdown test.
  std::uint64_t word = 0x1234;
};

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this string is malformed from its first
// byte.
const char kBadUtf8[] = "\xff\xfe";
// Here the start is a plausible device name, but 0xc3 opens a two-byte sequence and the terminator
// follows instead of the second byte. A check that looked only at the first bytes would let it
// through.
const char kTruncatedUtf8[] = "mlx5_\xc3";

// ---- tavrin_init ----

TEST(Init, NoAddressesReturnsNullWithRecordAndKeepsLastError) {
  // Leave a text behind first, so "unchanged" is visible.
  const char* bad[] = {"no_such_device"};
  ASSERT_EQ(tavrin_init(bad, 1, nullptr), nullptr);
  const std::string before = last_error_text();
  ASSERT_FALSE(before.empty());

  const char* one[] = {"mlx5_0"};
  // The first case has a count but no array, the second an array but no count, so each half of the
  // argument check is exercised alone before both together.
  struct Case {
    const char* name;
    const char* const* addrs;
    size_t count;
  } cases[] = {{"addrs NULL", nullptr, 1}, {"count 0", one, 0}, {"both", nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case makes the expected count of 1 apply to this call alone and not
    // add up over the loop.
    CapturedLog log;
    EXPECT_EQ(tavrin_init(c.addrs, c.count, nullptr), nullptr);
    // Missing arguments are reported through the log only. The text from the earlier failure has
    // to survive, so a caller can't take the last error as describing this call.
    EXPECT_EQ(last_error_text(), before);
    EXPECT_EQ(log.count("tavrin", "tavrin_init: no local addresses provided"), 1u);
    EXPECT_EQ(log.count_prefix("tavrin", "tavrin_init failed"), 0u);
  }
}

TEST(Init, AllEntriesUnusableReturnsNullWithoutLastError) {
  struct Case {
    const char* name;
    std::vector<const char*> addrs;
  } cases[] = {{"invalid UTF-8", {kBadUtf8, kTruncatedUtf8}}, {"NULL and invalid UTF-8", {nullptr, kBadUtf8, nullptr}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that
    // tavrin_init returned null, not merely that the variable was never assigned.
    tavrin_node* node = reinterpret_cast<tavrin_node*>(1);
    // On a fresh thread an empty text means that this call recorded nothing. On the test's own
    // thread a text from an earlier failure could still be there.
    std::string text = last_error_on_fresh_thread([&] { node = tavrin_init(c.addrs.data(), c.addrs.size(), nullptr); });
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_EQ(log.count("tavrin", "tavrin_init: no valid UTF-8 addresses"), 1u);
    // The array is not empty here, its entries are just unusable, so the record has to be the
    // UTF-8 one and not the one for missing addresses.
    EXPECT_EQ(log.count("tavrin", "tavrin_init: no local addresses provided"), 0u);
  }
}

// NIC indexes count the accepted entries, not the positions in the caller's array. In the last
// case four entries are passed: positions 1 and 3 are usable and become NIC 0 (mlx5_1) and NIC 1
// (mlx5_0), so a caller can't use its own array index to address a NIC.
TEST(Init, SkippedEntriesShiftTheIndexesOfLaterOnes) {
  struct Case {
    const char* name;
    std::vector<const char*> addrs;
    std::vector<const char*> devices;  // of NIC 0, 1, ...
  } cases[] = {
      {"NULL in the middle", {"mlx5_0", nullptr, "mlx5_1"}, {"mlx5_0", "mlx5_1"}},
      {"invalid UTF-8 in the middle", {"mlx5_1", kBadUtf8, "mlx5_0"}, {"mlx5_1", "mlx5_0"}},
      {"NULL first", {nullptr, "mlx5_1", kTruncatedUtf8, "mlx5_0"}, {"mlx5_1", "mlx5_0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodePtr node(tavrin_init(c.addrs.data(), c.addrs.size(), nullptr));
    ASSERT_NE(node, nullptr) << last_error_text();
    ASSERT_EQ(tavrin_nic_count(node.get()), c.devices.size());
    for (std::uint32_t i = 0; i < c.devices.size(); ++i) {
      SCOPED_TRACE(i);
      // The GID tells which device was opened. Two of the cases list mlx5_1 first, so an
      // implementation that sorted its devices by name would fail here.
      EXPECT_EQ(tavrin_test::nic_info(node.get(), i).gid, link_local_gid(c.devices[i]));
      EXPECT_NE(tavrin_nic_dctn(node.get(), i), 0u);
    }
    // Index 1 is valid because every case above ends up with two NICs. Equal numbers would mean
    // that both indexes reach the same DC target.
    EXPECT_NE(tavrin_nic_dctn(node.get(), 0), tavrin_nic_dctn(node.get(), 1));
  }
}

TEST(Init, ConstructionRecordNamesEveryNic) {
  // The capture must exist before the node does, since the record is written while the node is
  // being built.
  CapturedLog log;
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  // The DCT numbers are assigned at run time, so the expected line is put together from the
  // queries on the finished node. The GIDs come from the fixed topology instead, which checks them
  // independently of the node.
  const std::string expected =
      "TavNode initialized with 2 NIC(s): NIC0 gid=" + tavrin::gid_hex(link_local_gid("mlx5_0")) +
      " dctn=" + std::to_string(tavrin_nic_dctn(node.get(), 0)) +
      ", NIC1 gid=" + tavrin::gid_hex(link_local_gid("mlx5_1")) +
      " dctn=" + std::to_string(tavrin_nic_dctn(node.get(), 1));
  EXPECT_EQ(log.count("tavrin::node", expected), 1u) << ::testing::PrintToString(log.messages("tavrin::node"));
}

TEST(Init, UnknownDeviceFailsWithContextError) {
  const char* addrs[] = {"no_such_device"};
  tavrin_node* node = reinterpret_cast<tavrin_node*>(1);
  std::uint32_t code = 0;
  std::string text = last_error_on_fresh_thread([&] { node = tavrin_init(addrs, 1, nullptr); }, &code);
  EXPECT_EQ(node, nullptr);
  // Only the prefix is compared, as the rest comes from the layer that opens devices. The length
  // check after it makes sure that some detail follows the colon.
  const std::string prefix = "tavrin_init failed: context error: ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_EQ(code, static_cast<std::uint32_t>(TAVRIN_ERROR_CONTEXT_FAILED));
}

TEST(Init, FailingSecondAddressReleasesTheFirstAndReportsItsError) {
  const char* alone[] = {"no_such_device"};
  // The reference text comes from the same bad name passed alone. Equality below then shows that
  // neither the device opened before it nor the entry after it changes what is reported.
  const std::string expected = last_error_on_fresh_thread([&] { EXPECT_EQ(tavrin_init(alone, 1, nullptr), nullptr); });
  ASSERT_FALSE(expected.empty());

  // Taken after the reference run and before the mixed one, so any difference at the end stems
  // from the objects made for mlx5_0, which have to be released when the second address fails.
  const auto before = live_objects();
  const char* addrs[] = {"mlx5_0", "no_such_device", "mlx5_1"};
  tavrin_node* node = reinterpret_cast<tavrin_node*>(1);
  const std::string text = last_error_on_fresh_thread([&] { node = tavrin_init(addrs, 3, nullptr); });
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(live_objects(), before);
}

TEST(Init, FailingNicOpenReportsTheNicsMessage) {
  // 39 is one byte below the 40-byte header. The device name is good, so the failure comes from
  // the NIC's settings and the text has no "context error" part.
  tavrin_config config = tavrin_test::config_with([](tavrin_config& c) { c.recv_buf_size = 39; });
  const auto before = live_objects();
  const char* addrs[] = {"mlx5_0"};
  tavrin_node* node = reinterpret_cast<tavrin_node*>(1);
  std::uint32_t code = 0;
  const std::string text = last_error_on_fresh_thread([&] { node = tavrin_init(addrs, 1, &config); }, &code);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(text, "tavrin_init failed: recv_buf_size 39 is smaller than the 40-byte PeerMsg header");
  EXPECT_EQ(code, static_cast<std::uint32_t>(TAVRIN_ERROR_RECV_BUF_TOO_SMALL));
  EXPECT_EQ(live_objects(), before);
}

// A count no device can hold is refused with its own text, never with a text left over from an
// earlier failure of the same thread.
TEST(Init, ConfigurationTheDeviceCannotHonourIsRefusedWithItsOwnText) {
  // Both values would be misread if cut to 32 bits: 2^40 would become 0 and pass. UINT64_MAX would
  // also wrap to 0 if a check added one to it for the target's queue pair.
  const std::uint64_t counts[] = {1ull << 40, UINT64_MAX};
  const auto before = live_objects();
  const char* addrs[] = {"mlx5_0"};
  for (std::uint64_t count : counts) {
    SCOPED_TRACE(count);
    tavrin_config config = tavrin_test::config_with([&](tavrin_config& c) { c.dci_count = count; });
    tavrin_node* node = reinterpret_cast<tavrin_node*>(1);
    std::uint32_t code = 0;
    const std::string text = last_error_on_fresh_thread(
        [&] {
          const char* unknown[] = {"nosuch0"};
          // A failing ASSERT leaves only this lambda, not the test. The node then keeps its dummy
          // value and the null check after the call fails as well.
          ASSERT_EQ(tavrin_init(unknown, 1, nullptr), nullptr);  // an earlier failure's text
          node = tavrin_init(addrs, 1, &config);
        },
        &code);
    EXPECT_EQ(node, nullptr);
    // The limit is 262144 queue pairs less one for the DC target, which leaves 262143 for
    // initiators. The requested count has to appear in full, so a value shortened on its way to
    // the message would be noticed.
    EXPECT_EQ(text, fmt::format("tavrin_init failed: unsupported configuration: dci_count {} exceeds 262143, the "
                                "device's max_qp 262144 less the DC target's queue pair",
                                count));
    EXPECT_EQ(code, static_cast<std::uint32_t>(TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT));
    EXPECT_EQ(live_objects(), before);
  }
}

TEST(Init, NodeIsAlignedTo128Bytes) {
  NodePtr node = make_node();
  ASSERT_NE(node, nullptr) << last_error_text();
  // The address tested is that of the internal object behind the handle, reached through the test
  // support code, since that object is what needs the alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&tavrin_test::internal(node.get())) % 128, 0u);
}

// ---- NIC queries ----

TEST(NicQueries, InRangeAndOutOfRange) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_node* n = node.get();
  ASSERT_EQ(tavrin_nic_count(n), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_NE(tavrin_nic_dctn(n, i), 0u);
    EXPECT_EQ(tavrin_nic_lid(n, i), 0u);  // Ethernet ports
  }
  // 2 is the first index past the end and UINT32_MAX the largest 32-bit one, so both an off-by-one
  // and a wrapping comparison would show.
  for (std::uint32_t bad : {2u, 3u, UINT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tavrin_nic_dctn(n, bad), 0u);
    // A LID of 0 is also the answer for a valid Ethernet port, so on this fabric the result alone
    // does not tell a caller whether the index was good. The same holds for -1 and an unknown NUMA
    // node.
    EXPECT_EQ(tavrin_nic_lid(n, bad), 0u);
    EXPECT_EQ(tavrin_nic_numa_node(n, bad), -1);
  }
}

TEST(NicQueries, NumaNodeFromSysfs) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  struct Case {
    const char* content;
    std::int32_t expected;
  } cases[] = {{"1\n", 1}, {"0\n", 0}, {"-1\n", -1}, {"junk\n", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The node was built before this tree exists and is reused for all cases, so the answers can
    // follow the file only if it is read at the time of the query. A value cached at construction
    // would fail from the second content on at the latest.
    tavrin_test::SysfsTree sys;
    sys.write("class/infiniband/mlx5_1/device/numa_node", c.content);
    EXPECT_EQ(tavrin_nic_numa_node(node.get(), 1), c.expected);
    // NIC 0's device has no numa_node file in the fixture.
    EXPECT_EQ(tavrin_nic_numa_node(node.get(), 0), -1);
  }
  // The 64-bit index is compared whole: 2^32 + 1 is out of range, not NIC 1.
  tavrin_test::SysfsTree sys;
  sys.write("class/infiniband/mlx5_1/device/numa_node", "1\n");
  // Confirms that NIC 1 reports node 1 at this moment. An index cut to 32 bits would also give 1
  // below, so the -1 can only come from the range check.
  EXPECT_EQ(tavrin_nic_numa_node(node.get(), 1), 1);
  EXPECT_EQ(tavrin_nic_numa_node(node.get(), (size_t{1} << 32) | 1), -1);
}

TEST(NicQueries, StatsOfAFreshNicAreZero) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  const tavrin_stats zero{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    tavrin_stats s;
    // Filling the record with 0xab first means that a field the query forgot to write stays
    // nonzero and fails the byte comparison.
    std::memset(&s, 0xab, sizeof s);
    ASSERT_EQ(tavrin_nic_stats(node.get(), i, &s), 0);
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
  }
  tavrin_stats untouched;
  std::memset(&untouched, 0xab, sizeof untouched);
  tavrin_stats copy = untouched;
  // Index 2 is out of range, so the call fails and must leave the caller's record as it was, byte
  // for byte, and not zero it.
  EXPECT_EQ(tavrin_nic_stats(node.get(), 2, &untouched), -1);
  EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);
}

TEST(NicQueries, StatsShowTheNicsCounters) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::NicCounters& c = tavrin_test::internal(node.get()).nics()[1]->counters();
  // posted, completed and in_flight live in this separate record, while the other ten are set on
  // the counters directly. The query has to gather from both places.
  tavrin::NicCounters::WriteCounts& mine = c.writer().line();
  mine.posted = 1;
  mine.completed = 2;
  c.flow_stalls = 3;
  mine.in_flight = 4;
  c.peer_msgs_sent = 5;
  c.recv_completions = 6;
  c.recv_errors = 7;
  c.recv_reposts = 8;
  c.lkey_registrations = 9;
  c.grants_sent = 10;
  c.grants_received = 11;
  c.flow_waits = 12;
  c.grant_failures = 13;
  tavrin_stats s{};
  ASSERT_EQ(tavrin_nic_stats(node.get(), 1, &s), 0);
  // Reads the public record as thirteen 64-bit words, so the test pins the order of its fields.
  // Each counter was set to its position, counted from one: in_flight was set to 4 and must come
  // out as word 3. Swapping two fields in the C header would fail here.
  std::uint64_t fields[13];
  std::memcpy(fields, &s, sizeof fields);
  for (std::uint64_t i = 0; i < 13; ++i) EXPECT_EQ(fields[i], i + 1) << "field " << i;
  ASSERT_EQ(tavrin_nic_stats(node.get(), 0, &s), 0);
  EXPECT_EQ(s.writes_posted, 0u);
  mine.in_flight = 0;  // lets teardown go without waiting
}

TEST(NicQueries, StatsChecksOutBeforeTheHandle) {
  NotANode fake;
  auto* bad = reinterpret_cast<tavrin_node*>(&fake);
  CapturedLog log;
  // With both arguments bad the call fails on the null output pointer first, which the absence of
  // a magic record shows. The next call passes a real output and only then is the handle
  // complained about.
  EXPECT_EQ(tavrin_nic_stats(bad, 0, nullptr), -1);
  EXPECT_EQ(log.count_prefix("tavrin", "tavrin_nic_stats: bad handle magic"), 0u);
  tavrin_stats s{};
  EXPECT_EQ(tavrin_nic_stats(bad, 0, &s), -1);
  EXPECT_EQ(log.count("tavrin",
                      "tavrin_nic_stats: bad handle magic 0x0, expected 0x544156524e4f4445 \u2014 refusing to deref"),
            1u);
  EXPECT_EQ(tavrin_nic_stats(nullptr, 0, &s), -1);
}

TEST(NicQueries, EveryQueryRefusesNullAndForeignHandles) {
  NotANode fake;
  auto* bad = reinterpret_cast<tavrin_node*>(&fake);
  tavrin_stats s{};
  CapturedLog log;
  // Each query runs once with null and once with the foreign handle, and one magic record per name
  // is expected below. Null is therefore refused without such a record, and the foreign handle
  // accounts for the one found.
  for (tavrin_node* h : {static_cast<tavrin_node*>(nullptr), bad}) {
    EXPECT_EQ(tavrin_nic_count(h), 0u);
    EXPECT_EQ(tavrin_nic_lid(h, 0), 0u);
    EXPECT_EQ(tavrin_nic_dctn(h, 0), 0u);
    EXPECT_EQ(tavrin_nic_numa_node(h, 0), -1);
    EXPECT_EQ(tavrin_nic_stats(h, 0, &s), -1);
    EXPECT_EQ(tavrin_next_request_id(h), 0u);
  }
  for (const char* name : {"tavrin_nic_count", "tavrin_nic_lid", "tavrin_nic_dctn", "tavrin_nic_numa_node",
                           "tavrin_nic_stats", "tavrin_next_request_id"}) {
    EXPECT_EQ(log.count_prefix("tavrin", std::string(name) + ": bad handle magic 0x0,"), 1u) << name;
  }
}

TEST(RequestIds, StartAtOneAndCountUpPerNode) {
  NodePtr a = make_node({"mlx5_0"});
  NodePtr b = make_node({"mlx5_1"});
  ASSERT_NE(a, nullptr) << last_error_text();
  ASSERT_NE(b, nullptr) << last_error_text();
  EXPECT_EQ(tavrin_next_request_id(a.get()), 1u);
  EXPECT_EQ(tavrin_next_request_id(a.get()), 2u);
  // The second node starts at 1 although the first has already handed out 2, so the counter
  // belongs to the node and an id is unique only within it.
  EXPECT_EQ(tavrin_next_request_id(b.get()), 1u);
  EXPECT_EQ(tavrin_next_request_id(a.get()), 3u);
}

TEST(RequestIds, ShareTheirCounterWithBufferIds) {
  NodePtr node = make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  EXPECT_EQ(tavrin_next_request_id(node.get()), 1u);
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 4096);
  ASSERT_NE(desc, nullptr) << last_error_text();
  // The allocation takes the next number from the same sequence: request 1, buffer 2, request 3.
  // Code that expects consecutive request ids breaks as soon as a buffer is allocated between
  // them.
  EXPECT_EQ(desc->id, 2u);
  EXPECT_EQ(tavrin_next_request_id(node.get()), 3u);
  tavrin_free_buffer(node.get(), desc);
}

// The support code takes a NIC's GID from its context; peers see it in buffer descriptors.
TEST(NodeFixture, NicGidIsTheOneDescriptorsCarry) {
  // The devices are given in reverse name order, so descriptor slot i has to follow the node's own
  // NIC order for the comparisons below to hold.
  NodePtr node = make_node({"mlx5_1", "mlx5_0"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), 64);
  ASSERT_NE(desc, nullptr) << last_error_text();
  ASSERT_EQ(desc->nic_count, 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    tavrin_test::NicInfo info = tavrin_test::nic_info(node.get(), i);
    EXPECT_EQ(std::memcmp(info.gid.data(), desc->keys[i].gid, 16), 0) << i;
    EXPECT_EQ(info.dctn, desc->keys[i].dctn);
    EXPECT_EQ(info.lid, desc->keys[i].lid);
  }
  tavrin_free_buffer(node.get(), desc);
}

// ---- tavrin_shutdown ----

TEST(Shutdown, NullAndForeignHandlesAreIgnored) {
  tavrin_shutdown(nullptr);
  NotANode fake;
  CapturedLog log;
  tavrin_shutdown(reinterpret_cast<tavrin_node*>(&fake));
  // The refused handle must not be written to either, for instance by clearing a magic as if the
  // node had been released.
  EXPECT_EQ(fake.word, 0x1234u);
  EXPECT_EQ(log.count_prefix("tavrin", "tavrin_shutdown: bad handle magic 0x0,"), 1u);
}

TEST(Shutdown, ReleasesEveryVerbsObject) {
  const auto before = live_objects();
  {
    tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_1"});
    ASSERT_TRUE(pair.ok()) << last_error_text();
    // Shows that the pair really created queue pairs and memory regions. Without this, the
    // equality after the block would also hold if nothing had ever been built.
    EXPECT_GT(sf_live_objects(SF_OBJ_QP), before[SF_OBJ_QP]);
    EXPECT_GT(sf_live_objects(SF_OBJ_MR), before[SF_OBJ_MR]);
  }
  EXPECT_EQ(live_objects(), before);
}

TEST(Shutdown, StopsRunningEventLoopsBeforeReleasing) {
  const auto before = live_objects();
  {
    tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_1"});
    ASSERT_TRUE(pair.ok()) << last_error_text();
    // Nothing in this test stops the loops, so releasing the pair has to do it. Leaving the block
    // with them running is the point of the test.
    tavrin_start_event_loops(pair.a.get());
    tavrin_start_event_loops(pair.b.get());
    // The loops hold their NICs; only a stop and join lets the contexts go.
  }
  EXPECT_EQ(live_objects(), before);
}

TEST(Shutdown, FreshNodeReturnsWithoutWaiting) {
  NodePtr node = make_node();
  ASSERT_NE(node, nullptr) << last_error_text();
  CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  node.reset();
  // One second lies well under the two-second drain limit, so a node without writes in flight that
  // still sat out the drain would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log.count_prefix("tavrin::node", "TavNode::drop"), 0u);
}

TEST(Shutdown, WritesStillInFlightAreWaitedForTwoSecondsThenReported) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = tavrin_test::internal(node.get());
  // Two waits on NIC 0 and one on NIC 1 make 3, the number in the expected record, so the drain
  // has to add up the gauges of all NICs. Nothing ends these waits, which forces the full timeout.
  n.nics()[0]->counters().write_wait_began();
  n.nics()[0]->counters().write_wait_began();
  n.nics()[1]->counters().write_wait_began();
  CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  node.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound gives 10 ms of slack below two seconds for timer rounding. The upper one is
  // wide, as it only has to catch a release that hangs.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1990));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(log.count("tavrin::node", "TavNode::drop: 3 WRITE_WITH_IMM(s) still in flight after 2s drain"), 1u)
      << ::testing::PrintToString(log.messages());
}

TEST(Shutdown, DrainEndsWhenTheWritesComplete) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = tavrin_test::internal(node.get());
  // Keep the NIC context alive past the node so the completing thread never touches freed
  // memory, whatever the timing.
  tavrin::NicRef nic = n.nics()[1];
  nic->counters().write_wait_began();
  CapturedLog log;
  // The reference is captured by value, so the thread holds its own and does not depend on this
  // function's local variable.
  std::thread completer([nic] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    nic->counters().write_wait_ended();
  });
  const auto start = std::chrono::steady_clock::now();
  node.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  completer.join();
  // The clock starts after the thread does, so part of its 200 ms sleep may already be over, hence
  // 150. The upper bound of 1500 ms stays below the two-second limit and shows that the drain
  // ended early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.count_prefix("tavrin::node", "TavNode::drop"), 0u);
}

TEST(Shutdown, NegativeGaugeSumCountsAsDrained) {
  NodePtr node = make_node({"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = tavrin_test::internal(node.get());
  n.nics()[0]->counters().write_wait_began();
  // Ends a wait that never began on this NIC, which puts it at -1 against +1 on NIC 0. The drain
  // goes by the sum over the NICs, here 0, and so returns at once although one gauge is still
  // above zero.
  n.nics()[1]->counters().write_wait_ended();
  CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log.count_prefix("tavrin::node", "TavNode::drop"), 0u);
}

}  // namespace
