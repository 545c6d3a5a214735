// The grant cycle of one NIC driven without a fabric: batches, splits, failed grants, the
// between-batch grants and their clocks, and the book it keeps.
#include "tavrin/src/grant_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <random>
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
  std::uint32_t pending;                // budget left for later acknowledgements
};

TEST(GrantCycle, BatchIsSplitByAcknowledgements) {
  const SplitCase cases[] = {
      {"even over two", 4, {0, 0}, {2, 2}, {0, 0}, 0},
      {"even over three", 5, {0, 0, 0}, {2, 2, 1}, {0, 0, 0}, 0},
      {"even, fewer credits than peers", 2, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}, 0},
      {"proportional over two", 4, {3, 1}, {3, 1}, {0, 0}, 0},
      {"proportional over three", 6, {3, 2, 1}, {3, 2, 1}, {0, 0, 0}, 0},
      // 40/12 = 3 r4 and 8/12 = 0 r8: the remainder decides; the rest waits for next time.
      {"uncovered consumption waits", 4, {10, 2}, {3, 1}, {7, 1}, 0},
      // Never more than a peer acknowledged: the rest of the batch waits for the next ones.
      {"fewer acknowledged than the batch", 5, {2, 1, 1}, {2, 1, 1}, {0, 0, 0}, 1},
      {"only some peers acknowledged", 4, {0, 2, 0}, {0, 2, 0}, {0, 0, 0}, 2},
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
    EXPECT_EQ(kit.pending(), c.pending);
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
  EXPECT_EQ(kit.granted(), (Counts{{"b", 1}}));
  EXPECT_EQ(kit.pending(), 3u);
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

// A loop that sleeps between passes wakes at next_tick(): nothing is due before it, and a
// grant is due at it; with nothing both reposted and acknowledged there is no such time.
TEST(GrantCycle, NextTickIsWhenABetweenBatchGrantComesDue) {
  GrantKit kit(64);
  kit.add_peer("b");
  kit.idle(10ms);
  EXPECT_FALSE(kit.cycle().next_tick().has_value()) << "nothing reposted";
  kit.arrive(3);
  const auto arrived = kit.clock().now();
  EXPECT_FALSE(kit.cycle().next_tick().has_value()) << "nothing acknowledged";
  kit.ack("b", 3);
  const std::optional<tavrin::GrantCycle::time_point> due = kit.cycle().next_tick();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, arrived + 5ms) << "the writers' quiet delay";
  kit.clock().advance(*due - kit.clock().now() - 1us);
  kit.cycle().on_tick(kit.clock().now());
  EXPECT_THAT(kit.grants(), IsEmpty());
  kit.clock().advance(1us);
  kit.cycle().on_tick(kit.clock().now());
  EXPECT_EQ(kit.granted(), (Counts{{"b", 3}}));
  EXPECT_FALSE(kit.cycle().next_tick().has_value()) << "all granted";
}

