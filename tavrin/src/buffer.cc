// Buffers lent to peers: registration on the first NICs, the descriptor, and the node's
// buffer map operations.
#include "tavrin/src/buffer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "morvane-core/src/log.h"

namespace tavrin {

using morvane_core::fail;
using morvane_core::MrRef;

void release_in_order(std::vector<MrRef>& regions) noexcept {
  for (MrRef& region : regions) region.reset();
  regions.clear();
}

BufferRegistration::BufferRegistration(std::vector<MrRef> regions, void* addr, std::size_t len) noexcept
    : regions_(std::move(regions)), addr_(addr), len_(len) {}

BufferRegistration::BufferRegistration(std::vector<MrRef> regions, Mapping mapping) noexcept
    : regions_(std::move(regions)), mapping_(std::move(mapping)), addr_(mapping_.data()), len_(mapping_.size()) {}

BufferRegistration::BufferRegistration(BufferRegistration&& other) noexcept
    : regions_(std::move(other.regions_)),
      mapping_(std::move(other.mapping_)),
      addr_(std::exchange(other.addr_, nullptr)),
      len_(std::exchange(other.len_, 0)) {
  other.regions_.clear();
}

BufferRegistration& BufferRegistration::operator=(BufferRegistration&& other) noexcept {
  if (this != &other) {
    release();
    regions_ = std::move(other.regions_);
    other.regions_.clear();
    mapping_ = std::move(other.mapping_);
    addr_ = std::exchange(other.addr_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

BufferRegistration::~BufferRegistration() { release(); }

void BufferRegistration::release() noexcept {
  // Regions go first, in NIC order: the pages must stay mapped until nothing registers them.
  release_in_order(regions_);
  mapping_.reset();
  addr_ = nullptr;
  len_ = 0;
}

Result<Registered> register_with_all_nics(const NicList& nics, void* addr, std::size_t len, std::uint64_t id) {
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

Result<std::pair<tavrin_buffer_desc, BufferRegistration>> allocate_and_register(const NicList& nics, std::size_t size,
                                                                                std::uint64_t id,
                                                                                std::string_view mmap_text) {
  std::optional<Mapping> mapping = Mapping::map(size);
  if (!mapping) return fail(TavError{TavError::RegistrationFailed{std::string(mmap_text)}});
  // On a failure the regions are released already and the mapping goes with this scope.
  MORVANE_ASSIGN_OR_RETURN(Registered r, register_with_all_nics(nics, mapping->data(), size, id));
  return std::pair<tavrin_buffer_desc, BufferRegistration>{
      r.desc, BufferRegistration(std::move(r.regions), std::move(*mapping))};
}

Result<tavrin_buffer_desc> allocate_buffer(const NicList& nics, BufferMap& buffers, std::uint64_t id,
                                           std::size_t size) {
  MORVANE_ASSIGN_OR_RETURN(auto made, allocate_and_register(nics, size, id));
  auto& [desc, registration] = made;
  buffers.insert_or_assign(id, BufferEntry{std::move(registration)});
  return desc;
}

Result<tavrin_buffer_desc> register_buffer(const NicList& nics, BufferMap& buffers, std::uint64_t id, void* addr,
                                           std::size_t len) {
  MORVANE_ASSIGN_OR_RETURN(Registered r, register_with_all_nics(nics, addr, len, id));
  buffers.insert_or_assign(id, BufferEntry{BufferRegistration(std::move(r.regions), addr, len)});
  return r.desc;
}

std::optional<PooledBuffer> free_buffer(BufferMap& buffers, std::uint64_t id) {
  // Ids are sequential, so a host can name a send region's id by mistake. Deregistering it
  // would leave its keys listed for every later write from that memory; it stays until
  // shutdown instead. Entries never change kind and send regions are never taken before
  // teardown, so the look and the take below cannot race.
  if (buffers.with(id, [](const BufferEntry& e) { return e.send_region; }).value_or(false)) {
    morvane_core::log::debug("tavrin::node",
                             "free_buffer: id {} names a send region, which stays registered until "
                             "shutdown",
                             id);
    return std::nullopt;
  }
  // take() hands the entry to this caller alone, so concurrent frees release it once; it is
  // released here, after the shard lock is gone.
  std::optional<BufferEntry> entry = buffers.take(id);
  if (!entry) return std::nullopt;
  if (auto* pooled = std::get_if<PooledBuffer>(&entry->value)) return std::move(*pooled);
  return std::nullopt;
}

}  // namespace tavrin
