// The test kit's check of a Result: what it accepts, and that a failed one is shown by its
// error's message.
#include "tests/support/result.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "morvane-core/src/result.h"
#include "morvane-core/src/transport_error.h"

namespace {

using morvane_core::Result;
using morvane_core::TransportError;
using tavrin_test::IsOk;
using namespace std::chrono_literals;

// The error is built once and copied: GCC 12 with AddressSanitizer at -O2 takes a move of a
// freshly built error for a read of its unwritten string.
const TransportError& timeout() {
  static const TransportError e{TransportError::PollTimeout{5ms}};
  return e;
}

Result<std::uint32_t, TransportError> value_or_timeout(bool ok) {
  if (ok) return 7u;
  return morvane_core::fail(timeout());
}

Result<void, TransportError> done_or_timeout(bool ok) {
  if (ok) return {};
  return morvane_core::fail(timeout());
}

TEST(IsOkMatcher, AcceptsSuccessOnly) {
  EXPECT_THAT(value_or_timeout(true), IsOk());
  EXPECT_THAT(done_or_timeout(true), IsOk());
  EXPECT_THAT(value_or_timeout(false), testing::Not(IsOk()));
  EXPECT_THAT(done_or_timeout(false), testing::Not(IsOk()));
}

TEST(IsOkMatcher, AFailureShowsTheErrorsMessage) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(value_or_timeout(false), IsOk()), "Actual: failed: CQ poll timeout after 5ms");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(done_or_timeout(false), IsOk()), "Actual: failed: CQ poll timeout after 5ms");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(done_or_timeout(true), testing::Not(IsOk())), "Actual: succeeded");
  EXPECT_EQ(testing::PrintToString(value_or_timeout(false)), "failed: CQ poll timeout after 5ms");
}

}  // namespace