// A writer's request for credits is answered at the next pass once it has acknowledged
// writes, well before the quiet delay: a sleeping loop must not wait for that delay.
TEST(GrantCycle, NextTickOfAnAnswerableRequestIsAtOnce) {
  GrantKit kit(64);
  kit.add_peer("b");
  kit.idle(10ms);
  kit.arrive(3);
  ASSERT_TRUE(kit.request("b"));
  EXPECT_FALSE(kit.cycle().next_tick().has_value()) << "nothing acknowledged: the acknowledgement wakes the loop";
  kit.ack("b", 2);
  const std::optional<tavrin::GrantCycle::time_point> due = kit.cycle().next_tick();
  ASSERT_TRUE(due.has_value());
  EXPECT_LE(*due, kit.clock().now());
  kit.cycle().on_tick(kit.clock().now());
  EXPECT_EQ(kit.granted(), (Counts{{"b", 2}}));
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

// ---- credit requests ----

// A writer out of credits asks; the receiver grants what the host acknowledged of its writes
// at the end of the pass that brought the request, however many peers it knows, rather than
// after the writers have been quiet for 5 ms. Never beyond the slots reposted.
TEST(GrantCycle, RequestIsAnsweredAtTheNextPassWithTheAcknowledgedConsumption) {
  struct Case {
    const char* what;
    std::size_t peers;  // registered at the receiver, the requester first
    std::size_t reposted, acked;
    std::uint64_t granted, pending, left;
  } cases[] = {
      {"one peer, acknowledged below the batch", 1, 5, 3, 3, 2, 0},
      {"more acknowledged than reposted", 1, 3, 5, 3, 0, 2},
      {"two hundred peers", 200, 7, 7, 7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrantKit kit(1024, 8192);
    for (std::size_t i = 0; i < c.peers; ++i) kit.add_peer("peer-" + std::to_string(i));
    ASSERT_GT(kit.cycle().batch(), c.reposted);
    kit.arrive(c.reposted);
    kit.ack("peer-0", c.acked);
    kit.idle(100us);
    ASSERT_THAT(kit.grants(), IsEmpty());
    ASSERT_TRUE(kit.request("peer-0"));
    EXPECT_THAT(kit.grants(), IsEmpty()) << "answered before the pass ended";
    kit.idle(1us, 1us);  // the end of that pass
    EXPECT_EQ(kit.granted(), (Counts{{"peer-0", c.granted}}));
    EXPECT_EQ(kit.pending(), c.pending);
    EXPECT_EQ(kit.acknowledged()["peer-0"], c.left);
    EXPECT_THAT(kit.book().requests(), IsEmpty());
    EXPECT_EQ(kit.counters().credit_requests_received.load(), 1u);
    EXPECT_EQ(kit.counters().grants_sent.load(), 1u);
  }
}

// A request that finds nothing acknowledged yet stays until the host acknowledges; only the
// requester's acknowledgements answer it.
TEST(GrantCycle, RequestWithNothingAcknowledgedIsAnsweredOnceTheHostAcknowledges) {
  GrantKit kit(1024, 8192);
  kit.add_peer("b");
  kit.add_peer("c");
  kit.arrive(6);
  ASSERT_TRUE(kit.request("b"));
  kit.idle(1us, 1us);
  EXPECT_THAT(kit.grants(), IsEmpty());
  ASSERT_EQ(kit.book().requests().size(), 1u);
  kit.ack("c");
  kit.idle(1us, 1us);
  EXPECT_THAT(kit.grants(), IsEmpty()) << "granted for another peer's acknowledgement";
  kit.ack("b", 2);
  kit.idle(1us, 1us);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 2}}));
  EXPECT_THAT(kit.book().requests(), IsEmpty());
  EXPECT_EQ(kit.pending(), 4u);
  // A later request is seen as well: c's acknowledgement, waiting since before, answers it.
  ASSERT_TRUE(kit.request("c"));
  kit.idle(1us, 1us);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 2}, {"c", 1}}));
  EXPECT_EQ(kit.pending(), 3u);
}

// Requests count only from the NICs of registered peers: others leave nothing behind.
TEST(GrantCycle, RequestFromANicOfNoRegisteredPeerIsIgnored) {
  GrantKit kit(1024, 8192);
  kit.add_peer("b");
  kit.arrive(4);
  kit.ack("b", 4);
  for (std::uint16_t i = 1; i <= 5000; ++i) {
    tavrin::Gid forged{0x20, 0x01, 0x0d, 0xb8};
    forged[14] = static_cast<std::uint8_t>(i >> 8);
    forged[15] = static_cast<std::uint8_t>(i);
    ASSERT_FALSE(kit.cycle().on_request(forged));
  }
  kit.idle(1us, 1us);
  EXPECT_THAT(kit.grants(), IsEmpty());
  EXPECT_THAT(kit.book().requests(), IsEmpty());
  EXPECT_EQ(kit.counters().credit_requests_received.load(), 0u);
}

