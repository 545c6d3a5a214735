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
    if (count != 0) counts.emplace_back(key, count);
  });
  return counts;
}

void GrantBook::settle(std::string_view peer, std::uint64_t n) {
  if (n == 0) return;
  acknowledged_.with_mut(peer, [n](std::uint64_t& count) { count -= std::min(count, n); });
}

void GrantBook::owe(std::string_view peer, std::uint64_t n) {
  if (n == 0) return;
  acknowledged_.get_or_insert_with(
      peer, [] { return std::uint64_t{0}; },
      [n](std::uint64_t& count) { count = morvane_core::saturating_add(count, n); });
}

}  // namespace tavrin
