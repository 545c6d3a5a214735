// Topology of the emulated devices: built-in default or a line-based file named by
// SOFTFABRIC_TOPOLOGY. Parsed once per process; read-only afterwards. A port may take its
// netdev and GID table from a network interface of the process's network namespace, read
// when the topology is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sf {

using Gid = std::array<uint8_t, 16>;

struct NetdevAddr {
  int family = 0;  // AF_INET or AF_INET6
  Gid addr{};      // 4 or 16 bytes used
};

struct Netdev {
  std::string name;
  unsigned ifindex = 0;
  std::vector<NetdevAddr> addrs;
};

struct GidEntry {
  Gid gid{};
  uint32_t type = 0;   // enum ibv_gid_type
  std::string netdev;  // empty: none
};

struct Port {
  uint8_t num = 1;
  bool ib = false;
  int state = 4;     // enum ibv_port_state, 4 = ACTIVE
  int mtu_code = 5;  // enum ibv_mtu
  uint16_t lid = 0;
  std::map<uint32_t, GidEntry> gids;  // by index
  std::vector<Netdev> netdevs;
  std::string interface;  // non-empty: netdev and GIDs are this interface's
};

struct Device {
  std::string name;
  bool dc = true;
  int numa_node = 0;
  uint64_t node_guid = 0;
  uint32_t max_qp_wr = 32768;
  uint32_t max_cqe = 4194303;
  uint32_t max_srq_wr = 32767;
  uint32_t max_sge = 30;
  std::vector<Port> ports;
};

struct Topology {
  double time_scale = 0.01;
  std::map<int, std::string> numa_cpus;
  std::vector<Device> devices;
  std::string host;        // the host of a set of hosts this topology describes; empty: one machine
  std::string sysfs_root;  // where the devices' sysfs tree is mounted; empty: the fabric writes its own
  std::string error;       // non-empty: the file could not be used
  std::string source;  // text of the topology file; empty for the default topology
};

// The process's topology (parsed at first use).
const Topology& topology();

// Parses topology text; on failure returns a topology whose `error` names line and problem.
Topology parse_topology(const std::string& text, const std::string& origin);
Topology default_topology();

// A port's netdev and GID table from the addresses of interface `name` (`ifindex`): a RoCE v1
// and a RoCE v2 entry per address, as mlx5 fills its table, IPv6 link-local addresses first,
// then IPv4 (as ::ffff:a.b.c.d), then the other IPv6 ones, each class in the given order.
// False when the table cannot hold them all.
bool fill_port_from_interface(Port& port, const std::string& name, unsigned ifindex,
                              const std::vector<NetdevAddr>& addrs);

bool parse_gid_text(const std::string& text, Gid& out);
unsigned ifindex_of(const Topology& t, const std::string& netdev);

}  // namespace sf
