/*
 * Builds the description of the emulated devices from a line-based text or, when no file is named,
 * from two fixed devices. The first call to topology() picks the source and keeps the result for
 * the life of the process. parse_topology() reads line by line with a current device and port,
 * then makes a second pass that fills ports tied to a real interface and checks the netdevs GIDs
 * refer to. Problems travel as text in the error field, so a caller has to look there before using
 * the devices.
 */
#include "softfabric/src/topology.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "softfabric/include/softfabric.h"

namespace sf {

bool parse_gid_text(const std::string& text, Gid& out) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return true;
  }
  return false;
}

bool fill_port_from_interface(Port& port, const std::string& name, unsigned ifindex,
                              const std::vector<NetdevAddr>& addrs) {
  // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass
  // and fec0 does not.
  auto link_local = [](const NetdevAddr& a) {
    return a.family == AF_INET6 && a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
  };
  Netdev nd;
  nd.name = name;
  nd.ifindex = ifindex;
  // Three passes over the same list keep the input order within each class. The resulting order
  // decides the GID indexes below, so reordering the passes renumbers the table.
  for (const NetdevAddr& a : addrs)
    if (link_local(a)) nd.addrs.push_back(a);
  for (const NetdevAddr& a : addrs)
    if (a.family == AF_INET) nd.addrs.push_back(a);
  for (const NetdevAddr& a : addrs)
    if (a.family == AF_INET6 && !link_local(a)) nd.addrs.push_back(a);
  // Each address takes two entries: 128 addresses fill indexes 0 to 255, while 129 would need 258.
  // The test comes before the first write to port, so a refused call leaves the port as it was.
  if (nd.addrs.size() * 2 > 256) return false;
  uint32_t index = 0;
  for (const NetdevAddr& a : nd.addrs) {
    GidEntry g;
    if (a.family == AF_INET) {
      g.gid.fill(0);
      g.gid[10] = 0xff;
      g.gid[11] = 0xff;
      std::memcpy(g.gid.data() + 12, a.addr.data(), 4);
    } else {
      g.gid = a.addr;
    }
    g.netdev = name;
    // Address i gets index 2i for type 1 and 2i+1 for type 2; the third address, for instance,
    // lands on 4 and 5.
    for (uint32_t type : {1u, 2u}) {
      g.type = type;
      port.gids[index++] = g;
    }
  }
  port.netdevs.push_back(std::move(nd));
  return true;
}

// The addresses of interface `name` in this network namespace; false (with `why`) when it
// has none of its own or the list cannot be read.
static bool interface_addrs(const std::string& name, unsigned& ifindex, std::vector<NetdevAddr>& out,
                            std::string& why) {
  // Zero is not a valid interface index, so it serves as the "not found" result.
  ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) {
    why = "interface " + name + " is not in this network namespace";
    return false;
  }
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    why = std::string("cannot list the interfaces' addresses: ") + std::strerror(errno);
    return false;
  }
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    // The list covers the interfaces of the whole namespace, with a node per address, hence the
    // filter by name. ifa_addr can be null for an interface without an address and must be tested
    // before the family is read.
    if (!i->ifa_addr || name != i->ifa_name) continue;
    NetdevAddr a;
    a.family = i->ifa_addr->sa_family;
    if (a.family == AF_INET)
      std::memcpy(a.addr.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    else if (a.family == AF_INET6)
      std::memcpy(a.addr.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    else
      continue;
    out.push_back(a);
  }
  // The addresses were copied into out, so the list can go now. An interface without IPv4 or IPv6
  // addresses still succeeds and adds nothing to out.
  freeifaddrs(head);
  return true;
}

