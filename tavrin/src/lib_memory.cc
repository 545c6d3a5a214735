// Exports of the memory family: buffers lent to peers.
#include <cstdint>

#include "tavrin/src/frame.h"
#include "tavrin/src/node.h"
#include "tavrin.h"

using tavrin::exports::allocate_buffer;
using tavrin::exports::register_buffer;

namespace {

// The block the host receives: a copy of the descriptor it releases with tavrin_free_buffer.
tavrin_buffer_desc* new_block(const tavrin_buffer_desc& desc) { return new tavrin_buffer_desc(desc); }

}  // namespace

extern "C" tavrin_buffer_desc* tavrin_allocate_buffer(tavrin_node* node, size_t size) {
  using namespace tavrin;
  if (size == 0) return nullptr;
  return with_handle<TavNode>(allocate_buffer, node, kNodeMagic,
                              [&](TavNode& n) -> Result<tavrin_buffer_desc*> {
                                auto desc = n.allocate_buffer(size);
                                MORVANE_RETURN_IF_ERROR(desc);
                                return new_block(*desc);
                              });
}

extern "C" tavrin_buffer_desc* tavrin_register_buffer(tavrin_node* node, void* addr, size_t len) {
  using namespace tavrin;
  if (addr == nullptr || len == 0) return nullptr;
  return with_handle<TavNode>(register_buffer, node, kNodeMagic,
                              [&](TavNode& n) -> Result<tavrin_buffer_desc*> {
                                auto desc = n.register_buffer(addr, len);
                                MORVANE_RETURN_IF_ERROR(desc);
                                return new_block(*desc);
                              });
}

extern "C" void tavrin_free_buffer(tavrin_node* node, tavrin_buffer_desc* desc) {
  using namespace tavrin;
  if (desc == nullptr) return;
  // With a wrong handle the body does not run and the block stays the host's.
  with_handle<TavNode>(Export{"tavrin_free_buffer"}, node, kNodeMagic, [&](TavNode& n) {
    n.free_buffer(desc->id);
    delete desc;
  });
}

extern "C" void tavrin_free_buffer_by_id(tavrin_node* node, uint64_t id) {
  using namespace tavrin;
  with_handle<TavNode>(Export{"tavrin_free_buffer_by_id"}, node, kNodeMagic,
                       [&](TavNode& n) { n.free_buffer(id); });
}
