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

namespace {

using morvane_core::LosslessSetting;
using namespace std::chrono_literals;

// Tests for deriving NIC settings from a tavrin_config. Tests change fields of a default or zeroed
// record, pass it through derivation and compare the effective values. gtest builds a fresh
// fixture per test, so the log capture starts anew with each one, and records() shows what
// derivation logged on the way.
class NicConfig : public testing::Test {
 protected:
  // Every record as "target: message".
  std::vector<std::string> records() {
    // Target and message are joined into one string, so a test can check where a record came from
    // and its text in a single comparison.
    std::vector<std::string> out;
    for (const auto& r : log_.records()) out.push_back(r.target + ": " + r.message);
    return out;
  }
  // For configurations that must be accepted. A refusal is reported as a non-fatal failure and
  // default settings come back, so the caller keeps running and may report further mismatches.
  // Tests that expect a refusal call derive_nic_settings directly.
  static tavrin::NicSettings derive(const tavrin_config& c, std::optional<LosslessSetting> detected = std::nullopt) {
    auto r = tavrin::derive_nic_settings(c, detected);
    // The streamed operand is evaluated only when the expectation fails, so error() is not touched
    // on a successful result.
    EXPECT_TRUE(r.ok()) << r.error().message();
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
  // The zeros in the three window fields and in traffic_class are placeholders: derivation
  // replaces a zero window bound with a built-in value, and a zero traffic class asks for
  // detection.
  EXPECT_EQ(c.inflight_bytes_max, 0u);
  EXPECT_EQ(c.traffic_class, 0);
  EXPECT_EQ(c.inflight_bytes_initial, 0u);
  EXPECT_EQ(c.inflight_bytes_min, 0u);
}

TEST_F(NicConfig, DefaultsDeriveTheDocumentedNic) {
  tavrin::NicSettings s = derive(tavrin::default_config());
  EXPECT_EQ(s.dci_count, 256u);
  // Scratch slots have no configuration field of their own; their number follows dci_count, here
  // 256.
  EXPECT_EQ(s.scratch_slots, 256u);
  EXPECT_EQ(s.cq_depth, 256u);
  EXPECT_EQ(s.recv_slot_count, 8192u);
  EXPECT_EQ(s.recv_buf_size, 64u);
  // The record holds 0 for the three window fields, so these are the built-in values: 4 MiB
  // initial, 512 KiB minimum and 32 MiB maximum.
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
  // A default configuration must derive silently; a record here would mean that the defaults
  // contradict each other.
  EXPECT_TRUE(records().empty());
}

TEST_F(NicConfig, WindowBounds) {
  struct Case {
    // Inputs are 32-bit configuration values, where 0 selects the built-in default; the expected
    // results are 64-bit.
    uint32_t min, max, initial;
    uint64_t want_min, want_max, want_initial;
    const char* record;  // nullptr: none
  };
  // Defaults are filled in first, then min is compared with max, then initial is clamped between
  // them. In the second row min 0 becomes 524288, which exceeds 262144, so both bounds become
  // 524288 and the default initial of 4194304 is cut to the same value. In the third, an initial
  // of 100 is raised to 524288.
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
    // One fixture serves the whole loop, so records of the previous case must go before this one
    // is derived.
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
      // The size check has to be fatal, because the next line indexes the first record.
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], c.record);
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST_F(NicConfig, ReceiveSlotSmallerThanAPeerMsgIsRefused) {
  // 39 is the largest refused size and 40, tested after the loop, the smallest accepted one. Zero
  // is refused like the others and does not select a default, unlike the window fields.
  for (uint64_t size : {0ull, 1ull, 39ull}) {
    SCOPED_TRACE(size);
    tavrin_config cfg = tavrin::default_config();
    cfg.recv_buf_size = size;
    auto r = tavrin::derive_nic_settings(cfg, std::nullopt);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<tavrin::TavError::RecvBufTooSmall>());
    EXPECT_EQ(r.error().message(),
              "recv_buf_size " + std::to_string(size) + " is smaller than the 40-byte PeerMsg header");
  }
  tavrin_config cfg = tavrin::default_config();
  cfg.recv_buf_size = 40;
  EXPECT_EQ(derive(cfg).recv_buf_size, 40u);
}

TEST_F(NicConfig, WindowRecordComesBeforeTheSlotSizeFailure) {
  tavrin_config cfg = tavrin::default_config();
  // The default minimum of 524288 exceeds this maximum of 1, which triggers the window record,
  // while the 8-byte slot makes the same derivation fail. The record must still be logged.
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
  tavrin::NicSettings s = derive(cfg);
  // Zero is treated per field: the completion timeout is raised to 1 ms and the grant batch to 1,
  // while the credit timeout and the initiator count stay 0. One scratch slot remains even without
  // initiators.
  EXPECT_EQ(s.completion_timeout, 1ms);
  EXPECT_EQ(s.credit_timeout, 0ns);
  EXPECT_EQ(s.credit_grant_batch, 1u);
  EXPECT_EQ(s.dci_count, 0u);
  EXPECT_EQ(s.scratch_slots, 1u);
}

TEST_F(NicConfig, TimeLimitsKeepMilliseconds) {
  tavrin_config cfg = tavrin::default_config();
  cfg.credit_timeout_ms = 1500;
  cfg.completion_timeout_ms = 999;
  tavrin::NicSettings s = derive(cfg);
  // Neither value is a whole number of seconds, so a conversion through seconds would turn 1500 ms
  // into 1 s and 999 ms into 0.
  EXPECT_EQ(s.credit_timeout, 1500ms);
  EXPECT_EQ(s.completion_timeout, 999ms);
  cfg.completion_timeout_ms = 0xffffffffu;  // no overflow on the largest value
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
  // A detected DSCP occupies the upper six bits of the traffic class: 26 << 2 is 104 and 63 << 2
  // is 252. The detected priority replaces the service level. With DSCP 0 the class stays 0, so
  // lossless_detected is what tells a detected zero from no detection.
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
    // The configured class alone decides whether detection is wanted; the service level varies
    // between the rows without affecting the answer.
    EXPECT_EQ(tavrin::wants_lossless_detection(cfg), c.traffic_class == 0);
    tavrin::NicSettings s = derive(cfg, c.detected);
    EXPECT_EQ(s.traffic_class, c.want_tc);
    EXPECT_EQ(s.service_level, c.want_sl);
    EXPECT_EQ(s.lossless_detected, c.want_detected);
  }
}

TEST_F(NicConfig, OtherFieldsPassUnchanged) {
  // Starts from a zeroed record instead of the defaults and gives the assigned fields values that
  // differ from one another, so two fields swapped in derivation would show.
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
  cfg.recv_buf_size = 4096;
  cfg.dct_min_rnr_timer = 12;
  cfg.initial_peer_credits = 9;
  cfg.credit_grant_batch = 5;
  cfg.max_write_retries = 0;
  // A nonzero class keeps the configuration independent of detection.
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
