#pragma once
// Sums that stop at the end of their type's range instead of wrapping.
#include <concepts>
#include <limits>

namespace kvx {

template <std::unsigned_integral T>
constexpr T add_saturating(T a, T b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

}  // namespace kvx
