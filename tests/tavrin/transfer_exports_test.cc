// The transfer exports through the C header, on a fabric of four RoCE devices so that nodes
// can have two NICs each: node A on mlx5_0 and mlx5_1, node B on mlx5_2 and mlx5_3. GID 1 of
// every port is IPv4-mapped; GID 2 is routable, mlx5_0 and mlx5_2 on 2001:db8:1::/64,
// mlx5_1 and mlx5_3 on 2001:db8:2::/64.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/transfer.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin::TavNode;
using tavrin::WriteStream;
using tavrin_test::CapturedLog;
using tavrin_test::internal;
using tavrin_test::last_error_text;
using tavrin_test::NodePtr;

// Drives writes, streams, peer registration and completion notices through the exported functions
// and checks them from three sides: the bytes in the target buffer, the counters of the sending
// NIC, and the receive completions at the other node. Where no event loop runs, a test drains the
// receive queues itself; the tests that start loops see arrivals through callbacks that store into
// atomics shared by the whole program. The fixture gives each of its tests new nodes, so the
// round-robin cursor and the counters start at zero. Both nodes live in this process, which lets a
// test read the destination memory directly.
const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 4, .routable_subnets = 2}));

// Tests whose writes are meant to fail, or would fail on a wrong route, pass 0 retries, so that a
// lost write is reported after its first attempt instead of being posted again.
tavrin_config small_config(std::uint32_t max_write_retries = 2) {
  tavrin_config c = tavrin::default_config();
  c.dci_count = 8;
  c.recv_slot_count = 512;
  c.max_write_retries = max_write_retries;
  return c;
}

// Counters only grow over a node's life, apart from the in-flight figure, so tests take one
// snapshot before a step and compare it with a later one. If the call fails, the expectation
// records it and the caller gets zeros.
tavrin_stats stats(tavrin_node* node, std::uint32_t nic) {
  tavrin_stats s{};
  EXPECT_EQ(tavrin_nic_stats(node, nic, &s), 0);
  return s;
}

// Acknowledged consumption not yet granted back on NIC `nic`, over all peers.
std::uint64_t acknowledged_on(tavrin::TavNode& node, std::size_t nic) {
  std::uint64_t total = 0;
  for (const auto& [id, n] : node.nics()[nic]->grants().acknowledged()) total += n;
  return total;
}

// Receive completions waiting on NIC `nic` of `node`, whose loops do not run.
std::vector<morvane_core::Completion> receives(tavrin_node* node, std::size_t nic) {
  std::vector<morvane_core::Completion> out;
  ibv_cq_ex* cq = internal(node).nics()[nic]->dct().recv_cq().get();
  // An empty queue shows up as a poll that fails after 1 ms, and that ends the loop, as any other
  // poll error would. Completions are taken off the queue, so a second call returns only what
  // arrived since the first.
  for (;;) {
    auto c = morvane_core::Transport::poll_cq(cq, std::chrono::milliseconds(1));
    if (!c.ok()) break;
    out.push_back(*c);
  }
  return out;
}

// The escaped bytes are the UTF-8 form of a dash, since the log text is compared byte for byte.
// The space after the last escape matters: a hex digit there would be read as part of it.
std::string bad_magic(const char* name, std::uint64_t found, std::uint64_t expected) {
  return fmt::format("{}: bad handle magic {:#x}, expected {:#x} \xE2\x80\x94 refusing to deref", name, found,
                     expected);
}

// The target belongs to node B and must be freed while B still exists. TearDown does that, and the
// nodes go afterwards, when the members of the fixture are destroyed.
class TransferExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = small_config();
    pair_ = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_2", "mlx5_3"}, &config_);
    ASSERT_TRUE(pair_.ok()) << last_error_text();
    target_ = tavrin_allocate_buffer(pair_.b.get(), 65536);
    ASSERT_NE(target_, nullptr) << last_error_text();
    // Tests write through both NICs and pair them with entries 0 and 1, so a target with fewer
    // entries would make their failures misleading.
    ASSERT_EQ(target_->nic_count, 2u);
    dest_ = reinterpret_cast<std::uint8_t*>(target_->addr);
  }
  void TearDown() override {
    sf_reset_faults();
    // A failed assertion in SetUp skips the test body but not TearDown, so the target may still be
    // null here.
    if (target_ != nullptr) tavrin_free_buffer(pair_.b.get(), target_);
  }
  tavrin_node* a() { return pair_.a.get(); }
  tavrin_node* b() { return pair_.b.get(); }

  tavrin_config config_{};
  tavrin_test::NodePair pair_;
  tavrin_buffer_desc* target_ = nullptr;
  std::uint8_t* dest_ = nullptr;
};

