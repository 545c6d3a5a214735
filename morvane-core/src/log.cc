#include "morvane-core/src/log.h"

#include <memory>
#include <mutex>

namespace morvane_core::log {

namespace detail {
std::atomic<bool> sink_attached{false};

namespace {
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
    s = sink_slot();
  }
  if (s && *s) (*s)(level, target, message);
}
}  // namespace detail

void set_sink(Sink sink) {
  std::lock_guard<std::mutex> g(detail::sink_mutex());
  bool attach = static_cast<bool>(sink);
  detail::sink_slot() = attach ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  detail::sink_attached.store(attach, std::memory_order_relaxed);
}

}  // namespace morvane_core::log
