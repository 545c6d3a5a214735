// CPU placement of the event-loop threads: the NUMA node of an RDMA device and the CPUs of
// a node, from sysfs, and best-effort pinning. Nothing here reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin {

// Number of nodeN entries under /sys/devices/system/node; 0 when unknown.
std::size_t numa_node_count();

// The CPUs of `node` from its cpulist ("0-3,8-11"), in file order and with duplicates
// kept; pieces that do not parse are skipped; empty when unknown.
std::vector<std::uint64_t> cpus_for_numa_node(std::int32_t node);

// The CPUs of a cpulist text, as above (surrounding white space is trimmed; a range longer
// than the CPU mask is skipped whole).
std::vector<std::uint64_t> parse_cpu_list(std::string_view text);

// Pins the calling thread to `cpus` (those below 1024), unless TAV_NO_PIN is set, the host
// has fewer than two NUMA nodes or the list is empty. A failing pin leaves it as it was.
void pin_current_thread(std::span<const std::uint64_t> cpus);

// The NUMA node of RDMA device `name`; absent when unknown (the kernel writes -1).
std::optional<std::int32_t> rdma_device_numa_node(std::string_view name);

}  // namespace tavrin