// One-shot writes and streams alternate, which is what exposes a shared cursor: one cursor gives
// NICs 0, 1, 0, 1, while a cursor for each kind would give 0, 0, 1, 1.
TEST_F(TransferExportsTest, WriteOneAndWriteBeginShareTheRoundRobinCursor) {
  std::vector<std::size_t> nics;
  std::vector<tavrin_write_stream*> streams;
  const char src[] = "round robin";
  for (int i = 0; i < 4; ++i) {
    if (i % 2 == 0) {
      const std::uint64_t n0 = stats(a(), 0).writes_posted;
      const std::uint64_t n1 = stats(a(), 1).writes_posted;
      ASSERT_EQ(tavrin_write_one(a(), target_, src, sizeof src, 64 * i, 1), 0) << last_error_text();
      // A one-shot write returns no handle that names its NIC, so the NIC is found by whose posted
      // counter moved. This needs the notified form, because plain writes are not counted.
      nics.push_back(stats(a(), 1).writes_posted > n1 ? 1 : 0);
      EXPECT_EQ(stats(a(), 0).writes_posted + stats(a(), 1).writes_posted, n0 + n1 + 1);
    } else {
      tavrin_write_stream* s = tavrin_write_begin(a(), "stream", target_);
      ASSERT_NE(s, nullptr) << last_error_text();
      nics.push_back(tavrin_test::internal(s).nic_index);
      streams.push_back(s);
    }
  }
  EXPECT_EQ(nics, (std::vector<std::size_t>{0, 1, 0, 1}));
  // Writes with an explicit NIC do not move the cursor.
  ASSERT_EQ(tavrin_write_one_on_nic(a(), 1, target_, src, sizeof src, 0, 0), 0);
  // These writes ask for no notice, so they leave no receive completion at B and stay out of the
  // totals checked at the end. They put the same bytes at offset 0 that the first write left
  // there.
  ASSERT_EQ(tavrin_write_one_on_nic(a(), 1, target_, src, sizeof src, 0, 0), 0);
  tavrin_write_stream* next = tavrin_write_begin(a(), "", target_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(tavrin_test::internal(next).nic_index, 0u);
  streams.push_back(next);
  // Every stream writes, through its own NIC, into the entry of that NIC.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Streams write at 1000, 2000 and 3000, clear of the one-shot writes at 0 and 128, so each
    // range can be compared on its own.
    const std::string chunk = fmt::format("chunk of stream {}", i);
    ASSERT_EQ(tavrin_write_chunk(a(), streams[i], chunk.data(), chunk.size(), 1000 * (i + 1), 1), 0)
        << last_error_text();
    EXPECT_EQ(std::memcmp(dest_ + 1000 * (i + 1), chunk.data(), chunk.size()), 0);
    EXPECT_EQ(tavrin_test::internal(streams[i]).key_index, tavrin_test::internal(streams[i]).nic_index);
    tavrin_write_end(streams[i]);
  }
  EXPECT_EQ(std::memcmp(dest_ + 128, src, sizeof src), 0);
  // Every write went to B's NIC paired with A's: two one-shot writes and one stream on NIC 0,
  // two streams on NIC 1.
  EXPECT_EQ(receives(b(), 0).size(), 3u);
  EXPECT_EQ(receives(b(), 1).size(), 2u);
}

TEST_F(TransferExportsTest, TargetWithoutEntriesIsAKeyMismatchForNicZero) {
  // The entry count is cleared in a copy, because the real descriptor is used again for the last
  // stream and is what TearDown frees.
  tavrin_buffer_desc empty = *target_;
  empty.nic_count = 0;
  const char src[4] = {};
  EXPECT_EQ(tavrin_write_one(a(), &empty, src, sizeof src, 0, 1), -1);
  EXPECT_EQ(last_error_text(), "tavrin_write_one failed: NIC key mismatch: local NIC 0 has no matching remote NIC key");
  // NIC 1 is asked for, yet the text still names NIC 0: an empty target is refused before the
  // requested NIC plays a part.
  EXPECT_EQ(tavrin_write_one_on_nic(a(), 1, &empty, src, sizeof src, 0, 1), -1);
  EXPECT_EQ(last_error_text(),
            "tavrin_write_one_on_nic failed: NIC key mismatch: local NIC 0 has no matching remote NIC key");
  EXPECT_EQ(tavrin_write_begin(a(), "x", &empty), nullptr);
  EXPECT_EQ(last_error_text(),
            "tavrin_write_begin failed: NIC key mismatch: local NIC 0 has no matching remote NIC key");
  // Refused before a NIC was picked: the next pick is still NIC 0.
  tavrin_write_stream* s = tavrin_write_begin(a(), "x", target_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tavrin_test::internal(s).nic_index, 0u);
  tavrin_write_end(s);
}