// Derives names, GUID and addresses from n so that devices do not collide. Device 0 gets GUID
// 0x0002c90300000001, netdev sfeth0 with ifindex 1001, and the addresses fe80::200:ff:fe00:1 and
// 192.0.2.1.
static Device default_device(int n) {
  Device d;
  d.name = "mlx5_" + std::to_string(n);
  d.node_guid = uint64_t{0x0002c90300000001} + static_cast<uint64_t>(n);
  Port p;
  p.num = 1;
  Netdev nd;
  nd.name = "sfeth" + std::to_string(n);
  nd.ifindex = 1001 + static_cast<unsigned>(n);
  std::string ll = "fe80::200:ff:fe00:" + std::to_string(n + 1);
  std::string v4 = "192.0.2." + std::to_string(n + 1);
  GidEntry g0, g1;
  parse_gid_text(ll, g0.gid);
  parse_gid_text(v4, g1.gid);
  // Both entries are RoCE v2: index 0 holds the link-local GID and index 1 the IPv4-mapped one.
  // This differs from a port filled from an interface, which has a v1 and v2 pair per address.
  g0.type = g1.type = 2;
  g0.netdev = g1.netdev = nd.name;
  p.gids[0] = g0;
  p.gids[1] = g1;
  NetdevAddr a4, a6;
  a4.family = AF_INET;
  inet_pton(AF_INET, v4.c_str(), a4.addr.data());
  a6.family = AF_INET6;
  inet_pton(AF_INET6, ll.c_str(), a6.addr.data());
  nd.addrs = {a4, a6};
  p.netdevs.push_back(nd);
  d.ports.push_back(p);
  return d;
}

Topology default_topology() {
  Topology t;
  t.devices.push_back(default_device(0));
  t.devices.push_back(default_device(1));
  return t;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" reads as 8. strtoull would wrap
// "-1" to the largest value, hence the test for a minus sign. errno is cleared first because the
// call sets it on overflow but does not reset it on success; v is written on success only.
static bool parse_u64(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == '-') return false;
  v = x;
  return true;
}

static bool parse_i64(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  v = x;
  return true;
}

// Zero marks a size that has no code; the mtu keyword relies on that to refuse such values.
static int mtu_code_of(uint64_t bytes) {
  switch (bytes) {
    case 256:
      return 1;
    case 512:
      return 2;
    case 1024:
      return 3;
    case 2048:
      return 4;
    case 4096:
      return 5;
    default:
      return 0;
  }
}

