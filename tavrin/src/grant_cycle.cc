#include "tavrin/src/grant_cycle.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "morvane-core/src/log.h"
#include "morvane-core/src/saturating.h"

namespace tavrin {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::string_view kTarget = "tavrin::event_loop";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Consumption the host has acknowledged is granted back without waiting for a full batch
// once no data has arrived for kQuietDelay (the writers may be out of credits), and in any
// case once no grant cycle has run for kMaxGrantDelay. At full rate batches come sooner than
// either, so these grants never add messages there. Checks are kGrantCheckInterval apart.
constexpr auto kQuietDelay = std::chrono::milliseconds(5);
constexpr auto kMaxGrantDelay = std::chrono::milliseconds(20);
constexpr auto kGrantCheckInterval = std::chrono::milliseconds(2);
// After a cycle in which a grant could not be sent (each failure may hold the loop for the
// grant's whole timeout), the next look waits this long, doubling up to kMaxRetryDelay.
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(10);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1000);
// Requesting NICs remembered by GID; past this many (peers re-registered with new NICs) the
// memory starts over.
constexpr std::size_t kMaxRequesters = 4096;

}  // namespace

GrantCycle::GrantCycle(Parts parts, time_point now)
    : parts_(std::move(parts)), last_arrival_(now), last_cycle_(now), last_check_(now) {}

void GrantCycle::on_arrival(time_point now) { last_arrival_ = now; }

// The configured batch, but never more than the per-peer credit cap: with many peers the cap
// falls below the batch (960 for 8 peers and the defaults), and a writer holding at most
// `cap` credits could otherwise never make its receiver reach the batch, so both would wait
// for each other for good. Nodes of one deployment register the same peers, so this node's
// cap is what its writers hold for it.
std::uint32_t GrantCycle::batch() const {
  const std::int64_t cap = std::max<std::int64_t>(1, parts_.flow.peer_credit_cap());
  return static_cast<std::uint32_t>(std::min<std::int64_t>(parts_.credit_grant_batch, cap));
}

void GrantCycle::on_repost(time_point now) {
  // Only the NIC's running loop changes the count (at most one runs per NIC): a load and a
  // store, as a locked instruction would first wait for the repost's stores to drain.
  std::atomic<std::uint32_t>& counter = parts_.book.reposts_since_grant();
  std::uint32_t n = counter.load(std::memory_order_relaxed);
  if (n != kU32Max) ++n;
  if (n < batch()) {
    counter.store(n, std::memory_order_release);
    return;
  }
  counter.store(0, std::memory_order_release);
  last_cycle_ = now;
  if (registered_peers() == 0) return;  // nobody to grant to: the budget is dropped
  after_cycle(distribute(n, parts_.book.acknowledged()));
}

// Between batches the budget is at most what the host has acknowledged and at most the slots
// reposted since the last cycle, split by the acknowledgements as a batch is. Nothing is
// ever granted beyond the slots reposted: an acknowledgement that no budget covers waits for
// the next slot to come back.
void GrantCycle::on_tick(time_point now) {
  if (parts_.book.has_requests() && now >= retry_after_) answer_requests(now);
  if (now - last_check_ < kGrantCheckInterval || now < retry_after_) return;
  if (now - last_arrival_ < kQuietDelay && now - last_cycle_ < kMaxGrantDelay) return;
  last_check_ = now;
  if (parts_.book.slots_not_granted() == 0) return;

  const std::vector<std::pair<std::string, std::uint64_t>> consumed = parts_.book.acknowledged();
  std::uint64_t total = 0;
  for (const auto& entry : consumed) total = morvane_core::saturating_add(total, entry.second);
  if (total == 0) return;
  // What the cycle does not deliver goes back into the budget.
  const std::uint32_t n = take_budget(total);
  if (n == 0) return;
  last_cycle_ = now;
  after_cycle(distribute(n, consumed));
}

std::uint32_t GrantCycle::take_budget(std::uint64_t want) {
  std::atomic<std::uint32_t>& counter = parts_.book.reposts_since_grant();
  std::uint32_t budget = counter.load(std::memory_order_relaxed);
  while (budget > 0 && want > 0) {
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, want));
    if (counter.compare_exchange_weak(budget, budget - take, std::memory_order_acq_rel)) return take;
  }
  return 0;
}

void GrantCycle::return_budget(std::uint64_t n) {
  if (n == 0) return;
  std::atomic<std::uint32_t>& counter = parts_.book.reposts_since_grant();
  std::uint32_t cur = counter.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t sum = static_cast<std::uint64_t>(cur) + n;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32Max));
    if (counter.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
}