TEST_F(TransferExportsTest, NicOutOfRangeIsNoNicAvailable) {
  const char src[4] = {};
  EXPECT_EQ(tavrin_write_one_on_nic(a(), 2, target_, src, sizeof src, 0, 0), -1);
  EXPECT_EQ(last_error_text(), "tavrin_write_one_on_nic failed: no NIC available");
  // The largest index catches a bounds check that adds one to it and wraps to 0. This call asks
  // for a notice, so had it been posted the counters below would show it.
  EXPECT_EQ(tavrin_write_one_on_nic(a(), SIZE_MAX, target_, src, sizeof src, 0, 1), -1);
  EXPECT_EQ(last_error_text(), "tavrin_write_one_on_nic failed: no NIC available");
  EXPECT_EQ(stats(a(), 0).writes_posted + stats(a(), 1).writes_posted, 0u);
}

TEST_F(TransferExportsTest, PlainArgumentsFailSilently) {
  const char src[4] = {};
  // The out-of-range NIC puts a known text in place first. The refusals that follow must leave
  // exactly that text, which an empty starting text would not show as clearly.
  EXPECT_EQ(tavrin_write_one_on_nic(a(), 9, target_, src, 1, 0, 0), -1);  // leaves a text
  const std::string prior = last_error_text();
  CapturedLog log;
  EXPECT_EQ(tavrin_write_one(a(), nullptr, src, 1, 0, 0), -1);
  EXPECT_EQ(tavrin_write_one(a(), target_, nullptr, 1, 0, 0), -1);
  EXPECT_EQ(tavrin_write_one(a(), target_, src, 0, 0, 0), -1);
  EXPECT_EQ(tavrin_write_one(nullptr, target_, src, 1, 0, 0), -1);
  EXPECT_EQ(tavrin_write_one_on_nic(a(), 0, target_, src, 0, 0, 0), -1);
  EXPECT_EQ(tavrin_write_begin(a(), nullptr, target_), nullptr);
  EXPECT_EQ(tavrin_write_begin(a(), "x", nullptr), nullptr);
  EXPECT_EQ(tavrin_write_begin(nullptr, "x", target_), nullptr);
  EXPECT_EQ(tavrin_write_chunk(a(), nullptr, src, 1, 0, 0), -1);
  // This call returns nothing, so the unchanged error text and the empty log are the evidence that
  // it did nothing.
  tavrin_write_end(nullptr);
  EXPECT_EQ(last_error_text(), prior);
  EXPECT_TRUE(log.messages("tavrin").empty());
  // The cursor did not move either.
  tavrin_write_stream* s = tavrin_write_begin(a(), "x", target_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tavrin_test::internal(s).nic_index, 0u);
  tavrin_write_end(s);
}

