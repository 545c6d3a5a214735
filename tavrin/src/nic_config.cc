#include "tavrin/src/nic_config.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/log.h"

namespace tavrin {

namespace {
constexpr std::uint64_t kDefaultInflightMin = 524288;       // 512 KiB
constexpr std::uint64_t kDefaultInflightMax = 33554432;     // 32 MiB
constexpr std::uint64_t kDefaultInflightInitial = 4194304;  // 4 MiB

// Splits off whole seconds first: 5500 ms becomes 5 s plus 500000000 ns. No 32-bit input
// overflows.
std::chrono::nanoseconds from_ms(std::uint32_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000ull);
}
}  // namespace

tavrin_config default_config() {
  tavrin_config c{};
  c.dci_count = 256;
  c.cq_depth = 256;
  c.dc_access_key = kDefaultDcAccessKey;
  c.dci_timeout = 14;
  c.dci_retry_count = 7;
  c.dci_max_rd_atomic = 16;
  c.service_level = 0;
  c.hop_limit = 64;
  c.dci_send_queue_depth = 256;
  c.recv_slot_count = 8192;
  c.recv_buf_size = 64;
  c.dct_min_rnr_timer = 24;
  c.initial_peer_credits = 8192;
  c.credit_grant_batch = 1024;
  c.credit_timeout_ms = 5000;
  c.completion_timeout_ms = 5000;
  c.max_write_retries = 2;
  // Zero in the three inflight fields selects the kDefaultInflight values during derivation.
  c.inflight_bytes_max = 0;
  c.traffic_class = 0;
  c.inflight_bytes_initial = 0;
  c.inflight_bytes_min = 0;
  return c;
}

Result<NicSettings> derive_nic_settings(const tavrin_config& config,
                                        const std::optional<morvane_core::LosslessSetting>& detected) {
  NicSettings s{};

  // Window bounds.
  std::uint64_t min = config.inflight_bytes_min ? config.inflight_bytes_min : kDefaultInflightMin;
  std::uint64_t max = config.inflight_bytes_max ? config.inflight_bytes_max : kDefaultInflightMax;
  // Runs after zeros are replaced, so setting one bound can trigger it: a min of 64 MiB with max
  // left at 0 raises max from 32 to 64 MiB.
  if (min > max) {
    morvane_core::log::debug("tavrin::nic",
                             "inflight_bytes_min ({}) exceeds inflight_bytes_max ({}); using min "
                             "as both",
                             min, max);
    max = min;
  }
  // Initial window.
  std::uint64_t initial = config.inflight_bytes_initial ? config.inflight_bytes_initial : kDefaultInflightInitial;
  // Relies on min <= max from above. The default 4 MiB becomes 8 MiB under a min of 8 MiB, and 1
  // MiB under a max of 1 MiB.
  initial = min > initial ? min : std::min(initial, max);
  s.inflight_min = min;
  s.inflight_max = max;
  s.inflight_initial = initial;

  // Receive slot size.
  if (config.recv_buf_size < kPeerMsgSize) {
    return morvane_core::fail(
        TavError{TavError::RecvBufTooSmall{static_cast<std::size_t>(config.recv_buf_size), kPeerMsgSize}});
  }

  // Routing.
  s.service_level = config.service_level;
  s.traffic_class = config.traffic_class;
  s.lossless_detected = false;
  // Detection replaces the pair together, so even a nonzero configured service level is overridden
  // here.
  if (config.traffic_class == 0 && detected) {
    // DSCP fills the upper six bits of the traffic class, above two ECN bits: DSCP 26 gives 104.
    s.traffic_class = static_cast<std::uint8_t>(detected->dscp * 4u);
    s.service_level = detected->priority;
    s.lossless_detected = true;
  }

  // Time limits.
  s.credit_timeout = from_ms(config.credit_timeout_ms);
  s.completion_timeout = from_ms(config.completion_timeout_ms ? config.completion_timeout_ms : 1);

  // Counts, and the fields used as they are.
  s.credit_grant_batch = config.credit_grant_batch ? config.credit_grant_batch : 1;
  // Stays at least 1 because slots are picked modulo this count; dci_count itself passes through
  // even when 0.
  s.scratch_slots = static_cast<std::size_t>(std::max<std::uint64_t>(config.dci_count, 1));
  s.dci_count = config.dci_count;
  s.cq_depth = config.cq_depth;
  s.dc_access_key = config.dc_access_key;
  s.dci_timeout = config.dci_timeout;
  s.dci_retry_count = config.dci_retry_count;
  s.dci_max_rd_atomic = config.dci_max_rd_atomic;
  s.hop_limit = config.hop_limit;
  s.dci_send_queue_depth = config.dci_send_queue_depth;
  s.recv_slot_count = config.recv_slot_count;
  s.recv_buf_size = config.recv_buf_size;
  s.dct_min_rnr_timer = config.dct_min_rnr_timer;
  s.initial_peer_credits = config.initial_peer_credits;
  s.max_write_retries = config.max_write_retries;
  return s;
}

