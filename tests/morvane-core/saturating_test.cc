/*
 * Checks that saturating_add stops at the limit of its first argument's type, where plain addition
 * would wrap or overflow, for unsigned and signed operands and their mixes.
 */
#include "morvane-core/src/saturating.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using morvane_core::saturating_add;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingAdd, UnsignedStopsAtTheTop) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  // Max - 1 plus 1 reaches the top exactly; plus 2 must stay there, where wrapping would give 0.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 2, 3}, Case{kU64Max - 1, 1, kU64Max}, Case{kU64Max - 1, 2, kU64Max},
                        Case{kU64Max, kU64Max, kU64Max}}) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
  }
}

TEST(SaturatingAdd, SignedPlusUnsignedStopsAtTheSignedTop) {
  struct Case {
    std::int64_t a;
    std::uint64_t b;
    std::int64_t sum;
  };
  // The last two sums equal the signed maximum without clamping: -2^63 + (2^64 - 1) and -1 + 2^63.
  // Their addends do not fit in int64_t, so converting b to signed first would break them.
  for (const Case& c : {Case{-5, 3, -2}, Case{-5, 10, 5}, Case{kI64Max - 1, 1, kI64Max}, Case{kI64Max, 1, kI64Max},
                        Case{kI64Min, kU64Max, kI64Max}, Case{-1, static_cast<std::uint64_t>(kI64Max) + 1, kI64Max}}) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
  }
}

TEST(SaturatingAdd, NegativeAddendStopsAtTheBottom) {
  EXPECT_EQ(saturating_add(kI64Min + 1, std::int64_t{-2}), kI64Min);
  EXPECT_EQ(saturating_add(std::int64_t{10}, std::int64_t{-3}), 7);
  // 2 - 3 would be -1, so the unsigned result stops at 0.
  EXPECT_EQ(saturating_add(std::uint64_t{2}, std::int64_t{-3}), 0u);
  EXPECT_EQ(saturating_add(std::uint64_t{5}, std::int64_t{-3}), 2u);
}

}  // namespace
