// What tests and the soak run read of a node's flow control at the end of a run, through
// its C handle. Not exported from the shared object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrin.h"

namespace tavrin {

struct FlowInspection {
  bool known = false;                 // the NIC has flow-control state for this peer NIC
  std::int64_t credits = 0;           // credits the writer holds towards it now
  std::int64_t credit_cap = 0;        // what it holds when every credit is back
  std::int64_t window_in_flight = 0;  // window bytes admitted and not released
};

// The state of NIC `nic` of `node` towards the peer NIC with `gid` (16 bytes); a bad handle
// or NIC gives an unknown entry.
FlowInspection inspect_flow(tavrin_node* node, std::size_t nic, const std::uint8_t* gid);

}  // namespace tavrin
