/*
 * Reads NUMA topology from Linux sysfs text and uses it to restrict a thread to chosen CPUs. A
 * caller can take a device's node from rdma_device_numa_node, turn it into CPU ids with
 * cpus_for_numa_node, which hands the file text to parse_cpu_list, and pass those ids to
 * pin_current_thread. The functions keep no state between calls, and unreadable files become empty
 * or zero results.
 */
#include "tavrin/src/affinity.h"

#include <sched.h>

#include <cstdlib>

#include <fmt/format.h>

#include "morvane-core/src/sysfs.h"
#include "morvane-core/src/text.h"

namespace tavrin {

namespace {

constexpr std::size_t kMaskCpus = 1024;  // the bits of the C library's cpu_set_t
static_assert(sizeof(cpu_set_t) * 8 == kMaskCpus);

// A range longer than this cannot describe real CPUs (kernels support at most a few
// thousand); expanding it would only exhaust memory, so it counts as malformed.
constexpr std::uint64_t kMaxRangeCpus = 1u << 16;

// Accepts "node0" or "node12" but not bare "node" or "node1x", so other entries in the directory
// are not counted.
bool is_node_entry(std::string_view name) {
  if (!morvane_core::is_valid_utf8(name) || name.substr(0, 4) != "node" || name.size() == 4) return false;
  for (char c : name.substr(4))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::size_t numa_node_count() {
  auto entries = morvane_core::sysfs::list_dir("/sys/devices/system/node");
  if (!entries) return 0;
  std::size_t count = 0;
  for (const std::string& name : *entries)
    if (is_node_entry(name)) ++count;
  return count;
}

std::vector<std::uint64_t> cpus_for_numa_node(std::int32_t node) {
  auto content = morvane_core::sysfs::read_file(fmt::format("/sys/devices/system/node/node{}/cpulist", node));
  if (!content) return {};
  return parse_cpu_list(*content);
}

std::vector<std::uint64_t> parse_cpu_list(std::string_view list) {
  std::vector<std::uint64_t> cpus;
  std::string_view text = morvane_core::trim(list);
  // `start` moves past the comma before any `continue`, so skipped pieces cannot stall the loop.
  // For "0-3,8" it goes 0, 4, 6 and stops, as 6 exceeds the size 5.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      if (auto cpu = morvane_core::parse_u64(piece)) cpus.push_back(*cpu);
      continue;
    }
    auto first = morvane_core::parse_u64(piece.substr(0, dash));
    auto last = morvane_core::parse_u64(piece.substr(dash + 1));
    if (!first || !last || *first > *last) continue;
    // The order check above keeps this subtraction from wrapping. "0-65535" passes; "0-65536" is
    // dropped whole.
    if (*last - *first >= kMaxRangeCpus) continue;
    for (std::uint64_t c = *first;; ++c) {
      cpus.push_back(c);
      if (c == *last) break;  // also ends a range that reaches the 64-bit maximum
    }
  }
  return cpus;
}

void pin_current_thread(std::span<const std::uint64_t> cpus) {
  // The library never changes its environment.
  if (std::getenv("TAV_NO_PIN") != nullptr) return;  // NOLINT(concurrency-mt-unsafe)
  // An unreadable node directory counts as 0, so it also means no pinning.
  if (numa_node_count() < 2) return;
  if (cpus.empty()) return;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // If no id is below 1024 the mask stays empty, and the kernel rejects it.
  for (std::uint64_t c : cpus)
    if (c < kMaskCpus) CPU_SET(static_cast<std::size_t>(c), &mask);
  (void)sched_setaffinity(0, sizeof mask, &mask);
}

std::optional<std::int32_t> rdma_device_numa_node(std::string_view name) {
  auto content = morvane_core::sysfs::read_file(fmt::format("/sys/class/infiniband/{}/device/numa_node", name));
  if (!content) return std::nullopt;
  auto node = morvane_core::parse_i32(morvane_core::trim(*content));
  if (!node || *node < 0) return std::nullopt;
  return node;
}

}  // namespace tavrin
