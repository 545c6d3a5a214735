/*
 * Turns a DC error into text by visiting the variant it holds and putting a prefix for the failed
 * step before the stored detail.
 */
#include "morvane-core/src/dc_error.h"

#include <fmt/format.h>

#include "morvane-core/src/overload.h"

namespace morvane_core {

std::string DcError::message() const {
  // The visit must cover every alternative, so a kind added to the variant without a lambda here
  // fails to compile.
  return std::visit(Overload{
                        [](const CreateDci& e) { return fmt::format("failed to create DCI: {}", e.text); },
                        [](const CreateDct& e) { return fmt::format("failed to create DCT: {}", e.text); },
                        [](const CreateSrq& e) { return fmt::format("failed to create SRQ: {}", e.text); },
                        [](const CreateCq& e) { return fmt::format("failed to create CQ: {}", e.text); },
                        [](const Transition& e) { return fmt::format("failed to transition QP: {}", e.text); },
                    },
                    kind());
}

}  // namespace morvane_core
