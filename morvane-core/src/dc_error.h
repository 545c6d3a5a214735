// Errors of DC target and initiator creation and of their queue-pair transitions.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane_core {

class DcError {
 public:
  // "mlx5dv_create_qp failed: ...", "ibv_qp_to_qp_ex failed" or
  // "mlx5dv_qp_ex_from_ibv_qp_ex failed".
  struct CreateDci {
    std::string text;
  };
  struct CreateDct {
    std::string text;
  };
  struct CreateSrq {
    std::string text;
  };
  struct CreateCq {
    std::string text;
  };
  // Begins with the step: "DCT INIT: ", "DCT RTR: ", "DCI RESET: ", "DCI INIT: ",
  // "DCI RTR: " or "DCI RTS: ", then the system error text.
  struct Transition {
    std::string text;
  };
  using Kind = std::variant<CreateDci, CreateDct, CreateSrq, CreateCq, Transition>;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  DcError(K&& kind) : kind_(std::forward<K>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace morvane_core
