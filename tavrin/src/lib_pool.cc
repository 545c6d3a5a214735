// Exports of the memory family: the buffer pool, send pools and send regions.
#include <cstdint>
#include <memory>

#include "tavrin.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/node.h"
#include "tavrin/src/pool.h"

namespace {

using tavrin::Result;
using tavrin::TavNode;

// The 32-bit key zero-extended, so that no key can look like the failure value -1.
Result<int64_t> as_key(Result<uint32_t> key) {
  // An error passes through unchanged and reaches the frame of the calling export; only a real key
  // is widened.
  MORVANE_RETURN_IF_ERROR(key);
  // The key 0xFFFFFFFF becomes 4294967295 here; going through int32_t first would make it -1,
  // which means failure.
  return static_cast<int64_t>(*key);
}

}  // namespace

extern "C" int32_t tavrin_init_buffer_pool(tavrin_node* node, size_t count, size_t buf_size) {
  using namespace tavrin;
  // Sizes are checked before the handle, so a zero gives -1 without entering the frame, whatever
  // `node` is.
  if (count == 0 || buf_size == 0) return -1;
  return with_handle<TavNode>(exports::init_buffer_pool, node, kNodeMagic, [&](TavNode& n) -> Result<int32_t> {
    MORVANE_RETURN_IF_ERROR(n.init_buffer_pool(count, buf_size));
    return 0;
  });
}

extern "C" tavrin_send_pool* tavrin_create_send_pool(tavrin_node* node, size_t slab_count, size_t slab_size) {
  using namespace tavrin;
  if (slab_count == 0 || slab_size == 0) return nullptr;
  return with_handle<TavNode>(
      exports::create_send_pool, node, kNodeMagic, [&](TavNode& n) -> Result<tavrin_send_pool*> {
        auto pool = n.create_send_pool(slab_count, slab_size);
        MORVANE_RETURN_IF_ERROR(pool);
        // The handle owns a small heap object holding this reference to the pool.
        // tavrin_destroy_send_pool deletes that object, so each created handle needs one destroy
        // call.
        return issue_handle<tavrin_send_pool>(
            kSendPoolMagic, std::make_unique<tavrin_send_pool>(tavrin_send_pool{std::move(pool).value()}));
      });
}

extern "C" void tavrin_destroy_send_pool(tavrin_send_pool* pool) {
  using namespace tavrin;
  // A null pool is a quiet no-op, as with free(), and does not reach checked_release.
  if (pool == nullptr) return;
  // The node's own reference keeps the pool, and its send-region entry, until teardown.
  guarded<void>(Export{"tavrin_destroy_send_pool"},
                [&] { delete checked_release<tavrin_send_pool>(pool, "tavrin_destroy_send_pool", kSendPoolMagic); });
}

extern "C" void* tavrin_pool_get(tavrin_send_pool* pool) {
  using namespace tavrin;
  if (pool == nullptr) return nullptr;
  return with_handle<tavrin_send_pool>(Export{"tavrin_pool_get"}, pool, kSendPoolMagic,
                                       [&](tavrin_send_pool& p) -> void* {
                                         // When no slab is to be had the result is a plain
                                         // nullptr, not an error. Only the address leaves this
                                         // function; the rest of the slab record is dropped.
                                         auto slab = p.pool->slabs().alloc();
                                         return slab ? slab->addr : nullptr;
                                       });
}

extern "C" void tavrin_pool_put(tavrin_send_pool* pool, void* ptr) {
  using namespace tavrin;
  if (pool == nullptr || ptr == nullptr) return;
  // The slab is found again by its address alone, so `ptr` must be exactly what tavrin_pool_get
  // returned for this same pool, not a pointer into the middle of a slab.
  with_handle<tavrin_send_pool>(Export{"tavrin_pool_put"}, pool, kSendPoolMagic,
                                [&](tavrin_send_pool& p) { p.pool->slabs().free_ptr(ptr); });
}

extern "C" int64_t tavrin_register_send_region(tavrin_node* node, void* addr, size_t len) {
  using namespace tavrin;
  if (addr == nullptr || len == 0) return -1;
  // Callers must test for a negative result and only then narrow it to the 32-bit key.
  return with_handle<TavNode>(exports::register_send_region, node, kNodeMagic,
                              [&](TavNode& n) { return as_key(n.register_send_region(addr, len)); });
}

extern "C" int64_t tavrin_register_send_region_on_nic(tavrin_node* node, void* addr, size_t len, size_t nic) {
  using namespace tavrin;
  if (addr == nullptr || len == 0) return -1;
  // `nic` is handed on without a range check here; if the node refuses it, that error travels
  // through as_key to the frame and the caller sees the failure value.
  return with_handle<TavNode>(exports::register_send_region_on_nic, node, kNodeMagic,
                              [&](TavNode& n) { return as_key(n.register_send_region_on_nic(addr, len, nic)); });
}
