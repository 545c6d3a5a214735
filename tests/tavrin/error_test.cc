// TavError messages and kind numbers, including the wrapped errors of the RDMA core.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/error.h"

namespace {

using morvane_core::ContextError;
using morvane_core::DcError;
using morvane_core::TransportError;
using tavrin::TavError;

// Each row pairs a built error with its complete text, and the comparison is on the whole string,
// so a change to a prefix, a unit or punctuation fails here. Nothing in this test checks that the
// table is complete; the row count is compared with the variant in EveryKindHasItsFixedNumber, so
// a new kind needs a row in both tables.
TEST(TavErrorMessage, EveryKind) {
  using namespace std::chrono_literals;
  struct Case {
    TavError error;
    const char* message;
  };
  // The lower errors are named, as the library wraps what a lower layer returned. Moving a
  // temporary built from a kind that leaves most of the variant's storage unwritten through the
  // variant's move makes GCC 12 warn maybe-uninitialized under AddressSanitizer at -O2.
  const ContextError no_devices{ContextError::NoDevices{}};
  // The text gains one prefix per layer: "DCI RTS: ..." becomes "failed to transition QP: DCI RTS:
  // ...", and TavError then puts "DC error: " in front.
  const DcError transition{DcError::Transition{"DCI RTS: Invalid argument (os error 22)"}};
  const TransportError poll_timeout{TransportError::PollTimeout{200ms}};
  const std::vector<Case> cases = {
      {TavError::ContextFailed{no_devices},
       "context error: no RDMA devices found (is ib_uverbs loaded? try: sudo modprobe ib_uverbs)"},
      {TavError::DcFailed{transition}, "DC error: failed to transition QP: DCI RTS: Invalid argument (os error 22)"},
      {TavError::TransportFailed{poll_timeout}, "transport error: CQ poll timeout after 200ms"},
      {TavError::NoAddresses{}, "no RDMA addresses provided"},
      {TavError::DcNotSupported{}, "DC transport not supported (requires mlx5/ConnectX-4+)"},
      {TavError::PeerNotFound{"node-7"}, "peer not found: node-7"},
      {TavError::NoNicAvailable{}, "no NIC available"},
      {TavError::NoDciAvailable{}, "no DCI available"},
      {TavError::RegistrationFailed{"mmap failed"}, "buffer registration failed: mmap failed"},
      {TavError::PoolCannotServe{"all pool slots in use"}, "buffer pool cannot serve request: all pool slots in use"},
      {TavError::NicKeyMismatch{2}, "NIC key mismatch: local NIC 2 has no matching remote NIC key"},
      {TavError::CreditWaitTimeout{"node-b", 5000}, "credit wait timeout for peer node-b after 5000ms"},
      {TavError::RecvBufTooSmall{39, 40}, "recv_buf_size 39 is smaller than the 40-byte PeerMsg header"},
      {TavError::ConfigExceedsLimit{"cq_depth", 4194304, 4194303, "the device's max_cqe 4194303"},
       "unsupported configuration: cq_depth 4194304 exceeds 4194303, the device's max_cqe 4194303"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure. The check below is an EXPECT, so one wrong message does not hide
    // the rows after it.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The numbers are part of the interface: hosts store and compare them across releases, so
// each kind keeps the number written here for good.
TEST(TavErrorCode, EveryKindHasItsFixedNumber) {
  using namespace std::chrono_literals;
  // The enumerator and the literal are kept apart on purpose: code checks which enumerator a kind
  // maps to, number checks the value of that enumerator. With the enumerator alone, renumbering
  // the enum would go unnoticed.
  struct Case {
    TavError error;
    tavrin_error_code code;
    std::uint32_t number;
  };
  // Named lower errors, for the reason given in EveryKind above.
  const ContextError no_devices{ContextError::NoDevices{}};
  const DcError transition{DcError::Transition{"DCI RTS"}};
  const TransportError poll_timeout{TransportError::PollTimeout{200ms}};
  const std::vector<Case> cases = {
      {TavError::ContextFailed{no_devices}, TAVRIN_ERROR_CONTEXT_FAILED, 1},
      {TavError::DcFailed{transition}, TAVRIN_ERROR_DC_FAILED, 2},
      {TavError::TransportFailed{poll_timeout}, TAVRIN_ERROR_TRANSPORT_FAILED, 3},
      {TavError::NoAddresses{}, TAVRIN_ERROR_NO_ADDRESSES, 4},
      {TavError::DcNotSupported{}, TAVRIN_ERROR_DC_NOT_SUPPORTED, 5},
      {TavError::PeerNotFound{"node-7"}, TAVRIN_ERROR_PEER_NOT_FOUND, 6},
      {TavError::NoNicAvailable{}, TAVRIN_ERROR_NO_NIC_AVAILABLE, 7},
      {TavError::NoDciAvailable{}, TAVRIN_ERROR_NO_DCI_AVAILABLE, 8},
      {TavError::RegistrationFailed{"mmap failed"}, TAVRIN_ERROR_REGISTRATION_FAILED, 9},
      {TavError::PoolCannotServe{"all pool slots in use"}, TAVRIN_ERROR_POOL_CANNOT_SERVE, 10},
      {TavError::NicKeyMismatch{2}, TAVRIN_ERROR_NIC_KEY_MISMATCH, 11},
      {TavError::CreditWaitTimeout{"node-b", 5000}, TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT, 12},
      {TavError::RecvBufTooSmall{39, 40}, TAVRIN_ERROR_RECV_BUF_TOO_SMALL, 13},
      {TavError::ConfigExceedsLimit{"cq_depth", 4194304, 4194303, "the device's max_cqe 4194303"},
       TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT, 14},
  };
  // Adding an alternative to the variant without a row here stops the test. Only the counts are
  // compared, so each row has to be a different kind: a repeated one could stand in for a missing
  // one.
  ASSERT_EQ(cases.size(), std::variant_size_v<TavError::Kind>);
  // Zero is kept for "no error", which is why the kinds above start at 1.
  EXPECT_EQ(static_cast<std::uint32_t>(TAVRIN_ERROR_NONE), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(static_cast<std::uint32_t>(c.code), c.number);
  }
}

// Goes through two layers and back: the message joins "transport error: ", "RDMA post send failed:
// " and the innermost text, and the accessors then recover the lower error with its kind intact.
TEST(TavErrorMessage, NestedTextsOfAFailedWrite) {
  TavError e{TavError::TransportFailed{TransportError::PostFailed{"ibv_wr_complete (write_imm) returned 12"}}};
  EXPECT_EQ(e.message(), "transport error: RDMA post send failed: ibv_wr_complete (write_imm) returned 12");
  // Fatal on failure, because the next line dereferences the pointer that get returns.
  ASSERT_TRUE(e.is<TavError::TransportFailed>());
  EXPECT_TRUE(e.get<TavError::TransportFailed>()->error.is<TransportError::PostFailed>());
  // Asking for a kind the error does not hold gives a null pointer, so callers must test the
  // result or call is first.
  EXPECT_EQ(e.get<TavError::NoAddresses>(), nullptr);
}

}  // namespace
