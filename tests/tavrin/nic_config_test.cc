// Defaults of the configuration record and the effective values a NIC derives from it.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/log.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"

namespace {

using morvane_core::LosslessSetting;
using tavrin_test::IsOk;
using namespace std::chrono_literals;

// Each test gets its own fixture and with it a fresh log capture that starts before the test body,
// so records() holds just what that test caused, in the order it was logged.
class NicConfig : public testing::Test {
 protected:
  // Every record as "target: message".
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) out.push_back(r.target + ": " + r.message);
    return out;
  }
  static tavrin::NicSettings derive(const tavrin_config& c, std::optional<LosslessSetting> detected = std::nullopt) {
    auto r = tavrin::derive_nic_settings(c, detected);
    // ASSERT can't be used in a function that returns a value, so a failure is only noted here.
    // The default settings returned on the next line let the test go on without reading a value
    // that isn't there.
    EXPECT_THAT(r, IsOk());
    return r.ok() ? r.value() : tavrin::NicSettings{};
  }

  tavrin_test::CapturedLog log_;
};

TEST_F(NicConfig, DefaultRecord) {
  tavrin_config c = tavrin::default_config();
  EXPECT_EQ(c.dci_count, 256u);
  EXPECT_EQ(c.cq_depth, 256u);
  EXPECT_EQ(c.dc_access_key, tavrin::kDefaultDcAccessKey);
  EXPECT_EQ(c.dci_timeout, 14);
  EXPECT_EQ(c.dci_retry_count, 7);
  EXPECT_EQ(c.dci_max_rd_atomic, 16);
  EXPECT_EQ(c.service_level, 0);
  EXPECT_EQ(c.hop_limit, 64);
  EXPECT_EQ(c.dci_send_queue_depth, 256u);
  EXPECT_EQ(c.recv_slot_count, 8192u);
  EXPECT_EQ(c.recv_buf_size, 64u);
  EXPECT_EQ(c.dct_min_rnr_timer, 24);
  EXPECT_EQ(c.initial_peer_credits, 8192u);
  EXPECT_EQ(c.credit_grant_batch, 1024u);
  EXPECT_EQ(c.credit_timeout_ms, 5000u);
  EXPECT_EQ(c.completion_timeout_ms, 5000u);
  EXPECT_EQ(c.max_write_retries, 2u);
  // Zero in the three window fields means "not set". The derivation puts the real defaults in
  // their place, so the record itself never shows them.
  EXPECT_EQ(c.inflight_bytes_max, 0u);
  // A class of 0 also has a meaning of its own: it asks for detection of a lossless setting, as
  // the routing test shows.
  EXPECT_EQ(c.traffic_class, 0);
  EXPECT_EQ(c.inflight_bytes_initial, 0u);
  EXPECT_EQ(c.inflight_bytes_min, 0u);
}

TEST_F(NicConfig, DefaultsDeriveTheDocumentedNic) {
  tavrin::NicSettings s = derive(tavrin::default_config());
  EXPECT_EQ(s.dci_count, 256u);
  EXPECT_EQ(s.scratch_slots, 256u);
  EXPECT_EQ(s.cq_depth, 256u);
  EXPECT_EQ(s.recv_slot_count, 8192u);
  EXPECT_EQ(s.recv_buf_size, 64u);
  // The three unset window fields become 4 MiB to start with, 512 KiB as the floor and 32 MiB as
  // the ceiling. These are the values against which a partly filled configuration is checked too.
  EXPECT_EQ(s.inflight_initial, 4194304u);
  EXPECT_EQ(s.inflight_min, 524288u);
  EXPECT_EQ(s.inflight_max, 33554432u);
  EXPECT_EQ(s.initial_peer_credits, 8192u);
  EXPECT_EQ(s.credit_timeout, 5s);
  EXPECT_EQ(s.completion_timeout, 5s);
  EXPECT_EQ(s.max_write_retries, 2u);
  EXPECT_EQ(s.hop_limit, 64);
  EXPECT_EQ(s.service_level, 0);
  EXPECT_EQ(s.traffic_class, 0);
  EXPECT_FALSE(s.lossless_detected);
  EXPECT_EQ(s.credit_grant_batch, 1024u);
  EXPECT_TRUE(records().empty());
}