// The answer goes to the NIC that asked, while the peer still has it, else to the entry this
// NIC grants to; a peer re-registered without any NIC is not answered.
TEST(GrantCycle, AnswerGoesToTheNicThatAsked) {
  GrantKit kit(1024, 8192);
  const tavrin::Gid first = tavrin_test::link_local_gid(0x31);
  const tavrin::Gid second = tavrin_test::link_local_gid(0x32);
  kit.peers().insert_or_assign("b", tavrin::PeerInfo{"b", {{first, 1, 1}, {second, 2, 2}}});
  kit.arrive(3);
  kit.ack("b", 1);
  ASSERT_TRUE(kit.cycle().on_request(second));
  kit.idle(1us, 1us);
  ASSERT_EQ(kit.grants().size(), 1u);
  EXPECT_EQ(kit.grants()[0].to, second);

  kit.ack("b", 1);
  ASSERT_TRUE(kit.cycle().on_request(second));
  kit.peers().insert_or_assign("b", tavrin::PeerInfo{"b", {{first, 1, 1}}});
  kit.idle(1us, 1us);
  ASSERT_EQ(kit.grants().size(), 2u);
  EXPECT_EQ(kit.grants()[1].to, first);

  kit.ack("b", 1);
  ASSERT_FALSE(kit.cycle().on_request(second)) << "a NIC the peer no longer has";
  kit.peers().insert_or_assign("b", tavrin::PeerInfo{"b", {}});
  EXPECT_FALSE(kit.cycle().on_request(first));
  kit.idle(1us, 1us);
  EXPECT_EQ(kit.grants().size(), 2u);
}

// An answer that could not be sent is owed and offered again after the retry delay; the
// request stays until it is delivered.
TEST(GrantCycle, FailedAnswerIsOwedAndOfferedAgainAfterTheRetryDelay) {
  GrantKit kit(1024, 8192);
  kit.add_peer("b");
  kit.arrive(3);
  kit.ack("b", 3);
  kit.fail_next(1);
  ASSERT_TRUE(kit.request("b"));
  kit.idle(1us, 1us);
  EXPECT_EQ(kit.counters().grant_failures.load(), 1u);
  EXPECT_EQ(kit.pending(), 3u);
  EXPECT_EQ(kit.acknowledged()["b"], 3u);
  EXPECT_EQ(kit.book().requests().size(), 1u);
  kit.idle(9900us, 100us);
  EXPECT_THAT(kit.grants(), IsEmpty()) << "offered again before the retry delay";
  kit.idle(200us, 100us);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 3}}));
  EXPECT_EQ(kit.pending(), 0u);
  EXPECT_THAT(kit.book().requests(), IsEmpty());
}

// Any grant that reaches the requester answers its request, a batch's included.
TEST(GrantCycle, BatchGrantToARequesterEndsItsRequest) {
  GrantKit kit(4, 8192);
  kit.add_peer("b");
  ASSERT_TRUE(kit.request("b"));
  kit.arrive(4);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 4}}));
  EXPECT_THAT(kit.book().requests(), IsEmpty());
}

// ---- conservation ----

// A receiver never grants more slots than it has reposted, whatever happened before: after an
// even split that the acknowledgements then proved wrong, neither a quiet period nor a steady
// stream of arrivals grants the acknowledgements the split covered again.
TEST(GrantCycle, AcknowledgementsOfSlotsAlreadyGrantedAreNotGrantedAgain) {
  struct Case {
    const char* what;
    bool arrivals_continue;
  } cases[] = {{"quiet afterwards", false}, {"writes keep arriving", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrantKit kit(4);
    kit.add_peer("b");
    kit.add_peer("c");
    kit.arrive(4);  // all b's, nothing acknowledged yet: split evenly
    ASSERT_EQ(kit.granted_total(), 4u);
    kit.ack("b", 4);
    std::uint64_t reposted = 4;
    for (int ms = 0; ms < 60; ++ms) {
      if (c.arrivals_continue && ms % 2 == 0) {
        kit.arrive(1);
        ++reposted;
      }
      kit.idle(1ms);
      ASSERT_LE(kit.granted_total(), reposted) << "after " << ms << " ms";
    }
    // Every slot reposted is granted once or still waits in the budget; none twice.
    EXPECT_EQ(kit.granted_total() + kit.pending(), reposted);
  }
}

// After a quiet-period grant, a second quiet period with no new acknowledgement grants nothing.
TEST(GrantCycle, SecondQuietPeriodWithoutNewAcknowledgementsGrantsNothing) {
  GrantKit kit(64);
  kit.add_peer("b");
  kit.add_peer("c");
  kit.arrive(6);
  kit.ack("b", 3);
  kit.idle(10ms);
  ASSERT_EQ(kit.granted(), (Counts{{"b", 3}}));
  kit.idle(50ms);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 3}}));
  EXPECT_EQ(kit.pending(), 3u);
  kit.ack("c");
  kit.idle(10ms);
  EXPECT_EQ(kit.granted(), (Counts{{"b", 3}, {"c", 1}}));
}

