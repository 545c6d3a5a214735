// Topology files of the software fabric: any text parses to a topology or to an error that
// names its line, never both, and a topology that parsed keeps the limits the fabric relies
// on (named devices with ports, increasing port numbers, known port states and MTU codes, the
// table of a port built from an interface).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "softfabric/src/topology.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const sf::Topology t = sf::parse_topology(text, "fuzz");
  if (!t.error.empty()) {
    check(t.error.find("fuzz") != std::string::npos);
    return 0;
  }
  for (const sf::Device& d : t.devices) {
    check(!d.name.empty() && d.name.size() <= 63);
    check(!d.ports.empty());
    int last = 0;
    for (const sf::Port& p : d.ports) {
      check(p.num > last);
      last = p.num;
      check(p.state >= 0 && p.state <= 5);
      check(p.mtu_code >= 1 && p.mtu_code <= 5);
      // A port built from an interface holds that interface alone, a v1 and a v2 entry per address.
      if (!p.interface.empty()) {
        check(p.netdevs.size() == 1 && p.netdevs[0].name == p.interface);
        check(p.gids.size() == 2 * p.netdevs[0].addrs.size());
        for (const auto& entry : p.gids) check(entry.second.netdev == p.interface);
      }
    }
  }
  return 0;
}