TEST_F(NicConfig, WindowBounds) {
  struct Case {
    uint32_t min, max, initial;
    uint64_t want_min, want_max, want_initial;
    const char* record;  // nullptr: none
  };
  // Zeros are replaced by defaults before the bounds are compared. In the second case min 0
  // becomes 524288, which exceeds the given max of 262144, so both become 524288 and a record is
  // logged. The default initial value of 4194304 is then brought down to 524288. Clamping the
  // initial value into the window is silent.
  const Case cases[] = {
      {1048576, 65536, 0, 1048576, 1048576, 1048576,
       "tavrin::nic: inflight_bytes_min (1048576) exceeds inflight_bytes_max (65536); using min "
       "as both"},
      {0, 262144, 0, 524288, 524288, 524288,
       "tavrin::nic: inflight_bytes_min (524288) exceeds inflight_bytes_max (262144); using min "
       "as both"},
      {0, 0, 100, 524288, 33554432, 524288, nullptr},
      {0, 1048576, 0, 524288, 1048576, 1048576, nullptr},     // initial capped at max
      {0, 0, 40000000, 524288, 33554432, 33554432, nullptr},  // likewise, default max
      {65536, 65536, 65536, 65536, 65536, 65536, nullptr},    // min == max is fine
      {4096, 8192, 6000, 4096, 8192, 6000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "/" << c.max << "/" << c.initial);
    // The capture lasts for the whole test, so without this a record from an earlier case would be
    // counted in a later one.
    log_.clear();
    tavrin_config cfg = tavrin::default_config();
    cfg.inflight_bytes_min = c.min;
    cfg.inflight_bytes_max = c.max;
    cfg.inflight_bytes_initial = c.initial;
    tavrin::NicSettings s = derive(cfg);
    EXPECT_EQ(s.inflight_min, c.want_min);
    EXPECT_EQ(s.inflight_max, c.want_max);
    EXPECT_EQ(s.inflight_initial, c.want_initial);
    auto r = records();
    if (c.record) {
      // This has to be an ASSERT, because the next line reads the first element and there may be
      // none.
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], c.record);
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST_F(NicConfig, ReceiveSlotSmallerThanAPeerMsgIsRefused) {
  for (uint64_t size : {0ull, 1ull, 39ull}) {
    SCOPED_TRACE(size);
    tavrin_config cfg = tavrin::default_config();
    cfg.recv_buf_size = size;
    // Calls the derivation directly, since the fixture's derive() would mark the expected refusal
    // as a test failure.
    auto r = tavrin::derive_nic_settings(cfg, std::nullopt);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<tavrin::TavError::RecvBufTooSmall>());
    EXPECT_EQ(r.error().message(),
              "recv_buf_size " + std::to_string(size) + " is smaller than the 40-byte PeerMsg header");
  }
  tavrin_config cfg = tavrin::default_config();
  // 40 is the exact size of the header and is accepted, so the limit is inclusive and a slot needs
  // no room beyond it.
  cfg.recv_buf_size = 40;
  EXPECT_EQ(derive(cfg).recv_buf_size, 40u);
}

