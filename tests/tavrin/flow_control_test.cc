#include "tavrin/src/flow_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/gids.h"
#include "tests/support/manual_clock.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using tavrin_test::AllocationCounter;
using tavrin_test::link_local_gid;
using tavrin_test::ManualClock;
using ::testing::ElementsAre;

constexpr std::int64_t MiB = 1 << 20;

// The limits a NIC opened with `config` uses, through the same derivation.
FlowLimits limits_for(tavrin_config config) {
  auto settings = derive_nic_settings(config, std::nullopt);
  EXPECT_TRUE(settings.ok());
  return flow_limits(settings.value());
}

// Changes nothing but the timeout, so window sizes and initial credits stay at their defaults.
// Zero is a valid value here and means that a wait fails almost at once.
FlowLimits limits_with_timeout_ms(std::uint32_t ms) {
  tavrin_config c = default_config();
  c.credit_timeout_ms = ms;
  return limits_for(c);
}

// Credit waits and window waits fail with the same wording, so this one helper serves both. They
// differ in the number: a credit wait reports the whole milliseconds it waited, a window wait
// reports the configured limit.
std::string timeout_text(const Gid& gid, std::uint64_t ms) {
  return "credit wait timeout for peer " + gid_hex(gid) + " after " + std::to_string(ms) + "ms";
}

