// The skeleton every layer's error type shares: a variant of kinds (each a struct holding what
// its message needs), built from any one kind, told apart with is<K>() and read with get<K>().
// A layer's error derives from ErrorFrame<its kinds> and adds only its message():
//
//   struct FooErrorKinds {
//     struct Bad { std::string text; };
//     using Kind = std::variant<Bad>;
//   };
//   class FooError : public ErrorFrame<FooErrorKinds> {
//    public:
//     using ErrorFrame::ErrorFrame;
//     std::string message() const;
//   };
//
// The kinds stay reachable as FooError::Bad through the base.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace morvane_core {

template <class Kinds>
class ErrorFrame : public Kinds {
 public:
  using Kind = typename Kinds::Kind;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  ErrorFrame(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

 private:
  Kind kind_;
};

}  // namespace morvane_core
