// Per-thread spares of a shared budget. A thread takes from the shared count in chunks and
// then serves its small takes and returns from its own spare, on a cache line no other
// thread writes; whoever needs the exact count collects every spare back first.
//
// Each spare has one owner at a time (the thread holding its slot), but collectors change
// its amount too, so the amount is changed only by atomic read-modify-writes. Spares are
// made on a thread's first use and live as long as the budget.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "tavrin/src/thread_slot.h"

namespace tavrin {

class ThreadSpares {
 public:
  struct alignas(64) Spare {
    std::atomic<std::int64_t> amount{0};
    std::atomic<std::uint64_t> events{0};  // counted by the owner only, summed by readers
  };

  ThreadSpares() = default;
  ThreadSpares(const ThreadSpares&) = delete;
  ThreadSpares& operator=(const ThreadSpares&) = delete;
  ~ThreadSpares() {
    for (std::atomic<Spare*>& s : spares_) delete s.load(std::memory_order_acquire);
  }

  // The calling thread's spare, made on first use; null for a thread without a slot. Always
  // inline: a write looks up two.
  [[gnu::always_inline]] Spare* mine() {
    const std::size_t slot = thread_slot();
    if (slot >= kThreadSlots) return nullptr;
    Spare* s = spares_[slot].load(std::memory_order_acquire);
    if (s != nullptr) [[likely]]
      return s;
    return make(slot);
  }

  // Takes n (at least 1) from the owner's spare when it holds that many. A collector may
  // take the spare meanwhile: then the exchange fails and looks again. Negative amounts
  // (states some owners mark) never cover a take.
  static bool take(Spare& s, std::int64_t n) {
    std::int64_t spare = s.amount.load(std::memory_order_acquire);
    while (spare >= n) {
      if (s.amount.compare_exchange_weak(spare, spare - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  // Counts one event on the owner's spare (no read-modify-write: nobody else writes it).
  static void count_event(Spare& s) {
    s.events.store(s.events.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Takes every spare's amount and returns their sum.
  std::int64_t collect() {
    std::int64_t sum = 0;
    for_each_spare([&sum](Spare& s) {
      if (s.amount.load(std::memory_order_acquire) != 0) sum += s.amount.exchange(0, std::memory_order_acq_rel);
    });
    return sum;
  }
  std::int64_t held() const {
    std::int64_t sum = 0;
    for_each_spare([&sum](const Spare& s) { sum += s.amount.load(std::memory_order_acquire); });
    return sum;
  }
  // The same, counting only spares that hold a count (not a state marked by a negative).
  std::int64_t held_counts() const {
    std::int64_t sum = 0;
    for_each_spare(
        [&sum](const Spare& s) { sum += std::max<std::int64_t>(s.amount.load(std::memory_order_acquire), 0); });
    return sum;
  }
  std::uint64_t events() const {
    std::uint64_t sum = 0;
    for_each_spare([&sum](const Spare& s) { sum += s.events.load(std::memory_order_acquire); });
    return sum;
  }

  // Every spare made so far, read in one total order with the making: a walker that first
  // announced itself (with a sequentially consistent store) either finds a spare made
  // concurrently or its maker, after making it, sees the announcement.
  template <typename F>
  void for_each_made(F&& f) {
    for (std::atomic<Spare*>& p : spares_) {
      if (Spare* s = p.load()) f(*s);
    }
  }

 private:
  [[gnu::noinline]] Spare* make(std::size_t slot) {
    auto* fresh = new Spare;
    Spare* expected = nullptr;
    // A slot's owner is its only maker, but a lost race must not leak.
    // Sequentially consistent: see for_each_made.
    if (spares_[slot].compare_exchange_strong(expected, fresh)) return fresh;
    delete fresh;
    return expected;
  }
  template <typename F>
  void for_each_spare(F&& f) const {
    const std::size_t used = thread_slots_used();
    for (std::size_t i = 0; i < used && i < kThreadSlots; ++i) {
      if (Spare* s = spares_[i].load(std::memory_order_acquire)) f(*s);
    }
  }

  std::array<std::atomic<Spare*>, kThreadSlots> spares_{};
};

}  // namespace tavrin