// dev and port point at the most recently declared device and port, and later lines apply to them.
// Both point into vectors that may reallocate on growth, so they are set anew whenever an element
// is added.
Topology parse_topology(const std::string& text, const std::string& origin) {
  Topology t;
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  Device* dev = nullptr;
  Port* port = nullptr;
  // Returns a fresh Topology holding just the message, so nothing parsed so far leaks out. lineno
  // is captured by reference and gives the line being read at the time of the call.
  auto fail = [&](const std::string& why) {
    Topology bad;
    bad.error = origin + ":" + std::to_string(lineno) + ": " + why;
    return bad;
  };
  while (std::getline(in, line)) {
    ++lineno;
    // A # starts a comment anywhere in a line. Lines left empty are skipped but still counted,
    // which keeps reported numbers in step with the file.
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> tok;
    for (std::string w; ls >> w;) tok.push_back(w);
    if (tok.empty()) continue;
    const std::string& k = tok[0];
    // The count includes the keyword itself, so need(2) means one value.
    auto need = [&](size_t n) { return tok.size() == n; };
    uint64_t u = 0;
    long long s = 0;
    if (k == "time_scale") {
      if (!need(2)) return fail("time_scale takes one value");
      char* end = nullptr;
      double v = std::strtod(tok[1].c_str(), &end);
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // numbers.
      if (*end != '\0' || !(v > 0)) return fail("time_scale must be a positive number");
      t.time_scale = v;
    } else if (k == "host") {
      if (!need(2) || tok[1].size() > 63) return fail("host <name> (at most 63 characters)");
      t.host = tok[1];
    } else if (k == "sysfs_root") {
      if (!need(2) || tok[1][0] != '/') return fail("sysfs_root <absolute directory>");
      t.sysfs_root = tok[1];
    } else if (k == "numa_cpus") {
      if (!need(3) || !parse_i64(tok[1], s) || s < 0) return fail("numa_cpus <node> <cpulist>");
      t.numa_cpus[static_cast<int>(s)] = tok[2];
    } else if (k == "device") {
      if (!need(2) || tok[1].size() > 63) return fail("device <name> (at most 63 characters)");
      for (auto& d : t.devices)
        if (d.name == tok[1]) return fail("duplicate device " + tok[1]);
      t.devices.emplace_back();
      dev = &t.devices.back();
      dev->name = tok[1];
      // The size already includes the new device, so the first one gets the base GUID and the
      // second the base plus one. A node_guid line can replace it.
      dev->node_guid = 0x0002c90300000001ull + t.devices.size() - 1;
      // Forces a new port line before port settings, which would otherwise reach the previous
      // device's port.
      port = nullptr;
    } else if (k == "port") {
      if (!dev) return fail("port outside a device");
      if (!need(2) || !parse_u64(tok[1], u) || u < 1 || u > 254) return fail("port number 1..254");
      // Strictly increasing numbers also rule out duplicates; gaps are allowed.
      if (!dev->ports.empty() && dev->ports.back().num >= u) return fail("ports must increase");
      dev->ports.emplace_back();
      port = &dev->ports.back();
      port->num = static_cast<uint8_t>(u);
    } else if (k == "dc" || k == "numa_node" || k == "node_guid" || k == "max_qp_wr" || k == "max_cqe" ||
               k == "max_srq_wr" || k == "max_sge") {
      if (!dev) return fail(k + " outside a device");
      if (!need(2)) return fail(k + " takes one value");
      if (k == "numa_node") {
        if (!parse_i64(tok[1], s) || s < -1 || s > 1023) return fail("numa_node -1..1023");
        dev->numa_node = static_cast<int>(s);
        continue;
      }
      if (!parse_u64(tok[1], u)) return fail(k + " needs an unsigned number");
      if (k == "dc") {
        if (u > 1) return fail("dc 0 or 1");
        dev->dc = u == 1;
      } else if (k == "node_guid") {
        dev->node_guid = u;
      } else {
        if (u == 0 || u > 0x7fffffff) return fail(k + " out of range");
        // The largest CQ mlx5 offers; every size up to it can be created.
        if (k == "max_cqe" && u > 4194303) return fail("max_cqe 1..4194303");
        uint32_t v = static_cast<uint32_t>(u);
        if (k == "max_qp_wr") dev->max_qp_wr = v;
        if (k == "max_cqe") dev->max_cqe = v;
        if (k == "max_srq_wr") dev->max_srq_wr = v;
        if (k == "max_sge") dev->max_sge = v;
      }
    } else if (k == "link_layer" || k == "state" || k == "mtu" || k == "lid") {
      if (!port) return fail(k + " outside a port");
      if (!need(2)) return fail(k + " takes one value");
      if (k == "link_layer") {
        if (tok[1] == "ethernet")
          port->ib = false;
        else if (tok[1] == "infiniband")
          port->ib = true;
        else
          return fail("link_layer ethernet or infiniband");
      } else if (k == "state") {
        // The position in the array is the state code. The search starts at 1, so "nop" is refused
        // as input.
        static const char* names[] = {"nop", "down", "init", "armed", "active"};
        int st = -1;
        for (int i = 1; i < 5; ++i)
          if (tok[1] == names[i]) st = i;
        if (st < 0) return fail("state down, init, armed or active");
        port->state = st;
      } else if (k == "mtu") {
        if (!parse_u64(tok[1], u) || mtu_code_of(u) == 0) return fail("mtu 256, 512, 1024, 2048 or 4096");
        port->mtu_code = mtu_code_of(u);
      } else {
        if (!parse_u64(tok[1], u) || u > 0xffff) return fail("lid must fit 16 bits");
        port->lid = static_cast<uint16_t>(u);
      }
    } else if (k == "netdev") {
      if (!port) return fail("netdev outside a port");
      if (tok.size() < 3 || tok[1].size() > 15 || !parse_u64(tok[2], u) || u == 0 || u > 0x7fffffff)
        return fail("netdev <name> <ifindex> [addresses...]");
      Netdev nd;
      nd.name = tok[1];
      nd.ifindex = static_cast<unsigned>(u);
      for (size_t i = 3; i < tok.size(); ++i) {
        NetdevAddr a;
        if (inet_pton(AF_INET, tok[i].c_str(), a.addr.data()) == 1)
          a.family = AF_INET;
        else if (inet_pton(AF_INET6, tok[i].c_str(), a.addr.data()) == 1)
          a.family = AF_INET6;
        else
          return fail("bad address " + tok[i]);
        nd.addrs.push_back(a);
      }
      port->netdevs.push_back(nd);
    } else if (k == "interface") {
      if (!port) return fail("interface outside a port");
      if (!need(2) || tok[1].size() > 15) return fail("interface <name> (at most 15 characters)");
      if (!port->interface.empty()) return fail("a port takes one interface");
      port->interface = tok[1];
    } else if (k == "gid") {
      if (!port) return fail("gid outside a port");
      if (tok.size() < 4 || tok.size() > 5 || !parse_u64(tok[1], u) || u > 255)
        return fail("gid <index 0..255> <gid> <ib|roce_v1|roce_v2> [netdev]");
      GidEntry g;
      if (!parse_gid_text(tok[2], g.gid)) return fail("bad GID " + tok[2]);
      if (tok[3] == "ib")
        g.type = 0;
      else if (tok[3] == "roce_v1")
        g.type = 1;
      else if (tok[3] == "roce_v2")
        g.type = 2;
      else
        return fail("GID type ib, roce_v1 or roce_v2");
      // A dash means the same as leaving the netdev out.
      if (tok.size() == 5 && tok[4] != "-") g.netdev = tok[4];
      if (port->gids.count(static_cast<uint32_t>(u))) return fail("duplicate GID index");
      port->gids[static_cast<uint32_t>(u)] = g;
    } else {
      return fail("unknown keyword " + k);
    }
  }
  for (auto& d : t.devices) {
    if (d.ports.empty()) {
      lineno = 0;
      return fail("device " + d.name + " has no port");
    }
    for (auto& p : d.ports) {
      if (p.interface.empty()) continue;
      lineno = 0;
      const std::string where = d.name + " port " + std::to_string(p.num);
      if (!p.gids.empty() || !p.netdevs.empty())
        return fail(where + " takes its netdev and GIDs from interface " + p.interface + ": no netdev or gid lines");
      if (p.ib) return fail(where + " is InfiniBand: an interface's addresses make RoCE GIDs");
      unsigned ifindex = 0;
      std::vector<NetdevAddr> addrs;
      std::string why;
      // Interfaces are resolved after the whole text is read, so the order of a port's link_layer,
      // gid and interface lines does not matter.
      if (!interface_addrs(p.interface, ifindex, addrs, why)) return fail(where + ": " + why);
      if (!fill_port_from_interface(p, p.interface, ifindex, addrs))
        return fail(where + ": interface " + p.interface + " has more addresses than 128, the GID table's 256 entries");
    }
    for (auto& p : d.ports)
      for (auto& [idx, g] : p.gids) {
        // A GID's netdev must belong to the same port. Checking here lets a gid line come before
        // its netdev line.
        if (g.netdev.empty()) continue;
        bool found = false;
        for (auto& nd : p.netdevs) found = found || nd.name == g.netdev;
        if (!found) {
          lineno = 0;
          return fail("GID " + std::to_string(idx) + " of " + d.name + " names unknown netdev " + g.netdev);
        }
      }
  }
  return t;
}

