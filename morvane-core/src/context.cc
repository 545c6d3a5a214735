/*
 * Finds and opens RDMA devices through the verbs function table, then hands out completion queues
 * and memory regions tied to them. Every way of opening ends in open(): open_by_ip() scans GID
 * tables for an address and falls back to sysfs and open_rocev2(), which corrects the GID index
 * first. Scans use their own device list and short-lived contexts, and pass on only names, ports
 * and indexes. describe_devices() walks the same list for diagnostics and records a device's
 * failure instead of stopping. Contexts, PDs, CQs and MRs are adopted by owners right after
 * creation, so early returns release them.
 */
#include "morvane-core/src/context.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morvane-core/src/ifaddrs_source.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/sysfs.h"
#include "morvane-core/src/text.h"

namespace morvane_core {

namespace {

constexpr std::string_view kLogTarget = "morvane_core::context";
constexpr std::string_view kClassDir = "/sys/class/infiniband";

// The verbs device list, released on every path by its owner. `slots` are the list's
// entries as the library counts them (empty slots included, so "the first entry" keeps its
// meaning); `names` are the names of the non-empty ones, in list order.
struct DeviceSlots {
  DeviceList list;
  // These point to devices owned by `list`, so a slot may be used only while this struct lives.
  std::vector<ibv_device*> slots;
  std::vector<std::string> names;
};

// Device names are compared and reported in this converted form. A name taken from here can
// therefore be passed back to select_device() and match, even when the raw name is not valid
// UTF-8.
std::string device_name_of(ibv_device* device) {
  const char* name = verbs::api().get_device_name(device);
  return name ? utf8_lossy(name) : std::string();
}

// A null list is an error of the library or the system and carries an install hint; a list with no
// entries is reported as NoDevices. On success `slots` has at least one element, which
// select_device() relies on when it calls front().
Result<DeviceSlots, ContextError> take_device_list() {
  int count = 0;
  DeviceSlots d{DeviceList(verbs::api().get_device_list(&count)), {}, {}};
  if (!d.list) {
    return fail(ContextError::OpenDevice{context_detail::with_install_hint(context_detail::kDeviceList)});
  }
  if (count <= 0) return fail(ContextError::NoDevices{});
  d.slots.assign(d.list.get(), d.list.get() + count);
  for (ibv_device* device : d.slots) {
    if (device) d.names.push_back(device_name_of(device));
  }
  return d;
}

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Empty `name`: the first slot. Otherwise the first device with exactly that name.
Result<ibv_device*, ContextError> select_device(const DeviceSlots& d, std::string_view name) {
  if (name.empty()) {
    if (d.slots.front() == nullptr) return fail(ContextError::NoDevices{});
    return d.slots.front();
  }
  for (ibv_device* device : d.slots) {
    if (device && device_name_of(device) == name) return device;
  }
  return fail(ContextError::DeviceNotFound{std::string(name), join(d.names)});
}

// The copy length is that of Gid, 16 bytes, which is the size of the raw verbs GID.
Gid gid_bytes(const ibv_gid& gid) {
  Gid out;
  std::memcpy(out.data(), gid.raw, out.size());
  return out;
}

// The entry-by-entry table of libraries without _ibv_query_gid_table.
std::optional<std::vector<ibv_gid_entry>> read_gid_table_per_port(ibv_context* context, std::uint8_t port_count,
                                                                  const std::vector<ibv_port_attr>& ports,
                                                                  const verbs::Table& t) {
  const std::string device = device_name_of(context->device);
  std::vector<ibv_gid_entry> entries;
  // The counter is wider than the 8-bit port count, so a count of 255 still ends the loop. Ports
  // are numbered from 1 while `ports` is indexed from 0, hence p - 1.
  for (unsigned p = 1; p <= port_count; ++p) {
    const ibv_port_attr& attr = ports[p - 1];
    for (int i = 0; i < attr.gid_tbl_len; ++i) {
      ibv_gid gid;
      // One failed query drops the whole table, so callers never mistake a partial table for a
      // full one.
      if (t.query_gid(context, static_cast<std::uint8_t>(p), i, &gid) != 0) return std::nullopt;
      Gid bytes = gid_bytes(gid);
      // An all-zero GID marks an unused slot. Skipping it keeps the result to entries in use, and
      // e.gid_index keeps the slot number because positions in the result no longer match it.
      if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) continue;
      int sysfs_type = 0;
      if (t.query_gid_type(context, static_cast<std::uint8_t>(p), static_cast<unsigned>(i), &sysfs_type) != 0) {
        return std::nullopt;
      }
      ibv_gid_entry e{};
      e.gid = gid;
      e.gid_index = static_cast<std::uint32_t>(i);
      e.port_num = p;
      // The type read here sets only RoCE v2 apart. For other values the port's link layer
      // decides: IB on an InfiniBand port, RoCE v1 elsewhere.
      if (sysfs_type == verbs::kGidTypeSysfsRoceV2) {
        e.gid_type = IBV_GID_TYPE_ROCE_V2;
      } else {
        e.gid_type = attr.link_layer == IBV_LINK_LAYER_INFINIBAND ? IBV_GID_TYPE_IB : IBV_GID_TYPE_ROCE_V1;
      }
      // ndev_ifindex stays 0 when sysfs names no interface, and if_nametoindex also gives 0 for a
      // name it does not know. Zero thus means "no known interface" to describe_devices().
      if (auto ndev = gid_netdev(device, p, static_cast<unsigned>(i))) {
        e.ndev_ifindex = ::if_nametoindex(ndev->c_str());
      }
      entries.push_back(e);
    }
  }
  return entries;
}

// One class (global or link-local) of RoCE v2 entries when correcting a GID index: the
// requested index wins outright, otherwise the smallest one seen.
struct IndexPick {
  std::optional<std::uint8_t> index;
  bool fixed = false;

