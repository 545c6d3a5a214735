#include "tavrin/src/nic.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/addr.h"
#include "morvane-core/src/log.h"
#include "tavrin/src/debug.h"

namespace tavrin {

namespace {

using morvane_core::fail;

constexpr std::string_view kTarget = "tavrin::nic";

TavError registration_failed(std::string text) { return TavError{TavError::RegistrationFailed{std::move(text)}}; }

// The configuration with the window fields replaced by their effective values. Deriving from
// it gives the same windows again but cannot repeat the min-exceeds-max record, which the
// first derivation has logged already. Effective values come from 32-bit fields or defaults
// that fit them.
tavrin_config with_effective_windows(tavrin_config config, const NicSettings& s) {
  config.inflight_bytes_min = static_cast<std::uint32_t>(s.inflight_min);
  config.inflight_bytes_max = static_cast<std::uint32_t>(s.inflight_max);
  config.inflight_bytes_initial = static_cast<std::uint32_t>(s.inflight_initial);
  return config;
}

// Maps and registers one area of `slots` × `slot_size` bytes. `mmap_text` names the area in
// the error when it cannot be mapped. On failure nothing stays mapped or registered.
struct RegisteredArea {
  Mapping mapping;
  morvane_core::MrRef mr;
};

Result<RegisteredArea> map_and_register(const morvane_core::DeviceContext& device, std::uint64_t slots,
                                        std::uint64_t slot_size, std::string_view mmap_text) {
  // A length that does not fit is a mapping that cannot be made.
  if (slot_size != 0 && slots > std::numeric_limits<std::size_t>::max() / slot_size) {
    return fail(registration_failed(std::string(mmap_text)));
  }
  std::optional<Mapping> mapping = Mapping::map(static_cast<std::size_t>(slots * slot_size));
  if (!mapping) return fail(registration_failed(std::string(mmap_text)));
  auto mr = device.register_mr(mapping->data(), mapping->size());
  if (!mr) return fail(registration_failed(mr.error().message()));
  return RegisteredArea{std::move(*mapping), std::move(*mr)};
}

}  // namespace

morvane_core::Result<morvane_core::DeviceContext, morvane_core::ContextError> open_nic_device(
    std::string_view address) {
  using morvane_core::DeviceContext;
  const std::optional<morvane_core::AddrSpec> spec = morvane_core::AddrSpec::parse(address);
  if (!spec) return DeviceContext::open("", 1, 0);
  if (const auto* ip = spec->ip()) return DeviceContext::open_by_ip(ip->addr, ip->zone);
  const auto& dev = *spec->device();
  return DeviceContext::open(dev.name, dev.port.value_or(1), dev.gid_index.value_or(0));
}

// ---- NicContext ----

Result<std::shared_ptr<NicContext>> NicContext::open(std::string_view address, std::size_t nic_index,
                                                     const tavrin_config& config) {
  // Window bounds come first, so their record precedes anything the device logs. The same
  // derivation rejects a too small receive slot; that verdict is held back until the device
  // has been opened and checked, because failures to open and missing DC support win.
  auto derived = derive_nic_settings(config, std::nullopt);

  auto device = open_nic_device(address);
  if (!device) return fail(TavError{TavError::ContextFailed{std::move(device).error()}});
  if (!device->dc_supported()) return fail(TavError{TavError::DcNotSupported{}});
  MORVANE_RETURN_IF_ERROR(derived);
  NicSettings settings = std::move(*derived);
  MORVANE_RETURN_IF_ERROR(check_device_limits(settings, device->limits()));

  // Routing: a configured traffic class is taken as it is; 0 asks the interface behind the
  // GID for its lossless class.
  if (wants_lossless_detection(config)) {
    std::optional<morvane_core::LosslessSetting> detected;
    if (const std::optional<std::string> netdev = device->netdev()) {
      detected = morvane_core::detect_lossless_dscp(*netdev);
    }
    if (detected) {
      auto redone = derive_nic_settings(with_effective_windows(config, settings), detected);
      MORVANE_RETURN_IF_ERROR(redone);
      settings = std::move(*redone);
      morvane_core::log::debug(kTarget,
                               "tavrin NIC{} auto-detected lossless RoCE: DSCP {} (traffic_class {}), priority {}",
                               nic_index, detected->dscp, settings.traffic_class, detected->priority);
    }
  }

  auto pool =
      morvane_core::DciPool::create(*device, settings.dci_count, settings.cq_depth, settings.dci_send_queue_depth,
                                    settings.dci_timeout, settings.dci_retry_count, settings.dci_max_rd_atomic);
  if (!pool) return fail(TavError{TavError::DcFailed{std::move(pool).error()}});

  auto dct = morvane_core::DctEndpoint::create(*device, settings.cq_depth, settings.recv_slot_count,
                                               settings.dc_access_key, settings.dct_min_rnr_timer,
                                               settings.service_level, settings.hop_limit, settings.traffic_class);
  if (!dct) return fail(TavError{TavError::DcFailed{std::move(dct).error()}});

  auto recv =
      map_and_register(*device, settings.recv_slot_count, settings.recv_buf_size, "mmap failed for SRQ recv buffers");
  MORVANE_RETURN_IF_ERROR(recv);

  auto scratch =
      map_and_register(*device, settings.scratch_slots, kScratchSlotSize, "mmap failed for PeerMsg scratch buffers");
  MORVANE_RETURN_IF_ERROR(scratch);

  // Slot i goes in with work-request id i: the event loop finds the slot by it.
  const std::uint32_t recv_lkey = recv->mr->lkey;
  const auto slot_len = static_cast<std::uint32_t>(settings.recv_buf_size);
  for (std::uint32_t i = 0; i < settings.recv_slot_count; ++i) {
    const auto addr =
        reinterpret_cast<std::uint64_t>(recv->mapping.data()) + static_cast<std::uint64_t>(i) * settings.recv_buf_size;
    auto posted = morvane_core::Transport::post_srq_recv(dct->srq(), addr, recv_lkey, slot_len, i);
    if (!posted) return fail(TavError{TavError::TransportFailed{std::move(posted).error()}});
  }

  return std::shared_ptr<NicContext>(new NicContext(
      nic_index, std::move(settings), std::move(*device), std::move(*pool), std::move(*dct), std::move(recv->mapping),
      std::move(recv->mr), std::move(scratch->mapping), std::move(scratch->mr)));
}

NicContext::NicContext(std::size_t nic_index, NicSettings settings, morvane_core::DeviceContext device,
                       morvane_core::DciPool dci_pool, morvane_core::DctEndpoint dct, Mapping recv_area,
                       morvane_core::MrRef recv_mr, Mapping scratch_area, morvane_core::MrRef scratch_mr)
    : nic_index_(nic_index),
      settings_(std::move(settings)),
      device_(std::move(device)),
      gid_(device_.gid()),
      dci_pool_(std::move(dci_pool)),
      dct_(std::move(dct)),
      recv_area_(std::move(recv_area)),
      recv_mr_(std::move(recv_mr)),
      recv_lkey_(recv_mr_->lkey),
      scratch_area_(std::move(scratch_area)),
      scratch_mr_(std::move(scratch_mr)),
      scratch_lkey_(scratch_mr_->lkey),
      // Taken last: window decreases are timed from the end of opening.
      flow_(std::make_unique<FlowControl>(flow_limits(settings_), counters_, system_wait_clock().now())) {}

NicContext::~NicContext() {
  // Address handles first (with the routes that own them).
  { auto gone = routes_.take_all(); }
  // Registrations go before the memory they cover.
  recv_mr_.reset();
  { Mapping gone = std::move(recv_area_); }
  scratch_mr_.reset();
  { Mapping gone = std::move(scratch_area_); }
  // Then the device reference, the initiators and the target; the PD and the device close
  // when the last object made on them is gone. The maps and the list go with the members.
  { morvane_core::DeviceContext gone = std::move(device_); }
  { morvane_core::DciPool gone = std::move(dci_pool_); }
  { morvane_core::DctEndpoint gone = std::move(dct_); }
}

std::uint16_t NicContext::lid() const { return device_.lid(); }

FlowControl::Balance NicContext::flow_balance() const {
  FlowControl::Balance b = flow_->balance();
  b.slots_not_granted = grants_.slots_not_granted();
  return b;
}

std::uint32_t NicContext::dctn() const { return dct_.dctn(); }

std::uint8_t* NicContext::recv_slot(std::uint64_t index) const {
  if (index >= settings_.recv_slot_count) {
    throw std::out_of_range(fmt::format("recv slot index {} out of range (max {})", index, settings_.recv_slot_count));
  }
  return recv_area_.data() + index * settings_.recv_buf_size;
}

Result<void> NicContext::post_recv_slot(std::uint64_t index) {
  const auto addr = reinterpret_cast<std::uint64_t>(recv_slot(index));
  auto posted = morvane_core::Transport::post_srq_recv(dct_.srq(), addr, recv_lkey_,
                                                       static_cast<std::uint32_t>(settings_.recv_buf_size), index);
  if (!posted) return fail(TavError{TavError::TransportFailed{std::move(posted).error()}});
  return {};
}

NicContext::SlotsPosted NicContext::post_recv_slots(std::span<const std::uint64_t> indices) {
  SlotsPosted out;
  std::array<morvane_core::RecvBuffer, morvane_core::Transport::kRecvChain> buffers;
  const auto slot_len = static_cast<std::uint32_t>(settings_.recv_buf_size);
  while (out.posted < indices.size()) {
    const std::size_t n = std::min(buffers.size(), indices.size() - out.posted);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t index = indices[out.posted + i];
      buffers[i] =
          morvane_core::RecvBuffer{reinterpret_cast<std::uint64_t>(recv_slot(index)), recv_lkey_, slot_len, index};
    }
    morvane_core::RecvPostOutcome posted =
        morvane_core::Transport::post_srq_recvs(dct_.srq(), std::span(buffers.data(), n));
    out.posted += posted.posted;
    if (posted.error) {
      out.error = TavError{TavError::TransportFailed{std::move(*posted.error)}};
      return out;
    }
  }
  return out;
}

