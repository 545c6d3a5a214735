// What the grant cycle of one NIC keeps between loop runs (grant_cycle.h drives it): the
// receive slots reposted and not yet granted back, and the acknowledged consumption per
// writer node that decides who gets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/src/sharded_map.h"

namespace tavrin {

class GrantBook {
 public:
  // Receive slots reposted after incoming writes with immediate data since the last grant
  // cycle (written by the event loop only).
  std::atomic<std::uint32_t>& reposts_since_grant() { return reposts_since_grant_; }
  std::uint32_t slots_not_granted() const { return reposts_since_grant_.load(std::memory_order_acquire); }
  // One receive slot consumed here by a write of `peer` (a node id) that the host has
  // acknowledged; any thread.
  void record_acknowledged(std::string_view peer);
  // Every peer's acknowledged consumption not yet granted back (nonzero counts, in the map's
  // order).
  std::vector<std::pair<std::string, std::uint64_t>> acknowledged() const;
  // Takes n of `peer`'s count as granted (never below 0).
  void settle(std::string_view peer, std::uint64_t n);
  // Adds n to `peer`'s count: a grant meant for it that could not be sent.
  void owe(std::string_view peer, std::uint64_t n);

 private:
  std::atomic<std::uint32_t> reposts_since_grant_{0};
  ShardedMap<std::string, std::uint64_t> acknowledged_;  // values change under the write lock
};

}  // namespace tavrin
