/*
 * Keeps arrival records per immediate in a sharded map, and per NIC a counter of live records plus
 * a deque of arrivals in order. Recording appends to both, then enforces the NIC's limit. Taking
 * touches the map and the counter but leaves the deque alone, because that belongs to the NIC's
 * event loop. Stale deque entries are therefore recognised later, by looking up their NIC and
 * sequence number in the map.
 */
#include "tavrin/src/arrival_map.h"

#include <algorithm>
#include <string_view>

#include "morvane-core/src/log.h"

namespace tavrin {

namespace {

constexpr std::string_view kTarget = "tavrin::event_loop";

// The order of arrivals may hold this many entries beyond the NIC's limit (records taken out
// of order) before it is compacted: compaction walks it once, so its cost is spread over at
// least as many arrivals.
constexpr std::size_t kOrderSlack = 64;

}  // namespace

ArrivalMap::ArrivalMap(const std::vector<std::uint32_t>& slots) {
  nics_.reserve(slots.size());
  for (std::uint32_t s : slots) nics_.push_back(std::make_unique<PerNic>(s));
}

void ArrivalMap::record(std::uint32_t imm, std::size_t nic) {
  PerNic* p = nic < nics_.size() ? nics_[nic].get() : nullptr;
  // A NIC beyond the list has no sequence of its own: its records all get 0, and nothing below
  // counts or bounds them.
  const std::uint64_t seq = p != nullptr ? p->next_seq++ : 0;
  records_.get_or_insert_with(
      imm, [] { return std::vector<Record>{}; },
      [&](std::vector<Record>& rs) {
        rs.push_back(Record{nic, seq});
      });
  if (p == nullptr) return;
  p->order.emplace_back(imm, seq);
  // The order entry is already in place, so even a limit of 0 finds a record to drop. With a limit
  // of 4, the fifth live record triggers the drop.
  if (p->live.fetch_add(1, std::memory_order_acq_rel) + 1 > p->limit) drop_oldest(nic, *p);
  // With a limit of 128 the 321st entry triggers this; at most 128 live ones stay, so the next
  // pass is at least 193 arrivals away.
  if (p->order.size() > 2 * static_cast<std::size_t>(p->limit) + kOrderSlack) compact(nic, *p);
}

std::optional<std::size_t> ArrivalMap::take(std::uint32_t imm) {
  std::optional<std::size_t> nic;
  records_.modify_or_erase(imm, [&nic](std::vector<Record>& rs) {
    nic = rs.front().nic;
    rs.erase(rs.begin());
    // False erases the immediate once its last record is gone, so a stored list is never empty and
    // front() is valid.
    return !rs.empty();
  });
  if (nic && *nic < nics_.size()) nics_[*nic]->live.fetch_sub(1, std::memory_order_acq_rel);
  return nic;
}

std::optional<std::size_t> ArrivalMap::oldest(std::uint32_t imm) const {
  return records_.with(imm, [](const std::vector<Record>& rs) { return rs.front().nic; });
}

std::size_t ArrivalMap::records(std::size_t nic) const {
  return nic < nics_.size() ? nics_[nic]->live.load(std::memory_order_acquire) : 0;
}

std::uint64_t ArrivalMap::dropped(std::size_t nic) const {
  return nic < nics_.size() ? nics_[nic]->dropped.load(std::memory_order_acquire) : 0;
}

// The result tells whether this call or an earlier take() got the record, so live is lowered once
// per record.
bool ArrivalMap::remove(std::uint32_t imm, std::size_t nic, std::uint64_t seq) {
  bool removed = false;
  records_.modify_or_erase(imm, [&](std::vector<Record>& rs) {
    const auto it = std::find_if(rs.begin(), rs.end(), [&](const Record& r) { return r.nic == nic && r.seq == seq; });
    if (it != rs.end()) {
      rs.erase(it);
      removed = true;
    }
    return !rs.empty();
  });
  return removed;
}

void ArrivalMap::drop_oldest(std::size_t nic, PerNic& p) {
  while (!p.order.empty()) {
    const auto [imm, seq] = p.order.front();
    p.order.pop_front();
    // A record taken already was acknowledged: the next one is older than any other left.
    if (!remove(imm, nic, seq)) continue;
    p.live.fetch_sub(1, std::memory_order_acq_rel);
    const std::uint64_t dropped = p.dropped.fetch_add(1, std::memory_order_acq_rel) + 1;
    morvane_core::log::debug(kTarget,
                             "tavrin NIC{} dropped the arrival record of immediate {:#x}: {} writes are not "
                             "acknowledged ({} records dropped)",
                             nic, imm, p.limit, dropped);
    return;
  }
}

void ArrivalMap::compact(std::size_t nic, PerNic& p) {
  std::erase_if(p.order, [this, nic](const std::pair<std::uint32_t, std::uint64_t>& entry) {
    const std::uint32_t imm = entry.first;
    const std::uint64_t seq = entry.second;
    return !records_
                .with(imm,
                      [nic, seq](const std::vector<Record>& rs) {
                        return std::any_of(rs.begin(), rs.end(),
                                           [&](const Record& r) { return r.nic == nic && r.seq == seq; });
                      })
                .value_or(false);
  });
}

}  // namespace tavrin