// Returns the first match in device and port order, or 0, which neither a netdev line nor an
// interface can supply as an index.
unsigned ifindex_of(const Topology& t, const std::string& netdev) {
  for (auto& d : t.devices)
    for (auto& p : d.ports)
      for (auto& nd : p.netdevs)
        if (nd.name == netdev) return nd.ifindex;
  return 0;
}

// Initialising the static runs the loader once, even with concurrent first calls; later changes to
// the environment variable or file have no effect. Failures are printed to stderr and also
// returned in error.
const Topology& topology() {
  // Never destroyed: the fabric's detached progress and network threads may still read it
  // while the process runs its exit handlers.
  static const Topology& t = *new Topology([] {
    const char* path = std::getenv(SF_TOPOLOGY_ENV);
    if (!path || !*path) return default_topology();
    std::ifstream f(path);
    if (!f) {
      Topology bad;
      bad.error = std::string(path) + ": cannot be read";
      std::fprintf(stderr, "softfabric: topology %s\n", bad.error.c_str());
      return bad;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    Topology r = parse_topology(ss.str(), path);
    // Set after parsing because a failed parse returns a new object; the text is thus kept even
    // when error is set.
    r.source = ss.str();
    if (!r.error.empty()) std::fprintf(stderr, "softfabric: topology %s\n", r.error.c_str());
    return r;
  }());
  return t;
}

}  // namespace sf
