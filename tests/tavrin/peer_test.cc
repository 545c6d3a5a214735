// The peer registry: what TavNode::register_peer stores and the per-peer credit caps it sets
// on every NIC.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/peer.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::internal;
using tavrin_test::last_error_text;
using tavrin_test::NodePtr;

// Byte i of the gid is tag + i, so records with different tags differ in every gid byte, even for
// neighbouring tags such as 1 and 2.
tavrin_peer_nic peer_nic(std::uint8_t tag, std::uint32_t dctn, std::uint16_t lid) {
  tavrin_peer_nic rec;
  std::memset(&rec, 0xee, sizeof rec);  // reserved bytes are garbage on purpose
  for (std::size_t i = 0; i < sizeof rec.gid; ++i) rec.gid[i] = static_cast<std::uint8_t>(tag + i);
  rec.dctn = dctn;
  rec.lid = lid;
  return rec;
}

tavrin::Gid gid_of(const tavrin_peer_nic& rec) {
  tavrin::Gid gid;
  std::memcpy(gid.data(), rec.gid, gid.size());
  return gid;
}

// The slot count is the input of every cap in these tests: credits start from it and the reserve
// is taken out of it. Returns null if the node does not open, which callers assert on.
NodePtr node_with_slots(std::uint32_t slots, std::initializer_list<const char*> addrs = {"mlx5_0"}) {
  tavrin_config config = tavrin_test::config_with([&](tavrin_config& c) { c.recv_slot_count = slots; });
  return tavrin_test::make_node(addrs, &config);
}

// The cap is (slots - reserve) / peers, rounded down and never negative, with reserve = max(slots
// / 16, 64). For 8192 slots and 3 peers: reserve 512, 7680 left, cap 2560. For 100 slots, 100 / 16
// = 6 is raised to 64, which leaves 36. With 64 slots or fewer nothing is left, so the cap is 0.
TEST(PerPeerCreditCap, ReserveIsASixteenthButAtLeast64Slots) {
  struct Case {
    std::uint32_t slots;
    std::size_t peers;
    // 64 bits wide because the largest case, 4294967295 - 268435455 = 4026531840, does not fit a
    // signed 32-bit value.
    std::int64_t cap;
  } cases[] = {
      {8192, 1, 7680}, {8192, 2, 3840},
      {8192, 3, 2560}, {8192, 0, 7680},  // P is at least 1
      {8192, 7681, 0}, {100, 1, 36},
      {50, 1, 0},      {64, 1, 0},
      {36, 1, 0},      {0, 1, 0},
      {1024, 1, 960},  {1040, 1, 975},               // 1040 / 16 = 65
      {2048, 3, 640},  {UINT32_MAX, 1, 4026531840},  // reserve 268435455
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, " << c.peers << " peers");
    EXPECT_EQ(tavrin::per_peer_credit_cap(c.slots, c.peers), c.cap);
  }
}

TEST(RegisterPeer, CapsFollowThePeerCountOnEveryNic) {
  NodePtr node = node_with_slots(8192, {"mlx5_0", "mlx5_1"});
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  // All three peers share this record. The count that divides the cap goes by node id, so
  // identical NIC entries still make three peers.
  const tavrin_peer_nic rec = peer_nic(0x10, 77, 0);
  const std::int64_t expected[] = {7680, 3840, 2560};
  for (int i = 0; i < 3; ++i) {
    n.register_peer("peer-" + std::to_string(i), &rec, 1);
    // Each NIC gets the full cap, 7680 for one peer, not a share of it, because each has its own
    // receive slots. Every registration updates all NICs.
    for (const tavrin::NicRef& nic : n.nics()) {
      SCOPED_TRACE(::testing::Message() << (i + 1) << " peers, NIC " << nic->nic_index());
      EXPECT_EQ(nic->flow().peer_credit_cap(), expected[i]);
    }
  }
  EXPECT_EQ(tavrin_test::peers(n).size(), 3u);
}

TEST(RegisterPeer, CapIsSetPerNicFromItsOwnSlotCount) {
  struct Case {
    std::uint32_t slots;
    std::int64_t stored_cap;  // a computed cap of 0 is stored as 1
  } cases[] = {{100, 36}, {50, 1}, {36, 1}};
  // A new node for each case, since registering a peer changes the cap and the test first checks
  // the uncapped state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    NodePtr node = node_with_slots(c.slots);
    ASSERT_NE(node, nullptr) << last_error_text();
    tavrin::TavNode& n = internal(node.get());
    EXPECT_EQ(n.nics()[0]->flow().peer_credit_cap(), INT64_MAX);  // no cap before any peer
    const tavrin_peer_nic rec = peer_nic(0x20, 5, 0);
    n.register_peer("peer", &rec, 1);
    EXPECT_EQ(n.nics()[0]->flow().peer_credit_cap(), c.stored_cap);
  }
}

