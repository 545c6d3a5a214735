// Buffers lent to peers: registration on the first NICs, the descriptor, and the node's
// buffer map operations.
#include "tavrin/src/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "morvane-core/src/log.h"
#include "tavrin/src/node.h"
#include "tavrin/src/pool.h"

namespace tavrin {

using morvane_core::fail;
using morvane_core::MrRef;

BufferRegistration::BufferRegistration(std::vector<MrRef> regions, void* addr, std::size_t len,
                                       bool owned) noexcept
    : regions_(std::move(regions)), addr_(addr), len_(len), owned_(owned) {}

BufferRegistration::BufferRegistration(BufferRegistration&& other) noexcept
    : regions_(std::move(other.regions_)),
      addr_(std::exchange(other.addr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      owned_(std::exchange(other.owned_, false)) {
  other.regions_.clear();
}

BufferRegistration& BufferRegistration::operator=(BufferRegistration&& other) noexcept {
  if (this != &other) {
    release();
    regions_ = std::move(other.regions_);
    other.regions_.clear();
    addr_ = std::exchange(other.addr_, nullptr);
    len_ = std::exchange(other.len_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

BufferRegistration::~BufferRegistration() { release(); }

void BufferRegistration::release() noexcept {
  // Regions go first, in NIC order: the pages must stay mapped until nothing registers them.
  for (MrRef& region : regions_) region.reset();
  regions_.clear();
  if (owned_ && addr_ != nullptr) ::munmap(addr_, len_);
  addr_ = nullptr;
  len_ = 0;
  owned_ = false;
}

namespace {

// Releases regions one by one in NIC order (a vector's own destruction order is not ours to
// rely on).
void release_in_order(std::vector<MrRef>& regions) {
  for (MrRef& region : regions) region.reset();
  regions.clear();
}

}  // namespace

morvane_core::Result<Registered, TavError> register_with_all_nics(const NicList& nics, void* addr,
                                                                  std::size_t len,
                                                                  std::uint64_t id) {
  Registered out{};
  std::memset(&out.desc, 0, sizeof out.desc);
  const std::size_t count = std::min(nics.size(), kMaxDescNics);
  out.regions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    NicContext& nic = *nics[i];
    auto region = nic.register_mr(addr, len);
    if (!region.ok()) {
      release_in_order(out.regions);
      return fail(std::move(region).error());
    }
    tavrin_nic_key& key = out.desc.keys[i];
    std::memcpy(key.gid, nic.gid().data(), sizeof key.gid);
    key.rkey = (*region)->rkey;
    key.dctn = nic.dctn();
    key.lid = nic.lid();
    out.regions.push_back(std::move(region).value());
  }
  out.desc.id = id;
  out.desc.addr = reinterpret_cast<std::uint64_t>(addr);
  out.desc.len = len;
  out.desc.nic_count = static_cast<std::uint32_t>(count);
  return out;
}

morvane_core::Result<std::pair<tavrin_buffer_desc, BufferRegistration>, TavError>
allocate_and_register(const NicList& nics, std::size_t size, std::uint64_t id) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return fail(TavError{TavError::RegistrationFailed{"mmap failed"}});
  auto registered = register_with_all_nics(nics, mapping, size, id);
  if (!registered.ok()) {
    ::munmap(mapping, size);
    return fail(std::move(registered).error());
  }
  Registered& r = *registered;
  return std::pair<tavrin_buffer_desc, BufferRegistration>{
      r.desc, BufferRegistration(std::move(r.regions), mapping, size, /*owned=*/true)};
}

TavNode::Result<tavrin_buffer_desc> TavNode::allocate_buffer(std::size_t size) {
  // Taken first: a failed allocation still consumes its id.
  const std::uint64_t id = next_request_id();
  if (BufferPool* pool = buffer_pool.load(std::memory_order_acquire)) {
    return pool->lend(id, size, buffers);
  }
  auto made = allocate_and_register(nics, size, id);
  if (!made.ok()) return fail(std::move(made).error());
  auto& [desc, registration] = *made;
  buffers.insert_or_assign(id, BufferEntry{std::move(registration)});
  return desc;
}

TavNode::Result<tavrin_buffer_desc> TavNode::register_buffer(void* addr, std::size_t len) {
  const std::uint64_t id = next_request_id();
  auto registered = register_with_all_nics(nics, addr, len, id);
  if (!registered.ok()) return fail(std::move(registered).error());
  Registered& r = *registered;
  buffers.insert_or_assign(
      id, BufferEntry{BufferRegistration(std::move(r.regions), addr, len, /*owned=*/false)});
  return r.desc;
}

void TavNode::free_buffer(std::uint64_t id) {
  // Ids are sequential, so a host can name a send region's id by mistake. Deregistering it
  // would leave its keys listed for every later write from that memory; it stays until
  // shutdown instead. Entries never change kind and send regions are never taken before
  // teardown, so the look and the take below cannot race.
  if (buffers.with(id, [](const BufferEntry& e) { return e.send_region; }).value_or(false)) {
    morvane_core::log::debug("tavrin::node",
                             "free_buffer: id {} names a send region, which stays registered until "
                             "shutdown",
                             id);
    return;
  }
  // take() hands the entry to this caller alone, so concurrent frees release it once; it is
  // released here, after the shard lock is gone.
  std::optional<BufferEntry> entry = buffers.take(id);
  if (!entry) return;
  if (auto* pooled = std::get_if<PooledBuffer>(&entry->value)) {
    if (BufferPool* pool = buffer_pool.load(std::memory_order_acquire)) {
      pool->put(std::move(*pooled));
    }
    // Without a pool the buffer is released with the entry, like a registration.
  }
}

}  // namespace tavrin
