// Control interface beyond fault injection (faults.cc) and the arena (arena.cc): live-object
// counters, the sysfs fixture, the private sysfs tree and topology queries.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "softfabric/src/fabric.h"

using namespace sf;

namespace {

// Creates each prefix of the path in turn. For "/a/b" the search starts past the leading slash, so
// the prefixes are "/a" and then "/a/b". EEXIST counts as success, which lets several files share
// parents and several processes build at once. An empty path creates nothing and returns 0.
int mkdirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// Replaces the file's whole content, making its parent directories first. Returns -1 with errno
// set.
int write_file(const std::string& path, const std::string& text) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && mkdirs(path.substr(0, slash)) != 0) return -1;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so the file is closed even after a short write. Its
  // result counts because buffered text may only fail to reach the disk at this point.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Most significant 16 bits first: 0x0123456789abcdef gives "0123:4567:89ab:cdef". The newline is
// included here, whereas gid_text leaves it to its caller.
std::string guid_text(uint64_t g) {
  char b[24];
  std::snprintf(b, sizeof(b), "%04x:%04x:%04x:%04x\n", static_cast<unsigned>(g >> 48) & 0xffff,
                static_cast<unsigned>(g >> 32) & 0xffff, static_cast<unsigned>(g >> 16) & 0xffff,
                static_cast<unsigned>(g) & 0xffff);
  return b;
}

