// The grant cycle of one NIC driven without a fabric: batches, splits, failed grants, the
// between-batch grants and their clocks, and the book it keeps.
#include "tavrin/src/grant_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/support/grant_kit.h"

namespace {

using namespace std::chrono_literals;
using tavrin_test::GrantKit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Counts = std::map<std::string, std::uint64_t>;

// ---- batches ----

TEST(GrantCycle, BatchRunsAtItsLastSlotAndGrantsItAll) {
  GrantKit kit(4);
  kit.add_peer("b");
  kit.arrive(3);
  EXPECT_THAT(kit.grants(), IsEmpty());
  EXPECT_EQ(kit.pending(), 3u);
  kit.arrive(1);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 4}}));
  EXPECT_EQ(kit.pending(), 0u);
  EXPECT_EQ(kit.counters().grants_sent.load(), 1u);
  EXPECT_EQ(kit.counters().peer_msgs_sent.load(), 1u);
  EXPECT_EQ(kit.counters().grant_failures.load(), 0u);
}

// A writer holds at most the per-peer cap in credits; a batch above it would never fill.
TEST(GrantCycle, BatchIsClampedToTheCreditCap) {
  GrantKit kit(100, 128);  // one peer of 128 slots: the cap is 64
  kit.add_peer("b");
  ASSERT_EQ(kit.flow().peer_credit_cap(), 64);
  EXPECT_EQ(kit.cycle().batch(), 64u);
  kit.arrive(63);
  EXPECT_THAT(kit.grants(), IsEmpty());
  kit.arrive(1);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 64}}));
}

struct SplitCase {
  const char* what;
  std::uint32_t batch;
  std::vector<std::uint64_t> acked;     // per peer, before the batch; all zero: even split
  std::vector<std::uint64_t> expected;  // credits per peer (registry order for an even split)
  std::vector<std::uint64_t> left;      // acknowledgements left per peer after the cycle
};

TEST(GrantCycle, BatchIsSplitByAcknowledgements) {
  const SplitCase cases[] = {
      {"even over two", 4, {0, 0}, {2, 2}, {0, 0}},
      {"even over three", 5, {0, 0, 0}, {2, 2, 1}, {0, 0, 0}},
      {"even, fewer credits than peers", 2, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}},
      {"proportional over two", 4, {3, 1}, {3, 1}, {0, 0}},
      {"proportional over three", 5, {2, 1, 1}, {3, 1, 1}, {0, 0, 0}},
      // 40/12 = 3 r4 and 8/12 = 0 r8: the remainder decides; the rest waits for next time.
      {"uncovered consumption waits", 4, {10, 2}, {3, 1}, {7, 1}},
      {"only some peers acknowledged", 4, {0, 2, 0}, {0, 4, 0}, {0, 0, 0}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    GrantKit kit(c.batch);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.acked.size(); ++i) {
      ids.push_back("peer-" + std::to_string(i));
      kit.add_peer(ids.back());
      kit.ack(ids.back(), c.acked[i]);
    }
    kit.arrive(c.batch);
    EXPECT_EQ(kit.pending(), 0u);
    const Counts granted = kit.granted();
    const Counts acked = kit.acknowledged();
    std::vector<std::uint64_t> got;
    std::vector<std::uint64_t> left;
    for (const std::string& id : ids) {
      got.push_back(granted.contains(id) ? granted.at(id) : 0);
      left.push_back(acked.contains(id) ? acked.at(id) : 0);
    }
    const bool even = std::all_of(c.acked.begin(), c.acked.end(), [](auto n) { return n == 0; });
    if (even) {
      // The registry's order decides who gets the extra credits.
      std::vector<std::uint64_t> in_order;
      kit.peers().for_each([&](const std::string& id, const tavrin::PeerInfo&) {
        in_order.push_back(granted.contains(id) ? granted.at(id) : 0);
      });
      EXPECT_EQ(in_order, c.expected);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST(GrantCycle, PeersWithoutEntriesAreNeitherCountedNorGranted) {
  GrantKit kit(4);
  kit.add_peer_without_nics("no-nics");
  kit.add_peer("b");
  kit.arrive(4);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 4}}));
  EXPECT_EQ(kit.pending(), 0u);
}

TEST(GrantCycle, ShareOfAnUnregisteredPeerReturnsToTheBudget) {
  GrantKit kit(4);
  kit.add_peer("b");
  kit.ack("b");
  kit.ack("ghost");
  kit.arrive(4);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 2}}));
  EXPECT_EQ(kit.pending(), 2u);
  EXPECT_THAT(kit.acknowledged(), IsEmpty());
}

TEST(GrantCycle, CycleWithoutPeersDropsTheBudget) {
  GrantKit kit(4);
  kit.arrive(4);
  EXPECT_EQ(kit.pending(), 0u);
  EXPECT_THAT(kit.grants(), IsEmpty());
  kit.arrive(1);
  EXPECT_EQ(kit.pending(), 1u);
}

// ---- failed grants ----