TEST(RegisterPeer, ExistingCreditCountersDropToTheNewCap) {
  NodePtr node = node_with_slots(8192);
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  tavrin::FlowControl& flow = n.nics()[0]->flow();
  const tavrin_peer_nic a = peer_nic(0x30, 1, 0);
  const tavrin_peer_nic b = peer_nic(0x40, 2, 0);
  // Taking a credit before any registration creates the counter for this gid at the full 8192
  // slots and leaves 8191, which is above both caps that follow.
  ASSERT_TRUE(flow.acquire_credit(gid_of(a)).ok());
  EXPECT_EQ(flow.credits(gid_of(a)), 8191);

  n.register_peer("a", &a, 1);
  // The counter is cut from 8191 to the cap for one peer.
  EXPECT_EQ(flow.credits(gid_of(a)), 7680);
  n.register_peer("b", &b, 1);
  // Registering b also lowers a's counter: two peers share 7680, which gives 3840 each.
  EXPECT_EQ(flow.credits(gid_of(a)), 3840);
}

TEST(RegisterPeer, StoresTheEntriesInOrder) {
  NodePtr node = node_with_slots(8192);
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  // Covers the edges of the fields: zero for both DCT number and lid, which must be stored like
  // any other entry, and 65535, the largest 16-bit lid.
  const std::vector<tavrin_peer_nic> recs = {peer_nic(0x01, 100, 7), peer_nic(0x50, 0, 0), peer_nic(0xa0, 300, 65535)};
  n.register_peer("host-1", recs.data(), recs.size());

  // The callback runs only if the key exists. Without the check of found, a missing peer would
  // skip every expectation inside and the test would pass.
  bool found = tavrin_test::peers(n).with(std::string_view("host-1"), [&](const tavrin::PeerInfo& info) {
    EXPECT_EQ(info.node_id, "host-1");
    // Guards the indexing below. In a lambda, ASSERT leaves only the lambda, not the test.
    ASSERT_EQ(info.nics.size(), recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(info.nics[i].gid, gid_of(recs[i]));
      EXPECT_EQ(info.nics[i].dctn, recs[i].dctn);
      EXPECT_EQ(info.nics[i].lid, recs[i].lid);
    }
    // Local NIC k uses entry k mod 3.
    EXPECT_EQ(info.entry_for(4).dctn, 0u);
    // Index 4 wraps to entry 1, whose DCT number is 0, while index 2 is in range and picks the
    // last entry.
    EXPECT_EQ(info.entry_for(2).dctn, 300u);
  });
  EXPECT_TRUE(found);
  // Keys are exact bytes.
  EXPECT_FALSE(tavrin_test::peers(n).contains(std::string_view("host-")));
  EXPECT_FALSE(tavrin_test::peers(n).contains(std::string_view("HOST-1")));
}

TEST(RegisterPeer, ReRegistrationReplacesTheEntriesAndKeepsTheCap) {
  NodePtr node = node_with_slots(8192);
  ASSERT_NE(node, nullptr) << last_error_text();
  tavrin::TavNode& n = internal(node.get());
  const std::vector<tavrin_peer_nic> first = {peer_nic(0x01, 11, 1), peer_nic(0x02, 12, 2)};
  const tavrin_peer_nic second = peer_nic(0x03, 13, 3);
  n.register_peer("p", first.data(), first.size());
  ASSERT_EQ(n.nics()[0]->flow().peer_credit_cap(), 7680);
  // One entry after two: a single entry left over means the list was replaced, not extended or
  // overwritten in part.
  n.register_peer("p", &second, 1);

  EXPECT_EQ(tavrin_test::peers(n).size(), 1u);
  // There is still one peer. Counting registrations instead of distinct ids would have halved this
  // to 3840.
  EXPECT_EQ(n.nics()[0]->flow().peer_credit_cap(), 7680);
  bool found = tavrin_test::peers(n).with(std::string_view("p"), [&](const tavrin::PeerInfo& info) {
    ASSERT_EQ(info.nics.size(), 1u);
    EXPECT_EQ(info.nics[0].gid, gid_of(second));
    EXPECT_EQ(info.nics[0].dctn, 13u);
    EXPECT_EQ(info.nics[0].lid, 3u);
  });
  EXPECT_TRUE(found);
}

TEST(RegisterPeer, NodePairKnowsEachOthersNics) {
  // The second node opens its devices in reverse name order, so the entries must follow the order
  // of opening, not of names.
  tavrin_test::NodePair pair = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1", "mlx5_0"});
  ASSERT_TRUE(pair.ok()) << last_error_text();
  bool found =
      tavrin_test::peers(internal(pair.a.get())).with(std::string_view(pair.b_id), [&](const tavrin::PeerInfo& info) {
        ASSERT_EQ(info.nics.size(), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) {
          // Local NIC k picks its remote entry by position, so entry i has to describe NIC i of
          // the other node.
          EXPECT_EQ(info.nics[i].dctn, tavrin_nic_dctn(pair.b.get(), i));
          EXPECT_EQ(info.nics[i].gid, internal(pair.b.get()).nics()[i]->gid());
        }
      });
  EXPECT_TRUE(found);
  EXPECT_TRUE(tavrin_test::peers(internal(pair.b.get())).contains(std::string_view(pair.a_id)));
}

}  // namespace