std::optional<std::string> GrantCycle::peer_with(const Gid& gid) {
  const auto has_gid = [&gid](const PeerInfo& info) {
    return std::any_of(info.nics.begin(), info.nics.end(), [&](const PeerNic& n) { return n.gid == gid; });
  };
  if (auto it = requesters_.find(gid); it != requesters_.end()) {
    if (parts_.peers.with(it->second, has_gid).value_or(false)) return it->second;
    requesters_.erase(it);  // re-registered without that NIC
  }
  std::optional<std::string> found;
  parts_.peers.for_each([&](const std::string& id, const PeerInfo& info) {
    if (!found && has_gid(info)) found = id;
  });
  if (!found) return std::nullopt;
  if (requesters_.size() >= kMaxRequesters) requesters_.clear();
  requesters_.emplace(gid, *found);
  return found;
}

bool GrantCycle::on_request(const Gid& from) {
  const std::optional<std::string> peer = peer_with(from);
  if (!peer) return false;
  NicCounters::bump_by_loop(parts_.counters.credit_requests_received);
  parts_.book.add_request(*peer, from);
  return true;
}

// A writer that asked has spent its credits towards this NIC, so what the host acknowledged
// of its writes goes back at once rather than with the next batch or quiet period. Only
// acknowledged slots, and only as many as were reposted: a request never makes a credit.
// A request with nothing acknowledged yet stays until the host acknowledges.
void GrantCycle::answer_requests(time_point now) {
  GrantBook& book = parts_.book;
  NicCounters& counters = parts_.counters;
  const std::size_t k = parts_.nic_index;
  bool granted = false;
  bool delivered = true;
  if (const std::uint64_t version = book.requests_version(); version != requests_version_) {
    requests_ = book.requests();
    requests_version_ = version;
  }
  for (const GrantBook::Request& request : requests_) {
    const std::uint64_t acked = book.acknowledged_by(request.peer);
    if (acked == 0) continue;
    // The NIC that asked, while the peer still has it; else the one this NIC grants to.
    const std::optional<PeerNic> to =
        parts_.peers
            .with(request.peer,
                  [&](const PeerInfo& info) -> std::optional<PeerNic> {
                    if (info.nics.empty()) return std::nullopt;
                    for (const PeerNic& n : info.nics) {
                      if (n.gid == request.from) return n;
                    }
                    return info.entry_for(k);
                  })
            .value_or(std::nullopt);
    if (!to) {
      book.drop_request(request.peer);
      continue;
    }
    const std::uint32_t n = take_budget(acked);
    if (n == 0) break;  // every reposted slot is granted: the next ones answer
    granted = true;
    book.settle(request.peer, n);
    auto sent = parts_.send(request.peer, *to, n);
    if (sent) {
      NicCounters::bump(counters.peer_msgs_sent);
      NicCounters::bump(counters.grants_sent);
      book.drop_request(request.peer);
    } else {
      NicCounters::bump(counters.grant_failures);
      book.owe(request.peer, n);
      return_budget(n);
      morvane_core::log::debug(kTarget, "tavrin NIC{} grant to peer '{}' on its request failed: {}", k, request.peer,
                               sent.error().message());
      delivered = false;
    }
  }
  if (!granted) return;
  last_cycle_ = now;
  after_cycle(delivered);
}

std::optional<GrantCycle::time_point> GrantCycle::next_tick() const {
  if (parts_.book.slots_not_granted() == 0) return std::nullopt;
  const std::vector<std::pair<std::string, std::uint64_t>> consumed = parts_.book.acknowledged();
  if (consumed.empty()) return std::nullopt;
  // A request is answered at the first pass allowed once its writer has acknowledged writes.
  if (parts_.book.has_requests()) {
    for (const GrantBook::Request& request : parts_.book.requests()) {
      if (parts_.book.acknowledged_by(request.peer) > 0) return retry_after_;
    }
  }
  const time_point quiet = std::min(last_arrival_ + kQuietDelay, last_cycle_ + kMaxGrantDelay);
  return std::max({last_check_ + kGrantCheckInterval, retry_after_, quiet});
}

void GrantCycle::after_cycle(bool delivered) {
  if (delivered) {
    retry_delay_ = std::chrono::milliseconds::zero();
    return;
  }
  retry_delay_ = std::clamp(retry_delay_ * 2, kFirstRetryDelay, kMaxRetryDelay);
  retry_after_ = parts_.clock.now() + retry_delay_;
}