std::uint8_t* NicContext::scratch_slot(std::size_t dci_index) const {
  return scratch_area_.data() + (dci_index % settings_.scratch_slots) * kScratchSlotSize;
}

Result<morvane_core::MrRef> NicContext::register_mr(const void* addr, std::size_t len) const {
  // The verbs call takes a mutable pointer; registration does not write the memory.
  auto mr = device_.register_mr(const_cast<void*>(addr), len);
  if (!mr) return fail(registration_failed(mr.error().message()));
  return std::move(*mr);
}

Result<morvane_core::MrRef> NicContext::register_source(const void* addr, std::size_t len) const {
  auto mr = device_.register_source(addr, len);
  if (!mr) return fail(registration_failed(mr.error().message()));
  return std::move(*mr);
}

// ---- SendRegionList ----

namespace {
constexpr std::size_t kFirstRegionCapacity = 16;
}  // namespace

SendRegionList::SendRegionList() {
  arrays_.push_back(std::make_unique<Array>(kFirstRegionCapacity));
  array_.store(arrays_.back().get(), std::memory_order_release);
}

// Without fences (ThreadSanitizer cannot check them): entries are stored with release and
// loaded with acquire, so a reader that saw any value of a change also sees the odd count
// that began it when it reads the count again.
void SendRegionList::begin_change() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void SendRegionList::end_change() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void SendRegionList::copy(const Entry& from, Entry& to) {
  to.start.store(from.start.load(std::memory_order_relaxed), std::memory_order_release);
  to.end.store(from.end.load(std::memory_order_relaxed), std::memory_order_release);
  to.lkey.store(from.lkey.load(std::memory_order_relaxed), std::memory_order_release);
}

