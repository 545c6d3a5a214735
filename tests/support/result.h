// Results in GoogleTest: a check that a Result succeeded, whose failure shows the error's
// message, for the library's and the RDMA core's results alike (one template serves both).
//
//   using tavrin_test::IsOk;
//   auto region = nic.register_mr(p, len);
//   ASSERT_THAT(region, IsOk());         // "Actual: failed: registration failed: ..."
//   EXPECT_THAT(post(msg), IsOk()) << "the first notice";
#pragma once

#include <ostream>

#include <gmock/gmock.h>

#include "morvane-core/src/result.h"

namespace morvane_core {

// How GoogleTest shows a Result (found by argument-dependent lookup): by its outcome, never
// as the bytes of the object.
template <class T, class E>
void PrintTo(const Result<T, E>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "succeeded";
  } else {
    *os << "failed: " << result.error().message();
  }
}

}  // namespace morvane_core

namespace tavrin_test {

MATCHER(IsOk, negation ? "failed" : "succeeded") { return arg.ok(); }

}  // namespace tavrin_test
