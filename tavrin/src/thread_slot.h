// A small number for each live thread, so that per-thread state can sit in fixed arrays
// rather than behind a thread-local lookup. A number is given back when its thread ends
// and may then go to a new thread, which inherits whatever state was left under it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

inline constexpr std::size_t kThreadSlots = 64;

namespace thread_slot_detail {
// Slot + 1; 0 while the thread has none yet, kNoSlot + 1 once it has ended (or found none).
inline thread_local std::uint32_t t_slot __attribute__((tls_model("initial-exec"))) = 0;
std::size_t assign();
}  // namespace thread_slot_detail

// The calling thread's slot, or kThreadSlots when more than kThreadSlots threads hold one
// (such threads use the shared path of whatever keeps per-thread state).
inline std::size_t thread_slot() {
  const std::uint32_t s = thread_slot_detail::t_slot;
  if (s != 0) [[likely]]
    return s - 1;
  return thread_slot_detail::assign();
}

// One more than the highest slot ever given out: the part of a per-slot array worth walking.
std::size_t thread_slots_used();

}  // namespace tavrin
