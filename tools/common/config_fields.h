// The fields of the configuration record by name, so that "--set field=value" reaches any of
// them. Uses the public header alone: tavrin-perf links nothing but libtavrin.so.0.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin.h"

namespace tavrin_tools {

struct ConfigField {
  const char* name;
  std::size_t offset;
  std::size_t size;  // 1, 4 or 8 bytes, unsigned
  const char* meaning;
};

std::span<const ConfigField> config_fields();

// The record tavrin_init fills in when it is given none, as the library itself gives it.
tavrin_config default_config();

// Applies "field=value" (decimal or 0x hex, with an optional k/m/g suffix meaning 2^10,
// 2^20, 2^30) to `config`. Returns an empty text, or why the setting was refused (unknown
// field, malformed or out-of-range value); `config` is untouched then.
std::string apply_setting(tavrin_config& config, std::string_view setting);

// Reads one field as a 64-bit value.
unsigned long long field_value(const tavrin_config& config, const ConfigField& field);

// "name  (u32, default 1024)  meaning" lines for --set help.
std::string describe_fields();

// "--set help": lists the fields on standard output and ends the process with status 0.
[[noreturn]] void print_fields_and_exit();

// The idle mode of the event loops by its name ("spin", "block"), as tavrin_set_loop_idle
// takes it; absent for any other text.
std::optional<tavrin_loop_idle> parse_loop_idle(std::string_view text);
// Its name.
const char* loop_idle_name(tavrin_loop_idle idle);

// What "--set <value>" does in every tool: "help" is print_fields_and_exit, anything else
// apply_setting (its result).
std::string apply_set_option(tavrin_config& config, std::string_view value);

}  // namespace tavrin_tools
