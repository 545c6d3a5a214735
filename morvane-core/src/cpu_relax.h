// The pause of a busy-wait turn: lets the sibling hardware thread run and saves power while
// the waiter spins.
#pragma once

namespace morvane_core {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace morvane_core
