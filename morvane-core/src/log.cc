/*
 * Keeps one process-wide sink and hands log records to it. Records that find the attached flag set
 * go through emit, which fetches the sink under a mutex; set_sink replaces sink and flag together
 * under that mutex. The environment setup installs a sink that filters by level and writes
 * formatted lines to stderr.
 */
#include "morvane-core/src/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

namespace morvane_core::log {

namespace detail {
std::atomic<bool> sink_attached{false};

namespace {
// Built on first use, so logging during static initialisation finds a live mutex.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by sink_mutex(); shared so that a record in progress keeps the sink alive.
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s;
  return s;
}
}  // namespace

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard<std::mutex> g(sink_mutex());
    // Copied so the sink runs unlocked: it may log or call set_sink without deadlock, but threads
    // can run it concurrently.
    s = sink_slot();
  }
  // Null if the sink was detached after the caller's flag check.
  if (s && *s) (*s)(level, target, message);
}
}  // namespace detail

void set_sink(Sink sink) {
  std::lock_guard<std::mutex> g(detail::sink_mutex());
  // Tested before the move below empties `sink`.
  bool attach = static_cast<bool>(sink);
  detail::sink_slot() = attach ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  detail::sink_attached.store(attach, std::memory_order_relaxed);
}

namespace {
// Indexed by Level's value, so the order must match the enum: "warn" at 1 is Level::Warn.
constexpr const char* kLevelNames[] = {"error", "warn", "info", "debug", "trace"};
}  // namespace

std::optional<Level> parse_level(const char* text) {
  if (text == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (std::strcmp(text, kLevelNames[i]) == 0) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return fmt::format("[tavrin] {} {}: {}\n", kLevelNames[static_cast<std::size_t>(level)], target, message);
}

void attach_environment_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library never changes its environment.
    const std::optional<Level> wanted = parse_level(std::getenv("TAVRIN_LOG_LEVEL"));  // NOLINT(concurrency-mt-unsafe)
    if (!wanted) return;
    set_sink([most = *wanted](Level level, std::string_view target, std::string_view message) {
      // Larger means less severe: with Info (2), Debug (3) is dropped and Warn (1) written.
      if (level > most) return;
      // One write per record, so that records of several threads do not interleave.
      const std::string line = format_line(level, target, message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
  });
}

}  // namespace morvane_core::log
