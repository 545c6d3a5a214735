#include "tavrin/src/frame.h"

#include "morvane-core/src/log.h"
#include "tavrin/src/debug.h"

namespace tavrin {

namespace {
// Live and die with their thread; only record_error writes them, always both together.
thread_local std::string t_last_error;
thread_local tavrin_error_code t_last_error_code = TAVRIN_ERROR_NONE;
}  // namespace

const std::string& last_error() { return t_last_error; }

tavrin_error_code last_error_code() { return t_last_error_code; }

void record_error(std::string text, tavrin_error_code code) {
  morvane_core::log::debug("tavrin", "{}", text);
  if (debug_enabled()) debug_echo(text);
  t_last_error = std::move(text);
  t_last_error_code = code;
}

namespace frame_detail {

void record_bad_handle(const char* export_name, std::uint64_t handle, std::uint64_t expected) {
  morvane_core::log::debug("tavrin", "{}: bad handle magic {:#x}, expected {:#x} — refusing to deref", export_name,
                           handles::kind_of(handle), expected);
}

void record_panic() noexcept {
  // The sink belongs to the host; if it throws too, nothing more can be said.
  try {
    morvane_core::log::debug("tavrin", "tavrin FFI panic caught at boundary");
  } catch (...) {
  }
}

}  // namespace frame_detail

}  // namespace tavrin
