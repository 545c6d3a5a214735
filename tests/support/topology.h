// Topology texts for the software fabric (its format is in softfabric/README.md), for tests
// and benchmarks alike: no test framework here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrin_test {

struct RoceTopology {
  std::size_t devices = 2;
  // Subnets of a routable GID 2 (2001:db8:<i % subnets + 1>::<i + 1>); 0: no GID 2.
  std::size_t routable_subnets = 0;
  // The fabric's time_scale line; empty: none (real time).
  std::string_view time_scale = "0.01";
};

// RoCE v2 devices mlx5_0, mlx5_1, ..., each with an active port 1 (MTU 4096) on interface
// sfeth<i> (index 1001 + i) carrying 192.0.2.<i + 1> and fe80::200:ff:fe00:<i + 1>: GID 0
// is the link-local address, GID 1 the IPv4-mapped one.
inline std::string roce_topology(const RoceTopology& t = {}) {
  std::string text;
  if (!t.time_scale.empty()) text += fmt::format("time_scale {}\n", t.time_scale);
  for (std::size_t i = 0; i < t.devices; ++i) {
    const std::size_t host = i + 1;
    const std::string routable =
        t.routable_subnets > 0 ? fmt::format("2001:db8:{:x}::{:x}", i % t.routable_subnets + 1, host) : "";
    text += fmt::format(
        "device mlx5_{0}\n"
        "  port 1\n"
        "    link_layer ethernet\n"
        "    state active\n"
        "    mtu 4096\n"
        "    netdev sfeth{0} {1} 192.0.2.{2} fe80::200:ff:fe00:{2:x}{3}{4}\n"
        "    gid 0 fe80::200:ff:fe00:{2:x} roce_v2 sfeth{0}\n"
        "    gid 1 192.0.2.{2} roce_v2 sfeth{0}\n",
        i, 1001 + i, host, routable.empty() ? "" : " ", routable);
    if (!routable.empty()) text += fmt::format("    gid 2 {} roce_v2 sfeth{}\n", routable, i);
  }
  return text;
}

}  // namespace tavrin_test