namespace {

struct Bound {
  std::uint64_t limit;
  std::string what;
};

// The tighter of two bounds; `a` when they are equal.
Bound tighter(Bound a, Bound b) { return b.limit < a.limit ? std::move(b) : std::move(a); }

Result<void> within(std::string_view field, std::uint64_t value, Bound bound) {
  if (value <= bound.limit) return {};
  return morvane_core::fail(
      TavError{TavError::ConfigExceedsLimit{std::string(field), value, bound.limit, std::move(bound.what)}});
}

std::string device_limit(std::string_view name, std::uint64_t value) {
  return fmt::format("the device's {} {}", name, value);
}

}  // namespace

Result<void> check_device_limits(const NicSettings& s, const morvane_core::DeviceLimits& d) {
  // Every initiator is a queue pair with two completion queues, and so is the DC target.
  const Bound by_qp{d.max_qp > 0 ? d.max_qp - 1 : 0,
                    fmt::format("{} less the DC target's queue pair", device_limit("max_qp", d.max_qp))};
  const Bound by_cq{d.max_cq > 2 ? (d.max_cq - 2) / 2 : 0,
                    fmt::format("{} at two per initiator and two for the DC target", device_limit("max_cq", d.max_cq))};
  MORVANE_RETURN_IF_ERROR(within("dci_count", s.dci_count, tighter(by_qp, by_cq)));
  MORVANE_RETURN_IF_ERROR(within("cq_depth", s.cq_depth, {d.max_cqe, device_limit("max_cqe", d.max_cqe)}));
  MORVANE_RETURN_IF_ERROR(
      within("dci_send_queue_depth", s.dci_send_queue_depth, {d.max_qp_wr, device_limit("max_qp_wr", d.max_qp_wr)}));
  // The receive completion queue holds one entry per slot.
  MORVANE_RETURN_IF_ERROR(within("recv_slot_count", s.recv_slot_count,
                                 tighter({d.max_srq_wr, device_limit("max_srq_wr", d.max_srq_wr)},
                                         {d.max_cqe, device_limit("max_cqe", d.max_cqe) + " of the receive queue"})));
  MORVANE_RETURN_IF_ERROR(within("recv_buf_size", s.recv_buf_size,
                                 {std::numeric_limits<std::uint32_t>::max(), "the length of a receive work request"}));
  // The receive area is one registration.
  if (s.recv_slot_count > 0) {
    MORVANE_RETURN_IF_ERROR(within(
        "recv_buf_size", s.recv_buf_size,
        {d.max_mr_size / s.recv_slot_count,
         fmt::format("{} over {} receive slots", device_limit("max_mr_size", d.max_mr_size), s.recv_slot_count)}));
  }
  MORVANE_RETURN_IF_ERROR(within("dci_max_rd_atomic", s.dci_max_rd_atomic,
                                 {d.max_qp_init_rd_atom, device_limit("max_qp_init_rd_atom", d.max_qp_init_rd_atom)}));
  // Widths of the queue-pair attributes: 5, 3 and 5 bits.
  MORVANE_RETURN_IF_ERROR(within("dci_timeout", s.dci_timeout, {31, "the largest local ACK timeout code"}));
  MORVANE_RETURN_IF_ERROR(within("dci_retry_count", s.dci_retry_count, {7, "the largest retry count"}));
  return within("dct_min_rnr_timer", s.dct_min_rnr_timer, {31, "the largest RNR timer code"});
}

}  // namespace tavrin
