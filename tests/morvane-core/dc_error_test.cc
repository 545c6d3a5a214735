/*
 * Builds one DcError of each listed kind and compares message() with the full expected text, so
 * the wording shown for a failure is pinned down to the character.
 */
#include "morvane-core/src/dc_error.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using morvane_core::DcError;

TEST(DcErrorMessage, EveryKind) {
  struct Case {
    DcError error;
    const char* message;
  };
  // The detail is appended unchanged after the kind's prefix. The CQ detail already starts with
  // that prefix, so its message carries it twice.
  const std::vector<Case> cases = {
      {DcError::CreateDci{"ibv_qp_to_qp_ex failed"}, "failed to create DCI: ibv_qp_to_qp_ex failed"},
      {DcError::CreateDct{"mlx5dv_create_qp failed: Operation not supported (os error 95)"},
       "failed to create DCT: mlx5dv_create_qp failed: Operation not supported (os error 95)"},
      {DcError::CreateSrq{"x"}, "failed to create SRQ: x"},
      {DcError::CreateCq{"failed to create CQ: failed to create completion queue"},
       "failed to create CQ: failed to create CQ: failed to create completion queue"},
      {DcError::Transition{"DCT RTR: Invalid argument (os error 22)"},
       "failed to transition QP: DCT RTR: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