std::size_t GrantCycle::registered_peers() const {
  std::size_t count = 0;
  parts_.peers.for_each([&](const std::string&, const PeerInfo& info) {
    if (!info.nics.empty()) ++count;
  });
  return count;
}

// Shares by acknowledged consumption, at most what each peer has acknowledged (evenly when
// nothing is acknowledged), one grant per peer with a share. The acknowledgements a share
// covers are settled; consumption it does not cover waits for the next cycle, and a grant
// that could not be sent is owed to its peer again. Whatever is not delivered goes back into
// the budget, so a cycle never grants more than the slots it was given.
bool GrantCycle::distribute(std::uint32_t n, const std::vector<std::pair<std::string, std::uint64_t>>& consumed) {
  GrantBook& book = parts_.book;
  std::vector<std::uint64_t> counts;
  counts.reserve(consumed.size());
  for (const auto& [id, c] : consumed) counts.push_back(c);
  const bool even = std::all_of(counts.begin(), counts.end(), [](std::uint64_t c) { return c == 0; });

  std::vector<std::uint64_t> even_split;
  std::unordered_map<std::string_view, std::uint64_t> by_peer;
  if (even) {
    even_split = even_shares(n, registered_peers());
  } else {
    // Never beyond what was acknowledged: a slot granted to a peer for another peer's write
    // would be granted a second time when that write is acknowledged. What is left waits in
    // the budget for the next acknowledgements.
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total = morvane_core::saturating_add(total, c);
    const std::vector<std::uint64_t> shares = proportional_shares(std::min<std::uint64_t>(n, total), counts);
    for (std::size_t i = 0; i < consumed.size(); ++i) {
      const auto& [id, c] = consumed[i];
      book.settle(id, shares[i]);
      by_peer[id] = shares[i];
    }
  }

  const std::size_t k = parts_.nic_index;
  NicCounters& counters = parts_.counters;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::size_t position = 0;
  parts_.peers.for_each([&](const std::string& id, const PeerInfo& info) {
    if (info.nics.empty()) return;
    std::uint64_t g = 0;
    if (even) {
      // The registry may have grown since it was counted; latecomers get nothing.
      if (position < even_split.size()) g = even_split[position];
    } else if (auto it = by_peer.find(id); it != by_peer.end()) {
      g = it->second;
    }
    ++position;
    if (g == 0) return;
    auto delivered = parts_.send(id, info.entry_for(k), static_cast<std::uint32_t>(g));
    if (delivered) {
      NicCounters::bump(counters.peer_msgs_sent);
      NicCounters::bump(counters.grants_sent);
      book.drop_request(id);
      sent = morvane_core::saturating_add(sent, g);
    } else {
      NicCounters::bump(counters.grant_failures);
      book.owe(id, g);
      morvane_core::log::debug(kTarget, "tavrin NIC{} grant broadcast to peer '{}' failed: {}", k, id,
                               delivered.error().message());
      failed = morvane_core::saturating_add(failed, g);
    }
  });

  // Undelivered grants and shares of peers that vanished from the walk are offered again.
  const std::uint64_t unsent = n > sent ? n - sent : 0;
  const std::uint64_t leftover = morvane_core::saturating_add(failed, unsent > failed ? unsent - failed : 0);
  return_budget(leftover);
  return failed == 0;
}

std::vector<std::uint64_t> even_shares(std::uint64_t n, std::size_t peers) {
  std::vector<std::uint64_t> shares(peers, 0);
  if (peers == 0) return shares;
  const std::uint64_t base = n / peers;
  std::uint64_t extra = n % peers;
  for (std::uint64_t& s : shares) {
    s = base;
    if (extra > 0) {
      ++s;
      --extra;
    }
  }
  return shares;
}

std::vector<std::uint64_t> proportional_shares(std::uint64_t n, const std::vector<std::uint64_t>& counts) {
  std::vector<std::uint64_t> shares(counts.size(), 0);
  u128 total = 0;
  for (std::uint64_t c : counts) total += c;
  if (total == 0) return shares;  // nothing to be proportional to

  std::vector<u128> remainders(counts.size());
  u128 given = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const u128 product = static_cast<u128>(n) * counts[i];
    shares[i] = static_cast<std::uint64_t>(product / total);
    remainders[i] = product % total;
    given += shares[i];
  }
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  const u128 left = given < n ? static_cast<u128>(n) - given : 0;
  const std::size_t extra = left < order.size() ? static_cast<std::size_t>(left) : order.size();
  for (std::size_t i = 0; i < extra; ++i) ++shares[order[i]];
  return shares;
}

}  // namespace tavrin