TEST_F(TransferExportsTest, HandlesAreCheckedByTheirMagic) {
  tavrin_write_stream* s = tavrin_write_begin(a(), "x", target_);
  ASSERT_NE(s, nullptr);
  const char src[8] = "chunk";
  CapturedLog log;
  // Both casts point at live objects of the wrong kind, so the check reads real memory and finds
  // the other kind's magic there.
  auto* node_as_stream = reinterpret_cast<tavrin_write_stream*>(a());
  auto* stream_as_node = reinterpret_cast<tavrin_node*>(s);
  EXPECT_EQ(tavrin_write_chunk(a(), node_as_stream, src, sizeof src, 0, 0), -1);
  // The text gives the magic found first and the expected one second. The two refusals of
  // tavrin_write_chunk have these swapped, so each matches its own count of one.
  EXPECT_EQ(log.count("tavrin", bad_magic("tavrin_write_chunk", tavrin::kNodeMagic, tavrin::kStreamMagic)), 1u);
  EXPECT_EQ(tavrin_write_chunk(stream_as_node, s, src, sizeof src, 0, 0), -1);
  EXPECT_EQ(log.count("tavrin", bad_magic("tavrin_write_chunk", tavrin::kStreamMagic, tavrin::kNodeMagic)), 1u);
  tavrin_write_end(node_as_stream);  // refused: the node is not released
  EXPECT_EQ(log.count("tavrin", bad_magic("tavrin_write_end", tavrin::kNodeMagic, tavrin::kStreamMagic)), 1u);
  EXPECT_EQ(tavrin_write_one(stream_as_node, target_, src, sizeof src, 0, 0), -1);
  EXPECT_EQ(log.count("tavrin", bad_magic("tavrin_write_one", tavrin::kStreamMagic, tavrin::kNodeMagic)), 1u);
  // Neither of these two calls returns a value, so their refusal can be seen only in the log.
  tavrin_set_receive_callback(stream_as_node, nullptr);
  tavrin_start_event_loops(stream_as_node);
  EXPECT_EQ(log.count_prefix("tavrin", "tavrin_set_receive_callback: bad handle magic"), 1u);
  EXPECT_EQ(log.count_prefix("tavrin", "tavrin_start_event_loops: bad handle magic"), 1u);
  // Both still work.
  EXPECT_EQ(tavrin_nic_count(a()), 2u);
  ASSERT_EQ(tavrin_write_chunk(a(), s, src, sizeof src, 8, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(dest_ + 8, src, sizeof src), 0);
  tavrin_write_end(s);
}

TEST_F(TransferExportsTest, AFailedChunkLeavesTheStreamOpen) {
  tavrin_write_stream* s = tavrin_write_begin(a(), "x", target_);
  ASSERT_NE(s, nullptr);
  const char src[16] = "after a failure";
  // The length is 4294967296, one more than a 32-bit length can hold. It is refused before
  // anything is registered or posted, so the 16-byte source is never read beyond its end.
  EXPECT_EQ(tavrin_write_chunk(a(), s, src, std::size_t{1} << 32, 0, 1), -1);
  EXPECT_EQ(last_error_text(),
            "tavrin_write_chunk failed: transport error: RDMA post send failed: write length 4294967296 exceeds "
            "the 4294967295-byte limit of one scatter entry");
  // Offset 65528 plus 16 bytes ends at 65544, 8 bytes past the 65536-byte buffer. Unlike the
  // length above, this is found by the remote side and comes back as a failed completion.
  EXPECT_EQ(tavrin_write_chunk(a(), s, src, sizeof src, 65536 - 8, 0), -1);  // past the region
  EXPECT_NE(last_error_text().find("IBV_WC_REM_ACCESS_ERR"), std::string::npos) << last_error_text();
  ASSERT_EQ(tavrin_write_chunk(a(), s, src, sizeof src, 300, 1), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(dest_ + 300, src, sizeof src), 0);
  // Only the last chunk counts: the oversized one asked for a notice but was never posted, and the
  // one past the region asked for none.
  EXPECT_EQ(receives(b(), 0).size(), 1u);
  tavrin_write_end(s);
}

TEST_F(TransferExportsTest, SendRegionsSpareRegistrationOnTheirNicOnly) {
  std::vector<std::uint8_t> src(24000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 3);
  // The region is the first 20000 bytes.
  ASSERT_GE(tavrin_register_send_region_on_nic(a(), src.data(), 20000, 1), 0) << last_error_text();
  // The baseline is taken after the send region was registered, so it includes that region, and a
  // temporary registration that is not released would raise the count above it.
  const long mrs = sf_live_objects(SF_OBJ_MR);
  const tavrin_stats s0 = stats(a(), 0);
  const tavrin_stats s1 = stats(a(), 1);
  ASSERT_EQ(tavrin_write_one_on_nic(a(), 1, target_, src.data() + 5, 19000, 0, 1), 0) << last_error_text();
  // The source range runs from byte 5 to byte 19005, inside the 20000-byte region, so the region's
  // key serves and no new registration is counted.
  EXPECT_EQ(stats(a(), 1).lkey_registrations, s1.lkey_registrations);
  // NIC 0 has no region for it and registers on the fly, releasing it afterwards.
  ASSERT_EQ(tavrin_write_one_on_nic(a(), 0, target_, src.data() + 5, 19000, 20000, 1), 0) << last_error_text();
  EXPECT_EQ(stats(a(), 0).lkey_registrations, s0.lkey_registrations + 1);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs);
  EXPECT_EQ(std::memcmp(dest_, src.data() + 5, 19000), 0);
  EXPECT_EQ(std::memcmp(dest_ + 20000, src.data() + 5, 19000), 0);
  // A range reaching past the region is not covered by it.
  ASSERT_EQ(tavrin_write_one_on_nic(a(), 1, target_, src.data() + 5, 19996, 0, 0), 0) << last_error_text();
  // Here the range ends at 5 + 19996 = 20001, one byte beyond the region, so the write registers
  // its source itself. The vector holds 24000 bytes, so that registration still covers valid
  // memory.
  EXPECT_EQ(stats(a(), 1).lkey_registrations, s1.lkey_registrations + 1);
}

