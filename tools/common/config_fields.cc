/*
 * Maps field names to byte ranges of tavrin_config, so that the tools can set, read and list its
 * fields without code for each one. A single constant table drives all of it: apply_set_option
 * either prints the listing and exits or hands the text to apply_setting, which finds the row,
 * parses and range-checks the number and only then writes the bytes. The listing reads a default
 * record through the same offsets. The spin/block name conversions at the end do not use the
 * table.
 */
#include "tools/common/config_fields.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tools/common/options.h"

namespace tavrin_tools {

namespace {

// Name, offset and size all come from the one member name, so a row cannot disagree with the
// record, and a member that is renamed or removed stops the build here.
#define TAVRIN_TOOLS_FIELD(name, meaning) \
  ConfigField { #name, offsetof(tavrin_config, name), sizeof(tavrin_config::name), meaning }

// The order of the rows is the order of the --set help listing. A field of the record without a
// row here can be neither set nor listed.
constexpr ConfigField kFields[] = {
    TAVRIN_TOOLS_FIELD(dci_count, "DC initiators per NIC"),
    TAVRIN_TOOLS_FIELD(cq_depth, "entries per completion queue"),
    TAVRIN_TOOLS_FIELD(dc_access_key, "DC access key, equal on all nodes"),
    TAVRIN_TOOLS_FIELD(dci_timeout, "local ACK timeout code"),
    TAVRIN_TOOLS_FIELD(dci_retry_count, "transport retry count"),
    TAVRIN_TOOLS_FIELD(dci_max_rd_atomic, "outstanding reads/atomics"),
    TAVRIN_TOOLS_FIELD(service_level, "service level / Ethernet priority"),
    TAVRIN_TOOLS_FIELD(hop_limit, "GRH hop limit"),
    TAVRIN_TOOLS_FIELD(dci_send_queue_depth, "send queue depth of each initiator"),
    TAVRIN_TOOLS_FIELD(recv_slot_count, "receive slots per NIC"),
    TAVRIN_TOOLS_FIELD(recv_buf_size, "bytes per receive slot, at least 40"),
    TAVRIN_TOOLS_FIELD(dct_min_rnr_timer, "minimum RNR NAK timer code"),
    TAVRIN_TOOLS_FIELD(initial_peer_credits, "credits a new peer starts with"),
    TAVRIN_TOOLS_FIELD(credit_grant_batch, "slots per grant cycle, capped per peer (0 -> 1)"),
    TAVRIN_TOOLS_FIELD(credit_timeout_ms, "longest credit/window wait (0: no wait)"),
    TAVRIN_TOOLS_FIELD(completion_timeout_ms, "longest wait for one write (0 -> 1)"),
    TAVRIN_TOOLS_FIELD(max_write_retries, "retries of a failed write"),
    TAVRIN_TOOLS_FIELD(inflight_bytes_max, "peer window upper bound (0 -> 32 MiB)"),
    TAVRIN_TOOLS_FIELD(traffic_class, "GRH traffic class (0: detect lossless RoCE)"),
    TAVRIN_TOOLS_FIELD(inflight_bytes_initial, "peer window start (0 -> 4 MiB)"),
    TAVRIN_TOOLS_FIELD(inflight_bytes_min, "peer window lower bound (0 -> 512 KiB)"),
};

#undef TAVRIN_TOOLS_FIELD

}  // namespace

std::span<const ConfigField> config_fields() { return kFields; }

// The record is zeroed first, so any byte the library does not write reads as 0.
tavrin_config default_config() {
  tavrin_config c{};
  tavrin_default_config(&c);
  return c;
}

unsigned long long field_value(const tavrin_config& config, const ConfigField& field) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&config) + field.offset;
  // Starts at zero because a narrow field fills only the low bytes: a 4-byte 1024 is copied as 00
  // 04 00 00 and the upper half must already be 0.
  std::uint64_t v = 0;
  std::memcpy(&v, base, field.size);  // little-endian record
  return v;
}

std::string apply_setting(tavrin_config& config, std::string_view setting) {
  // Splits at the first "=", so any later one belongs to the value and makes it fail as a number.
  const std::size_t eq = setting.find('=');
  if (eq == std::string_view::npos) {
    return fmt::format("--set {}: expected field=value", setting);
  }
  const std::string_view name = setting.substr(0, eq);
  const std::string_view text = setting.substr(eq + 1);
  const ConfigField* field = nullptr;
  for (const ConfigField& f : kFields) {
    if (name == f.name) field = &f;
  }
  if (field == nullptr) {
    return fmt::format("--set {}: no configuration field '{}' (--set help lists them)", setting, name);
  }
  const std::optional<std::uint64_t> value = parse_size(text);
  if (!value) return fmt::format("--set {}: '{}' is not a number", setting, text);
  // An 8-byte field is handled apart because shifting a 64-bit value by 64 is undefined. One byte
  // gives 255 and four give 4294967295, so "4g" (4294967296) is refused for a u32 field.
  const std::uint64_t limit =
      field->size == 8 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << (8 * field->size)) - 1;
  if (*value > limit) {
    return fmt::format("--set {}: {} does not fit the {}-bit field (at most {})", setting, *value, 8 * field->size,
                       limit);
  }
  auto* base = reinterpret_cast<std::uint8_t*>(&config) + field->offset;
  // Copies the low bytes of the little-endian value; the limit check has shown that the bytes left
  // out are zero.
  std::memcpy(base, &*value, field->size);
  return {};
}

std::string describe_fields() {
  const tavrin_config d = default_config();
  std::string out;
  for (const ConfigField& f : kFields) {
    // The access key is recognised by its offset and shown in hex, the other fields in decimal.
    // parse_size reads both forms, so a listed default can be passed back to --set.
    out += fmt::format("  {:<24} u{:<3} default {:<22} {}\n", f.name, 8 * f.size,
                       f.size == 8 && f.offset == offsetof(tavrin_config, dc_access_key)
                           ? fmt::format("{:#x}", field_value(d, f))
                           : fmt::format("{}", field_value(d, f)),
                       f.meaning);
  }
  return out;
}

void print_fields_and_exit() {
  std::printf("Fields of the configuration record (--set field=value):\n%s", describe_fields().c_str());
  // exit flushes standard output but does not run the destructors of the callers' local objects.
  std::exit(0);
}

std::optional<tavrin_loop_idle> parse_loop_idle(std::string_view text) {
  if (text == "spin") return TAVRIN_LOOP_IDLE_SPIN;
  if (text == "block") return TAVRIN_LOOP_IDLE_BLOCK;
  return std::nullopt;
}

// Any value other than the block mode is named "spin".
const char* loop_idle_name(tavrin_loop_idle idle) { return idle == TAVRIN_LOOP_IDLE_BLOCK ? "block" : "spin"; }

std::string apply_set_option(tavrin_config& config, std::string_view value) {
  // Must come before apply_setting, which would refuse "help" for having no "=".
  if (value == "help") print_fields_and_exit();
  return apply_setting(config, value);
}

}  // namespace tavrin_tools
