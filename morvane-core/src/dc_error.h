// Errors of DC target and initiator creation and of their queue-pair transitions.
#pragma once

#include <string>
#include <variant>

#include "morvane-core/src/error_frame.h"

namespace morvane_core {

struct DcErrorKinds {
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
};

class DcError : public ErrorFrame<DcErrorKinds> {
 public:
  using ErrorFrame::ErrorFrame;
  std::string message() const;
};

}  // namespace morvane_core
