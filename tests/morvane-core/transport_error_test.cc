/*
 * Pins the texts of transport errors and which of them count as retryable, along with the
 * functions that name completion statuses and print durations. Errors are built directly from
 * their alternatives, so no device or queue is involved. The status names and duration forms
 * checked on their own in the later tests are the ones that appear inside the messages of the
 * first. Each table row is independent and order doesn't matter.
 */
#include "morvane-core/src/transport_error.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

namespace {

using morvane_core::TransportError;
using namespace std::chrono_literals;

TEST(TransportErrorMessage, EveryKind) {
  struct Case {
    TransportError error;
    const char* message;
  };
  // The vendor code is given in hex but printed in decimal, 0x81 as 129. A status without a name
  // keeps its number in the text, so 30 can still be looked up.
  const std::vector<Case> cases = {
      {TransportError::PostFailed{"ibv_wr_complete (send) returned 12"},
       "RDMA post send failed: ibv_wr_complete (send) returned 12"},
      {TransportError::CompletionError{12, 0x81},
       "work completion error: IBV_WC_RETRY_EXC_ERR (status=12, vendor_err=129)"},
      {TransportError::CompletionError{30, 0}, "work completion error: IBV_WC_UNKNOWN (status=30, vendor_err=0)"},
      {TransportError::PollTimeout{5s}, "CQ poll timeout after 5s"},
      {TransportError::PollTimeout{200ms}, "CQ poll timeout after 200ms"},
      {TransportError::AhFailed{"ibv_create_ah failed: Invalid argument (os error 22)"},
       "failed to create AH: ibv_create_ah failed: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Only a wait that ran out and the NIC's own exhausted retries can go differently when the
// same operation is posted again.
TEST(TransportErrorRetryable, OnlyTimeoutsAndExhaustedRetries) {
  struct Case {
    TransportError error;
    bool retryable;
  };
  // A flushed request is not retryable because its queue pair is already in the error state, where
  // the same post would be flushed again. A status with no known name also counts as final, and so
  // does a completion error carrying the success status.
  const std::vector<Case> cases = {
      {TransportError::PollTimeout{5s}, true},
      {TransportError::CompletionError{IBV_WC_RETRY_EXC_ERR, 0x81}, true},
      {TransportError::CompletionError{IBV_WC_RNR_RETRY_EXC_ERR, 0}, true},
      {TransportError::CompletionError{IBV_WC_SUCCESS, 0}, false},
      {TransportError::CompletionError{IBV_WC_REM_ACCESS_ERR, 0}, false},
      {TransportError::CompletionError{IBV_WC_LOC_PROT_ERR, 0}, false},
      {TransportError::CompletionError{IBV_WC_REM_OP_ERR, 0}, false},
      {TransportError::CompletionError{IBV_WC_WR_FLUSH_ERR, 0}, false},
      {TransportError::CompletionError{30, 0}, false},
      {TransportError::PostFailed{"ibv_wr_complete returned 12"}, false},
      {TransportError::AhFailed{"ibv_create_ah failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(c.error.retryable(), c.retryable);
  }
}

TEST(WcStatusName, MatchesTheVerbsEnumeration) {
  struct Case {
    // A plain integer rather than the enum, so the table can hold values outside the enumeration:
    // 24 is the first after IBV_WC_TM_RNDV_INCOMPLETE, and the last row has every bit set.
    uint32_t status;
    const char* name;
  };
  // Taken from the header's own enumerators, so a reordering there would show here.
  const Case cases[] = {
      {IBV_WC_SUCCESS, "IBV_WC_SUCCESS"},
      {IBV_WC_LOC_LEN_ERR, "IBV_WC_LOC_LEN_ERR"},
      {IBV_WC_LOC_QP_OP_ERR, "IBV_WC_LOC_QP_OP_ERR"},
      {IBV_WC_LOC_EEC_OP_ERR, "IBV_WC_LOC_EEC_OP_ERR"},
      {IBV_WC_LOC_PROT_ERR, "IBV_WC_LOC_PROT_ERR"},
      {IBV_WC_WR_FLUSH_ERR, "IBV_WC_WR_FLUSH_ERR"},
      {IBV_WC_MW_BIND_ERR, "IBV_WC_MW_BIND_ERR"},
      {IBV_WC_BAD_RESP_ERR, "IBV_WC_BAD_RESP_ERR"},
      {IBV_WC_LOC_ACCESS_ERR, "IBV_WC_LOC_ACCESS_ERR"},
      {IBV_WC_REM_INV_REQ_ERR, "IBV_WC_REM_INV_REQ_ERR"},
      {IBV_WC_REM_ACCESS_ERR, "IBV_WC_REM_ACCESS_ERR"},
      {IBV_WC_REM_OP_ERR, "IBV_WC_REM_OP_ERR"},
      {IBV_WC_RETRY_EXC_ERR, "IBV_WC_RETRY_EXC_ERR"},
      {IBV_WC_RNR_RETRY_EXC_ERR, "IBV_WC_RNR_RETRY_EXC_ERR"},
      {IBV_WC_LOC_RDD_VIOL_ERR, "IBV_WC_LOC_RDD_VIOL_ERR"},
      {IBV_WC_REM_INV_RD_REQ_ERR, "IBV_WC_REM_INV_RD_REQ_ERR"},
      {IBV_WC_REM_ABORT_ERR, "IBV_WC_REM_ABORT_ERR"},
      {IBV_WC_INV_EECN_ERR, "IBV_WC_INV_EECN_ERR"},
      {IBV_WC_INV_EEC_STATE_ERR, "IBV_WC_INV_EEC_STATE_ERR"},
      {IBV_WC_FATAL_ERR, "IBV_WC_FATAL_ERR"},
      {IBV_WC_RESP_TIMEOUT_ERR, "IBV_WC_RESP_TIMEOUT_ERR"},
      {IBV_WC_GENERAL_ERR, "IBV_WC_GENERAL_ERR"},
      {IBV_WC_TM_ERR, "IBV_WC_TM_ERR"},
      {IBV_WC_TM_RNDV_INCOMPLETE, "IBV_WC_TM_RNDV_INCOMPLETE"},
      {24, "IBV_WC_UNKNOWN"},
      {0xffffffffu, "IBV_WC_UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(morvane_core::wc_status_name(c.status), c.name);
  }
}

TEST(FormatDuration, LargestUnitWithFraction) {
  struct Case {
    // Every literal converts to nanoseconds without loss, so the function can't see which unit was
    // written and has to choose one from the size alone.
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The unit is the largest that gives at least one whole: 1500us prints as 1.5ms, not 0.0015s.
  // Trailing zeros of the fraction are dropped but inner ones stay, so 1s + 1ns needs all nine
  // digits. Zero falls to the smallest unit, and seconds are the largest, however long the
  // duration.
  const Case cases[] = {
      {5s, "5s"},
      {200ms, "200ms"},
      {1ms, "1ms"},
      {1500ms, "1.5s"},
      {1001ms, "1.001s"},
      {250us, "250µs"},
      {1500us, "1.5ms"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {1s + 1ns, "1.000000001s"},
      {4294967295ms, "4294967.295s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(morvane_core::format_duration(c.d), c.text);
  }
}

}  // namespace
