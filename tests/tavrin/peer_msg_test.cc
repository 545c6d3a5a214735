// Control messages: the 40-byte wire layout, and post_peer_msg between two nodes on the
// fabric. The receiving node's loops are not running, so the tests take what arrived straight
// off its receive CQ and read the slot.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/peer_msg.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"

namespace {

using tavrin::PeerMsg;
using tavrin_test::IsOk;
using namespace std::chrono_literals;

// Copying with memcpy avoids the alignment and aliasing trouble of casting a byte pointer to T. No
// bounds are checked: the caller must leave sizeof(T) readable bytes from `at`, so a 64-bit read
// at 8 uses bytes 8 to 15. The value comes back in the host's own byte order.
template <class T>
T read_at(const std::uint8_t* bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

// Neighbouring bytes differ (0xA0, 0xA1, and so on up to 0xAF for 16 bytes), so a gid that is
// shifted or copied in part fails the comparison.
tavrin::Gid sample_gid() {
  tavrin::Gid gid;
  for (std::size_t i = 0; i < gid.size(); ++i) gid[i] = static_cast<std::uint8_t>(0xA0 + i);
  return gid;
}

TEST(PeerMsgLayout, CompletionFieldsSitAtTheirOffsetsInHostOrder) {
  std::array<std::uint8_t, tavrin::kPeerMsgSize> bytes;
  // The filler is non-zero so that the zeros expected below must have been written by the encoder.
  // A field it skipped would still read 0xEE.
  bytes.fill(0xEE);
  // No byte repeats within the id or within the status, so a swapped byte order or an offset that
  // is off by a few bytes changes the value read back.
  tavrin::encode_peer_msg(tavrin::completion_msg(0x1122334455667788ull, 0xCAFEF00Du), bytes.data());
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 0), 0u);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 4), 0u);
  EXPECT_EQ(read_at<std::uint64_t>(bytes.data(), 8), 0x1122334455667788ull);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 16), 0xCAFEF00Du);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 20), 0u);
  for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << "gid byte " << i;
}

TEST(PeerMsgLayout, CreditGrantFieldsSitAtTheirOffsets) {
  std::array<std::uint8_t, tavrin::kPeerMsgSize> bytes;
  bytes.fill(0xEE);
  const tavrin::Gid gid = sample_gid();
  tavrin::encode_peer_msg(tavrin::credit_grant_msg(1024, gid), bytes.data());
  // The first word tells the two messages apart: 0 for a completion, 1 for a credit grant. Fields
  // that a grant does not use, the request id and the status, must be encoded as zero over the
  // filler.
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 0), 1u);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 4), 0u);
  EXPECT_EQ(read_at<std::uint64_t>(bytes.data(), 8), 0u);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 16), 0u);
  EXPECT_EQ(read_at<std::uint32_t>(bytes.data(), 20), 1024u);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 24, gid.data(), gid.size()));
}

TEST(PeerMsgLayout, DecodeReadsOnlyTheFirst40Bytes) {
  // The array is 24 bytes longer than a message, so an encoder that writes past byte 39 is caught
  // by changed filler.
  std::array<std::uint8_t, 64> bytes;
  bytes.fill(0x5A);
  // Distinct values in all six fields make a swapped pair visible. Kind 7 and a non-zero reserved
  // word come from neither message builder used above, so the round trip also shows that decoding
  // passes them through unchanged.
  const PeerMsg sent{7, 9, 0x0102030405060708ull, 11, 13, sample_gid()};
  tavrin::encode_peer_msg(sent, bytes.data());
  for (std::size_t i = tavrin::kPeerMsgSize; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0x5A) << i;

  const PeerMsg got = tavrin::decode_peer_msg(bytes.data());
  EXPECT_EQ(got.kind, 7u);
  EXPECT_EQ(got.reserved, 9u);
  EXPECT_EQ(got.req_id, 0x0102030405060708ull);
  EXPECT_EQ(got.status, 11u);
  EXPECT_EQ(got.credits, 13u);
  EXPECT_EQ(got.sender_gid, sample_gid());
}

// Two nodes; `sender` posts to `receiver`, whose loops stay stopped.
class PostPeerMsg : public ::testing::Test {
 protected:
  // A fatal assertion inside open() returns from open() alone, but gtest sees the failure recorded
  // during SetUp and skips the test body, so tests can use the pair without checking it again.
  void SetUp() override { open(tavrin::default_config()); }
  // Faults are armed in the fabric without naming a node, so one left unused could otherwise
  // strike the next test.
  void TearDown() override { sf_reset_faults(); }