// Targets built by hand: one real entry for B's NIC among entries nobody answers at.
class KeyEntryTest : public ::testing::Test {
 protected:
  // A write that takes such an entry gets no answer and fails, so choosing the wrong entry cannot
  // pass for a success. Only the GID differs between entries, as the choice depends on its prefix.
  static tavrin_nic_key unreachable(const char* gid_text) {
    tavrin_nic_key k{};
    EXPECT_EQ(inet_pton(AF_INET6, gid_text, k.gid), 1);
    k.rkey = 0x77;
    k.dctn = 0xFFFFF0;
    return k;
  }
};

TEST_F(KeyEntryTest, RoutablePrefixChoosesTheEntryOnTheSameSubnet) {
  tavrin_config config = small_config(0);
  NodePtr a = tavrin_test::make_node({"mlx5_0:2"}, &config);  // 2001:db8:1::1
  NodePtr b = tavrin_test::make_node({"mlx5_2:2"}, &config);  // 2001:db8:1::3
  ASSERT_NE(a, nullptr) << last_error_text();
  ASSERT_NE(b, nullptr) << last_error_text();
  tavrin_buffer_desc* real = tavrin_allocate_buffer(b.get(), 4096);
  ASSERT_NE(real, nullptr);
  tavrin_buffer_desc target = *real;
  // The writer's prefix is 2001:db8:1, which of the three entries only entry 1 shares. Pairing by
  // index would send its single NIC 0 to entry 0, where the write would fail, so success shows
  // that the prefix decided.
  target.keys[0] = unreachable("2001:db8:9::3");
  target.keys[1] = real->keys[0];
  target.keys[2] = unreachable("2001:db8:8::3");
  target.nic_count = 3;
  const char src[] = "same subnet";
  for (int i = 0; i < 3; ++i) {  // whatever the cursor says
    // The source is 12 bytes with its terminator, so steps of 16 keep the three copies apart.
    ASSERT_EQ(tavrin_write_one(a.get(), &target, src, sizeof src, 16 * i, 0), 0) << last_error_text();
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(real->addr) + 16 * i, src, sizeof src), 0);
  }
  // Streams choose their entry the same way.
  tavrin_write_stream* s = tavrin_write_begin(a.get(), "", &target);
  ASSERT_NE(s, nullptr) << last_error_text();
  EXPECT_EQ(tavrin_test::internal(s).key_index, 1u);
  ASSERT_EQ(tavrin_write_chunk(a.get(), s, src, sizeof src, 100, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(real->addr) + 100, src, sizeof src), 0);
  tavrin_write_end(s);
  tavrin_free_buffer(b.get(), real);
}

TEST_F(KeyEntryTest, MappedGidsPairEntriesByNicIndex) {
  tavrin_config config = small_config(0);
  // The upper 64 bits of IPv4-mapped addresses are all zero and so equal for every entry, which is
  // why they cannot choose one. A needs a second NIC here because B's real entry sits at index 1.
  NodePtr a = tavrin_test::make_node({"mlx5_0:1", "mlx5_1:1"}, &config);
  NodePtr b = tavrin_test::make_node({"mlx5_2:1"}, &config);
  ASSERT_NE(a, nullptr) << last_error_text();
  ASSERT_NE(b, nullptr) << last_error_text();
  tavrin_buffer_desc* real = tavrin_allocate_buffer(b.get(), 4096);
  ASSERT_NE(real, nullptr);
  tavrin_buffer_desc target = *real;
  target.keys[0] = unreachable("::ffff:198.51.100.1");
  target.keys[1] = real->keys[0];
  target.keys[2] = unreachable("::ffff:198.51.100.2");
  target.nic_count = 3;
  const char src[] = "by index";
  ASSERT_EQ(tavrin_write_one_on_nic(a.get(), 1, &target, src, sizeof src, 0, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(real->addr), src, sizeof src), 0);
  // NIC 0 writes through entry 0, where nobody answers.
  EXPECT_EQ(tavrin_write_one_on_nic(a.get(), 0, &target, src, sizeof src, 0, 0), -1);
  EXPECT_EQ(last_error_text(),
            "tavrin_write_one_on_nic failed: transport error: work completion error: IBV_WC_RETRY_EXC_ERR "
            "(status=12, vendor_err=0)");
  tavrin_free_buffer(b.get(), real);
}

