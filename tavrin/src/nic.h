// NicContext: everything the library keeps for one local address: the opened device and
// port, the DC target with its shared receive queue and posted receive slots, the pool of DC
// initiators, the scratch slots control messages are sent from, per-peer flow control, the
// routes (per destination NIC: address handle and flow-control entries), the send-region
// list, the effective settings and the counters. A warm write takes no lock here.
//
// A context is created complete by `open` and not reconfigured afterwards: apart from
// atomics, the concurrent maps and the send-region list, it is immutable. It is shared
// (std::shared_ptr) by the node, every running event loop and every send pool; the last
// holder tears it down.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/mapping.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/transport.h"
#include "morvane-core/src/verbs_owners.h"
#include "tavrin.h"
#include "tavrin/src/error.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/grant_book.h"
#include "tavrin/src/loop_wake.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tavrin/src/sharded_map.h"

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
  // Word compares: looked up on every write, where a byte-wise compare would be a libc call.
  bool operator==(const AhKey& other) const noexcept {
    std::uint64_t a[2];
    std::uint64_t b[2];
    std::memcpy(a, gid.data(), sizeof a);
    std::memcpy(b, other.gid.data(), sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0 && lid == other.lid;
  }
};

using morvane_core::Mapping;

// Everything a write needs of one destination NIC, found with one lookup by (GID, LID): the
// address handle towards it and the GID's flow-control entries. Those entries are shared by
// every LID of the GID and are looked up on the route's first write that needs them (a
// control message creates none). A route lives as long as its NIC. Read by every write to
// the peer and written only when made: on a cache line of its own.
class alignas(64) Route {
 public:
  Route(morvane_core::AhOwner ah, const Gid& gid) : ah_(std::move(ah)), gid_(gid) {}

  morvane_core::AddressHandle ah() const { return ah_; }
  const Gid& gid() const { return gid_; }  // the peer NIC's flow-control key
  PeerWindow& window(FlowControl& flow) {
    PeerWindow* w = window_.load(std::memory_order_acquire);
    if (w == nullptr) {
      w = &flow.window_entry(gid_);
      window_.store(w, std::memory_order_release);  // every thread finds the same entry
    }
    return *w;
  }
  FlowControl::Credits& credits(FlowControl& flow) {
    FlowControl::Credits* c = credits_.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &flow.credit_entry(gid_);
      credits_.store(c, std::memory_order_release);
    }
    return *c;
  }

 private:
  const morvane_core::AhOwner ah_;
  const Gid gid_;
  std::atomic<PeerWindow*> window_{nullptr};
  std::atomic<FlowControl::Credits*> credits_{nullptr};
};

// The send-region list: searched on every write without a lock, changed rarely under one.
// Readers follow a sequence count (odd while a change is under way) and search again when it
// moved during their search; entries are atomics, so a search that overlaps a change reads
// mixed values but never torn ones, and throws that result away. A full array is replaced by
// one twice its size; the old arrays stay until destruction, since a reader may still be in
// one.
class SendRegionList {
 public:
  SendRegionList();
  void add(const SendRegion& region);
  void remove(std::uint64_t start, std::uint64_t end);
  std::optional<std::uint32_t> find(std::uint64_t ptr, std::uint64_t end) const {
    return search<std::uint32_t>(ptr, end, [](const Entry& e) { return e.lkey.load(std::memory_order_acquire); });
  }
  // The newest region covering [ptr, end), with its bounds.
  std::optional<SendRegion> find_region(std::uint64_t ptr, std::uint64_t end) const {
    return search<SendRegion>(ptr, end, [](const Entry& e) {
      return SendRegion{e.start.load(std::memory_order_acquire), e.end.load(std::memory_order_acquire),
                        e.lkey.load(std::memory_order_acquire)};
    });
  }

 private:
  struct Entry {
    std::atomic<std::uint64_t> start{0};
    std::atomic<std::uint64_t> end{0};
    std::atomic<std::uint32_t> lkey{0};
  };
  struct Array {
    explicit Array(std::size_t n) : capacity(n), entries(new Entry[n]) {}
    const std::size_t capacity;
    const std::unique_ptr<Entry[]> entries;
  };
  void begin_change();
  void end_change();
  static void copy(const Entry& from, Entry& to);
  // What `take` reads of the newest entry covering [ptr, end), if any.
  template <typename T, typename Take>
  std::optional<T> search(std::uint64_t ptr, std::uint64_t end, Take take) const;

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<Array*> array_{nullptr};
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;                            // serialises changes
  std::vector<std::unique_ptr<Array>> arrays_;  // guarded by mutex_; array_ is the last
};

