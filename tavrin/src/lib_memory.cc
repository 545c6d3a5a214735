// Exports of the memory family: buffers lent to peers.
#include <cstdint>

#include "morvane-core/src/log.h"
#include "tavrin.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/node.h"

extern "C" tavrin_buffer_desc* tavrin_allocate_buffer(tavrin_node* node, size_t size) {
  using namespace tavrin;
  if (size == 0) return nullptr;
  return with_handle<TavNode>(exports::allocate_buffer, node, kNodeMagic,
                              [&](TavNode& n) -> Result<tavrin_buffer_desc*> {
                                auto desc = n.allocate_buffer(size);
                                MORVANE_RETURN_IF_ERROR(desc);
                                return n.descriptor_blocks().issue(*desc);
                              });
}

extern "C" tavrin_buffer_desc* tavrin_register_buffer(tavrin_node* node, void* addr, size_t len) {
  using namespace tavrin;
  if (addr == nullptr || len == 0) return nullptr;
  return with_handle<TavNode>(exports::register_buffer, node, kNodeMagic,
                              [&](TavNode& n) -> Result<tavrin_buffer_desc*> {
                                auto desc = n.register_buffer(addr, len);
                                MORVANE_RETURN_IF_ERROR(desc);
                                return n.descriptor_blocks().issue(*desc);
                              });
}

extern "C" void tavrin_free_buffer(tavrin_node* node, tavrin_buffer_desc* desc) {
  using namespace tavrin;
  if (desc == nullptr) return;
  // With a wrong handle the body does not run and the block stays the host's. A block that
  // is not a live block of this node (released already, another node's, a copy) is refused
  // and nothing is read through it.
  with_handle<TavNode>(Export{"tavrin_free_buffer"}, node, kNodeMagic, [&](TavNode& n) {
    tavrin_buffer_desc released;
    if (!n.descriptor_blocks().release(desc, &released)) {
      morvane_core::log::debug("tavrin",
                               "tavrin_free_buffer: bad descriptor block {:#x}, not a live block of this node "
                               "— refusing to release",
                               reinterpret_cast<std::uintptr_t>(desc));
      return;
    }
    n.free_buffer(released.id);
  });
}

extern "C" void tavrin_free_buffer_by_id(tavrin_node* node, uint64_t id) {
  using namespace tavrin;
  with_handle<TavNode>(Export{"tavrin_free_buffer_by_id"}, node, kNodeMagic, [&](TavNode& n) { n.free_buffer(id); });
}