// A grant that could not be sent is owed to its peer and goes back into the budget; it is
// offered again 10 ms later without a new arrival (a writer without credits could never send
// one), then after 20, 40 ... ms while sends keep failing.
TEST(GrantCycle, FailedGrantIsOwedAndOfferedAgainAfterAGrowingDelay) {
  GrantKit kit(4);
  kit.add_peer("b");
  kit.fail_next(2);
  kit.arrive(4);
  EXPECT_EQ(kit.counters().grant_failures.load(), 1u);
  EXPECT_EQ(kit.pending(), 4u);
  EXPECT_EQ(kit.acknowledged(), (Counts{{"b", 4}}));

  kit.idle(9900us);
  EXPECT_EQ(kit.counters().grant_failures.load(), 1u) << "offered again before the retry delay";
  kit.idle(200us);
  EXPECT_EQ(kit.counters().grant_failures.load(), 2u);
  kit.idle(19800us);
  EXPECT_THAT(kit.grants(), IsEmpty()) << "offered again before the doubled delay";
  kit.idle(300us);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 4}}));
  EXPECT_EQ(kit.pending(), 0u);
  EXPECT_THAT(kit.acknowledged(), IsEmpty());
  EXPECT_EQ(kit.counters().grants_sent.load(), 1u);
}

// ---- between batches ----

// Acknowledged writes below a batch are granted once no write has arrived for 5 ms, at the
// next check (every 2 ms), and no sooner.
TEST(GrantCycle, AcknowledgedWritesAreGrantedOnceTheWritersAreQuiet) {
  GrantKit kit(64);
  kit.add_peer("b");
  kit.idle(10ms);  // the first check comes 2 ms after the previous one
  kit.arrive(3);
  kit.ack("b", 3);
  kit.idle(4900us);
  EXPECT_THAT(kit.grants(), IsEmpty());
  kit.idle(2100us);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 3}}));
  EXPECT_EQ(kit.pending(), 0u);
  EXPECT_THAT(kit.acknowledged(), IsEmpty());
}

// With writes arriving all the time, acknowledged ones are granted 20 ms after the last cycle.
TEST(GrantCycle, AcknowledgedWritesAreGrantedWithinTheLongestDelayUnderSteadyArrivals) {
  GrantKit kit(64);
  kit.add_peer("b");
  std::chrono::nanoseconds waited{0};
  while (kit.grants().empty() && waited < 100ms) {
    kit.arrive(1);
    kit.ack("b");
    kit.idle(1ms);
    waited += 1ms;
  }
  ASSERT_EQ(kit.grants().size(), 1u);
  EXPECT_GE(waited, 20ms);
  EXPECT_LE(waited, 23ms);
}

// A between-batch grant is at most the slots reposted since the last cycle and at most what
// was acknowledged; the rest of either waits.
TEST(GrantCycle, BetweenBatchGrantIsBoundedByRepostsAndAcknowledgements) {
  struct Case {
    const char* what;
    std::size_t reposted, acked;
    std::uint64_t granted, pending, left;
  } cases[] = {
      {"more acknowledged than reposted", 3, 5, 3, 0, 2},
      {"more reposted than acknowledged", 5, 3, 3, 2, 0},
      {"nothing acknowledged", 5, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrantKit kit(64);
    kit.add_peer("b");
    kit.arrive(c.reposted);
    kit.ack("b", c.acked);
    kit.idle(10ms);
    EXPECT_EQ(kit.granted_total(), c.granted);
    EXPECT_EQ(kit.pending(), c.pending);
    EXPECT_EQ(kit.acknowledged()["b"], c.left);
  }
}

// ---- the book ----

TEST(GrantBook, AcknowledgementsAreSettledAndOwedPerPeer) {
  tavrin::GrantBook book;
  const std::string a = "node-a.rack-17.example-cluster.internal";
  for (int i = 0; i < 3; ++i) book.record_acknowledged(a);
  book.record_acknowledged("b");
  EXPECT_THAT(book.acknowledged(), UnorderedElementsAre(Pair(a, 3u), Pair("b", 1u)));
  book.settle(a, 2);
  book.settle("b", 5);  // never below 0
  book.settle("never-seen", 1);
  EXPECT_THAT(book.acknowledged(), ElementsAre(Pair(a, 1u)));
  book.owe("c", 0);
  book.owe("b", 4);
  book.owe("c", UINT64_MAX);
  book.owe("c", 1);  // saturates
  EXPECT_THAT(book.acknowledged(), UnorderedElementsAre(Pair(a, 1u), Pair("b", 4u), Pair("c", UINT64_MAX)));
}

// An acknowledgement is recorded on the host's completion notice: no allocation once the
// peer's entry exists.
TEST(GrantBook, RecordingAnAcknowledgementAllocatesNothingOnceThePeerIsKnown) {
  tavrin::GrantBook book;
  const std::string peer = "node-b.rack-17.example-cluster.internal";
  book.record_acknowledged(peer);
  tavrin_test::AllocationCounter counter;
  for (int i = 0; i < 10; ++i) {
    book.record_acknowledged(std::string_view(peer));
    book.settle(std::string_view(peer), 1);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
