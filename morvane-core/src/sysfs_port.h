// Port facts of an RDMA device that only sysfs tells.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane_core {

// The InfiniBand LID of `device`'s `port` from /sys/class/infiniband/{device}/ports/{port}/lid
// ("0x1a" or decimal). Absent when unreadable, unparsable or 0 (no LID assigned).
std::optional<std::uint16_t> read_port_lid(std::string_view device, std::uint8_t port);

// The smallest numeric entry of {device_dir}/ports, where `device_dir` is a sysfs path such
// as /sys/class/infiniband/mlx5_0; 1 when the directory cannot be listed or holds no number.
std::uint8_t lowest_port(std::string_view device_dir);

}  // namespace morvane_core
