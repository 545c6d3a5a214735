// Logging facade: records with a level, a target (module path) and a message.
// No sink is attached by default; a record then costs one relaxed load and its
// message is never formatted.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvane_core::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

namespace detail {
extern std::atomic<bool> sink_attached;
void emit(Level level, std::string_view target, std::string_view message);
}  // namespace detail

// Internal hook (not exported from the shared library): attach or, with an empty
// function, detach the process-wide sink.
void set_sink(Sink sink);

// The level a TAVRIN_LOG_LEVEL value names: "error", "warn", "info", "debug" or "trace",
// exactly; anything else (NULL included) names none.
std::optional<Level> parse_level(const char* text);

// One record as the standard-error sink writes it: "[tavrin] LEVEL target: message\n".
std::string format_line(Level level, std::string_view target, std::string_view message);

// The first call in a process reads TAVRIN_LOG_LEVEL; when it names a level, a sink is
// attached that writes every record of that level or a more severe one to standard error.
// Otherwise nothing is attached. Later calls do nothing.
void attach_environment_sink();

inline bool enabled() { return detail::sink_attached.load(std::memory_order_relaxed); }

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled()) return;
  detail::emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace morvane_core::log