void SendRegionList::add(const SendRegion& region) {
  std::lock_guard lock(mutex_);
  Array* a = array_.load(std::memory_order_relaxed);
  const std::size_t n = count_.load(std::memory_order_relaxed);
  if (n == a->capacity) {
    // Filled before it is published, so it needs no sequence change of its own.
    auto bigger = std::make_unique<Array>(2 * a->capacity);
    for (std::size_t i = 0; i < n; ++i) copy(a->entries[i], bigger->entries[i]);
    a = bigger.get();
    arrays_.push_back(std::move(bigger));
    array_.store(a, std::memory_order_release);
  }
  begin_change();
  Entry& e = a->entries[n];
  e.start.store(region.start, std::memory_order_release);
  e.end.store(region.end, std::memory_order_release);
  e.lkey.store(region.lkey, std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
  end_change();
}

void SendRegionList::remove(std::uint64_t start, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  Array* a = array_.load(std::memory_order_relaxed);
  const std::size_t n = count_.load(std::memory_order_relaxed);
  begin_change();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = a->entries[i];
    if (e.start.load(std::memory_order_relaxed) == start && e.end.load(std::memory_order_relaxed) == end) continue;
    if (kept != i) copy(e, a->entries[kept]);
    ++kept;
  }
  count_.store(kept, std::memory_order_release);
  end_change();
}

void NicContext::add_send_region(const SendRegion& region) { send_regions_.add(region); }

void NicContext::remove_send_regions(std::uint64_t start, std::uint64_t end) { send_regions_.remove(start, end); }

Result<Route*> NicContext::create_route(const Gid& gid, std::uint16_t lid) {
  const AhKey key{gid, lid};

  const bool to_log = morvane_core::log::enabled();
  const bool to_stderr = debug_enabled();
  if (to_log || to_stderr) {
    const std::string text =
        fmt::format("create_ah dest_lid={} local_lid={} is_ib={} gid_index={} port={} dest_gid=[{:02x}]", lid,
                    device_.lid(), device_.is_ib(), device_.gid_index(), device_.port(), fmt::join(gid, ", "));
    if (to_log) morvane_core::log::debug(kTarget, "{}", text);
    if (to_stderr) debug_echo(text);
  }

  // Created without any lock held; a thread that raced us to the same key may win the
  // insertion, and then our handle goes.
  morvane_core::AhSpec spec;
  spec.dest_gid = gid;
  spec.dest_lid = lid;
  spec.gid_index = device_.gid_index();
  spec.port = device_.port();
  spec.service_level = settings_.service_level;
  spec.hop_limit = settings_.hop_limit;
  spec.traffic_class = settings_.traffic_class;
  spec.is_ib = device_.is_ib();
  auto created = morvane_core::Transport::create_ah(device_.pd().get(), spec);
  if (!created) return fail(TavError{TavError::TransportFailed{std::move(created).error()}});

  auto placed = routes_.try_emplace(key, std::move(*created), gid);
  if (!placed.inserted) morvane_core::Transport::destroy_ah(std::move(*created));
  return placed.entry;
}

Result<morvane_core::AddressHandle> NicContext::get_or_create_ah(const Gid& gid, std::uint16_t lid) {
  auto route = route_to(gid, lid);
  MORVANE_RETURN_IF_ERROR(route);
  return (*route)->ah();
}

}  // namespace tavrin