// Opens the device an address string names, as a NIC context does: an IP address by the GID
// (or interface) carrying it, a device spec by name, port (1) and GID index (0), and text
// without a spec the first device.
morvane_core::Result<morvane_core::DeviceContext, morvane_core::ContextError> open_nic_device(std::string_view address);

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
  // Posts the slots `indices` (each below recv_slot_count) in order, with one verbs call for
  // up to Transport::kRecvChain of them. The first `posted` went in; when that is not all,
  // `error` is why the next one did not, and the ones after it were not tried.
  struct SlotsPosted {
    std::size_t posted = 0;
    std::optional<TavError> error;
  };
  SlotsPosted post_recv_slots(std::span<const std::uint64_t> indices);

  // PeerMsg scratch: slot (dci_index mod count), 64 bytes each.
  static constexpr std::size_t kScratchSlotSize = 64;
  std::uint8_t* scratch_slot(std::size_t dci_index) const;
  std::uint32_t scratch_lkey() const { return scratch_lkey_; }

  FlowControl& flow() { return *flow_; }
  const FlowControl& flow() const { return *flow_; }
  NicCounters& counters() { return counters_; }
  const NicCounters& counters() const { return counters_; }
  // The receiving half of credit flow control: slots reposted and acknowledged, not yet
  // granted back (grant_cycle.h).
  GrantBook& grants() { return grants_; }
  const GrantBook& grants() const { return grants_; }
  // Flow control's end-of-run balance with the slots not yet granted back.
  FlowControl::Balance flow_balance() const;
  // Held by the NIC's event loop while it runs, so that one loop at most drains this NIC.
  std::mutex& loop_mutex() { return loop_mutex_; }
  // Wakes the NIC's event loop while it sleeps on its receive CQ (loop_wake.h).
  LoopWake& loop_wake() { return loop_wake_; }

  // One registration of [addr, addr + len) on this NIC's protection domain (local write,
  // remote write, remote read). A failure is RegistrationFailed with the device's message.
  Result<morvane_core::MrRef> register_mr(const void* addr, std::size_t len) const;
  // A registration of [addr, addr + len) as the local source of writes only (no access
  // flags), as on-demand registration needs; fails as register_mr does.
  Result<morvane_core::MrRef> register_source(const void* addr, std::size_t len) const;

  // Send-region list: lookups take no lock, changes are serialised.
  void add_send_region(const SendRegion& region);
  // Removes every entry whose start and end equal the given ones.
  void remove_send_regions(std::uint64_t start, std::uint64_t end);
  // The lkey of the newest region covering [ptr, ptr + len), if any (ptr + len must not
  // overflow; the caller checks).
  std::optional<std::uint32_t> find_send_region(std::uint64_t ptr, std::uint64_t len) const {
    return send_regions_.find(ptr, ptr + len);
  }
  // The same region with its bounds, so that a caller with many sources can reuse it for
  // every one it covers.
  std::optional<SendRegion> find_send_region_bounds(std::uint64_t ptr, std::uint64_t len) const {
    return send_regions_.find_region(ptr, ptr + len);
  }

  // The route towards (gid, lid), with its address handle created on first use; valid for as
  // long as the context. A failed creation is not remembered: the next call tries again.
  Result<Route*> route_to(const Gid& gid, std::uint16_t lid) {
    if (Route* found = find_route(gid, lid)) return found;
    return create_route(gid, lid);
  }
  // The route towards (gid, lid) if one was made; never creates.
  Route* find_route(const Gid& gid, std::uint16_t lid) const { return routes_.find(AhKey{gid, lid}); }
  // The route's address handle (one per (GID, LID), owned by the route).
  Result<morvane_core::AddressHandle> get_or_create_ah(const Gid& gid, std::uint16_t lid);

 private:
  // The private section is the implementation's to arrange.
  Result<Route*> create_route(const Gid& gid, std::uint16_t lid);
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
  GrantBook grants_;
  std::mutex loop_mutex_;
  LoopWake loop_wake_;

  SendRegionList send_regions_;
  InsertOnlyMap<AhKey, Route, WordPairHash> routes_;
};

template <typename T, typename Take>
std::optional<T> SendRegionList::search(std::uint64_t ptr, std::uint64_t end, Take take) const {
  for (;;) {
    const std::uint64_t seen = sequence_.load(std::memory_order_acquire);
    if ((seen & 1) == 0) {
      const Array* a = array_.load(std::memory_order_acquire);
      // A count read during a change may belong to a larger array than the one read.
      const std::size_t n = std::min(count_.load(std::memory_order_acquire), a->capacity);
      std::optional<T> found;
      for (std::size_t i = n; i-- > 0;) {
        const Entry& e = a->entries[i];
        if (e.start.load(std::memory_order_acquire) <= ptr && end <= e.end.load(std::memory_order_acquire)) {
          found = take(e);
          break;
        }
      }
      if (sequence_.load(std::memory_order_relaxed) == seen) return found;
    }
    std::this_thread::yield();
  }
}

using NicRef = std::shared_ptr<NicContext>;
using NicList = std::vector<NicRef>;

}  // namespace tavrin
