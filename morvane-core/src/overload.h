// std::visit over a set of lambdas: `std::visit(Overload{[](const A&) {...}, ...}, v)`.
#pragma once

namespace morvane_core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace morvane_core