// Leading zeros have to stay, so that each byte gives exactly two digits and the text is 32
// characters long even for a GID of all zeros.
TEST(GidHex, ThirtyTwoLowercaseDigitsInByteOrder) {
  struct Case {
    Gid gid;
    const char* text;
  } cases[] = {
      {Gid{}, "00000000000000000000000000000000"},
      {Gid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "000102030405060708090a0b0c0d0e0f"},
      {Gid{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0xef, 0xff, 0xfe, 0x12, 0x34, 0x56},
       "fe80000000000000abcdeffffe123456"},
      {Gid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "00000000000000000000ffff0a000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gid_hex(c.gid), c.text);
  }
}

// The balance a long run is checked against at its end: credits still out (or lost) and
// bytes in flight show until they are given back; credits above the start are no shortfall.
TEST(FlowBalance, ShowsCreditsOutAndBytesInFlightUntilGivenBack) {
  // Credits are traced as 4 per peer: `a` drops to 2 and `b` to 3, which is 2 + 1 = 3 short. A
  // release and a grant both make up a shortfall, so one of each settles `a`.
  tavrin_config config = tavrin::default_config();
  config.initial_peer_credits = 4;
  NicCounters counters;
  FlowControl flow(limits_for(config), counters);
  EXPECT_TRUE(flow.balance().settled());
  const Gid a = link_local_gid(1);
  const Gid b = link_local_gid(2);
  ASSERT_TRUE(flow.acquire_credit(a).ok());
  ASSERT_TRUE(flow.acquire_credit(a).ok());
  ASSERT_TRUE(flow.acquire_credit(b).ok());
  ASSERT_TRUE(flow.acquire_window(b, 1000).ok());
  FlowControl::Balance out = flow.balance();
  EXPECT_EQ(out.credits_short, 3);
  EXPECT_EQ(out.bytes_in_flight, 1000);
  EXPECT_FALSE(out.settled());

  flow.release_window(b, 1000);
  flow.release_credit(a);
  flow.add_credits(a, 1);
  // `b` goes from 3 to 6, two above its start of 4.
  flow.add_credits(b, 3);  // above the start: not counted against the other peer
  EXPECT_TRUE(flow.balance().settled());
}

// Every counter gets a different value, so a field copied from the wrong counter shows up as a
// mismatch.
TEST(NicCounters, StatsFollowTheCountersByName) {
  NicCounters c;
  std::uint64_t v = 100;
  // The per-write counts from two threads, which keep them on lines of their own: 100
  // posted, 101 completed, 2 still in flight.
  const auto writes = [&c](int posted, int completed) {
    for (int i = 0; i < posted; ++i) c.writer().posted();
    for (int i = 0; i < completed; ++i) c.writer().completed();
  };
  writes(60, 50);
  // Totals must be summed over both threads, including the one that has ended: 60 + 40 = 100
  // posted and 50 + 51 = 101 completed.
  std::thread([&] { writes(40, 51); }).join();
  // The gauge falls when a wait for a write ends, not when the write completes: 100 posted less 98
  // ended waits leaves 2, although 101 completions were counted.
  for (int i = 0; i < 98; ++i) c.write_wait_ended();
  // Skips the 100 and 101 already used by the write counts. The list below is then numbered from
  // 102 in its own order, which the expectations repeat; inserting a counter in the middle shifts
  // every value after it.
  v += 2;
  for (auto* counter : {&c.flow_stalls, &c.peer_msgs_sent, &c.recv_completions, &c.recv_errors, &c.recv_reposts,
                        &c.lkey_registrations, &c.grants_sent, &c.grants_received, &c.flow_waits, &c.grant_failures}) {
    counter->store(v++);
  }
  const tavrin_stats s = stats_of(c);
  EXPECT_EQ(s.writes_posted, 100u);
  EXPECT_EQ(s.writes_completed, 101u);
  EXPECT_EQ(s.flow_stalls, 102u);
  EXPECT_EQ(s.writes_in_flight, 2u);
  EXPECT_EQ(s.peer_msgs_sent, 103u);
  EXPECT_EQ(s.recv_completions, 104u);
  EXPECT_EQ(s.recv_errors, 105u);
  EXPECT_EQ(s.recv_reposts, 106u);
  EXPECT_EQ(s.lkey_registrations, 107u);
  EXPECT_EQ(s.grants_sent, 108u);
  EXPECT_EQ(s.grants_received, 109u);
  EXPECT_EQ(s.flow_waits, 110u);
  EXPECT_EQ(s.grant_failures, 111u);
}

// The whole struct is compared bytewise, so a field that is not named in these tests must start at
// zero too.
TEST(NicCounters, FreshCountersReportZerosAndANegativeGaugeReadsZero) {
  NicCounters c;
  const tavrin_stats zero{};
  const tavrin_stats fresh = stats_of(c);
  EXPECT_EQ(std::memcmp(&fresh, &zero, sizeof zero), 0);
  // Ending a wait that no post preceded takes the gauge to -1. The unsigned stats field must show
  // 0 for it, since a plain conversion would give a huge number.
  c.write_wait_ended();
  EXPECT_EQ(c.in_flight(), -1);
  EXPECT_EQ(stats_of(c).writes_in_flight, 0u);
}

class FlowControlTest : public ::testing::Test {
 protected:
  explicit FlowControlTest(FlowLimits limits = limits_for(default_config()))
      : flow(limits, counters, clock.now(), clock) {}

  // Lets the NIC clock pass its first milliseconds, when decreases are not allowed yet.
  void age(std::chrono::nanoseconds d) { clock.advance(d); }

  // `clock` and `counters` must stay declared before `flow`: members are built in declaration
  // order, and the constructor of `flow` is handed both and reads the clock for its opening time.
  ManualClock clock;
  NicCounters counters;
  FlowControl flow;
  const Gid g = link_local_gid(1);
};

// ---- credits ----

TEST_F(FlowControlTest, FirstAcquireFindsTheDefaultInitialCredits) {
  // Asking for the credits of an unknown peer does not create it. The first acquire does, with
  // 8192 credits, and takes one of them without waiting.
  EXPECT_EQ(flow.credits(g), std::nullopt);
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  EXPECT_EQ(flow.credits(g), 8191);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
  EXPECT_EQ(counters.flow_stalls.load(), 0u);
}

TEST_F(FlowControlTest, CapLimitsNewEntriesAndLowersExistingOnes) {
  const Gid low = link_local_gid(2);
  ASSERT_TRUE(flow.acquire_credit(g).ok());  // 8191
  // A grant of zero creates the entry without adding to it, which the tests use to set up a peer
  // at its starting count.
  flow.add_credits(low, 0);                  // 8192
  for (int i = 0; i < 8192 - 50; ++i) ASSERT_TRUE(flow.acquire_credit(low).ok());
  ASSERT_EQ(flow.credits(low), 50);

  // A cap acts on entries that exist as well as on later ones: `g` is cut from 8191 to 100, and
  // `fresh` starts at 100 instead of 8192.
  flow.cap_per_peer_credits(100);
  EXPECT_EQ(flow.peer_credit_cap(), 100);
  EXPECT_EQ(flow.credits(g), 100);
  EXPECT_EQ(flow.credits(low), 50);  // below the cap: kept
  const Gid fresh = link_local_gid(3);
  flow.add_credits(fresh, 0);
  EXPECT_EQ(flow.credits(fresh), 100);
}

// The floor of one keeps every peer usable: with a cap of zero or less, no entry could ever hold a
// credit for an acquire to take. The lowest 64-bit value is included because negating it would
// overflow.
TEST_F(FlowControlTest, CapBelowOneBecomesOne) {
  for (std::int64_t cap : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
    SCOPED_TRACE(cap);
    flow.cap_per_peer_credits(cap);
    EXPECT_EQ(flow.peer_credit_cap(), 1);
  }
  EXPECT_TRUE(flow.acquire_credit(g).ok());
  EXPECT_EQ(flow.credits(g), 0);
}

// Raising the cap does not refill an entry; only the grant adds to it. With 3 credits, a cap of 10
// and a grant of 5 the result is 8, while a cap of 6 stops the same grant at 6.
TEST_F(FlowControlTest, AddCreditsSaturatesAtTheCapAndAlwaysCountsTheGrant) {
  struct Case {
    const char* name;
    std::int64_t before;
    std::int64_t cap;
    std::uint32_t n;
    std::int64_t after;
  } cases[] = {
      {"fills up to the cap", 3, 6, 5, 6}, {"adds below the cap", 3, 10, 5, 8},
      {"one below the cap", 5, 6, 5, 6},   {"at the cap", 6, 6, 5, 6},
      {"zero grant", 3, 10, 0, 3},         {"largest grant", 0, INT64_MAX, UINT32_MAX, UINT32_MAX},
  };
  std::uint8_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gid peer = link_local_gid(id++);
    // Build the starting counter from a cap of `before`, then raise the cap.
    flow.cap_per_peer_credits(c.before > 0 ? c.before : 1);
    flow.add_credits(peer, 0);
    if (c.before == 0) {
      ASSERT_TRUE(flow.acquire_credit(peer).ok());
    }
    ASSERT_EQ(flow.credits(peer), c.before);
    flow.cap_per_peer_credits(c.cap);
    // Read just before the grant under test, because the zero grant that created the peer was
    // counted as well and the counters carry over from case to case.
    const std::uint64_t grants = counters.grants_received.load();
    flow.add_credits(peer, c.n);
    EXPECT_EQ(flow.credits(peer), c.after);
    EXPECT_EQ(counters.grants_received.load(), grants + 1);
  }
}

// Without a cap the sum itself must not overflow: INT64_MAX - 2 plus 5 stops at INT64_MAX.
TEST(AddCredits, SaturatesAtTheLargestCount) {
  ManualClock clock;
  NicCounters counters;
  FlowControl flow(FlowLimits{INT64_MAX - 2, 4 * MiB, MiB / 2, 32 * MiB, 1s}, counters, clock.now(), clock);
  const Gid g = link_local_gid(1);
  flow.add_credits(g, 5);
  EXPECT_EQ(flow.credits(g), INT64_MAX);
  EXPECT_EQ(counters.grants_received.load(), 1u);
}

