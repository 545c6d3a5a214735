// The writes with immediate data that arrived and are not acknowledged yet: for each
// immediate, the local NICs its writes arrived on, oldest first, so that each completion
// notice goes back through the NIC its write came in on and counts that write's slot as
// consumed there. Several writes with one immediate (one buffer written again and again) are
// several records.
//
// The records of a NIC are bounded by its receive slots: under a host that never
// acknowledges, the NIC's oldest record is dropped, counted and recorded in a debug record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/src/sharded_map.h"

namespace tavrin {

class ArrivalMap {
 public:
  // `slots[k]`: the receive slots of local NIC k, which bound its records. A NIC beyond the
  // list keeps its records unbounded.
  explicit ArrivalMap(const std::vector<std::uint32_t>& slots = {});
  ArrivalMap(const ArrivalMap&) = delete;
  ArrivalMap& operator=(const ArrivalMap&) = delete;

  // A write with immediate `imm` arrived on NIC `nic`; called by that NIC's event loop only.
  void record(std::uint32_t imm, std::size_t nic);
  // Takes the oldest record of `imm`: the NIC its write arrived on. Any thread.
  std::optional<std::size_t> take(std::uint32_t imm);
  // The NIC of the oldest record of `imm`, left in place.
  std::optional<std::size_t> oldest(std::uint32_t imm) const;
  bool contains(std::uint32_t imm) const { return oldest(imm).has_value(); }

  // Records of NIC `nic` not yet taken, and how many were dropped as the oldest.
  std::size_t records(std::size_t nic) const;
  std::uint64_t dropped(std::size_t nic) const;

 private:
  struct Record {
    std::size_t nic;
    std::uint64_t seq;  // the record's place among its NIC's records
  };
  struct PerNic {
    explicit PerNic(std::uint32_t bound) : limit(bound) {}
    const std::uint32_t limit;
    std::atomic<std::size_t> live{0};
    std::atomic<std::uint64_t> dropped{0};
    // The loop's own: the next record's place, and the records in order of arrival (some
    // taken already, found out when their turn comes or when the order is compacted).
    std::uint64_t next_seq = 0;
    std::deque<std::pair<std::uint32_t, std::uint64_t>> order;
  };

  // Removes NIC nic's record `seq` of `imm` if it is still there.
  bool remove(std::uint32_t imm, std::size_t nic, std::uint64_t seq);
  void drop_oldest(std::size_t nic, PerNic& p);
  // Forgets the entries of the order whose records were taken.
  void compact(std::size_t nic, PerNic& p);

  ShardedMap<std::uint32_t, std::vector<Record>> records_;
  std::vector<std::unique_ptr<PerNic>> nics_;
};

}  // namespace tavrin
