// A value or an error, as a return type for every layer. Ignoring one is a compile error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane_core {

template <class E>
struct Failure {
  E error;
};

// `return fail(SomeError{...});` from a function returning Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return Failure<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : err_(std::in_place, std::move(f.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace morvane_core

// Propagation in one line, for a function whose Result has the same error type as `expr`'s.
//
// MORVANE_RETURN_IF_ERROR(expr): returns expr's error when it failed. `expr` may name a Result
// that is still used afterwards (its error is moved out only on the way out).
#define MORVANE_RETURN_IF_ERROR(expr)                                  \
  do {                                                                 \
    auto&& morvane_result_ = (expr);                                   \
    if (!morvane_result_.ok()) {                                       \
      return ::morvane_core::fail(std::move(morvane_result_).error()); \
    }                                                                  \
  } while (false)

// MORVANE_ASSIGN_OR_RETURN(lhs, expr): returns expr's error when it failed, else moves its
// value into `lhs`, which may declare a variable (`auto v`) or name one.
#define MORVANE_ASSIGN_OR_RETURN(lhs, expr) MORVANE_ASSIGN_OR_RETURN_IMPL(MORVANE_RESULT_NAME(__LINE__), lhs, expr)
#define MORVANE_RESULT_NAME(line) MORVANE_RESULT_NAME_JOIN(morvane_result_, line)
#define MORVANE_RESULT_NAME_JOIN(a, b) a##b
// `tmp` is a name and `lhs` may be a declaration: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                                  \
  if (!tmp.ok()) return ::morvane_core::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