// The grant is added on top of the initial credits, not used in place of them. Under a cap of 100
// the peer starts full, so the 5 have no effect; without a cap it ends at 8192 + 5 = 8197, above
// its start.
TEST_F(FlowControlTest, AddCreditsOnAnUnknownPeerCreatesItFirst) {
  flow.cap_per_peer_credits(100);
  flow.add_credits(g, 5);
  EXPECT_EQ(flow.credits(g), 100);
  EXPECT_EQ(counters.grants_received.load(), 1u);

  FlowControl uncapped(limits_for(default_config()), counters, clock.now(), clock);
  uncapped.add_credits(g, 5);
  EXPECT_EQ(uncapped.credits(g), 8197);
}

// From 4, two acquires leave 2. The three releases then give 3, 4 and 4, the last one being
// dropped at the cap.
TEST_F(FlowControlTest, ReleaseCreditStopsAtTheCap) {
  flow.cap_per_peer_credits(4);
  flow.release_credit(g);  // creates at 4
  EXPECT_EQ(flow.credits(g), 4);
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  flow.release_credit(g);
  EXPECT_EQ(flow.credits(g), 3);
  flow.release_credit(g);
  flow.release_credit(g);
  EXPECT_EQ(flow.credits(g), 4);
}

// Starts with the peer at zero credits, so the next acquire in a test has to wait. The cap comes
// first so that one acquire is enough to drain it. The check is an EXPECT because the fatal ASSERT
// macros return from the function, which a constructor does not allow.
class EmptyCreditsTest : public FlowControlTest {
 protected:
  explicit EmptyCreditsTest(FlowLimits limits) : FlowControlTest(limits) {
    flow.cap_per_peer_credits(1);
    EXPECT_TRUE(flow.acquire_credit(g).ok());
  }
};

class CreditBackoffTest : public EmptyCreditsTest {
 protected:
  CreditBackoffTest() : EmptyCreditsTest(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 5ms}) {}
};

// A credit wait yields first, in the hope of a quick grant, and then sleeps. Doubling 640 us would
// give 1280 us, so from the eighth sleep on the 1000 us ceiling applies. However often it polls,
// one call counts as one wait and one stall.
TEST_F(CreditBackoffTest, YieldsForFiftyMicrosecondsThenSleepsDoublingToOneMillisecond) {
  const auto start = clock.now();
  const auto r = flow.acquire_credit(g);
  ASSERT_FALSE(r.ok());
  // 8 yields of 7 us reach 56 us; the sleeps then add up to 5326 us, the first time past 5 ms.
  EXPECT_EQ(clock.yields, 8);
  EXPECT_THAT(clock.sleeps, ElementsAre(10us, 20us, 40us, 80us, 160us, 320us, 640us, 1000us, 1000us, 1000us, 1000us));
  EXPECT_EQ(clock.since(start), 5326us);
  EXPECT_EQ(r.error().message(), timeout_text(g, 5));
  EXPECT_EQ(counters.flow_waits.load(), 1u);
  EXPECT_EQ(counters.flow_stalls.load(), 1u);
}

TEST_F(CreditBackoffTest, ReportsTheTimeWaitedNotTheLimit) {
  // Makes the first sleep overshoot the limit by itself, so a message built from the limit would
  // say 5 where 7 is expected.
  clock.oversleep = 7000us;
  const auto r = flow.acquire_credit(g);
  ASSERT_FALSE(r.ok());
  // 56 us of yields, then 10 us asked and 7010 us slept: 7066 us against a 5 ms limit.
  EXPECT_THAT(clock.sleeps, ElementsAre(10us));
  EXPECT_EQ(r.error().message(), timeout_text(g, 7));
}

// The grant lands in the third sleep and the waiter takes it on its next try, which is why the
// count is back at 0. The wait and the stall are counted even though the call succeeds.
TEST_F(CreditBackoffTest, AGrantWhileWaitingEndsTheWait) {
  int sleeps = 0;
  clock.on_sleep = [&] {
    if (++sleeps == 3) flow.add_credits(g, 1);
  };
  EXPECT_TRUE(flow.acquire_credit(g).ok());
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(flow.credits(g), 0);
  EXPECT_EQ(counters.flow_waits.load(), 1u);
  EXPECT_EQ(counters.flow_stalls.load(), 1u);
}

// What a waiting writer sends to ask for credits, counted; it fails while `fail` is set.
struct RecordedRequests {
  int sent = 0;
  bool fail = false;
  static bool send(void* self) {
    auto& r = *static_cast<RecordedRequests*>(self);
    ++r.sent;
    return !r.fail;
  }
  tavrin::CreditRequest request() { return tavrin::CreditRequest{&RecordedRequests::send, this}; }
};

// The answer comes within a round trip: the wait asks once and keeps yielding until it has
// it, without a sleep.
TEST_F(CreditBackoffTest, AWaitAsksOnceAndYieldsUntilTheAnswerArrives) {
  RecordedRequests asked;
  FlowControl::Credits& credits = flow.credit_entry(g);
  clock.on_yield = [&] {
    if (clock.yields == 20) flow.add_credits(g, 1);
  };
  EXPECT_TRUE(flow.acquire_credit(g, credits, asked.request()).ok());
  EXPECT_EQ(asked.sent, 1);
  EXPECT_EQ(clock.yields, 20);
  EXPECT_THAT(clock.sleeps, ::testing::IsEmpty());
  EXPECT_EQ(counters.flow_waits.load(), 1u);
}

class MillisecondCreditLimitTest : public EmptyCreditsTest {
 protected:
  MillisecondCreditLimitTest() : EmptyCreditsTest(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 1ms}) {}
};

