// Exports that build and release a node, hand out request ids and answer NIC queries.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvane-core/src/log.h"
#include "morvane-core/src/text.h"
#include "tavrin.h"
#include "tavrin/src/affinity.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tavrin/src/node.h"

using tavrin::TavNode;

namespace {

constexpr std::string_view kTarget = "tavrin";

// The NIC at `index`, or NULL when out of range.
template <class I>
const tavrin::NicContext* nic_at(const TavNode& node, I index) {
  // The index is compared in the caller's own type, before the cast. The pointer handed back is
  // borrowed from the node's NIC list and must not be deleted.
  if (index >= node.nics().size()) return nullptr;
  return node.nics()[static_cast<std::size_t>(index)].get();
}

}  // namespace

extern "C" tavrin_node* tavrin_init(const char* const* addrs, size_t count, const tavrin_config* config) {
  using namespace tavrin;
  return guarded<tavrin_node*>(exports::init, [&]() -> Result<tavrin_node*> {
    morvane_core::log::attach_environment_sink();
    // This refusal and the one for an empty list return NULL as a value and not as an error
    // Result, so their reason goes to the debug log alone.
    if (addrs == nullptr || count == 0) {
      morvane_core::log::debug(kTarget, "tavrin_init: no local addresses provided");
      return static_cast<tavrin_node*>(nullptr);
    }
    // NULL and non-UTF-8 entries are dropped silently; later entries move up an index.
    std::vector<std::string> addresses;
    for (size_t i = 0; i < count; ++i) {
      // Must come before the string_view is built, which would read through the pointer to find
      // the length.
      if (addrs[i] == nullptr) continue;
      std::string_view text(addrs[i]);
      if (!morvane_core::is_valid_utf8(text)) continue;
      // Copies the text, so nothing built from the list depends on the host's strings. With "a",
      // NULL, "b" the list holds "a" at 0 and "b" at 1.
      addresses.emplace_back(text);
    }
    // A nonzero count does not settle this: each entry may have been dropped above.
    if (addresses.empty()) {
      morvane_core::log::debug(kTarget, "tavrin_init: no valid UTF-8 addresses");
      return static_cast<tavrin_node*>(nullptr);
    }
    const tavrin_config effective = config != nullptr ? *config : default_config();
    auto node = TavNode::create(addresses, effective);
    // A failed create leaves here with its error, before a handle exists, so the host has nothing
    // to release.
    MORVANE_RETURN_IF_ERROR(node);
    // Ownership of the node passes to its handle and stays there until tavrin_shutdown deletes the
    // node.
    return issue_handle<tavrin_node>(kNodeMagic, std::move(node).value());
  });
}

extern "C" void tavrin_shutdown(tavrin_node* node) {
  using namespace tavrin;
  // The handle is given up before the destructor starts, because checked_release is evaluated
  // first. When it yields NULL, the delete does nothing.
  guarded<void>(Export{"tavrin_shutdown"},
                [&] { delete checked_release<TavNode>(node, "tavrin_shutdown", kNodeMagic); });
}

extern "C" uint32_t tavrin_nic_count(tavrin_node* node) {
  using namespace tavrin;
  return with_handle<TavNode>(Export{"tavrin_nic_count"}, node, kNodeMagic,
                              [](TavNode& n) { return static_cast<uint32_t>(n.nic_count()); });
}

extern "C" uint16_t tavrin_nic_lid(tavrin_node* node, uint32_t nic) {
  using namespace tavrin;
  return with_handle<TavNode>(Export{"tavrin_nic_lid"}, node, kNodeMagic, [&](TavNode& n) -> uint16_t {
    const NicContext* c = nic_at(n, nic);
    // A result of 0 does not tell an index out of range from a NIC whose own value is 0;
    // tavrin_nic_count gives the valid range.
    return c != nullptr ? c->lid() : 0;
  });
}

extern "C" uint32_t tavrin_nic_dctn(tavrin_node* node, uint32_t nic) {
  using namespace tavrin;
  return with_handle<TavNode>(Export{"tavrin_nic_dctn"}, node, kNodeMagic, [&](TavNode& n) -> uint32_t {
    const NicContext* c = nic_at(n, nic);
    return c != nullptr ? c->dctn() : 0;
  });
}

extern "C" int32_t tavrin_nic_numa_node(tavrin_node* node, size_t nic) {
  using namespace tavrin;
  return with_handle<TavNode>(Export{"tavrin_nic_numa_node"}, node, kNodeMagic, [&](TavNode& n) -> int32_t {
    const NicContext* c = nic_at(n, nic);
    // The same -1 also stands for a device whose NUMA node is not known, through value_or below.
    if (c == nullptr) return -1;
    return rdma_device_numa_node(c->device().device_name()).value_or(-1);
  });
}

extern "C" int32_t tavrin_nic_stats(tavrin_node* node, uint32_t nic, tavrin_stats* out) {
  using namespace tavrin;
  // Tested ahead of the handle, so a NULL out gives -1 whatever node is.
  if (out == nullptr) return -1;
  return with_handle<TavNode>(Export{"tavrin_nic_stats"}, node, kNodeMagic, [&](TavNode& n) -> int32_t {
    const NicContext* c = nic_at(n, nic);
    // On this path *out keeps what the host had in it; it is written only for a NIC that exists.
    if (c == nullptr) return -1;
    *out = stats_of(c->counters());
    return 0;
  });
}

extern "C" uint64_t tavrin_next_request_id(tavrin_node* node) {
  using namespace tavrin;
  return with_handle<TavNode>(Export{"tavrin_next_request_id"}, node, kNodeMagic,
                              [](TavNode& n) { return n.next_request_id(); });
}
