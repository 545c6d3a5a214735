// The receiving half of credit flow control on one NIC: receive slots reposted after writes
// with immediate data become credit grants for the peers whose writes the host acknowledged.
// The grant cycle is driven by four things only: arrivals, reposts, acknowledgements and
// time, so it runs the same under an event loop and in a test without a fabric.
//
// What persists per NIC between loop runs is the NIC's GrantBook (grant_book.h); a
// GrantCycle is one loop run's driver of it, with the clocks of the between-batch grants.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/src/error.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/grant_book.h"
#include "tavrin/src/nic_counters.h"
#include "tavrin/src/peer.h"
#include "tavrin/src/sharded_map.h"

namespace tavrin {

// One event loop's run of the grant cycle of a NIC. Every call but the book's comes from the
// loop's thread.
class GrantCycle {
 public:
  using time_point = WaitClock::time_point;
  // Sends one grant of `credits` to `peer_nic`, the entry of peer `id` this NIC uses.
  using SendGrant = std::function<Result<void>(const std::string& id, const PeerNic& peer_nic, std::uint32_t credits)>;

  struct Parts {
    GrantBook& book;
    const FlowControl& flow;  // for the per-peer credit cap
    NicCounters& counters;
    const PeerRegistry& peers;
    std::uint32_t credit_grant_batch;  // as configured
    std::size_t nic_index;             // for the records
    SendGrant send;
    WaitClock& clock;  // read after sends, which may take a grant's whole timeout
  };

  // `now` starts the clocks of the between-batch grants.
  GrantCycle(Parts parts, time_point now);

  // A write with immediate data arrived at `now`.
  void on_arrival(time_point now);
  // The slot of such a write went back into the receive queue at `now`: it counts towards
  // the batch, and the batch's last slot runs a cycle.
  void on_repost(time_point now);
  // A credit request from the peer NIC `from`: its writer has no credit left for this NIC.
  // False (and nothing kept) when no registered peer has that NIC.
  bool on_request(const Gid& from);
  // Once per pass of the loop: grants a requesting peer what the host has acknowledged of its
  // writes; between batches, grants what the host has acknowledged once the writers are quiet
  // or no cycle has run for a while, and offers failed grants again.
  void on_tick(time_point now);
  // The earliest time at which on_tick may grant something; absent while nothing is both
  // reposted and acknowledged (an arrival or an acknowledgement changes that). For a loop
  // that sleeps between passes.
  std::optional<time_point> next_tick() const;

  // The configured batch, clamped to the per-peer credit cap.
  std::uint32_t batch() const;

 private:
  std::size_t registered_peers() const;
  // One cycle of budget n over the acknowledgements `consumed`; false when a grant could not
  // be sent.
  bool distribute(std::uint32_t n, const std::vector<std::pair<std::string, std::uint64_t>>& consumed);
  void after_cycle(bool delivered);
  // Grants each requesting peer its acknowledged consumption, as far as the budget goes.
  void answer_requests(time_point now);
  // The registered peer with NIC `gid`, and that NIC's entry.
  std::optional<std::string> peer_with(const Gid& gid);
  // Takes up to `want` credits out of the budget.
  std::uint32_t take_budget(std::uint64_t want);
  void return_budget(std::uint64_t n);

  Parts parts_;
  time_point last_arrival_;   // last write with immediate data
  time_point last_cycle_;     // last grant cycle that took a budget
  time_point last_check_;     // last look for acknowledged consumption
  time_point retry_after_{};  // no look before this after a failed grant
  std::chrono::milliseconds retry_delay_{0};
  // Peer NICs that asked for credits, by GID, checked against the registry at every use.
  std::unordered_map<Gid, std::string, WordPairHash> requesters_;
  // The book's requests as of `requests_version_`: looked at every pass while any wait.
  std::vector<GrantBook::Request> requests_;
  std::optional<std::uint64_t> requests_version_;
};

// Shares of a grant budget `n`. Even: over `peers` peers in registry order, the first
// n mod peers get one more. Proportional (largest remainder): over the recorded counts,
// floor(n * c / T) each (128-bit product), the largest remainders (stable) one more.
std::vector<std::uint64_t> even_shares(std::uint64_t n, std::size_t peers);
std::vector<std::uint64_t> proportional_shares(std::uint64_t n, const std::vector<std::uint64_t>& counts);

}  // namespace tavrin