// One request per peer however many writers wait: a wait that finds one outstanding sends
// none, and the next wait after a grant asks again.
TEST_F(MillisecondCreditLimitTest, AnOutstandingRequestIsNotSentAgainUntilAGrantEndsIt) {
  RecordedRequests asked;
  FlowControl::Credits& credits = flow.credit_entry(g);
  EXPECT_FALSE(flow.acquire_credit(g, credits, asked.request()).ok());  // 1 ms unanswered
  EXPECT_EQ(asked.sent, 1);
  EXPECT_FALSE(flow.acquire_credit(g, credits, asked.request()).ok());
  EXPECT_EQ(asked.sent, 1) << "asked again while the first request was outstanding";
  flow.add_credits(g, 1);
  ASSERT_TRUE(flow.acquire_credit(g, credits, asked.request()).ok());
  EXPECT_EQ(asked.sent, 1);
  EXPECT_FALSE(flow.acquire_credit(g, credits, asked.request()).ok());
  EXPECT_EQ(asked.sent, 2);
  EXPECT_EQ(counters.credit_requests_renewed.load(), 0u) << "a request after a grant counted as renewed";
}

// A request that could not be sent leaves none outstanding: the wait backs off as one that
// asks nothing and tries again at every look.
TEST_F(CreditBackoffTest, ARequestThatCouldNotBeSentIsTriedAgainAtTheNextLook) {
  RecordedRequests asked;
  asked.fail = true;
  EXPECT_FALSE(flow.acquire_credit(g, flow.credit_entry(g), asked.request()).ok());
  EXPECT_THAT(clock.sleeps, ElementsAre(10us, 20us, 40us, 80us, 160us, 320us, 640us, 1000us, 1000us, 1000us, 1000us));
  EXPECT_EQ(asked.sent, 1 + static_cast<int>(clock.sleeps.size()));
  EXPECT_EQ(counters.credit_requests_renewed.load(), 0u) << "a request never sent counted as renewed";
}

class LongCreditLimitTest : public EmptyCreditsTest {
 protected:
  LongCreditLimitTest() : EmptyCreditsTest(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 25ms}) {}
};

// An unanswered request (lost, or a peer that does not answer requests) is sent again every
// 10 ms; meanwhile the wait polls every 20 us at most once its yields are over.
TEST_F(LongCreditLimitTest, AnUnansweredRequestIsRenewedEveryTenMilliseconds) {
  RecordedRequests asked;
  EXPECT_FALSE(flow.acquire_credit(g, flow.credit_entry(g), asked.request()).ok());
  EXPECT_EQ(asked.sent, 3);  // at the start, after 10 ms and after 20 ms
  EXPECT_EQ(counters.credit_requests_renewed.load(), 2u);
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(*std::max_element(clock.sleeps.begin(), clock.sleeps.end()), 20us);
}

// Credits that arrive after the wait's last look and before it asks are taken, not asked for:
// a grant (which ends any request outstanding) or a give-back (which leaves it outstanding)
// lands as the wait reads the clock before its first request or before its renewal.
TEST_F(LongCreditLimitTest, CreditsThatArriveJustBeforeARequestAreTakenNotAskedFor) {
  struct Case {
    const char* what;
    bool grant;        // else a give-back
    bool at_renewal;   // else before the first request
    int sent;          // requests sent in all
  } cases[] = {
      {"a grant before the first request", true, false, 0},
      {"a give-back before the first request", false, false, 0},
      {"a give-back before the renewal", false, true, 1},
  };
  std::uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Gid peer = link_local_gid(n++);
    FlowControl::Credits& credits = flow.credit_entry(peer);
    while (flow.credits(peer) > 0) ASSERT_TRUE(flow.acquire_credit(peer, credits).ok());
    RecordedRequests asked;
    const auto began = clock.now();
    bool arrived = false;
    clock.on_now = [&] {
      if (arrived || (c.at_renewal && clock.since(began) <= 10ms)) return;
      arrived = true;
      c.grant ? flow.add_credits(peer, 1) : flow.release_credit(credits);
    };
    EXPECT_TRUE(flow.acquire_credit(peer, credits, asked.request()).ok());
    clock.on_now = nullptr;
    EXPECT_TRUE(arrived);
    EXPECT_EQ(asked.sent, c.sent);
    EXPECT_EQ(counters.credit_requests_renewed.load(), 0u) << "a renewal sent for credits in hand";
    EXPECT_EQ(flow.credits(peer), 0);
  }
}

class ShortCreditLimitTest : public EmptyCreditsTest {
 protected:
  ShortCreditLimitTest() : EmptyCreditsTest(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 66us}) {}
};

TEST_F(ShortCreditLimitTest, ElapsedEqualToTheLimitStillWaits) {
  // 56 us of yields, then a sleep of 10 us lands exactly on 66 us: not yet past the limit.
  ASSERT_FALSE(flow.acquire_credit(g).ok());
  EXPECT_THAT(clock.sleeps, ElementsAre(10us, 20us));
}

