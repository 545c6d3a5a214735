// How a grant budget is split among peers: evenly in registry order without recorded
// consumption, by largest remainder over the recorded counts otherwise.
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/src/grant_cycle.h"

namespace {

using ::testing::ElementsAreArray;
using Shares = std::vector<std::uint64_t>;

// Odd, so an even split in two cannot be exact: 4294967295 gives 2147483648 and 2147483647.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct EvenCase {
  std::uint64_t budget;
  std::size_t peers;
  Shares expected;
};

TEST(EvenShares, FirstPeersTakeTheRemainder) {
  // Each peer gets the quotient and the first budget % peers entries get one more: 5 among 3 is 1
  // each with 2 left over, hence 2, 2, 1. Zero peers must give an empty list rather than divide by
  // zero.
  const EvenCase cases[] = {
      {5, 3, {2, 2, 1}}, {2, 3, {1, 1, 0}}, {6, 3, {2, 2, 2}}, {0, 2, {0, 0}},
      {1024, 1, {1024}}, {4, 2, {2, 2}},    {7, 0, {}},        {kU32Max, 2, {2147483648u, 2147483647u}},
  };
  for (const EvenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget << " among " << c.peers);
    EXPECT_THAT(tavrin::even_shares(c.budget, c.peers), ElementsAreArray(c.expected));
  }
}

struct ProportionalCase {
  const char* what;
  std::uint64_t budget;
  Shares counts;
  Shares expected;
};

TEST(ProportionalShares, LargestRemaindersTakeTheRest) {
  // In the wide case the counts add up to exactly 2^64, which would wrap to 0 in a 64-bit total.
  // In the case of seven equal counts every quotient is 0, so all 5 credits are handed out as
  // extras, in list order.
  const ProportionalCase cases[] = {
      {"exact proportions", 4, {3, 1}, {3, 1}},
      {"equal remainders: the first in the list wins", 3, {1, 1}, {2, 1}},
      {"equal thirds", 4, {1, 1, 1}, {2, 1, 1}},
      {"exact over four", 10, {1, 2, 3, 4}, {1, 2, 3, 4}},
      // 10/7, 20/7, 40/7: remainders 3, 6, 5; the two extras go to the 2nd and 3rd entries.
      {"extras follow the remainders, not the list", 10, {1, 2, 4}, {1, 3, 6}},
      {"budget below the peer count", 5, {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0, 0}},
      {"a zero count gets nothing", 4, {0, 2, 2}, {0, 2, 2}},
      {"one peer takes all", 1024, {17}, {1024}},
      {"counts above the budget", 3, {1000, 1000, 1000}, {1, 1, 1}},
      // n * c and the total both exceed 64 bits.
      {"wide products and totals", 1000, {1ull << 62, 3ull << 62}, {250, 750}},
      {"largest budget and counts", kU32Max, {kU64Max, kU64Max}, {2147483648u, 2147483647u}},
      {"no counts", 9, {}, {}},
      {"only zero counts", 9, {0, 0}, {0, 0}},
  };
  for (const ProportionalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(tavrin::proportional_shares(c.budget, c.counts), ElementsAreArray(c.expected));
  }
}

// For any counts, the shares use up the budget exactly, and each differs from its exact
// proportion by less than one credit.
TEST(ProportionalShares, SharesSumToTheBudgetAndStayWithinOneOfTheProportion) {
  // The fixed seed repeats the same cases on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    // At least one peer, and below at least 1 per count, keep the total above zero for the
    // division.
    const std::size_t peers = 1 + rng() % 9;
    const std::uint64_t budget = rng() % 5000;
    Shares counts(peers);
    long double total = 0;
    for (std::uint64_t& c : counts) {
      // Even rounds draw counts from 1 to 20, where equal remainders are common; odd rounds go up
      // to 10^12.
      c = 1 + rng() % (round % 2 == 0 ? 20 : 1'000'000'000'000ull);
      total += static_cast<long double>(c);
    }
    const Shares shares = tavrin::proportional_shares(budget, counts);
    // Fatal on mismatch, because the loop below indexes shares by peer.
    ASSERT_EQ(shares.size(), peers);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < peers; ++i) {
      // For budget 10 and counts 1, 2, 4 this is about 1.43, 2.86 and 5.71, against shares of 1, 3
      // and 6.
      const long double exact = static_cast<long double>(budget) * counts[i] / total;
      EXPECT_LT(static_cast<long double>(shares[i]) - exact, 1.0L) << "round " << round;
      EXPECT_GT(static_cast<long double>(shares[i]) - exact, -1.0L) << "round " << round;
      sum += shares[i];
    }
    ASSERT_EQ(sum, budget) << "round " << round;
  }
}

TEST(EvenShares, SharesSumToTheBudget) {
  for (std::uint64_t budget :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1023}, std::uint64_t{1024}, kU32Max}) {
    // Starts at 1 because front() and back() need a non-empty list.
    for (std::size_t peers = 1; peers <= 17; ++peers) {
      const Shares shares = tavrin::even_shares(budget, peers);
      std::uint64_t sum = 0;
      for (std::uint64_t s : shares) sum += s;
      EXPECT_EQ(sum, budget) << budget << " among " << peers;
      // The subtraction is unsigned, so a last share larger than the first wraps to a huge value
      // and fails too.
      EXPECT_LE(shares.front() - shares.back(), 1u) << budget << " among " << peers;
    }
  }
}

}  // namespace
