/*
 * Hands out slots as bits of one shared word: a thread's first assign() claims the lowest clear
 * bit and caches slot + 1 in t_slot, and its thread-local Holder clears the bit at thread end.
 */
#include "tavrin/src/thread_slot.h"

#include <atomic>
#include <bit>

namespace tavrin {
namespace thread_slot_detail {
namespace {

static_assert(kThreadSlots == 64, "the free set is one word");

std::atomic<std::uint64_t> g_taken{0};
std::atomic<std::size_t> g_used{0};

// Gives the slot back when its thread ends; later calls from that thread's remaining
// destructors get no slot.
struct Holder {
  std::size_t slot = kThreadSlots;
  ~Holder() {
    // Release here, acquire in assign(): the slot's next holder sees what this thread wrote under
    // it.
    if (slot < kThreadSlots) g_taken.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_acq_rel);
    t_slot = static_cast<std::uint32_t>(kThreadSlots) + 1;
  }
};

}  // namespace

std::size_t assign() {
  static thread_local Holder holder;
  std::uint64_t taken = g_taken.load(std::memory_order_acquire);
  for (;;) {
    if (taken == ~std::uint64_t{0}) {
      // Stores 65, so thread_slot() keeps returning 64 and this thread never retries, even if
      // slots come free.
      t_slot = static_cast<std::uint32_t>(kThreadSlots) + 1;
      return kThreadSlots;
    }
    // Lowest clear bit: 0b1011 gives 2.
    const auto slot = static_cast<std::size_t>(std::countr_one(taken));
    if (g_taken.compare_exchange_weak(taken, taken | (std::uint64_t{1} << slot), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      holder.slot = slot;
      t_slot = static_cast<std::uint32_t>(slot) + 1;
      // Raises a mark that never falls: slot 5 lifts 3 to 6.
      std::size_t used = g_used.load(std::memory_order_relaxed);
      while (used < slot + 1 &&
             !g_used.compare_exchange_weak(used, slot + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      }
      return slot;
    }
  }
}

}  // namespace thread_slot_detail

std::size_t thread_slots_used() { return thread_slot_detail::g_used.load(std::memory_order_acquire); }

}  // namespace tavrin