// Runs on the default clock, so these cases take real time, and the bounds allow for a thread that
// wakes late.
class CreditTimeoutTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CreditTimeoutTest, FailsAfterTheLimitWithTheTimeWaited) {
  const std::uint32_t limit_ms = GetParam();
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(limit_ms), counters);
  const Gid g = link_local_gid(0xab);
  flow.cap_per_peer_credits(1);
  ASSERT_TRUE(flow.acquire_credit(g).ok());

  // The two clock readings enclose the call, so the time it reports cannot exceed `waited`. Both
  // are cut to whole milliseconds before they are compared.
  const auto start = std::chrono::steady_clock::now();
  const auto r = flow.acquire_credit(g);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get<TavError::CreditWaitTimeout>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->peer, gid_hex(g));
  EXPECT_GE(e->wait_ms, limit_ms);
  EXPECT_LE(e->wait_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_EQ(r.error().message(), timeout_text(g, e->wait_ms));
  EXPECT_GT(waited, std::chrono::milliseconds(limit_ms));
  // The slack of 5 s is for a busy machine. The lower bound above is strict because a wait has to
  // go past its limit, not merely reach it.
  EXPECT_LT(waited, std::chrono::milliseconds(limit_ms) + 5s);
  EXPECT_EQ(counters.flow_waits.load(), 1u);
  EXPECT_EQ(counters.flow_stalls.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, CreditTimeoutTest, ::testing::Values(100u, 0u));

// A writer keeps a few credits in a spare of its own; the others must still find them.
class CreditSpareTest : public FlowControlTest {
 protected:
  CreditSpareTest() : FlowControlTest(FlowLimits{960, 4 * MiB, MiB / 2, 32 * MiB, 5ms}) {}
  // One credit taken on a thread of its own, which leaves a spare behind when it ends.
  void take_on_another_thread() {
    // The join makes sure the thread has ended and its spare has no owner left when the test
    // continues. A failed ASSERT in the lambda leaves only the lambda, though the failure is still
    // recorded.
    std::thread([&] { ASSERT_TRUE(flow.acquire_credit(g).ok()); }).join();
  }
};

TEST_F(CreditSpareTest, CreditsInAnotherWritersSpareAreTakenBeforeAnyWait) {
  take_on_another_thread();
  // `credits` must include what sits in spares: 960 less the one credit really taken. Were the
  // spare left out, the count would be lower.
  EXPECT_EQ(flow.credits(g), 959);
  // Taking all 959 without a wait is possible only if the acquire gathers the credits left in the
  // other thread's spare before it decides that there are none.
  for (int i = 0; i < 959; ++i) ASSERT_TRUE(flow.acquire_credit(g).ok()) << i;
  EXPECT_EQ(flow.credits(g), 0);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
  EXPECT_FALSE(flow.acquire_credit(g).ok());
  EXPECT_EQ(counters.flow_waits.load(), 1u);
}

// The total held against the cap is the shared count plus the spares. Two takes from 500 leave
// 498, and a grant of 100 may fill only 2 of them.
TEST_F(CreditSpareTest, GrantsAndGiveBacksStopAtTheCapWhateverTheSparesHold) {
  flow.cap_per_peer_credits(500);
  take_on_another_thread();
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  EXPECT_EQ(flow.credits(g), 498);
  flow.add_credits(g, 100);
  EXPECT_EQ(flow.credits(g), 500);
  flow.release_credit(g);
  EXPECT_EQ(flow.credits(g), 500);
  take_on_another_thread();
  // The count is 499 here, partly in spares, and lowering the cap has to cut those as well. The
  // balance at the end is measured against the lowered start, so 100 credits are no shortfall from
  // the original 960.
  flow.cap_per_peer_credits(100);
  EXPECT_EQ(flow.credits(g), 100);
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  flow.add_credits(g, 1);
  EXPECT_EQ(flow.credits(g), 100);
  EXPECT_TRUE(flow.balance().settled());
}

// ---- windows ----

TEST_F(FlowControlTest, NothingInFlightAdmitsMoreThanTheWindow) {
  // With nothing in flight a write of any size goes through; otherwise one larger than the window
  // would have to wait for the window to grow. The window stays at 4 MiB while 8 MiB are in
  // flight.
  ASSERT_TRUE(flow.acquire_window(g, 8 * MiB).ok());
  const auto w = flow.window(g);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->window, 4 * MiB);
  EXPECT_EQ(w->in_flight, 8 * MiB);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
}

class WindowTimeoutTest : public FlowControlTest {
 protected:
  WindowTimeoutTest() : FlowControlTest(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 5ms}) {}
};

// `flow_stalls` stays at zero because it counts credit waits, while `flow_waits` counts both
// kinds. A failed acquire leaves `in_flight` as it was.
TEST_F(WindowTimeoutTest, AFullWindowMakesTheNextByteWait) {
  ASSERT_TRUE(flow.acquire_window(g, 8 * MiB).ok());
  const auto r = flow.acquire_window(g, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), timeout_text(g, 5));
  EXPECT_EQ(counters.flow_waits.load(), 1u);
  EXPECT_EQ(counters.flow_stalls.load(), 0u);
  EXPECT_EQ(flow.window(g)->in_flight, 8 * MiB);
}

// The limit is inclusive: 3 MiB + 1 MiB equals the window and passes, one byte more does not. The
// refused call must leave nothing reserved, or the exact fit after it would fail.
TEST_F(WindowTimeoutTest, AdmitsExactlyUpToTheWindow) {
  ASSERT_TRUE(flow.acquire_window(g, 3 * MiB).ok());
  EXPECT_FALSE(flow.acquire_window(g, MiB + 1).ok());
  EXPECT_EQ(counters.flow_waits.load(), 1u);
  EXPECT_TRUE(flow.acquire_window(g, MiB).ok());
  EXPECT_EQ(flow.window(g)->in_flight, 4 * MiB);
  EXPECT_EQ(counters.flow_waits.load(), 1u);
}

// The same sleeps as in a credit wait but with no yields before them, so the total is 1270 us of
// doubling plus four times 1000 us.
TEST_F(WindowTimeoutTest, SleepsDoublingWithoutYieldsUntilPastTheDeadline) {
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB).ok());
  const auto start = clock.now();
  ASSERT_FALSE(flow.acquire_window(g, 1).ok());
  EXPECT_EQ(clock.yields, 0);
  EXPECT_THAT(clock.sleeps, ElementsAre(10us, 20us, 40us, 80us, 160us, 320us, 640us, 1000us, 1000us, 1000us, 1000us));
  EXPECT_EQ(clock.since(start), 5270us);
}