TEST_F(TransferExportsTest, CompletionNoticeLeavesThroughTheNicTheWriteArrivedOn) {
  TavNode& node_a = internal(a());
  struct Case {
    // The id has 64 bits, but arrivals are looked up by the low 32: 0x7'00000011 is recorded and
    // found as 0x11.
    std::uint64_t req_id;
    std::optional<std::size_t> arrived_on;
    std::size_t expected_nic;
  } cases[] = {
      {0x10, std::nullopt, 0},  // never arrived: NIC 0, entry 0
      {0x7'00000011, 1, 1},     // arrived on NIC 1 (the key is the low 32 bits)
      {0x12, 0, 0},
      {0x13, 5, 1},  // an index past the last NIC means the last NIC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req_id);
    // No loop runs on A, so the arrival is entered by hand before the notice is sent. The first
    // case skips this and shows the fallback to NIC 0.
    if (c.arrived_on)
      tavrin_test::arrival_nic(node_a).record(static_cast<std::uint32_t>(c.req_id), *c.arrived_on);
    const tavrin_stats s0 = stats(a(), 0);
    const tavrin_stats s1 = stats(a(), 1);
    const std::uint64_t acknowledged = acknowledged_on(node_a, c.expected_nic);
    ASSERT_EQ(tavrin_send_completion(a(), pair_.b_id.c_str(), c.req_id, 3), 0) << last_error_text();
    // This gives the other NIC only because each node has exactly two: 1 - 0 is 1 and 1 - 1 is 0.
    const std::size_t other = 1 - c.expected_nic;
    EXPECT_EQ(stats(a(), c.expected_nic).peer_msgs_sent, (c.expected_nic ? s1 : s0).peer_msgs_sent + 1);
    EXPECT_EQ(stats(a(), other).peer_msgs_sent, (other ? s1 : s0).peer_msgs_sent);
    // The queues are drained in every round, so a count of 1 here means this round's notice and no
    // leftover.
    EXPECT_EQ(receives(b(), c.expected_nic).size(), 1u) << "B's entry for that NIC";
    EXPECT_EQ(receives(b(), other).size(), 0u);
    // Sending the notice counts one consumed receive on that NIC, but only if the id had arrived;
    // for the first case the sum stays as it was.
    EXPECT_EQ(acknowledged_on(node_a, c.expected_nic), acknowledged + (c.arrived_on ? 1u : 0u));
    // Sending also takes the arrival out of the map, so an entry lives only until its notice.
    EXPECT_FALSE(tavrin_test::arrival_nic(node_a).contains(static_cast<std::uint32_t>(c.req_id)));
  }
}

TEST_F(TransferExportsTest, RegisterPeerRefusals) {
  TavNode& node_a = internal(a());
  // The fixture has already registered B with A, so the peer count is compared with this baseline
  // and not with zero.
  const std::size_t peers = tavrin_test::peers(node_a).size();
  std::vector<tavrin_peer_nic> nics = tavrin_test::peer_nics(b());
  CapturedLog log;
  tavrin_register_peer(a(), "", nics.data(), nics.size());
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue one, so the name is
  // not valid text although it is not empty.
  tavrin_register_peer(a(), "\xc3\x28", nics.data(), nics.size());
  EXPECT_EQ(log.count("tavrin", "tavrin_register_peer: node_id is empty or not valid UTF-8"), 2u);
  tavrin_register_peer(a(), "new", nics.data(), 0);
  tavrin_register_peer(a(), "new", nullptr, 1);
  tavrin_register_peer(a(), nullptr, nics.data(), 1);
  tavrin_register_peer(nullptr, "new", nics.data(), 1);
  EXPECT_EQ(tavrin_test::peers(node_a).size(), peers);
  tavrin_register_peer(a(), "new", nics.data(), 1);
  EXPECT_EQ(tavrin_test::peers(node_a).size(), peers + 1);
  // Id 1 never arrived, so the notice goes through NIC 0 and entry 0. That is why one registered
  // NIC is enough for this peer.
  EXPECT_EQ(tavrin_send_completion(a(), "new", 1, 0), 0) << last_error_text();
}

// Callbacks are plain function pointers: what they saw goes to globals.
std::atomic<std::uint32_t> g_imm{0};
// 99 is no NIC index used here, so a value that no callback has written cannot be mistaken for NIC
// 0.
std::atomic<std::size_t> g_recv_nic{99};
std::atomic<int> g_receives{0};
std::atomic<std::uint64_t> g_completed_id{0};
std::atomic<std::uint32_t> g_status{0};
std::atomic<std::size_t> g_completion_nic{99};
std::atomic<int> g_completions{0};

void on_receive(std::uint32_t imm, std::size_t nic) {
  g_imm = imm;
  g_recv_nic = nic;
  // The counter is raised last. A test waits for it to move and then reads the other values, so
  // raising it earlier would let the test see those of the previous call.
  g_receives.fetch_add(1);
}
void on_completion(std::uint64_t id, std::uint32_t status, std::size_t nic) {
  g_completed_id = id;
  g_status = status;
  g_completion_nic = nic;
  g_completions.fetch_add(1);
}

using tavrin_test::eventually;

TEST_F(TransferExportsTest, NotifiedWriteAndItsCompletionNoticeReachTheHosts) {
  // Callbacks are in place before the loops start, so the first event already finds them.
  tavrin_set_receive_callback(b(), on_receive);
  tavrin_set_completion_callback(a(), on_completion);
  tavrin_start_event_loops(a());
  tavrin_start_event_loops(b());
  const char src[] = "notified";
  // The cursor gives NIC 0 first, then NIC 1; the write arrives on the paired NIC of B.
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The counters are never reset and are shared between tests, so each wait compares with a
    // value taken before the write. Taken afterwards, it could already include the event.
    const int receives_before = g_receives.load();
    const int completions_before = g_completions.load();
    ASSERT_EQ(tavrin_write_one(a(), target_, src, sizeof src, 0, 1), 0) << last_error_text();
    ASSERT_TRUE(eventually([&] { return g_receives.load() > receives_before; }));
    EXPECT_EQ(g_imm.load(), static_cast<std::uint32_t>(target_->id));
    EXPECT_EQ(g_recv_nic.load(), round);
    // B acknowledges; the notice leaves through the NIC the write came in on.
    ASSERT_EQ(tavrin_send_completion(b(), pair_.a_id.c_str(), target_->id, 40 + round), 0) << last_error_text();
    // B's loops may also have sent credit grants meanwhile; the notice is the one other message.
    const tavrin_stats sent = stats(b(), round);
    // The counter covers the NIC's whole life, yet 1 is right in both rounds, because each round
    // uses a different NIC of B.
    EXPECT_EQ(sent.peer_msgs_sent - sent.grants_sent, 1u);
    ASSERT_TRUE(eventually([&] { return g_completions.load() > completions_before; }));
    // The notice brings back the whole 64-bit id, whereas the immediate value checked above holds
    // only its low 32 bits.
    EXPECT_EQ(g_completed_id.load(), target_->id);
    // The status is 40 in the first round and 41 in the second, so a value left from the round
    // before would not match.
    EXPECT_EQ(g_status.load(), 40 + round);
    EXPECT_EQ(g_completion_nic.load(), round);
  }
  // The loops stop before the callbacks are cleared and before TearDown frees the buffer that the
  // writes refer to.
  tavrin_stop_event_loops(a());
  tavrin_stop_event_loops(b());
  tavrin_set_receive_callback(b(), nullptr);
  tavrin_set_completion_callback(a(), nullptr);
}

}  // namespace