  void open(tavrin_config config) {
    // The node pair is given the address of the member, not of the parameter, which would be gone
    // once this call returns.
    config_ = config;
    pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config_);
    ASSERT_TRUE(pair_.ok()) << tavrin_test::last_error_text();
  }

  tavrin::TavNode& sender() { return tavrin_test::internal(pair_.a.get()); }
  tavrin::TavNode& receiver() { return tavrin_test::internal(pair_.b.get()); }
  tavrin::NicContext& sender_nic() { return *sender().nics()[0]; }
  tavrin::NicContext& receiver_nic() { return *receiver().nics()[0]; }

  // Addressing data is read from the receiver at the moment of the post, so the entry stays right
  // after a test has closed the pair and opened another.
  tavrin::PeerNic receiver_entry() {
    const tavrin_test::NicInfo info = tavrin_test::nic_info(pair_.b.get(), 0);
    return tavrin::PeerNic{info.gid, info.dctn, info.lid};
  }

  morvane_core::Result<void, tavrin::TavError> post(const PeerMsg& msg, std::chrono::nanoseconds timeout = 5s) {
    return tavrin::post_peer_msg(sender_nic(), receiver_entry(), msg, sender().dc_access_key(), timeout);
  }

  // The next message on the receiver's CQ: its length and the bytes of its slot.
  struct Arrival {
    // Length reported by the completion. The slot copy spans the full receive buffer, so bytes
    // beyond this length are not part of the message.
    std::uint32_t byte_len;
    std::vector<std::uint8_t> slot;
  };
  // Stands in for the stopped receive loop: it polls one completion, finds the slot through the
  // work request id and posts the slot again, so that repeated messages do not use up the
  // receives. An empty result covers a timeout and any other poll failure alike.
  std::optional<Arrival> take_arrival(std::chrono::nanoseconds timeout = 5s) {
    tavrin::NicContext& nic = receiver_nic();
    auto got = morvane_core::Transport::poll_cq(nic.dct().recv_cq().get(), timeout);
    if (!got) return std::nullopt;
    const std::uint8_t* slot = nic.recv_slot(got->wr_id);
    EXPECT_TRUE(nic.post_recv_slot(got->wr_id).ok());
    return Arrival{got->byte_len, std::vector<std::uint8_t>(slot, slot + nic.recv_buf_size())};
  }

  // Members are destroyed in reverse order, so the pair goes while the configuration it was opened
  // with still exists.
  tavrin_config config_{};
  tavrin_test::NodePair pair_;
};

TEST_F(PostPeerMsg, DeliversExactly40BytesOfTheMessage) {
  const PeerMsg msg = tavrin::completion_msg(0xFEEDFACE12345678ull, 42);
  ASSERT_THAT(post(msg), IsOk());
  std::optional<Arrival> arrival = take_arrival();
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->byte_len, tavrin::kPeerMsgSize);
  const PeerMsg got = tavrin::decode_peer_msg(arrival->slot.data());
  EXPECT_EQ(got.kind, 0u);
  EXPECT_EQ(got.req_id, 0xFEEDFACE12345678ull);
  EXPECT_EQ(got.status, 42u);
  // Counting a sent message is the caller's business.
  EXPECT_EQ(sender_nic().counters().peer_msgs_sent.load(), 0u);
}

TEST_F(PostPeerMsg, UsesTheScratchSlotOfTheInitiatorItHolds) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 3;
  // Closes the pair from SetUp before the same devices are opened with another configuration, so
  // the old and new nodes do not exist side by side.
  pair_ = {};
  open(config);
  tavrin::NicContext& nic = sender_nic();
  {
    // With initiators 0 and 1 held here, the send can only take initiator 2.
    auto held0 = nic.dci_pool().acquire_at(0);
    auto held1 = nic.dci_pool().acquire_at(1);
    // Both guards must stay in scope until post() returns; letting one go earlier would give the
    // send a choice of initiators.
    ASSERT_TRUE(held0 && held1);
    ASSERT_TRUE(post(tavrin::credit_grant_msg(99, sample_gid())).ok());
  }
  const tavrin::PeerMsg in_slot2 = tavrin::decode_peer_msg(nic.scratch_slot(2));
  EXPECT_EQ(in_slot2.kind, 1u);
  EXPECT_EQ(in_slot2.credits, 99u);
  EXPECT_EQ(in_slot2.sender_gid, sample_gid());
  // A scratch slot belongs to the initiator of the same index. Had the message been written to
  // slot 0 or 1, it could overwrite bytes that the holder of that initiator is still sending.
  for (std::size_t slot : {0, 1}) {
    const std::uint8_t* bytes = nic.scratch_slot(slot);
    for (std::size_t i = 0; i < nic.kScratchSlotSize; ++i)
      ASSERT_EQ(bytes[i], 0) << "scratch slot " << slot << " byte " << i;
  }
  ASSERT_TRUE(take_arrival().has_value());
}