// The limit runs from the peer's last completion, not from the start of the wait. Twenty sleeps
// take 1270 us + 13 x 1000 us = 14270 us; the waiter then gives up once more than 5 ms pass
// without a release, at 20270 us. The message still says 5 ms.
TEST_F(WindowTimeoutTest, ReleasesByOthersRestartTheLimit) {
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB).ok());
  // Another writer finishes a byte and sends another on each of the waiter's first 20
  // sleeps: the window stays full, but the peer is making progress.
  int sleeps = 0;
  ManualClock::time_point last_release{};
  clock.on_sleep = [&] {
    if (++sleeps > 20) return;
    // The hook takes back the byte it has just freed, so its own acquire fits at once. If it had
    // to wait, it would sleep and enter this hook again.
    flow.release_window(g, 1);
    ASSERT_TRUE(flow.acquire_window(g, 1).ok());
    last_release = clock.now();
  };
  const auto start = clock.now();
  const auto r = flow.acquire_window(g, MiB);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), timeout_text(g, 5));
  EXPECT_GT(clock.since(start), 15ms);  // three times the limit
  EXPECT_GT(clock.since(last_release), 5ms);
  EXPECT_LE(clock.since(last_release), 6ms);
  EXPECT_EQ(flow.window(g)->completions, 20u);
  EXPECT_EQ(counters.flow_waits.load(), 1u);
}

// Until the fourth sleep the window is full. The release then leaves 2 MiB in flight, just enough
// room for the 2 MiB waiter.
TEST_F(WindowTimeoutTest, ARoomyReleaseAdmitsTheWaiter) {
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB).ok());
  int sleeps = 0;
  clock.on_sleep = [&] {
    if (++sleeps == 4) flow.release_window(g, 2 * MiB);
  };
  EXPECT_TRUE(flow.acquire_window(g, 2 * MiB).ok());
  EXPECT_EQ(clock.sleeps.size(), 4u);
  EXPECT_EQ(flow.window(g)->in_flight, 4 * MiB);
}

TEST(WindowDeadline, ReachedExactlyStillWaits) {
  ManualClock clock;
  NicCounters counters;
  FlowControl flow(FlowLimits{8192, 4 * MiB, MiB / 2, 32 * MiB, 30us}, counters, clock.now(), clock);
  const Gid g = link_local_gid(5);
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB).ok());
  // After 10 + 20 us the clock stands on the deadline: one more sleep before failing.
  ASSERT_FALSE(flow.acquire_window(g, 1).ok());
  EXPECT_THAT(clock.sleeps, ElementsAre(10us, 20us, 40us));
}

// Uses the default clock, so the 5 s bound only tells a prompt failure from a long wait.
TEST(WindowZeroLimit, FailsAtOnceReportingZero) {
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(0), counters);
  const Gid g = link_local_gid(9);
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB).ok());
  const auto start = std::chrono::steady_clock::now();
  const auto r = flow.acquire_window(g, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), timeout_text(g, 0));
}

// Releasing more than is in flight stops at zero, and each call still counts as one completion.
// UINT64_MAX is the sharp case: turned into a signed number it is -1, and subtracting that would
// add a byte.
TEST_F(FlowControlTest, ReleaseNeverLeavesInFlightNegative) {
  ASSERT_TRUE(flow.acquire_window(g, 1000).ok());
  flow.release_window(g, 400);
  EXPECT_EQ(flow.window(g)->in_flight, 600);
  EXPECT_EQ(flow.window(g)->completions, 1u);
  flow.release_window(g, 5000);
  EXPECT_EQ(flow.window(g)->in_flight, 0);
  EXPECT_EQ(flow.window(g)->completions, 2u);
  flow.release_window(g, UINT64_MAX);
  EXPECT_EQ(flow.window(g)->in_flight, 0);
  EXPECT_EQ(flow.window(g)->completions, 3u);
}

// Small writes leave room in their writer's spare; none of it may be lost to the others.
class WindowSpareTest : public FlowControlTest {
 protected:
  // A writer on a thread of its own sends `writes` small writes, each released, and leaves
  // `held` bytes of one more in flight; its spare keeps room when it ends.
  void write_on_another_thread(int writes, std::uint64_t held) {
    std::thread([&] {
      PeerWindow& w = flow.window_entry(g);
      for (int i = 0; i < writes; ++i) {
        ASSERT_TRUE(FlowControl::try_admit(w, 64));
        flow.release_window(w, 64);
      }
      if (held > 0) {
        ASSERT_TRUE(FlowControl::try_admit(w, held));
      }
    }).join();
  }
};

// The acquire needs every byte the window has left, so it fits only if the room in the ended
// thread's spare is collected first. The final release returns both writes in one call, hence 101
// completions rather than 102.
TEST_F(WindowSpareTest, RoomInAnotherWritersSpareAdmitsAWriteThatFitsWithoutAWait) {
  write_on_another_thread(100, 64);
  EXPECT_EQ(flow.window(g)->in_flight, 64);
  ASSERT_TRUE(flow.acquire_window(g, 4 * MiB - 64).ok());
  EXPECT_EQ(flow.window(g)->in_flight, 4 * MiB);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
  EXPECT_FALSE(FlowControl::try_admit(flow.window_entry(g), 1)) << "the window is full";
  flow.release_window(g, 4 * MiB);
  EXPECT_EQ(flow.window(g)->in_flight, 0);
  EXPECT_EQ(flow.window(g)->completions, 101u);
  EXPECT_TRUE(flow.balance().settled());
}

// Room parked in a spare must not count as bytes in flight. If it did, the peer would look busy
// and a write larger than the window would wait.
TEST_F(WindowSpareTest, NothingInFlightStillAdmitsAnySizeWhileSparesHoldRoom) {
  write_on_another_thread(100, 0);
  EXPECT_EQ(flow.window(g)->in_flight, 0);
  ASSERT_TRUE(flow.acquire_window(g, 8 * MiB).ok());
  EXPECT_EQ(flow.window(g)->in_flight, 8 * MiB);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
}