  // The result does not depend on table order. With 3 requested, seeing 5, 1, 3 moves the pick
  // from 5 to 1 to 3 and then fixes it; without the 3 it would stay at 1.
  void see(std::uint8_t candidate, std::uint8_t requested) {
    if (fixed) return;
    if (candidate == requested) {
      index = candidate;
      fixed = true;
    } else if (!index || candidate < *index) {
      index = candidate;
    }
  }
};

// The class is decided before the index: any global entry beats a link-local one, even if the
// link-local one was requested. With link-local at 1 and global at 3 and 5, a request for 1 yields
// 3, and a request for 5 yields 5. A port without RoCE v2 entries, such as an InfiniBand port,
// keeps the requested index.
std::uint8_t choose_rocev2_index(const std::vector<ibv_gid_entry>& table, std::uint8_t port, std::uint8_t requested) {
  IndexPick global;
  IndexPick link_local;
  for (const ibv_gid_entry& e : table) {
    if (e.port_num != port || e.gid_type != IBV_GID_TYPE_ROCE_V2) continue;
    const auto index = static_cast<std::uint8_t>(e.gid_index);
    (is_link_local_gid(gid_bytes(e.gid)) ? link_local : global).see(index, requested);
  }
  if (global.index) return *global.index;
  if (link_local.index) return *link_local.index;
  return requested;
}

// The name of the first interface that carries `ip` (and is `interface`, when given).
std::optional<std::string> interface_with(const IpAddr& ip, const std::optional<std::string>& interface) {
  auto addrs = ifaddrs::list();
  if (!addrs) return std::nullopt;
  for (const ifaddrs::InterfaceAddr& a : *addrs) {
    // Entries without an address in `addr` cannot match and must be skipped before the
    // dereference.
    if (!a.addr || *a.addr != ip) continue;
    if (!is_valid_utf8(a.name)) continue;
    if (interface && a.name != *interface) continue;
    return a.name;
  }
  return std::nullopt;
}

// Holds a copy of the name, so it outlives the directory listing it came from.
struct NetdevDevice {
  std::string device;
  std::uint8_t port;
};

// The RDMA device whose sysfs entry lists network interface `ifname`, and its port.
std::optional<NetdevDevice> device_of_netdev(const std::string& ifname) {
  auto entries = sysfs::list_dir(kClassDir);
  if (!entries) return std::nullopt;
  for (const std::string& entry : *entries) {
    if (!is_valid_utf8(entry)) continue;
    const std::string dir = fmt::format("{}/{}", kClassDir, entry);
    const std::string net = fmt::format("{}/device/net/{}", dir, ifname);
    // The device's own net directory is what links it to an interface; the first device that lists
    // `ifname` is taken.
    if (!sysfs::exists(net)) continue;
    // dev_port counts from 0; ports from 1.
    std::optional<std::uint8_t> port;
    if (auto text = sysfs::read_file(net + "/dev_port")) {
      auto dev_port = parse_u8(trim(*text));
      // A dev_port of 1 becomes port 2, accepted only if the device has a ports/2 directory. The
      // limit of 254 keeps the sum within 8 bits, as 255 + 1 would wrap to 0. If the file is
      // missing, unparsable or names a port that is not there, the lowest port is used.
      if (dev_port && *dev_port <= 254 && sysfs::is_dir(fmt::format("{}/ports/{}", dir, *dev_port + 1))) {
        port = static_cast<std::uint8_t>(*dev_port + 1);
      }
    }
    return NetdevDevice{entry, port ? *port : lowest_port(dir)};
  }
  return std::nullopt;
}

// Names the best match of the scan in open_by_ip() by value, since the device list and the
// scanning context are gone by the time it is opened.
struct GidCandidate {
  std::string device;
  std::uint8_t port;
  std::uint8_t gid_index;
  bool rocev2;
};

// The attributes are ints of the verbs ABI; a negative one is taken as no room at all.
std::uint64_t count_of(long long value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

DeviceLimits limits_of(const ibv_device_attr& a) {
  DeviceLimits l;
  l.max_qp = count_of(a.max_qp);
  l.max_cq = count_of(a.max_cq);
  l.max_cqe = count_of(a.max_cqe);
  l.max_qp_wr = count_of(a.max_qp_wr);
  l.max_srq_wr = count_of(a.max_srq_wr);
  // This attribute is already unsigned 64-bit, so it needs no check for a negative value.
  l.max_mr_size = a.max_mr_size;
  l.max_qp_init_rd_atom = count_of(a.max_qp_init_rd_atom);
  return l;
}

}  // namespace

// For device mlx5_0, port 1 and index 3 the file is
// /sys/class/infiniband/mlx5_0/ports/1/gid_attrs/ndevs/3. Trimming removes the line end, so the
// result can be compared directly with an interface name, as open_by_ip() does.
std::optional<std::string> gid_netdev(std::string_view device, unsigned port, unsigned gid_index) {
  auto content = sysfs::read_file(fmt::format("{}/{}/ports/{}/gid_attrs/ndevs/{}", kClassDir, device, port, gid_index));
  if (!content) return std::nullopt;
  std::string_view text = trim(*content);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The mask keeps the top two bits of the second byte, which completes the 10-bit prefix: fe80 and
// febf match, while fec0 does not.
bool is_link_local_gid(const Gid& gid) { return gid[0] == 0xfe && (gid[1] & 0xc0) == 0x80; }

// Only the success of the query counts; the attributes it fills in are dropped.
bool probe_dc_support(ibv_context* context) {
  mlx5dv_context attrs{};
  return verbs::api().dv_query_device(context, &attrs) == 0;
}

// The port attributes are read first because they size the buffer for the whole-table call and
// also feed the entry-by-entry fallback.
std::optional<std::vector<ibv_gid_entry>> read_gid_table(ibv_context* context, const verbs::Table& t) {
  ibv_device_attr device_attr{};
  if (t.query_device(context, &device_attr) != 0) return std::nullopt;
  std::vector<ibv_port_attr> ports(device_attr.phys_port_cnt);
  std::size_t total = 0;
  for (unsigned p = 1; p <= device_attr.phys_port_cnt; ++p) {
    if (verbs::query_port(context, static_cast<std::uint8_t>(p), &ports[p - 1], t) != 0) {
      return std::nullopt;
    }
    // A negative table length counts as 0 here; cast directly, it would become a huge size.
    total += static_cast<std::size_t>(std::max(ports[p - 1].gid_tbl_len, 0));
  }
  std::vector<ibv_gid_entry> entries(total);
  ssize_t n = verbs::query_gid_table(context, entries.data(), total, 0, t);
  if (n == -EOPNOTSUPP) {
    return read_gid_table_per_port(context, device_attr.phys_port_cnt, ports, t);
  }
  if (n < 0) return std::nullopt;
  // The buffer has room for every slot of every port, but the call returns only the entries it
  // filled. With two ports of 256 slots and 6 entries returned, 512 shrinks to 6; the min keeps
  // the size from ever growing past the buffer.
  entries.resize(std::min(static_cast<std::size_t>(n), total));
  return entries;
}

Result<DeviceContext, ContextError> DeviceContext::open(std::string_view name, std::uint8_t port,
                                                        std::uint8_t gid_index) {
  auto devices = take_device_list();
  MORVANE_RETURN_IF_ERROR(devices);
  auto device = select_device(*devices, name);
  MORVANE_RETURN_IF_ERROR(device);

  const verbs::Table& t = verbs::api();
  ibv_context* raw_context = t.open_device(*device);
  if (!raw_context) {
    return fail(ContextError::OpenDevice{std::string(context_detail::kOpenDevice)});
  }
  // From here on each return closes the device through its owner. The device list may be freed
  // when this function ends, because an opened context stays usable without it.
  ContextRef context = adopt_context(raw_context);
  ibv_pd* raw_pd = t.alloc_pd(raw_context);
  if (!raw_pd) return fail(ContextError::AllocPd{std::string(context_detail::kAllocPd)});
  // The PD's owner is given the context as well, since a device must not be closed before its PD
  // is deallocated.
  PdRef pd = adopt_pd(raw_pd, context);

  ibv_port_attr port_attr{};
  if (verbs::query_port(raw_context, port, &port_attr) != 0) {
    return fail(ContextError::QueryPort{port, context_detail::query_port(port)});
  }
  ibv_gid gid;
  if (t.query_gid(raw_context, port, gid_index, &gid) != 0) {
    return fail(ContextError::QueryGid{gid_index, port, context_detail::query_gid(port, gid_index)});
  }
  ibv_device_attr device_attr{};
  if (t.query_device(raw_context, &device_attr) != 0) {
    return fail(ContextError::OpenDevice{std::string(context_detail::kQueryDevice)});
  }

  // The object is filled only after the required queries have succeeded, so callers never receive
  // a half-opened context. The two steps that may still fail, the LID read and the DC probe, have
  // plain fallbacks: 0 and false.
  DeviceContext d;
  d.name_ = device_name_of(raw_context->device);
  d.port_ = port;
  d.gid_index_ = gid_index;
  d.gid_ = gid_bytes(gid);
  d.is_ib_ = port_attr.link_layer == IBV_LINK_LAYER_INFINIBAND;
  d.lid_ = d.is_ib_ ? read_port_lid(d.name_, port).value_or(0) : 0;
  d.active_mtu_ = static_cast<std::uint32_t>(port_attr.active_mtu);
  d.dc_supported_ = probe_dc_support(raw_context);
  d.limits_ = limits_of(device_attr);
  d.context_ = std::move(context);
  d.pd_ = std::move(pd);
  return d;
}

Result<DeviceContext, ContextError> DeviceContext::open_by_ip(const IpAddr& ip,
                                                              const std::optional<std::string>& interface) {
  const verbs::Table& t = verbs::api();
  const std::string ip_text = format_ip(ip);
  std::optional<GidCandidate> candidate;
  std::vector<std::string> mismatches;
  {
    auto devices = take_device_list();
    MORVANE_RETURN_IF_ERROR(devices);
    const Gid target = gid_of_ip(ip);
    for (ibv_device* device : devices->slots) {
      if (!device) continue;
      ibv_context* raw_context = t.open_device(device);
      // A device that cannot be opened or whose table cannot be read is passed over, so that it
      // does not hide a match on another device.
      if (!raw_context) continue;
      ContextRef scan = adopt_context(raw_context);  // closed when this device is done
      auto table = read_gid_table(raw_context);
      if (!table) continue;
      const std::string device_name = device_name_of(device);
      for (const ibv_gid_entry& e : *table) {
        // Ports and indexes beyond 8 bits cannot be opened; no real table has them.
        if (e.port_num > 0xff || e.gid_index > 0xff) continue;
        const auto port = static_cast<std::uint8_t>(e.port_num);
        const auto index = static_cast<std::uint8_t>(e.gid_index);
        ibv_gid gid;
        // The GID is read again through query_gid, the call open() uses, so a match rests on what
        // that index holds now rather than on the table entry.
        if (t.query_gid(raw_context, port, index, &gid) != 0) continue;
        if (gid_bytes(gid) != target) continue;
        if (interface) {
          auto ndev = gid_netdev(device_name, port, index);
          if (!ndev) {
            // A GID that matches but sits on another interface, or on one that cannot be read, is
            // remembered for the error message. It is never used as a candidate.
            mismatches.push_back(context_detail::gid_mismatch_unreadable(device_name, port, index));
            continue;
          }
          if (*ndev != *interface) {
            mismatches.push_back(context_detail::gid_mismatch(device_name, port, index, *ndev));
            continue;
          }
        }
        const bool rocev2 = e.gid_type == IBV_GID_TYPE_ROCE_V2;
        // The first match stands unless a later one is RoCE v2 and it is not. With the address at
        // index 2 as RoCE v1 and at index 3 as RoCE v2, index 3 is taken; a further RoCE v2 match
        // does not replace it.
        if (!candidate || (rocev2 && !candidate->rocev2)) {
          candidate = GidCandidate{device_name, port, index, rocev2};
        }
      }
    }
  }

  if (candidate) {
    log::debug(kLogTarget, "Resolved IP {} to RDMA device {} port {} GID index {} (RoCEv2={})", ip_text,
               candidate->device, candidate->port, candidate->gid_index, candidate->rocev2);
    // The index goes to open() unchanged. Going through open_rocev2() could move it to another
    // entry, whose GID does not carry the requested address.
    return open(candidate->device, candidate->port, candidate->gid_index);
  }
  // When the address was found only on other interfaces, the search stops here with the reasons.
  // The sysfs fallback is left for the case where no GID matched at all.
  if (interface && !mismatches.empty()) {
    return fail(
        ContextError::OpenDevice{context_detail::gid_on_other_interface(ip_text, *interface, join(mismatches))});
  }

  // No GID carries the address (normal on InfiniBand): find the interface that does.
  std::optional<NetdevDevice> mapped;
  if (auto ifname = interface_with(ip, interface)) mapped = device_of_netdev(*ifname);
  if (!mapped) {
    return fail(ContextError::OpenDevice{context_detail::no_device_for_ip(ip_text, interface.value_or(std::string()))});
  }
  log::debug(kLogTarget,
             "Resolved IP {} to RDMA device {} port {} via the sysfs netdev mapping (no GID "
             "matched; expected on InfiniBand)",
             ip_text, mapped->device, mapped->port);
  // Index 0 is only a starting point: open_rocev2() moves it to a RoCE v2 entry if the port has
  // one, and otherwise 0 is opened.
  return open_rocev2(mapped->device, mapped->port, 0);
}

Result<DeviceContext, ContextError> DeviceContext::open_rocev2(std::string_view name, std::uint8_t port,
                                                               std::uint8_t gid_index) {
  std::uint8_t chosen = gid_index;
  {
    auto devices = take_device_list();
    MORVANE_RETURN_IF_ERROR(devices);
    auto device = select_device(*devices, name);
    MORVANE_RETURN_IF_ERROR(device);
    // Without a readable table the requested index stands; open() reports what is wrong.
    if (ibv_context* raw_context = verbs::api().open_device(*device)) {
      ContextRef scan = adopt_context(raw_context);
      if (auto table = read_gid_table(raw_context)) {
        chosen = choose_rocev2_index(*table, port, gid_index);
      }
    }
    // The message needs *device, which belongs to the list, so it is written before the block
    // releases that list.
    if (chosen != gid_index) {
      log::debug(kLogTarget,
                 "open_rocev2: device {} port {}: selected global RoCEv2 GID index {} "
                 "(requested {} was not a global RoCEv2 entry)",
                 device_name_of(*device), port, chosen, gid_index);
    }
  }
  return open(name, port, chosen);
}

std::string DeviceContext::device_name() const { return device_name_of(context_->device); }

std::optional<std::string> DeviceContext::netdev() const { return gid_netdev(device_name(), port_, gid_index_); }

// A null channel means that the CQ raises no completion events and has to be polled.
Result<CqRef, ContextError> DeviceContext::create_cq(int cqe) const { return create_cq(cqe, nullptr); }

Result<CqRef, ContextError> DeviceContext::create_cq(int cqe, const ChannelRef& channel) const {
  // The verbs attribute is unsigned; a negative count would turn into a huge request.
  if (cqe < 0) {
    // No verbs call has run at this point to set errno, so it is set by hand to the code for a bad
    // argument.
    errno = EINVAL;
    return fail(ContextError::CreateCq{std::string(context_detail::kCreateCq)});
  }
  ibv_cq_init_attr_ex attr{};
  attr.cqe = static_cast<std::uint32_t>(cqe);
  attr.cq_context = nullptr;
  attr.channel = channel.get();
  attr.comp_vector = 0;
  attr.wc_flags = IBV_WC_STANDARD_FLAGS;
  ibv_cq_ex* cq = verbs::create_cq_ex(context_.get(), &attr);
  if (!cq) return fail(ContextError::CreateCq{std::string(context_detail::kCreateCq)});
  // With a channel, the CQ's owner takes that reference too, because a channel cannot be destroyed
  // while a CQ still uses it.
  if (channel) return adopt_cq(cq, context_, channel);
  return adopt_cq(cq, context_);
}

Result<MrRef, ContextError> DeviceContext::register_mr(void* addr, std::size_t len) const {
  // Verbs requires local write wherever remote write is granted, so the first flag cannot be
  // dropped on its own.
  return register_with(addr, len, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
}

Result<MrRef, ContextError> DeviceContext::register_source(const void* addr, std::size_t len) const {
  // The verbs call takes a mutable pointer; a region without access flags is never written.
  return register_with(const_cast<void*>(addr), len, 0);
}

// Both kinds of registration end here and differ only in the access flags. A failure reports the
// address and length asked for, and the region's owner receives the PD.
Result<MrRef, ContextError> DeviceContext::register_with(void* addr, std::size_t len, int access) const {
  ibv_mr* mr = verbs::api().reg_mr(pd_.get(), addr, len, access);
  if (!mr) {
    return fail(
        ContextError::RegisterMr{std::string(context_detail::kRegMr), reinterpret_cast<std::uint64_t>(addr), len});
  }
  return adopt_mr(mr, pd_);
}

// Only a failure to get the device list, or an empty list, fails the whole call. Problems below
// that level are stored in the facts of the device concerned.
Result<std::vector<DeviceFacts>, ContextError> describe_devices() {
  auto devices = take_device_list();
  if (!devices) return fail(std::move(devices).error());
  const verbs::Table& t = verbs::api();
  std::vector<DeviceFacts> out;
  for (ibv_device* device : devices->slots) {
    if (device == nullptr) continue;
    DeviceFacts facts;
    facts.name = device_name_of(device);
    ibv_context* raw = t.open_device(device);
    if (raw == nullptr) {
      facts.problem = std::string(context_detail::kOpenDevice);
      out.push_back(std::move(facts));
      continue;
    }
    // Owned per iteration, so each device is closed before the next one is opened.
    const ContextRef context = adopt_context(raw);
    if (t.query_device(context.get(), &facts.attr) != 0) {
      facts.problem = "failed to query the device";
      out.push_back(std::move(facts));
      continue;
    }
    // comp_mask is also an input: it tells the mlx5 query which optional fields to fill in, so it
    // must be set before the call.
    facts.dv.comp_mask = MLX5DV_CONTEXT_MASK_DC_ODP_CAPS | MLX5DV_CONTEXT_MASK_DCI_STREAMS;
    facts.dc_supported = t.dv_query_device(context.get(), &facts.dv) == 0;
    for (unsigned p = 1; p <= facts.attr.phys_port_cnt; ++p) {
      PortFacts port;
      port.number = static_cast<std::uint8_t>(p);
      // A port that cannot be queried is left out. The list can thus be shorter than
      // phys_port_cnt, and a port is identified by its `number`, not by its position.
      if (verbs::query_port(context.get(), port.number, &port.attr, t) != 0) continue;
      if (port.attr.link_layer == IBV_LINK_LAYER_INFINIBAND) {
        port.sysfs_lid = read_port_lid(facts.name, port.number);
      }
      facts.ports.push_back(port);
    }
    // `gids` stays absent if the table cannot be read, whereas a table without entries gives an
    // empty vector.
    if (auto table = read_gid_table(context.get(), t)) {
      std::vector<GidFacts> gids;
      for (const ibv_gid_entry& e : *table) {
        GidFacts g;
        g.port = e.port_num;
        g.index = e.gid_index;
        g.gid = gid_bytes(e.gid);
        g.type = e.gid_type;
        g.ndev_ifindex = e.ndev_ifindex;
        char ifname[IF_NAMESIZE] = {};
        // The kernel's name for the index is preferred. If the index is 0 or no longer resolves,
        // for instance because the interface has gone, sysfs is asked instead and may also give
        // nothing.
        if (e.ndev_ifindex != 0 && ::if_indextoname(e.ndev_ifindex, ifname) != nullptr) {
          g.netdev = std::string(ifname);
        } else {
          g.netdev = gid_netdev(facts.name, e.port_num, e.gid_index);
        }
        gids.push_back(std::move(g));
      }
      facts.gids = std::move(gids);
    }
    out.push_back(std::move(facts));
  }
  return out;
}

}  // namespace morvane_core
