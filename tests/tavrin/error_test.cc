// TavError messages, including the wrapped errors of the RDMA core.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/error.h"

namespace {

using morvane_core::ContextError;
using morvane_core::DcError;
using morvane_core::TransportError;
using tavrin::TavError;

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(TavErrorMessage, NestedTextsOfAFailedWrite) {
  TavError e{TavError::TransportFailed{TransportError::PostFailed{"ibv_wr_complete (write_imm) returned 12"}}};
  EXPECT_EQ(e.message(), "transport error: RDMA post send failed: ibv_wr_complete (write_imm) returned 12");
  ASSERT_TRUE(e.is<TavError::TransportFailed>());
  EXPECT_TRUE(e.get<TavError::TransportFailed>()->error.is<TransportError::PostFailed>());
  EXPECT_EQ(e.get<TavError::NoAddresses>(), nullptr);
}

}  // namespace