// The directory is the user's own and no one else's, or it is not used.
bool private_dir(const std::string& path) {
  // An existing directory is accepted at this step and judged by the checks below. lstat looks at
  // the name itself, so a symbolic link is refused even when it leads to a directory of this user.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// FTW_DEPTH visits contents before their directory, which remove() needs to find empty; FTW_PHYS
// keeps the walk from following links out of the tree. Failures are ignored, and a missing path is
// a no-op.
void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

std::string gid_text(const Gid& g) {
  char b[48];
  std::snprintf(b, sizeof(b), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return b;
}

}  // namespace

// Stops at the first failure with -1 and leaves what it has written so far; sysfs_root therefore
// points it at a staging directory that it can discard.
SF_EXPORT int sf_write_sysfs_fixture(const char* root) {
  if (!root || !*root) {
    errno = EINVAL;
    return -1;
  }
  const Topology& t = topology();
  if (!t.error.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string r(root);
  std::string ib = r + "/class/infiniband/";
  // Indexed by the numeric value of Port::state, so the order of the entries matters.
  static const char* states[] = {"0: NOP", "1: DOWN", "2: INIT", "3: ARMED", "4: ACTIVE"};
  for (const Device& d : t.devices) {
    std::string dev = ib + d.name;
    if (write_file(dev + "/device/numa_node", std::to_string(d.numa_node) + "\n") != 0) return -1;
    // What an mlx5 RoCE device shows in sysfs, as far as this fabric has it.
    const std::pair<const char*, std::string> files[] = {
        {"node_guid", guid_text(d.node_guid)},
        {"sys_image_guid", guid_text(d.node_guid)},
        {"node_type", "1: CA\n"},
        {"node_desc", std::string(d.name) + " softfabric\n"},
        {"board_id", "SF_" + std::to_string(4119000 + static_cast<int>(&d - t.devices.data())) + "\n"},
        {"fw_ver", std::string(kFwVer) + "\n"},
        {"hw_rev", "0x0\n"},
        {"hca_type", "softfabric\n"},
    };
    for (auto& [name, text] : files)
      if (write_file(dev + "/" + name, text) != 0) return -1;
    // The device's position in the topology numbers its uverbs entry. The subtraction works only
    // because d is a reference into t.devices, not a copy.
    const std::string uverbs = r + "/class/infiniband_verbs/uverbs" + std::to_string(&d - t.devices.data());
    if (write_file(uverbs + "/ibdev", d.name + "\n") != 0) return -1;
    if (write_file(uverbs + "/abi_version", "1\n") != 0) return -1;
    for (const Port& p : d.ports) {
      std::string pd = dev + "/ports/" + std::to_string(p.num);
      char lid[16];
      std::snprintf(lid, sizeof(lid), "0x%x\n", p.lid);
      if (write_file(pd + "/lid", lid) != 0) return -1;
      if (write_file(pd + "/state", std::string(states[p.state]) + "\n") != 0) return -1;
      if (write_file(pd + "/link_layer", p.ib ? "InfiniBand\n" : "Ethernet\n") != 0) return -1;
      if (write_file(pd + "/phys_state", p.state == IBV_PORT_ACTIVE ? "5: LinkUp\n" : "3: Disabled\n") != 0) return -1;
      if (write_file(pd + "/rate", "100 Gb/sec (4X EDR)\n") != 0) return -1;
      char cap[16];
      std::snprintf(cap, sizeof(cap), "0x%08x\n", port_cap_flags(p));
      if (write_file(pd + "/cap_mask", cap) != 0) return -1;
      // Made up front so that both directories exist even for a port without GIDs, or whose GIDs
      // name no netdev.
      if (mkdirs(pd + "/gid_attrs/ndevs") != 0 || mkdirs(pd + "/gid_attrs/types") != 0) return -1;
      for (auto& [idx, g] : p.gids) {
        std::string i = std::to_string(idx);
        if (write_file(pd + "/gids/" + i, gid_text(g.gid) + "\n") != 0) return -1;
        if (!g.netdev.empty() && write_file(pd + "/gid_attrs/ndevs/" + i, g.netdev + "\n") != 0) return -1;
        const char* ty = g.type == 2 ? "RoCE v2\n" : "IB/RoCE v1\n";
        if (write_file(pd + "/gid_attrs/types/" + i, ty) != 0) return -1;
      }
      // dev_port counts from zero while port numbers start at one: port 1 is written as 0.
      for (const Netdev& nd : p.netdevs)
        if (write_file(dev + "/device/net/" + nd.name + "/dev_port", std::to_string(p.num - 1) + "\n") != 0) return -1;
    }
  }
  // A copy, since nodes that only a device mentions are added with an empty CPU list.
  std::map<int, std::string> nodes = t.numa_cpus;
  for (const Device& d : t.devices)
    if (d.numa_node >= 0 && !nodes.count(d.numa_node)) nodes[d.numa_node] = "";
  long ncpu = sysconf(_SC_NPROCESSORS_CONF);
  if (ncpu < 1) ncpu = 1;
  for (auto& [n, cpus] : nodes) {
    std::string text = cpus;
    // Without a CPU list, node 0 gets every configured CPU (8 CPUs give "0-7", one gives "0") and
    // other nodes get an empty line.
    if (text.empty()) text = n == 0 ? (ncpu > 1 ? "0-" + std::to_string(ncpu - 1) : "0") : "";
    if (write_file(r + "/devices/system/node/node" + std::to_string(n) + "/cpulist", text + "\n") != 0) return -1;
  }
  return 0;
}

// Returns the number of addresses that exist, not the number stored, so a caller can pass max 0
// with a null out to learn the size, then call again.
SF_EXPORT int sf_list_netdev_addrs(struct sf_netdev_addr* out, int max) {
  const Topology& t = topology();
  if (!t.error.empty() || max < 0 || (max > 0 && !out)) {
    errno = EINVAL;
    return -1;
  }
  int n = 0;
  for (const Device& d : t.devices)
    for (const Port& p : d.ports)
      for (const Netdev& nd : p.netdevs)
        for (const NetdevAddr& a : nd.addrs) {
          if (n < max) {
            sf_netdev_addr& o = out[n];
            // Clears the 12 bytes an IPv4 address leaves unused in addr.
            std::memset(&o, 0, sizeof(o));
            std::snprintf(o.ifname, sizeof(o.ifname), "%s", nd.name.c_str());
            std::snprintf(o.device, sizeof(o.device), "%s", d.name.c_str());
            o.port = p.num;
            o.ifindex = nd.ifindex;
            o.family = a.family;
            std::memcpy(o.addr, a.addr.data(), a.family == AF_INET ? 4 : 16);
          }
          ++n;
        }
  return n;
}

const std::string& sf::sysfs_root() {
  // Evaluated once per process, on first use. A failure is kept too: later calls return the same
  // empty string without trying again.
  static const std::string root = []() -> std::string {
    const Topology& t = topology();
    if (!t.error.empty()) return "";
    // A host's tree is mounted in its place before any of its processes starts.
    if (!t.sysfs_root.empty()) return t.sysfs_root;
    const char* tmp = std::getenv("TMPDIR");
    std::string base =
        std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/softfabric-sysfs-" + std::to_string(geteuid());
    if (!private_dir(base)) return "";
    // One tree per topology (and layout of the tree), shared by every process that uses it.
    char name[48];
    std::snprintf(name, sizeof(name), "/v1-%016zx", std::hash<std::string>{}(t.source));
    std::string final_dir = base + name;
    struct stat st;
    // A directory under the final name is complete, because it only gets that name by the rename
    // below.
    if (lstat(final_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return final_dir;
    // The pid keeps concurrent builders apart, and staging beside the final name keeps the rename
    // within one filesystem. Removal first clears what an earlier process with the same pid may
    // have left.
    std::string staging = final_dir + ".tmp" + std::to_string(getpid());
    remove_tree(staging);
    if (sf_write_sysfs_fixture(staging.c_str()) != 0) {
      remove_tree(staging);
      return "";
    }
    if (rename(staging.c_str(), final_dir.c_str()) != 0) remove_tree(staging);  // another process won
    // Checked again because the rename may also have failed with no other tree in place; the
    // result is then empty.
    return lstat(final_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? final_dir : "";
  }();
  return root;
}

// --- counters ---

namespace {
// Relaxed order suffices for these counters: they are plain tallies, and no other data is
// published through them.
std::atomic<long> g_live[SF_OBJ_COUNT];
std::atomic<long> g_unmapped_deregs{0};
}  // namespace

// Delta is negative when objects go away. The kind is used as an index unchecked, so it must be
// below SF_OBJ_COUNT; sf_live_objects does check and answers 0 outside the range.
void sf::count_obj(sf_obj kind, long delta) { g_live[kind].fetch_add(delta, std::memory_order_relaxed); }

void sf::count_unmapped_deregistration() { g_unmapped_deregs.fetch_add(1, std::memory_order_relaxed); }

SF_EXPORT long sf_live_objects(enum sf_obj kind) {
  if (kind < 0 || kind >= SF_OBJ_COUNT) return 0;
  return g_live[kind].load(std::memory_order_relaxed);
}

SF_EXPORT long sf_unmapped_deregistrations(void) { return g_unmapped_deregs.load(std::memory_order_relaxed); }