// Writers spending against one receiver, simulated one step at a time around the grant
// cycle: what each holds, the writes not yet drained, and the drained ones the host has
// still to acknowledge.
class Writers {
 public:
  // With `asks`, a writer that wants more than it holds sends a credit request, as a
  // writer's credit wait does.
  Writers(GrantKit& kit, std::vector<std::int64_t> initial, bool asks = false)
      : kit_(kit), credits_(std::move(initial)), asks_(asks) {
    for (std::size_t i = 0; i < credits_.size(); ++i) {
      ids_.push_back("writer-" + std::to_string(i));
      kit_.add_peer(ids_.back());
    }
    for (std::int64_t& c : credits_) c = std::min(c, kit_.flow().peer_credit_cap());
    allotment_ = std::accumulate(credits_.begin(), credits_.end(), std::int64_t{0});
  }

  // Writer w spends up to n credits.
  void write(std::size_t w, std::int64_t n) {
    if (asks_ && n > credits_[w]) kit_.request(ids_[w]);
    n = std::min(n, credits_[w]);
    credits_[w] -= n;
    for (std::int64_t i = 0; i < n; ++i) in_flight_.push_back(w);
  }
  void spend_all() {
    for (std::size_t w = 0; w < credits_.size(); ++w) write(w, credits_[w]);
  }
  // One pass of the loop: up to `batch` writes drained, each reposted unless `lost` says
  // otherwise, then acknowledged from the callback when `ack_now` says so (else later by the
  // host, or never when `ack_never` says so); the pass ends with the tick.
  template <class Lost, class AckNow, class AckNever>
  void pass(std::size_t batch, Lost&& lost, AckNow&& ack_now, AckNever&& ack_never) {
    for (std::size_t i = 0; i < batch && !in_flight_.empty(); ++i) {
      const std::size_t w = in_flight_.front();
      in_flight_.pop_front();
      kit_.cycle().on_arrival(kit_.clock().now());
      if (!lost()) {
        kit_.cycle().on_repost(kit_.clock().now());
        ++reposted_;
      }
      deliver();
      if (ack_now()) {
        kit_.ack(ids_[w]);
      } else if (!ack_never()) {
        unacked_.push_back(w);
      }
    }
    kit_.clock().advance(std::chrono::microseconds(50));
    kit_.cycle().on_tick(kit_.clock().now());
    deliver();
  }
  void pass_acking_all() {
    pass(
        64, [] { return false; }, [] { return true; }, [] { return false; });
  }
  // The host acknowledges the oldest n drained writes.
  void host_acks(std::size_t n) {
    for (; n > 0 && !unacked_.empty(); --n) {
      kit_.ack(ids_[unacked_.front()]);
      unacked_.pop_front();
    }
  }
  // Time passes with the loop stopped.
  void stopped_for(std::chrono::nanoseconds d) { kit_.clock().advance(d); }

