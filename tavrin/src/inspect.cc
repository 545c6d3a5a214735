#include "tavrin/src/inspect.h"

#include <algorithm>
#include <cstring>

#include "tavrin/src/frame.h"
#include "tavrin/src/node.h"

namespace tavrin {

FlowInspection inspect_flow(tavrin_node* handle, std::size_t nic, const std::uint8_t* gid_bytes) {
  FlowInspection out;
  TavNode* node = checked<TavNode>(handle, "inspect_flow", kNodeMagic);
  if (node == nullptr || nic >= node->nics.size()) return out;
  Gid gid;
  std::memcpy(gid.data(), gid_bytes, gid.size());
  FlowControl& flow = node->nics[nic]->flow();
  const std::optional<std::int64_t> credits = flow.credits(gid);
  const std::optional<FlowControl::WindowView> window = flow.window(gid);
  if (!credits && !window) return out;
  out.known = true;
  out.credits = credits.value_or(0);
  out.credit_cap = std::min(flow.peer_credit_cap(), static_cast<std::int64_t>(flow.limits().initial_peer_credits));
  out.window_in_flight = window ? window->in_flight : 0;
  return out;
}

}  // namespace tavrin
