// Counting that stops at the top instead of wrapping.
#pragma once

#include <limits>
#include <type_traits>

namespace morvane_core {

// a + b, or the nearest value of T when the exact sum does not fit (the largest above, the
// smallest below).
template <class T, class U>
constexpr T saturating_add(T a, U b) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<U>);
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  if constexpr (std::is_signed_v<U>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

}  // namespace morvane_core
