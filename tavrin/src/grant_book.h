// What the grant cycle of one NIC keeps between loop runs (grant_cycle.h drives it): the
// receive slots reposted and not yet granted back, and the acknowledged consumption per
// writer node that decides who gets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/src/gid.h"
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
  // `peer`'s acknowledged consumption not yet granted back.
  std::uint64_t acknowledged_by(std::string_view peer) const;

  // Credit requests of writers that ran out: peer id and the NIC of it that asked. One per
  // peer, the latest NIC's; held until a grant reaches the peer.
  struct Request {
    std::string peer;
    Gid from;
  };
  void add_request(std::string_view peer, const Gid& from);
  void drop_request(std::string_view peer);
  bool has_requests() const { return requests_waiting_.load(std::memory_order_acquire); }
  std::vector<Request> requests() const;
  // Changes whenever a request is added or dropped, so a reader can keep its copy until then.
  std::uint64_t requests_version() const { return requests_version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> reposts_since_grant_{0};
  ShardedMap<std::string, std::uint64_t> acknowledged_;  // values change under the write lock
  mutable std::mutex requests_mutex_;
  std::vector<Request> requests_;  // guarded by requests_mutex_; at most one per registered peer
  std::atomic<bool> requests_waiting_{false};  // !requests_.empty(), read without the lock
  std::atomic<std::uint64_t> requests_version_{0};
};

}  // namespace tavrin
