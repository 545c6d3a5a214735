// Counters that many threads change at once. Each thread changes only its own stripe, a
// cache line of its own, so writers on different cores do not take one line from each
// other; a reader adds the stripes up. The stripes are read one after another, not as one
// snapshot: the sum includes every change that happened before the read began.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace tavrin {

inline constexpr std::size_t kStripes = 16;

// The stripe of the calling thread, fixed for its life; threads take stripes in turn.
inline std::size_t this_thread_stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

template <class T>
class StripedCounter {
 public:
  void add(T n, std::memory_order order = std::memory_order_relaxed) {
    stripes_[this_thread_stripe()].value.fetch_add(n, order);
  }
  // Wraps like the single counter it stands for: the stripes of a signed gauge may be
  // negative one by one while their sum is not.
  T sum(std::memory_order order = std::memory_order_relaxed) const {
    T total = 0;
    for (const Stripe& s : stripes_) total += s.value.load(order);
    return total;
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<T> value{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace tavrin
