// The buffer pool, send pools and send regions of a node.
#include "tavrin/src/pool.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvane-core/src/log.h"

namespace tavrin {

using morvane_core::fail;
using morvane_core::MrRef;

namespace {

constexpr std::string_view kTarget = "tavrin::pool";

TavError registration_failed(std::string text) { return TavError{TavError::RegistrationFailed{std::move(text)}}; }

TavError cannot_serve(std::string text) { return TavError{TavError::PoolCannotServe{std::move(text)}}; }

}  // namespace

BufferPool::BufferPool(std::unique_ptr<morvane_core::MpmcQueue<PooledBuffer>> free, std::size_t buf_size)
    : free_(std::move(free)), buf_size_(buf_size) {}

Result<std::unique_ptr<BufferPool>> BufferPool::create(const NicList& nics, std::size_t count, std::size_t buf_size) {
  auto queue = morvane_core::MpmcQueue<PooledBuffer>::create(count);
  if (!queue.ok()) {
    return fail(registration_failed(std::string(morvane_core::mpmc_queue_error_message(queue.error()))));
  }
  // The pool owns the queue from here on: an early return releases every buffer made so far
  // with it (regions first, then the mapping, per buffer).
  std::unique_ptr<BufferPool> pool(new BufferPool(std::move(queue).value(), buf_size));
  for (std::size_t i = 0; i < count; ++i) {
    MORVANE_ASSIGN_OR_RETURN(auto made, allocate_and_register(nics, buf_size, /*id=*/0, "pool mmap failed"));
    PooledBuffer buffer{std::move(made.second), made.first};
    // Cannot be refused with capacity `count`; if it were, the buffer is released here.
    (void)pool->free_->try_push(std::move(buffer));
  }
  morvane_core::log::debug(kTarget, "BufferPool: allocated {} x {} bytes ({} MiB total)", count, buf_size,
                           (count * buf_size) >> 20);
  return pool;
}

Result<tavrin_buffer_desc> BufferPool::lend(std::uint64_t id, std::size_t size, BufferMap& buffers) {
  if (size > buf_size_) return fail(cannot_serve(fmt::format("request {} > pool buf_size {}", size, buf_size_)));
  std::optional<PooledBuffer> buffer = free_->try_pop();
  if (!buffer) return fail(cannot_serve("all pool slots in use"));
  buffer->desc.id = id;
  buffer->desc.len = size;
  const tavrin_buffer_desc desc = buffer->desc;
  buffers.insert_or_assign(id, BufferEntry{std::move(*buffer)});
  return desc;
}

void BufferPool::put(PooledBuffer buffer) {
  if (free_->try_push(std::move(buffer))) return;
  // Refused: `buffer` is still ours and goes with this scope.
  morvane_core::log::debug(kTarget, "BufferPool: pool full, dropping buffer (pool capacity permanently reduced)");
}

SendPool::SendPool(NicRef nic, morvane_core::SlabPool slabs) : nic_(std::move(nic)), slabs_(std::move(slabs)) {}

Result<std::shared_ptr<SendPool>> SendPool::create(const NicRef& nic, std::size_t slab_count, std::size_t slab_size) {
  if (slab_count == 0 || slab_size == 0) return fail(registration_failed("send pool: zero size"));
  auto slabs = morvane_core::SlabPool::create(nic->device(), slab_count, slab_size, /*use_hugepages=*/true);
  if (!slabs.ok()) return fail(registration_failed(slabs.error().message()));
  const std::uint32_t lkey = slabs->lkey();
  const auto start = reinterpret_cast<std::uint64_t>(slabs->base());
  // SlabPool::create refuses products that overflow.
  const std::uint64_t area = static_cast<std::uint64_t>(slab_count) * slab_size;
  std::shared_ptr<SendPool> pool(new SendPool(nic, std::move(slabs).value()));
  nic->add_send_region(SendRegion{start, start + area, lkey});
  morvane_core::log::debug(kTarget, "SendPool: {} slabs x {} bytes = {} MiB, lkey={:#x}", slab_count, slab_size,
                           area >> 20, lkey);
  return pool;
}

SendPool::~SendPool() {
  // The entry goes before the registration it names; the members then release the slabs
  // (registration, then mapping) and, last, the NIC.
  const auto start = reinterpret_cast<std::uint64_t>(slabs_.base());
  const std::uint64_t area = static_cast<std::uint64_t>(slabs_.slab_count()) * slabs_.slab_size();
  nic_->remove_send_regions(start, start + area);
}

Result<void> init_buffer_pool(std::atomic<BufferPool*>& slot, const NicList& nics, std::size_t count,
                              std::size_t buf_size) {
  auto made = BufferPool::create(nics, count, buf_size);
  MORVANE_RETURN_IF_ERROR(made);
  std::unique_ptr<BufferPool> pool = std::move(made).value();
  BufferPool* expected = nullptr;
  // A loser's pool is released as it leaves this scope.
  if (!slot.compare_exchange_strong(expected, pool.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fail(registration_failed("buffer pool already initialized"));
  }
  (void)pool.release();  // owned by the slot now; deleted at teardown
  return {};
}

Result<std::uint32_t> register_send_region(const NicList& nics, BufferMap& buffers, RequestIds& ids, void* addr,
                                           std::size_t len) {
  if (nics.empty()) return fail(TavError{TavError::NoNicAvailable{}});
  std::vector<MrRef> regions;
  regions.reserve(nics.size());
  // Every NIC, not only those a descriptor has room for. The entries are listed only once
  // every NIC holds its region: a failure then has nothing listed to take back (and never
  // removes an equal range listed by an earlier call), and no write picks up a key that is
  // about to be deregistered.
  for (const NicRef& nic : nics) {
    auto region = nic->register_mr(addr, len);
    if (!region.ok()) {
      release_in_order(regions);
      return fail(std::move(region).error());
    }
    regions.push_back(std::move(region).value());
  }
  std::vector<std::uint32_t> lkeys;
  lkeys.reserve(regions.size());
  for (const MrRef& region : regions) lkeys.push_back(region->lkey);
  // The map entry keeps the regions alive until the node goes (the id is not handed out); it
  // goes in before the listing so that a listed key always has its region.
  buffers.insert_or_assign(ids.next(), BufferEntry{BufferRegistration(std::move(regions), addr, len),
                                                   /*send_region=*/true});
  const auto start = reinterpret_cast<std::uint64_t>(addr);
  for (std::size_t i = 0; i < nics.size(); ++i) {
    nics[i]->add_send_region(SendRegion{start, start + len, lkeys[i]});
  }
  return lkeys.front();
}

Result<std::uint32_t> register_send_region_on_nic(const NicList& nics, BufferMap& buffers, RequestIds& ids, void* addr,
                                                  std::size_t len, std::size_t nic) {
  if (nic >= nics.size()) return fail(TavError{TavError::NoNicAvailable{}});
  auto region = nics[nic]->register_mr(addr, len);
  MORVANE_RETURN_IF_ERROR(region);
  const std::uint32_t lkey = (*region)->lkey;
  std::vector<MrRef> regions;
  regions.push_back(std::move(region).value());
  buffers.insert_or_assign(ids.next(), BufferEntry{BufferRegistration(std::move(regions), addr, len),
                                                   /*send_region=*/true});
  const auto start = reinterpret_cast<std::uint64_t>(addr);
  nics[nic]->add_send_region(SendRegion{start, start + len, lkey});
  return lkey;
}

}  // namespace tavrin
