// A NIC's grant cycle without a fabric: its book, flow control (for the per-peer cap), a
// peer registry, a manual clock and a sender that records each grant (or fails it when told).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane-core/src/result.h"
#include "tavrin/src/error.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/grant_book.h"
#include "tavrin/src/grant_cycle.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/nic_counters.h"
#include "tavrin/src/peer.h"
#include "tests/support/gids.h"
#include "tests/support/manual_clock.h"

namespace tavrin_test {

class GrantKit {
 public:
  struct Grant {
    std::string peer;
    std::uint32_t credits;
    tavrin::Gid to;  // the peer NIC it went to
  };

  // `slots` receive slots (the cap's base), a configured batch of `batch`.
  explicit GrantKit(std::uint32_t batch, std::uint32_t slots = 128, std::uint64_t initial_credits = 10)
      : slots_(slots), flow_(limits(initial_credits), counters_, clock_.now(), clock_), batch_(batch) {
    restart();
  }

  // A peer registered with one NIC entry (fe80::<its number>), the cap recomputed as the
  // registry does.
  void add_peer(const std::string& id) {
    const auto n = static_cast<std::uint16_t>(peers_.size() + 1);
    gids_[id] = tavrin::Gid{link_local_gid(n)};
    peers_.insert_or_assign(id, tavrin::PeerInfo{id, {tavrin::PeerNic{gids_[id], n, n}}});
    flow_.cap_per_peer_credits(tavrin::per_peer_credit_cap(slots_, peers_.size()));
  }
  // The GID of a peer's NIC (added with add_peer).
  tavrin::Gid gid_of(const std::string& id) const { return gids_.at(id); }
  // A credit request from peer `id`'s NIC; false when the cycle ignored it.
  bool request(const std::string& id) { return cycle_->on_request(gid_of(id)); }
  // A peer registered without NIC entries.
  void add_peer_without_nics(const std::string& id) { peers_.insert_or_assign(id, tavrin::PeerInfo{id, {}}); }

  // A new run of the cycle (as a restarted loop), its clocks starting now.
  void restart() {
    cycle_.emplace(
        tavrin::GrantCycle::Parts{
            book_, flow_, counters_, peers_, batch_, 0,
            [this](const std::string& id, const tavrin::PeerNic& to, std::uint32_t g) { return send(id, to, g); }, clock_},
        clock_.now());
  }

  // n writes arrive and their slots go back, one after the other at the same time.
  void arrive(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      cycle_->on_arrival(clock_.now());
      cycle_->on_repost(clock_.now());
    }
  }
  // The host acknowledges n writes of `peer`.
  void ack(const std::string& peer, std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) book_.record_acknowledged(peer);
  }
  // Time passes in loop passes of `step`, each ending with the cycle's tick.
  void idle(std::chrono::nanoseconds d, std::chrono::nanoseconds step = std::chrono::microseconds(100)) {
    for (std::chrono::nanoseconds t{0}; t < d; t += step) {
      clock_.advance(step);
      cycle_->on_tick(clock_.now());
    }
  }

  // Every grant sent so far, and the credits each peer got.
  const std::vector<Grant>& grants() const { return sent_; }
  std::map<std::string, std::uint64_t> granted() const {
    std::map<std::string, std::uint64_t> by_peer;
    for (const Grant& g : sent_) by_peer[g.peer] += g.credits;
    return by_peer;
  }
  std::uint64_t granted_total() const {
    std::uint64_t total = 0;
    for (const Grant& g : sent_) total += g.credits;
    return total;
  }
  std::map<std::string, std::uint64_t> acknowledged() const {
    std::map<std::string, std::uint64_t> by_peer;
    for (const auto& [id, n] : book_.acknowledged()) by_peer[id] = n;
    return by_peer;
  }
  // The next `n` sends fail.
  void fail_next(int n) { failures_ = n; }

  tavrin::GrantBook& book() { return book_; }
  tavrin::GrantCycle& cycle() { return *cycle_; }
  tavrin::FlowControl& flow() { return flow_; }
  tavrin::NicCounters& counters() { return counters_; }
  tavrin::PeerRegistry& peers() { return peers_; }
  ManualClock& clock() { return clock_; }
  std::uint32_t pending() const { return book_.slots_not_granted(); }

 private:
  static tavrin::FlowLimits limits(std::uint64_t initial_credits) {
    tavrin_config c = tavrin::default_config();
    c.initial_peer_credits = initial_credits;
    auto settings = tavrin::derive_nic_settings(c, std::nullopt);
    return tavrin::flow_limits(settings.value());
  }

  tavrin::Result<void> send(const std::string& id, const tavrin::PeerNic& to, std::uint32_t credits) {
    if (failures_ > 0) {
      --failures_;
      return morvane_core::fail(tavrin::TavError{tavrin::TavError::NoDciAvailable{}});
    }
    sent_.push_back(Grant{id, credits, to.gid});
    return {};
  }

  std::uint32_t slots_;
  ManualClock clock_;
  tavrin::NicCounters counters_;
  tavrin::FlowControl flow_;
  tavrin::GrantBook book_;
  tavrin::PeerRegistry peers_;
  std::uint32_t batch_;
  std::map<std::string, tavrin::Gid> gids_;
  std::vector<Grant> sent_;
  int failures_ = 0;
  std::optional<tavrin::GrantCycle> cycle_;
};

}  // namespace tavrin_test