TEST_F(PostPeerMsg, FailedPostIsTransportFailedAndTheInitiatorIsRecovered) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 1;  // the next send must reuse the initiator that failed
  pair_ = {};
  open(config);
  // Fails the post itself, before there is a completion to wait for. The 5 at the end of the
  // expected text is EIO.
  sf_fail_next(SF_OP_POST_SEND, 1, EIO);
  auto result = post(tavrin::completion_msg(1, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<tavrin::TavError::TransportFailed>());
  EXPECT_EQ(result.error().message(), "transport error: RDMA post send failed: ibv_wr_complete (send) returned 5");

  // With one initiator there is no other to fall back on, so this success depends on the failed
  // one having been recovered. Id 2 at the receiver also shows that message 1 did not arrive
  // first.
  ASSERT_TRUE(post(tavrin::completion_msg(2, 0)).ok());
  std::optional<Arrival> arrival = take_arrival();
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(tavrin::decode_peer_msg(arrival->slot.data()).req_id, 2u);
}

TEST_F(PostPeerMsg, ErrorCompletionIsTransportFailedAndTheInitiatorIsRecovered) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 1;
  pair_ = {};
  open(config);
  // Here the post succeeds and the completion carries the error. The vendor code is printed in
  // decimal, so 0x42 appears as 66 in the text.
  sf_complete_next_with(1, IBV_WC_RETRY_EXC_ERR, 0x42);
  auto result = post(tavrin::completion_msg(1, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<tavrin::TavError::TransportFailed>());
  EXPECT_EQ(result.error().message(),
            "transport error: work completion error: IBV_WC_RETRY_EXC_ERR (status=12, vendor_err=66)");

  // The initiator went to the error state; without recovery this send would fail too.
  ASSERT_THAT(post(tavrin::completion_msg(3, 0)), IsOk());
  std::optional<Arrival> arrival = take_arrival();
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(tavrin::decode_peer_msg(arrival->slot.data()).req_id, 3u);
}

TEST_F(PostPeerMsg, MissingCompletionTimesOut) {
  sf_withhold_next_completions(1);
  // The 50ms in the error text shows that the caller's timeout reached the poll in place of the 5
  // s default.
  auto result = post(tavrin::completion_msg(1, 0), 50ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "transport error: CQ poll timeout after 50ms");
}

TEST_F(PostPeerMsg, FailedRecoveryIsTracedAndTheSendStillFails) {
  tavrin_test::CapturedLog log;
  sf_complete_next_with(1, IBV_WC_RETRY_EXC_ERR, 0);
  // Both faults are armed up front because sending and recovering happen within one call: the
  // error completion starts the recovery, and this one makes its reset step fail.
  sf_fail_next(SF_OP_MODIFY_RESET, 1, EIO);
  auto result = post(tavrin::completion_msg(1, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<tavrin::TavError::TransportFailed>());
  const auto records = log.records();
  std::size_t traced = 0;
  for (const auto& r : records) {
    // Matched by prefix, since the rest of the text comes from the recovery error. That error is
    // traced but not returned: the caller still gets the transport failure.
    if (r.target == "tavrin::transfer" && r.message.rfind("post_peer_msg: DCI recover failed: ", 0) == 0) {
      EXPECT_EQ(r.level, morvane_core::log::Level::Trace);
      ++traced;
    }
  }
  EXPECT_EQ(traced, 1u);
}

TEST_F(PostPeerMsg, WithoutInitiatorsIsNoDciAvailable) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 0;
  pair_ = {};
  config_ = config;
  // open() is bypassed because its assertion would turn a refused configuration into a failure,
  // where this test wants to skip.
  pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config_);
  if (!pair_.ok()) GTEST_SKIP() << "a NIC without initiators does not open: " << tavrin_test::last_error_text();
  if (sender_nic().dci_pool().size() != 0) GTEST_SKIP() << "dci_count 0 still creates initiators";
  auto result = post(tavrin::completion_msg(1, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<tavrin::TavError::NoDciAvailable>());
  EXPECT_FALSE(take_arrival(20ms).has_value());
}

TEST_F(PostPeerMsg, AddressHandleFailureSendsNothing) {
  sf_fail_next(SF_OP_CREATE_AH, 1, ENOMEM);
  auto result = post(tavrin::completion_msg(1, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().is<tavrin::TavError::NoDciAvailable>());
  // An empty receive CQ shows that the failure came before anything was posted. The wait is kept
  // short because it runs to its end when the test passes.
  EXPECT_FALSE(take_arrival(20ms).has_value());
  // Nothing was cached: the next send builds the handle and goes through.
  ASSERT_TRUE(post(tavrin::completion_msg(2, 0)).ok());
  EXPECT_TRUE(take_arrival().has_value());
}

}  // namespace
