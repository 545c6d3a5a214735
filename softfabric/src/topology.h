// Topology of the emulated devices: built-in default or a line-based file named by
// SOFTFABRIC_TOPOLOGY. Parsed once per process; read-only afterwards.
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
  std::string error;   // non-empty: the file could not be used
  std::string source;  // text of the topology file; empty for the default topology
};

// The process's topology (parsed at first use).
const Topology& topology();

// Parses topology text; on failure returns a topology whose `error` names line and problem.
Topology parse_topology(const std::string& text, const std::string& origin);
Topology default_topology();

bool parse_gid_text(const std::string& text, Gid& out);
unsigned ifindex_of(const Topology& t, const std::string& netdev);

}  // namespace sf
