// What tests and the endurance run read of a node through its C handle at the end of a run.
// Not exported from the shared object.
#pragma once

#include <cstddef>
#include <optional>

#include "tavrin.h"
#include "tavrin/src/flow_control.h"

namespace tavrin {

// The flow-control balance of NIC `nic` of `node` (credits short of their start, window bytes
// in flight, receive slots not yet granted back); nothing for a bad handle or NIC.
std::optional<FlowControl::Balance> inspect_flow_balance(tavrin_node* node, std::size_t nic);

}  // namespace tavrin