namespace {

// Every path to a peer carries the configured DC access key: with the same non-default key on
// both nodes, plain and notified writes (round-robin and on a chosen NIC), stream chunks and
// completion notices all arrive. A target listens on its own node's key only, so a writer
// that fell back to the built-in key would reach nothing.
TEST(DcAccessKey, ConfiguredKeyCarriesEveryWriteAndNotice) {
  tavrin_config config = small_config(/*max_write_retries=*/0);
  config.dc_access_key = 0x0123456789abcdefull;
  // If this key equalled the built-in one, a writer that ignored its configuration would still get
  // through and the test would prove nothing.
  ASSERT_NE(config.dc_access_key, tavrin::kDefaultDcAccessKey);
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0", "mlx5_1"}, {"mlx5_2", "mlx5_3"}, &config);
  ASSERT_TRUE(pair.ok()) << last_error_text();
  tavrin_node* a = pair.a.get();
  tavrin_node* b = pair.b.get();
  tavrin_buffer_desc* target = tavrin_allocate_buffer(b, 4096);
  ASSERT_NE(target, nullptr) << last_error_text();
  const auto* dest = reinterpret_cast<const char*>(target->addr);
  tavrin_set_receive_callback(b, on_receive);
  tavrin_set_completion_callback(a, on_completion);
  tavrin_start_event_loops(a);
  tavrin_start_event_loops(b);

  // Sources in writable memory, which registers on the fly.
  const char plain[] = "plain", notified[] = "notified", on_nic[] = "on nic 1", chunk[] = "chunk", chunk2[] = "chunk 2";
  const int receives_before = g_receives.load();
  ASSERT_EQ(tavrin_write_one(a, target, plain, sizeof plain, 0, 0), 0) << last_error_text();
  ASSERT_EQ(tavrin_write_one(a, target, notified, sizeof notified, 16, 1), 0) << last_error_text();
  ASSERT_EQ(tavrin_write_one_on_nic(a, 1, target, on_nic, sizeof on_nic, 32, 1), 0) << last_error_text();
  tavrin_write_stream* stream = tavrin_write_begin(a, "stream", target);
  ASSERT_NE(stream, nullptr) << last_error_text();
  EXPECT_EQ(tavrin_write_chunk(a, stream, chunk, sizeof chunk, 48, 0), 0) << last_error_text();
  EXPECT_EQ(tavrin_write_chunk(a, stream, chunk2, sizeof chunk2, 64, 1), 0) << last_error_text();
  tavrin_write_end(stream);
  // A write returns once its completion is in, so the bytes can be read without waiting. Each
  // source is sent with its terminating zero, which makes the string comparison end inside its
  // 16-byte slot.
  EXPECT_STREQ(dest, "plain");
  EXPECT_STREQ(dest + 16, "notified");
  EXPECT_STREQ(dest + 32, "on nic 1");
  EXPECT_STREQ(dest + 48, "chunk");
  EXPECT_STREQ(dest + 64, "chunk 2");
  // Three of the five writes ask for a notice: those at offsets 16, 32 and 64. Their callbacks run
  // from B's loops, so unlike the data they have to be waited for.
  EXPECT_TRUE(eventually([&] { return g_receives.load() >= receives_before + 3; }));

  const int completions_before = g_completions.load();
  ASSERT_EQ(tavrin_send_completion(b, pair.a_id.c_str(), target->id, 7), 0) << last_error_text();
  EXPECT_TRUE(eventually([&] { return g_completions.load() > completions_before; }));

  // There is no fixture here to clean up, so loops, callbacks and buffer are undone by hand, while
  // the pair still keeps both nodes alive.
  tavrin_stop_event_loops(a);
  tavrin_stop_event_loops(b);
  tavrin_set_receive_callback(b, nullptr);
  tavrin_set_completion_callback(a, nullptr);
  tavrin_free_buffer(b, target);
}

// The fabric tells keys apart: a writer whose key differs from the target's reaches nothing.
TEST(DcAccessKey, UnequalKeysReachNothing) {
  // Only the writer's key is changed and the target keeps the default one, so the keys are the
  // difference under test.
  tavrin_config writer = small_config(/*max_write_retries=*/0);
  writer.dc_access_key = 0x0123456789abcdefull;
  tavrin_config target_config = small_config(/*max_write_retries=*/0);
  NodePtr a = tavrin_test::make_node({"mlx5_0"}, &writer);
  NodePtr b = tavrin_test::make_node({"mlx5_2"}, &target_config);
  ASSERT_TRUE(a != nullptr && b != nullptr) << last_error_text();
  tavrin_test::register_peer(a.get(), "node-b", b.get());
  tavrin_buffer_desc* target = tavrin_allocate_buffer(b.get(), 4096);
  ASSERT_NE(target, nullptr) << last_error_text();
  const char lost[] = "lost";
  EXPECT_EQ(tavrin_write_one(a.get(), target, lost, sizeof lost, 0, 0), -1);
  EXPECT_NE(last_error_text().find("tavrin_write_one failed"), std::string::npos) << last_error_text();
  // The failed return alone would not rule out that data landed, since a timed-out write can still
  // have delivered its bytes; the buffer itself is checked too.
  EXPECT_STRNE(reinterpret_cast<const char*>(target->addr), "lost");
  tavrin_free_buffer(b.get(), target);
}

}  // namespace