TEST_F(WindowSpareTest, AfterADecreaseASpareAdmitsNothingBeyondTheSmallerWindow) {
  PeerWindow& w = flow.window_entry(g);
  ASSERT_TRUE(FlowControl::try_admit(w, 64));
  flow.release_window(w, 64);  // this thread's spare now holds room
  ASSERT_TRUE(FlowControl::try_admit(w, 64));
  // Brings the total to 2 MiB + 64 bytes, so the halving below leaves the peer 64 bytes over its
  // new window.
  ASSERT_TRUE(flow.acquire_window(g, 2 * MiB).ok());
  // Gets past the first 2 ms after opening, during which a decrease would be ignored.
  age(10ms);
  flow.window_decrease(w);
  ASSERT_EQ(flow.window(g)->window, 2 * MiB);
  EXPECT_FALSE(FlowControl::try_admit(w, 64)) << "the spare taken under the larger window is gone";
  // The small write from before the decrease ends while the window is still overfull: its
  // room goes back to the shared count, not to a spare that would admit past the window.
  flow.release_window(w, 64);
  EXPECT_EQ(flow.window(g)->in_flight, 2 * MiB);
  EXPECT_FALSE(FlowControl::try_admit(w, 64));
  // Frees real room, 1 MiB of the 2 MiB window, so small writes are admitted and a spare can fill
  // again. The 1 MiB acquire that follows must reclaim that spare to fit, after which not even one
  // byte may pass.
  flow.release_window(g, MiB);
  ASSERT_TRUE(FlowControl::try_admit(w, 64));
  flow.release_window(w, 64);
  ASSERT_TRUE(flow.acquire_window(g, MiB).ok());
  EXPECT_FALSE(FlowControl::try_admit(w, 1));
  EXPECT_EQ(flow.window(g)->in_flight, 2 * MiB);
}

TEST_F(FlowControlTest, UnknownWindowsAreLeftAlone) {
  // Lets enough time pass for a decrease to be allowed, so that it is the missing entry and not
  // the timing that leaves nothing changed. None of the three calls may create one.
  age(1h);
  flow.release_window(g, 10);
  flow.window_increase(g);
  flow.window_decrease(g);
  EXPECT_EQ(flow.window(g), std::nullopt);
}

// From 4 MiB to 32 MiB takes 112 steps of 256 KiB, so 200 more calls run well past the point where
// the maximum has to hold.
TEST_F(FlowControlTest, IncreaseStepsBy256KiBUpToTheMaximum) {
  ASSERT_TRUE(flow.acquire_window(g, 1).ok());
  flow.window_increase(g);
  EXPECT_EQ(flow.window(g)->window, 4 * MiB + 262144);
  for (int i = 0; i < 200; ++i) flow.window_increase(g);
  EXPECT_EQ(flow.window(g)->window, 32 * MiB);
}

TEST_F(FlowControlTest, DecreaseHalvesDownToTheMinimum) {
  ASSERT_TRUE(flow.acquire_window(g, 1).ok());
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 5; ++i) {
    // Two milliseconds is the shortest gap at which each decrease counts, and the first one needs
    // it too, measured from the opening.
    age(2ms);
    flow.window_decrease(g);
    seen.push_back(flow.window(g)->window);
  }
  EXPECT_THAT(seen, ElementsAre(2 * MiB, MiB, MiB / 2, MiB / 2, MiB / 2));
}

struct DecreaseCase {
  const char* name;
  std::chrono::nanoseconds first_at;  // since the NIC opened
  std::chrono::nanoseconds gap;
  std::int64_t after;
};

// `FlowControlTest` already derives from the gtest base class, so the parameter comes in through
// the interface class; `TestWithParam` would bring in that base a second time.
class WindowDecreaseTest : public FlowControlTest, public ::testing::WithParamInterface<DecreaseCase> {};

// Exactly 2 ms is enough, 1999 us is not. The opening counts like an earlier decrease, so a first
// call at 1900 us does nothing. A refused call does not restart the interval: refused at 1 ms, the
// next one at 2 ms takes effect and gives 2 MiB.
TEST_P(WindowDecreaseTest, AtMostOnceEveryTwoMilliseconds) {
  const DecreaseCase& c = GetParam();
  ASSERT_TRUE(flow.acquire_window(g, 1).ok());
  age(c.first_at);
  flow.window_decrease(g);
  age(c.gap);
  flow.window_decrease(g);
  EXPECT_EQ(flow.window(g)->window, c.after);
}

