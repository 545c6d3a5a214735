// tavrin-info stats and top: what running processes publish in their telemetry files, as a
// table, as JSON, in the Prometheus text format, or as rates refreshed every second.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin_tools {

enum class StatsFormat { Table, Json, Prometheus };

// Prints the telemetry of every process publishing in `dir` (or of `pid` alone). Exit status:
// 0; 1 when `pid` publishes nothing there, the directory cannot be read or a file is refused.
int show_stats(const std::string& dir, std::optional<pid_t> pid, StatsFormat format);

// Prints a table of rates every second, `count` times (for ever when absent). Exit status as
// show_stats, for the last refresh.
int show_top(const std::string& dir, std::optional<pid_t> pid, std::optional<std::uint64_t> count);

}  // namespace tavrin_tools
