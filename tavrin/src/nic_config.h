// The configuration record's defaults and the effective values a NIC context derives from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dcb.h"
#include "morvane-core/src/result.h"
#include "tavrin.h"
#include "tavrin/src/error.h"

namespace tavrin {

// The DC access key of the defaults. Nodes talk to each other only when their keys are equal,
// so this value must never change between builds.
inline constexpr std::uint64_t kDefaultDcAccessKey = 0x74617672'696e4443;  // "tavrinDC"

// Size of a control message, the smallest receive slot that can hold one.
inline constexpr std::size_t kPeerMsgSize = 40;

// The record tavrin_init uses when the host passes none. Reserved bytes are left zero.
tavrin_config default_config();

// Everything a NIC context takes from the configuration, zero rules and clamping applied.
struct NicSettings {
  std::uint64_t dci_count;
  std::uint32_t cq_depth;
  std::uint64_t dc_access_key;
  std::uint8_t dci_timeout;
  std::uint8_t dci_retry_count;
  std::uint8_t dci_max_rd_atomic;
  std::uint8_t hop_limit;
  std::uint32_t dci_send_queue_depth;
  std::uint32_t recv_slot_count;
  std::uint64_t recv_buf_size;
  std::uint8_t dct_min_rnr_timer;
  std::uint32_t initial_peer_credits;
  std::uint32_t credit_grant_batch;  // at least 1
  std::uint32_t max_write_retries;

  // Routing: the configured traffic class and service level, or the detected lossless ones.
  std::uint8_t traffic_class;
  std::uint8_t service_level;
  bool lossless_detected;

  // Peer window bounds in bytes: min <= initial <= max.
  std::uint64_t inflight_min;
  std::uint64_t inflight_max;
  std::uint64_t inflight_initial;

  std::chrono::nanoseconds credit_timeout;      // 0: no waiting
  std::chrono::nanoseconds completion_timeout;  // at least 1 ms

  std::size_t scratch_slots;  // PeerMsg scratch slots: dci_count, at least 1
};

// True when the routing attributes are to come from lossless RoCE detection, i.e. the
// configured traffic class is 0. Detection is then run by the caller and its result passed
// to derive_nic_settings; otherwise it is not consulted.
inline bool wants_lossless_detection(const tavrin_config& config) { return config.traffic_class == 0; }

// Derives the effective values in the fixed order: window bounds (a debug record with target
// tavrin::nic when min exceeds max), initial window, receive slot size (RecvBufTooSmall below
// 40 bytes), routing, time limits, counts. `detected` is the detection result, used only when
// the configured traffic class is 0.
Result<NicSettings> derive_nic_settings(const tavrin_config& config,
                                        const std::optional<morvane_core::LosslessSetting>& detected);

// Refuses, with ConfigExceedsLimit naming the field and its limit, a setting that `limits`
// or the verbs encoding of the field cannot honour, before anything is created on the
// device: the queue-pair count, queue depths, the receive area's registration, receive slot
// length, and the initiators' timer, retry and read codes.
Result<void> check_device_limits(const NicSettings& settings, const morvane_core::DeviceLimits& limits);

}  // namespace tavrin
