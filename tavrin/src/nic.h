// NicContext: everything the library keeps for one local address: the opened device and
// port, the DC target with its shared receive queue and posted receive slots, the pool of DC
// initiators, the scratch slots control messages are sent from, per-peer flow control, the
// address-handle cache, the send-region list, the effective settings and the counters.
//
// A context is created complete by `open` and not reconfigured afterwards: apart from
// atomics, the concurrent maps and the send-region list, it is immutable. It is shared
// (std::shared_ptr) by the node, every running event loop and every send pool; the last
// holder tears it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/mapping.h"
#include "tavrin/src/error.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "morvane-core/src/result.h"
#include "tavrin/src/sharded_map.h"
#include "tavrin.h"
#include "morvane-core/src/transport.h"
#include "morvane-core/src/verbs_owners.h"

namespace tavrin {

// A registered local range whose key writes from it can use without registering.
struct SendRegion {
  std::uint64_t start;
  std::uint64_t end;  // start + length
  std::uint32_t lkey;
};

// Key of the address-handle cache: destination GID and LID (18 bytes, no padding, so
// WordPairHash applies).
struct AhKey {
  Gid gid;
  std::uint16_t lid;
  bool operator==(const AhKey&) const = default;
};

using morvane_core::Mapping;

// Opens the device an address string names, as a NIC context does: an IP address by the GID
// (or interface) carrying it, a device spec by name, port (1) and GID index (0), and text
// without a spec the first device.
morvane_core::Result<morvane_core::DeviceContext, morvane_core::ContextError> open_nic_device(
    std::string_view address);

class NicContext {
 public:
  // Opens one NIC completely (device, effective settings, DC initiators and target, receive
  // and scratch areas registered, every receive slot posted) or fails having released
  // whatever it had set up.
  static Result<std::shared_ptr<NicContext>> open(std::string_view address, std::size_t nic_index,
                                                  const tavrin_config& config);

  NicContext(const NicContext&) = delete;
  NicContext& operator=(const NicContext&) = delete;
  // Teardown: address handles, receive area (registration, then mapping), scratch area
  // (likewise), then device reference, initiator pool, target endpoint, maps and list.
  ~NicContext();

  std::size_t nic_index() const { return nic_index_; }
  const morvane_core::DeviceContext& device() const { return device_; }
  const Gid& gid() const { return gid_; }  // the local GID
  std::uint16_t lid() const;
  std::uint32_t dctn() const;
  const NicSettings& settings() const { return settings_; }

  morvane_core::DciPool& dci_pool() { return dci_pool_; }
  const morvane_core::DctEndpoint& dct() const { return dct_; }

  // Receive slots: slot i is the recv_buf_size bytes at recv_base + i * recv_buf_size,
  // posted with work-request id i.
  std::uint8_t* recv_slot(std::uint64_t index) const;  // out of range: internal fault (throws)
  std::uint32_t recv_slot_count() const { return settings_.recv_slot_count; }
  std::size_t recv_buf_size() const { return settings_.recv_buf_size; }
  std::uint32_t recv_lkey() const { return recv_lkey_; }
  // Posts slot `index` (again) into the shared receive queue.
  Result<void> post_recv_slot(std::uint64_t index);

  // PeerMsg scratch: slot (dci_index mod count), 64 bytes each.
  static constexpr std::size_t kScratchSlotSize = 64;
  std::uint8_t* scratch_slot(std::size_t dci_index) const;
  std::uint32_t scratch_lkey() const { return scratch_lkey_; }

  FlowControl& flow() { return *flow_; }
  const FlowControl& flow() const { return *flow_; }
  NicCounters& counters() { return counters_; }
  const NicCounters& counters() const { return counters_; }
  // Receive slots reposted after incoming writes with immediate data since the last round
  // of credit grants (written by the event loop only).
  std::atomic<std::uint32_t>& reposts_since_grant() { return reposts_since_grant_; }
  // Slots that grant cycles gave to peers beyond the acknowledgements recorded for them (an
  // even split, or the surplus of a proportional one): the writes they stood for may turn
  // out to be another peer's, acknowledged after the cycle with no budget left to cover them.
  // Such acknowledgements are granted against this count, and each is counted in
  // slots_granted_from_advance (both written by the event loop only).
  std::atomic<std::uint64_t>& slots_granted_ahead() { return slots_granted_ahead_; }
  std::atomic<std::uint64_t>& slots_granted_from_advance() { return slots_granted_from_advance_; }
  // Flow control's end-of-run balance with the slots not yet granted back.
  FlowControl::Balance flow_balance() const {
    FlowControl::Balance b = flow_->balance();
    b.slots_not_granted = reposts_since_grant_.load(std::memory_order_acquire);
    return b;
  }
  // Held by the NIC's event loop while it runs, so that one loop at most drains this NIC.
  std::mutex& loop_mutex() { return loop_mutex_; }

  // One registration of [addr, addr + len) on this NIC's protection domain (local write,
  // remote write, remote read). A failure is RegistrationFailed with the device's message.
  Result<morvane_core::MrRef> register_mr(const void* addr, std::size_t len) const;

  // Send-region list, guarded by its own mutex.
  void add_send_region(const SendRegion& region);
  // Removes every entry whose start and end equal the given ones.
  void remove_send_regions(std::uint64_t start, std::uint64_t end);
  // The lkey of the newest region covering [ptr, ptr + len), if any (ptr + len must not
  // overflow; the caller checks).
  std::optional<std::uint32_t> find_send_region(std::uint64_t ptr, std::uint64_t len) const;

  // The cached address handle towards (gid, lid), created on first use. Owned by the cache
  // and valid for as long as the context.
  Result<ibv_ah*> get_or_create_ah(const Gid& gid, std::uint16_t lid);

 private:
  // The private section is the implementation's to arrange.
  NicContext(std::size_t nic_index, NicSettings settings, morvane_core::DeviceContext device,
             morvane_core::DciPool dci_pool, morvane_core::DctEndpoint dct, Mapping recv_area,
             morvane_core::MrRef recv_mr, Mapping scratch_area, morvane_core::MrRef scratch_mr);

  const std::size_t nic_index_;
  const NicSettings settings_;
  // The destructor releases the handles, areas, device reference, initiators and target in
  // the fixed teardown order; the maps and the list then go with the remaining members.
  morvane_core::DeviceContext device_;
  Gid gid_;
  morvane_core::DciPool dci_pool_;
  morvane_core::DctEndpoint dct_;
  Mapping recv_area_;
  morvane_core::MrRef recv_mr_;
  std::uint32_t recv_lkey_;
  Mapping scratch_area_;
  morvane_core::MrRef scratch_mr_;
  std::uint32_t scratch_lkey_;

  NicCounters counters_;
  std::unique_ptr<FlowControl> flow_;
  std::atomic<std::uint32_t> reposts_since_grant_{0};
  std::atomic<std::uint64_t> slots_granted_ahead_{0};
  std::atomic<std::uint64_t> slots_granted_from_advance_{0};
  std::mutex loop_mutex_;

  mutable std::mutex send_regions_mutex_;
  std::vector<SendRegion> send_regions_;  // guarded by send_regions_mutex_

  ShardedMap<AhKey, morvane_core::AhOwner, WordPairHash> ah_cache_;
};

using NicRef = std::shared_ptr<NicContext>;
using NicList = std::vector<NicRef>;

}  // namespace tavrin
