/*
 * Keeps two separate records: acknowledged counts per peer in a sharded map, and a list of credit
 * requests behind a mutex. Counts rise through record_acknowledged and owe and fall through
 * settle; the grant cycle settles a share before sending it and owes it back if the send fails.
 * The request list is mirrored in a flag and a version, both updated under the mutex but readable
 * without it.
 */
#include "tavrin/src/grant_book.h"

#include <algorithm>

#include "morvane-core/src/saturating.h"

namespace tavrin {

void GrantBook::record_acknowledged(std::string_view peer) {
  // The key is copied only when the entry is created.
  acknowledged_.get_or_insert_with(
      peer, [] { return std::uint64_t{0}; }, [](std::uint64_t& count) { ++count; });
}

std::vector<std::pair<std::string, std::uint64_t>> GrantBook::acknowledged() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  acknowledged_.for_each([&counts](const std::string& key, std::uint64_t count) {
    // settle leaves entries at zero rather than erasing them.
    if (count != 0) counts.emplace_back(key, count);
  });
  return counts;
}

void GrantBook::settle(std::string_view peer, std::uint64_t n) {
  if (n == 0) return;
  // Clamped because the count is unsigned: settling 5 from 3 leaves 0 instead of wrapping.
  acknowledged_.with_mut(peer, [n](std::uint64_t& count) { count -= std::min(count, n); });
}

void GrantBook::owe(std::string_view peer, std::uint64_t n) {
  if (n == 0) return;
  acknowledged_.get_or_insert_with(
      peer, [] { return std::uint64_t{0}; },
      [n](std::uint64_t& count) { count = morvane_core::saturating_add(count, n); });
}

std::uint64_t GrantBook::acknowledged_by(std::string_view peer) const {
  return acknowledged_.with(peer, [](std::uint64_t count) { return count; }).value_or(0);
}

void GrantBook::add_request(std::string_view peer, const Gid& from) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.peer == peer; });
  if (it != requests_.end()) {
    // An identical repeat leaves the version alone, so the copy held by answer_requests stays
    // valid.
    if (it->from == from) return;
    it->from = from;
  } else {
    requests_.push_back(Request{std::string(peer), from});
  }
  requests_waiting_.store(true, std::memory_order_release);
  // Bumped after the list changes; answer_requests reads the version before copying, so a race
  // costs an extra copy, not a missed request.
  requests_version_.fetch_add(1, std::memory_order_acq_rel);
}

void GrantBook::drop_request(std::string_view peer) {
  if (!has_requests()) return;
  std::lock_guard<std::mutex> lock(requests_mutex_);
  if (std::erase_if(requests_, [&](const Request& r) { return r.peer == peer; }) == 0) return;
  requests_waiting_.store(!requests_.empty(), std::memory_order_release);
  requests_version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<GrantBook::Request> GrantBook::requests() const {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  // A copy lets the caller drop requests while iterating.
  return requests_;
}

}  // namespace tavrin
