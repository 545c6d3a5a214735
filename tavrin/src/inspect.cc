/*
 * Reads one NIC's flow-control balance through a node handle, giving nullopt for a handle that is
 * not a live node or an index out of range.
 */
#include "tavrin/src/inspect.h"

#include "tavrin/src/handles.h"
#include "tavrin/src/node.h"

namespace tavrin {

std::optional<FlowControl::Balance> inspect_flow_balance(tavrin_node* handle, std::size_t nic) {
  auto* node = static_cast<TavNode*>(handles::find(handles::value_of(handle), kNodeMagic));
  if (node == nullptr || nic >= node->nic_count()) return std::nullopt;
  return node->nics()[nic]->flow_balance();
}

}  // namespace tavrin