TEST_F(NicConfig, WindowRecordComesBeforeTheSlotSizeFailure) {
  tavrin_config cfg = tavrin::default_config();
  // A max of 1 is below the default min of 524288 and triggers the window record. The 8-byte slot
  // then makes the same call fail, so a failed derivation can still have logged something, and the
  // window is settled before the slot size is checked.
  cfg.inflight_bytes_max = 1;
  cfg.recv_buf_size = 8;
  EXPECT_FALSE(tavrin::derive_nic_settings(cfg, std::nullopt).ok());
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(NicConfig, ZeroRules) {
  tavrin_config cfg = tavrin::default_config();
  cfg.completion_timeout_ms = 0;
  cfg.credit_timeout_ms = 0;
  cfg.credit_grant_batch = 0;
  cfg.dci_count = 0;
  // Zero is not treated alike everywhere. The completion timeout and the grant batch are raised to
  // 1, while a credit timeout of 0 stays 0.
  tavrin::NicSettings s = derive(cfg);
  EXPECT_EQ(s.completion_timeout, 1ms);
  EXPECT_EQ(s.credit_timeout, 0ns);
  EXPECT_EQ(s.credit_grant_batch, 1u);
  EXPECT_EQ(s.dci_count, 0u);
  // The number of initiators may stay 0, but there is at least one scratch slot, so the two counts
  // differ in this case alone among those tested here.
  EXPECT_EQ(s.scratch_slots, 1u);
}

TEST_F(NicConfig, TimeLimitsKeepMilliseconds) {
  tavrin_config cfg = tavrin::default_config();
  cfg.credit_timeout_ms = 1500;
  cfg.completion_timeout_ms = 999;
  tavrin::NicSettings s = derive(cfg);
  EXPECT_EQ(s.credit_timeout, 1500ms);
  EXPECT_EQ(s.completion_timeout, 999ms);
  cfg.completion_timeout_ms = 0xffffffffu;  // no overflow on the largest value
  // 4294967295 ms is about 49.7 days. It has to come out exactly, so the conversion to a finer
  // unit can't be done in 32 bits.
  EXPECT_EQ(derive(cfg).completion_timeout, std::chrono::milliseconds(0xffffffffull));
}

TEST_F(NicConfig, RoutingFromConfigurationOrDetection) {
  struct Case {
    const char* name;
    uint8_t traffic_class, service_level;
    std::optional<LosslessSetting> detected;
    uint8_t want_tc, want_sl;
    bool want_detected;
  };
  // DSCP fills the upper six bits of the traffic class, so it is shifted left by two: 26 becomes
  // 104 and 63 becomes 252, the largest that fits. A detected DSCP of 0 still counts as detected,
  // and its service level 1 replaces the configured 2. Testing the resulting class for zero would
  // miss that.
  const Case cases[] = {
      {"explicit class skips detection", 96, 3, LosslessSetting{26, 5}, 96, 3, false},
      {"detected", 0, 3, LosslessSetting{26, 5}, 104, 5, true},
      {"detection found nothing", 0, 3, std::nullopt, 0, 3, false},
      {"DSCP 63 keeps 8 bits", 0, 0, LosslessSetting{63, 7}, 252, 7, true},
      {"DSCP 0 detected", 0, 2, LosslessSetting{0, 1}, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_config cfg = tavrin::default_config();
    cfg.traffic_class = c.traffic_class;
    cfg.service_level = c.service_level;
    // Detection is wanted exactly when no class was configured, whatever the service level is.
    EXPECT_EQ(tavrin::wants_lossless_detection(cfg), c.traffic_class == 0);
    // The detected setting is passed even in the case with an explicit class, to show that the
    // derivation itself ignores it and does not rely on the caller to leave it out.
    tavrin::NicSettings s = derive(cfg, c.detected);
    EXPECT_EQ(s.traffic_class, c.want_tc);
    EXPECT_EQ(s.service_level, c.want_sl);
    EXPECT_EQ(s.lossless_detected, c.want_detected);
  }
}

TEST_F(NicConfig, OtherFieldsPassUnchanged) {
  // Starts from a zeroed record and not from the defaults, so a default that slipped into the
  // settings would not be hidden. The values set below all differ from each other, which makes a
  // mix-up of two fields visible.
  tavrin_config cfg{};
  cfg.dci_count = 3;
  cfg.cq_depth = 17;
  cfg.dc_access_key = 0x0102030405060708;
  cfg.dci_timeout = 20;
  cfg.dci_retry_count = 1;
  cfg.dci_max_rd_atomic = 4;
  cfg.hop_limit = 2;
  cfg.dci_send_queue_depth = 33;
  cfg.recv_slot_count = 50;
  // Has to be set to at least 40, since a zeroed record would be refused for its slot size.
  cfg.recv_buf_size = 4096;
  cfg.dct_min_rnr_timer = 12;
  cfg.initial_peer_credits = 9;
  cfg.credit_grant_batch = 5;
  cfg.max_write_retries = 0;
  cfg.traffic_class = 8;
  tavrin::NicSettings s = derive(cfg);
  EXPECT_EQ(s.dci_count, 3u);
  EXPECT_EQ(s.scratch_slots, 3u);
  EXPECT_EQ(s.cq_depth, 17u);
  EXPECT_EQ(s.dc_access_key, 0x0102030405060708u);
  EXPECT_EQ(s.dci_timeout, 20);
  EXPECT_EQ(s.dci_retry_count, 1);
  EXPECT_EQ(s.dci_max_rd_atomic, 4);
  EXPECT_EQ(s.hop_limit, 2);
  EXPECT_EQ(s.dci_send_queue_depth, 33u);
  EXPECT_EQ(s.recv_slot_count, 50u);
  EXPECT_EQ(s.recv_buf_size, 4096u);
  EXPECT_EQ(s.dct_min_rnr_timer, 12);
  EXPECT_EQ(s.initial_peer_credits, 9u);
  EXPECT_EQ(s.credit_grant_batch, 5u);
  EXPECT_EQ(s.max_write_retries, 0u);
}

}  // namespace

// Each field at its limit passes and one above it is refused, naming the field, the limit and
// what sets it; where two limits bind a field, the tighter one is named.
TEST(DeviceLimits, EveryFieldIsHeldToItsLimit) {
  // The limits are chosen so that the one named in each case is the tighter. With max_cq 1000
  // there would be room for (1000 - 2) / 2 = 499 initiators, so max_qp decides at 100. For receive
  // slots max_srq_wr 300 is below max_cqe 500.
  morvane_core::DeviceLimits device;
  device.max_qp = 101;
  device.max_cq = 1000;
  device.max_cqe = 500;
  device.max_qp_wr = 512;
  device.max_srq_wr = 300;
  device.max_mr_size = 1 << 20;
  device.max_qp_init_rd_atom = 16;
  struct Case {
    const char* what;
    // The flag is added to the limit as 0 or 1, so one function sets both the last accepted value
    // and the first refused one. The lambdas capture nothing, which lets them convert to a plain
    // function pointer.
    void (*set)(tavrin_config&, bool above);
    const char* refusal;  // when one above the limit
  };
  const Case cases[] = {
      {"dci_count by max_qp", [](tavrin_config& c, bool above) { c.dci_count = 100 + above; },
       "unsupported configuration: dci_count 101 exceeds 100, the device's max_qp 101 less the DC target's queue pair"},
      {"cq_depth", [](tavrin_config& c, bool above) { c.cq_depth = 500 + above; },
       "unsupported configuration: cq_depth 501 exceeds 500, the device's max_cqe 500"},
      {"dci_send_queue_depth", [](tavrin_config& c, bool above) { c.dci_send_queue_depth = 512 + above; },
       "unsupported configuration: dci_send_queue_depth 513 exceeds 512, the device's max_qp_wr 512"},
      {"recv_slot_count by max_srq_wr", [](tavrin_config& c, bool above) { c.recv_slot_count = 300 + above; },
       "unsupported configuration: recv_slot_count 301 exceeds 300, the device's max_srq_wr 300"},
      {"recv_buf_size by max_mr_size",
       [](tavrin_config& c, bool above) {
         // The limit on the slot size depends on the slot count: 1048576 bytes over 256 slots
         // gives 4096 each. With the 64 slots set in the loop it would be 16384, and 4097 would
         // pass.
         c.recv_slot_count = 256;
         c.recv_buf_size = 4096 + above;
       },
       "unsupported configuration: recv_buf_size 4097 exceeds 4096, the device's max_mr_size 1048576 over 256 receive "
       "slots"},
      {"dci_max_rd_atomic", [](tavrin_config& c, bool above) { c.dci_max_rd_atomic = 16 + above; },
       "unsupported configuration: dci_max_rd_atomic 17 exceeds 16, the device's max_qp_init_rd_atom 16"},
      {"dci_timeout", [](tavrin_config& c, bool above) { c.dci_timeout = 31 + above; },
       "unsupported configuration: dci_timeout 32 exceeds 31, the largest local ACK timeout code"},
      {"dci_retry_count", [](tavrin_config& c, bool above) { c.dci_retry_count = 7 + above; },
       "unsupported configuration: dci_retry_count 8 exceeds 7, the largest retry count"},
      {"dct_min_rnr_timer", [](tavrin_config& c, bool above) { c.dct_min_rnr_timer = 31 + above; },
       "unsupported configuration: dct_min_rnr_timer 32 exceeds 31, the largest RNR timer code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool above : {false, true}) {
      tavrin_config config = tavrin::default_config();
      // The defaults of 256 initiators and 8192 receive slots exceed this device's limits. Both
      // are lowered before the case sets its own field, so that field is the only one that can be
      // refused.
      config.dci_count = 4;
      config.recv_slot_count = 64;
      c.set(config, above);
      auto settings = tavrin::derive_nic_settings(config, std::nullopt);
      // The derivation knows nothing of the device and accepts values above its limits. The
      // refusal has to come from check_device_limits, which needs the derived settings as its
      // input.
      ASSERT_THAT(settings, IsOk());
      auto checked = tavrin::check_device_limits(*settings, device);
      if (!above) {
        EXPECT_THAT(checked, IsOk());
        continue;
      }
      ASSERT_FALSE(checked.ok());
      EXPECT_TRUE(checked.error().is<tavrin::TavError::ConfigExceedsLimit>());
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

TEST(DeviceLimits, TheTighterOfTwoLimitsIsNamed) {
  morvane_core::DeviceLimits device;
  // Allows 262143 initiators by queue pairs alone, far more than the completion queues do, so the
  // message has to name max_cq.
  device.max_qp = 1u << 18;
  device.max_cq = 42;  // (42 - 2) / 2 = 20 initiators
  // The receive queue's completions must fit as well: 100 is below the 32768 of max_srq_wr and
  // becomes the limit on receive slots.
  device.max_cqe = 100;
  device.max_qp_wr = 1u << 15;
  device.max_srq_wr = 1u << 15;
  // 2^40 bytes over 100 slots would allow almost 11 GB each, so the 32-bit length of a receive
  // work request, 4294967295, is the tighter limit on the slot size.
  device.max_mr_size = 1ull << 40;
  device.max_qp_init_rd_atom = 16;
  struct Case {
    std::uint64_t dci_count;
    std::uint32_t recv_slot_count;
    std::uint64_t recv_buf_size;
    const char* refusal;  // nullptr: accepted
  };
  // 20 initiators need 2 * 20 + 2 = 42 completion queues and just fit, while 21 need 44. For
  // UINT64_MAX the same sum wraps to 0 in 64 bits, so the check has to work out the largest count
  // from the limit and compare against that. Multiplying the largest slot size by the slot count
  // would wrap likewise.
  const Case cases[] = {
      {20, 100, 64, nullptr},
      {21, 100, 64,
       "unsupported configuration: dci_count 21 exceeds 20, the device's max_cq 42 at two per initiator and two for "
       "the DC target"},
      {1ull << 40, 100, 64,
       "unsupported configuration: dci_count 1099511627776 exceeds 20, the device's max_cq 42 at two per initiator and "
       "two for the DC target"},
      {UINT64_MAX, 100, 64,
       "unsupported configuration: dci_count 18446744073709551615 exceeds 20, the device's max_cq 42 at two per "
       "initiator and two for the DC "
       "target"},
      {4, 101, 64,
       "unsupported configuration: recv_slot_count 101 exceeds 100, the device's max_cqe 100 of the receive queue"},
      {4, 100, 1ull << 32,
       "unsupported configuration: recv_buf_size 4294967296 exceeds 4294967295, the length of a receive work request"},
      {4, 100, UINT64_MAX,
       "unsupported configuration: recv_buf_size 18446744073709551615 exceeds 4294967295, the length of a receive work "
       "request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
    tavrin_config config = tavrin::default_config();
    config.dci_count = c.dci_count;
    // The default depth of 256 is above this device's max_cqe of 100 and would be refused in every
    // case, including the one that has to be accepted.
    config.cq_depth = 64;
    config.recv_slot_count = c.recv_slot_count;
    config.recv_buf_size = c.recv_buf_size;
    auto settings = tavrin::derive_nic_settings(config, std::nullopt);
    ASSERT_THAT(settings, IsOk());
    auto checked = tavrin::check_device_limits(*settings, device);
    if (c.refusal == nullptr) {
      EXPECT_THAT(checked, IsOk());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}