INSTANTIATE_TEST_SUITE_P(Gaps, WindowDecreaseTest,
                         ::testing::Values(DecreaseCase{"OneMsApart", 10ms, 1ms, 2 * MiB},
                                           DecreaseCase{"AlmostTwoMsApart", 10ms, 1999us, 2 * MiB},
                                           DecreaseCase{"TwoMsApart", 10ms, 2ms, MiB},
                                           DecreaseCase{"FirstWithinTwoMsOfOpening", 1900us, 0ns, 4 * MiB},
                                           DecreaseCase{"FirstAtTwoMsOfOpening", 2ms, 1ms, 2 * MiB},
                                           DecreaseCase{"SecondPastTheOpeningGuard", 1ms, 1ms, 2 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowControlTest, WindowBoundsComeFromTheConfiguration) {
  tavrin_config c = default_config();
  c.inflight_bytes_min = 1 << 20;
  // With both bounds at 1 MiB the starting window is pulled down to it as well, and neither an
  // increase nor a decrease can move it.
  c.inflight_bytes_max = 1 << 16;  // below min: both become min
  FlowControl narrow(limits_for(c), counters, clock.now(), clock);
  ASSERT_TRUE(narrow.acquire_window(g, 1).ok());
  EXPECT_EQ(narrow.window(g)->window, 1 << 20);
  narrow.window_increase(g);
  EXPECT_EQ(narrow.window(g)->window, 1 << 20);
  age(1h);
  narrow.window_decrease(g);
  EXPECT_EQ(narrow.window(g)->window, 1 << 20);
}

// A full step would end above the maximum: 4 MiB - 1000 plus 256 KiB is cut to 4 MiB, and the step
// is not refused for being too large.
TEST(WindowIncrease, FromJustBelowTheMaximumLandsOnIt) {
  ManualClock clock;
  NicCounters counters;
  FlowControl flow(FlowLimits{8192, 4 * MiB - 1000, MiB / 2, 4 * MiB, 1s}, counters, clock.now(), clock);
  const Gid g = link_local_gid(4);
  ASSERT_TRUE(flow.acquire_window(g, 1).ok());
  ASSERT_EQ(flow.window(g)->window, 4 * MiB - 1000);
  flow.window_increase(g);
  EXPECT_EQ(flow.window(g)->window, 4 * MiB);
  flow.window_increase(g);
  EXPECT_EQ(flow.window(g)->window, 4 * MiB);
}

// ---- entries looked up once ----

// A write keeps references to its peer's entries for its whole run, while other peers'
// entries are created around it (every shard's table rehashes several times here).
TEST_F(FlowControlTest, EntriesStayPutWhileOtherPeersAreAdded) {
  PeerWindow& w = flow.window_entry(g);
  FlowControl::Credits& c = flow.credit_entry(g);
  for (int i = 0; i < 5000; ++i) {
    Gid other = link_local_gid(2);
    // Two bytes are needed to keep the peers distinct, since 5000 does not fit in one.
    other[13] = static_cast<std::uint8_t>(i >> 8);
    other[14] = static_cast<std::uint8_t>(i);
    flow.window_entry(other);
    flow.credit_entry(other);
  }
  EXPECT_EQ(&flow.window_entry(g), &w);
  EXPECT_EQ(&flow.credit_entry(g), &c);

  // The references from before the insertions are used again here and the results read back by
  // GID, which shows that they still reach the live entries and not only that the addresses match.
  ASSERT_TRUE(flow.acquire_window(g, w, 3 * MiB).ok());
  ASSERT_TRUE(flow.acquire_credit(g, c).ok());
  EXPECT_EQ(flow.window(g)->in_flight, 3 * MiB);
  EXPECT_EQ(flow.credits(g), 8191);
}

// The entry overloads act on the same state as the GID-keyed operations, with the same limits.
TEST_F(FlowControlTest, EntryOperationsMatchTheGidOperations) {
  // Entry and GID calls are mixed on purpose: a change made through one must be seen by the other.
  // 3 MiB admitted through `w` make the GID call for 1 MiB + 1 fail.
  age(1h);
  PeerWindow& w = flow.window_entry(g);
  EXPECT_EQ(flow.window(g)->window, 4 * MiB);
  EXPECT_EQ(flow.window(g)->in_flight, 0);

  ASSERT_TRUE(flow.acquire_window(g, w, 3 * MiB).ok());
  EXPECT_FALSE(flow.acquire_window(g, MiB + 1).ok());
  flow.window_increase(w);
  EXPECT_EQ(flow.window(g)->window, 4 * MiB + 262144);
  // Half of 4 MiB + 262144 is 2 MiB + 131072. The second decrease comes at the same clock time and
  // is refused, as it would be through the GID.
  flow.window_decrease(w);
  EXPECT_EQ(flow.window(g)->window, 2 * MiB + 131072);
  flow.window_decrease(w);  // within 2 ms of the last one
  EXPECT_EQ(flow.window(g)->window, 2 * MiB + 131072);
  flow.release_window(w, 5 * MiB);
  EXPECT_EQ(flow.window(g)->in_flight, 0);
  EXPECT_EQ(flow.window(g)->completions, 1u);

  flow.cap_per_peer_credits(2);
  FlowControl::Credits& c = flow.credit_entry(g);
  EXPECT_EQ(flow.credits(g), 2);
  ASSERT_TRUE(flow.acquire_credit(g, c).ok());
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  flow.release_credit(c);
  flow.release_credit(c);
  flow.release_credit(c);
  EXPECT_EQ(flow.credits(g), 2);
}

// The entry overloads take the GID as well, and the error text has to name that peer. The credit
// text ends in the measured time, so only its start is compared; the window text carries the limit
// and is compared whole.
TEST(EntryTimeouts, NameThePeerGiven) {
  ManualClock clock;
  NicCounters counters;
  FlowControl flow(limits_with_timeout_ms(100), counters, clock.now(), clock);
  const Gid g = link_local_gid(9);
  flow.cap_per_peer_credits(1);
  FlowControl::Credits& c = flow.credit_entry(g);
  ASSERT_TRUE(flow.acquire_credit(g, c).ok());
  const auto credit = flow.acquire_credit(g, c);
  ASSERT_FALSE(credit.ok());
  EXPECT_THAT(credit.error().message(), ::testing::StartsWith("credit wait timeout for peer " + gid_hex(g)));

  PeerWindow& w = flow.window_entry(g);
  ASSERT_TRUE(flow.acquire_window(g, w, 8 * MiB).ok());
  const auto window = flow.acquire_window(g, w, 1);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().message(), timeout_text(g, 100));
}

// ---- fast paths ----

TEST_F(FlowControlTest, FastPathsAllocateNothingOnceEntriesExist) {
  ASSERT_TRUE(flow.acquire_credit(g).ok());
  ASSERT_TRUE(flow.acquire_window(g, 1).ok());
  age(1h);

  AllocationCounter counter;
  for (int i = 0; i < 10; ++i) {
    PeerWindow& w = flow.window_entry(g);
    FlowControl::Credits& c = flow.credit_entry(g);
    ASSERT_TRUE(flow.acquire_window(g, w, 4096).ok());
    ASSERT_TRUE(flow.acquire_credit(g, c).ok());
    flow.release_credit(c);
    flow.window_increase(w);
    flow.window_decrease(w);
    flow.release_window(w, 4096);
    ASSERT_TRUE(flow.acquire_window(g, 4096).ok());
    ASSERT_TRUE(flow.acquire_credit(g).ok());
    flow.release_credit(g);
    flow.add_credits(g, 1);
    flow.window_increase(g);
    flow.window_decrease(g);
    flow.release_window(g, 4096);
    flow.cap_per_peer_credits(1000);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counters.flow_waits.load(), 0u);
}

}  // namespace
}  // namespace tavrin