  // Credits held plus writes in flight never exceed the initial allotment, and the grants
  // never the slots reposted.
  ::testing::AssertionResult conserved() const {
    const std::int64_t held = std::accumulate(credits_.begin(), credits_.end(), std::int64_t{0});
    const auto out = static_cast<std::int64_t>(in_flight_.size());
    if (kit_.granted_total() > reposted_)
      return ::testing::AssertionFailure()
             << kit_.granted_total() << " credits granted for " << reposted_ << " slots reposted";
    if (held + out > allotment_)
      return ::testing::AssertionFailure() << held << " credits held and " << out << " writes in flight, beyond the "
                                           << allotment_ << " of the initial allotment";
    return ::testing::AssertionSuccess();
  }
  std::int64_t held() const { return std::accumulate(credits_.begin(), credits_.end(), std::int64_t{0}); }
  void set_asks(bool asks) { asks_ = asks; }
  std::size_t writers() const { return credits_.size(); }

 private:
  // Grants reach their writers, never above its cap.
  void deliver() {
    const auto& grants = kit_.grants();
    for (; delivered_ < grants.size(); ++delivered_) {
      const auto w =
          static_cast<std::size_t>(std::find(ids_.begin(), ids_.end(), grants[delivered_].peer) - ids_.begin());
      if (w == ids_.size()) continue;
      credits_[w] = std::min(credits_[w] + grants[delivered_].credits, kit_.flow().peer_credit_cap());
    }
  }

  GrantKit& kit_;
  std::vector<std::int64_t> credits_;
  std::vector<std::string> ids_;
  std::deque<std::size_t> in_flight_;
  std::deque<std::size_t> unacked_;
  std::uint64_t reposted_ = 0;
  std::size_t delivered_ = 0;
  std::int64_t allotment_ = 0;
  bool asks_ = false;
};

// Each round the loop is stopped, every writer spends all it holds, and the loop runs for
// 150 ms acknowledging from the callback: the writers can write as much in every round.
TEST(GrantCycle, WritersSpendingAllTheyHoldEachRoundNeverGainCredits) {
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "writers ask for credits" : "writers wait");
    GrantKit kit(4);
    Writers writers(kit, {3, 1}, asks);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(writers.held(), 4);
      writers.spend_all();
      if (asks) {
        writers.write(0, 1);
        writers.write(1, 1);
      }
      for (int p = 0; p < 3000; ++p) writers.pass_acking_all();
      ASSERT_TRUE(writers.conserved());
    }
  }
}

// Long randomized runs: several writers, batches, acknowledgements from the callback, from
// the host later or never, slots that do not go back, failed grants, credit requests, the
// loop stopped and restarted; after every step credits are conserved.
TEST(GrantCycle, CreditsAreConservedOverLongRandomizedRuns) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t batch = 1 + below(40);
    GrantKit kit(batch, 128 + 64 * below(4), 1 + below(60));
    std::vector<std::int64_t> initial(2 + below(4));
    for (std::int64_t& c : initial) c = 1 + below(60);
    Writers writers(kit, initial);
    // How this run acknowledges: from the callback, the host, never, or a mix.
    const std::uint32_t from_callback = below(101);
    const std::uint32_t never = below(4) == 0 ? below(30) : 0;
    bool running = true;
    // Half the runs' writers ask for credits when they run short.
    writers.set_asks(seed % 2 == 0);
    for (int step = 0; step < 4000; ++step) {
      switch (below(10)) {
        case 0:
        case 1:
        case 2:
          writers.write(below(static_cast<std::uint32_t>(writers.writers())), 1 + below(8));
          break;
        case 3:
        case 4:
        case 5:
          if (running) {
            writers.pass(
                1 + below(64), [&] { return below(50) == 0; }, [&] { return below(100) < from_callback; },
                [&] { return below(100) < never; });
          }
          break;
        case 6:
          writers.host_acks(below(16));
          break;
        case 7:
          if (running) {
            kit.idle(std::chrono::microseconds(below(8000)), std::chrono::microseconds(500));
          } else {
            writers.stopped_for(std::chrono::microseconds(below(8000)));
          }
          break;
        case 8:
          if (below(20) == 0) kit.fail_next(1 + static_cast<int>(below(3)));
          break;
        case 9:
          if (below(10) == 0) {
            running = !running;
            if (running) kit.restart();
          }
          break;
      }
      ASSERT_TRUE(writers.conserved()) << "step " << step;
    }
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
