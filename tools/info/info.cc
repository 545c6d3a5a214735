// tavrin-info: what a host offers to tavrin and why the library picks what it picks.
//
//   tavrin-info [--json]                      devices, ports, DC capabilities, GID tables
//   tavrin-info resolve <address> [--json]    what a node opens for an address string
//   tavrin-info config [--set f=v]... [--peers n] [-d address] [--json]
//                                             the values a NIC derives from a record
//   tavrin-info stats [--pid n] [--dir d] [--json | --prometheus]
//                                             what running processes publish (telemetry)
//   tavrin-info top [--pid n] [--dir d] [--count n]
//                                             their rates, refreshed every second
//
// Device selection and the configuration rules are the library's own code (the RDMA core
// and the library's internal component); this program only shows their inputs and results.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvane-core/src/addr.h"
#include "morvane-core/src/context.h"
#include "morvane-core/src/dcb.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/sysfs.h"
#include "morvane-core/src/text.h"
#include "tavrin/src/affinity.h"
#include "tavrin/src/event_loop.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/peer.h"
#include "tavrin/src/telemetry.h"
#include "tools/common/config_fields.h"
#include "tools/common/json.h"
#include "tools/common/version.h"
#include "tools/info/stats.h"

namespace {

using morvane_core::DeviceFacts;
using morvane_core::Gid;
using morvane_core::GidFacts;
using tavrin_tools::json_string_array;
using tavrin_tools::JsonObject;

// Printed to stdout by --help, which then exits with 0. The exit status paragraph is a promise to
// scripts: usage_error gives 2, the commands themselves return 0 or 1. A new option has to be
// added in four places that nothing ties together: this text, the table of long options in main,
// the switch in handle, and the checks after parsing that tie options to commands.
const char kUsage[] = R"(Usage:
  tavrin-info [--json]                  every RDMA device: ports, state, link layer, speed,
                                        LID, NUMA node, local CPUs, DC capabilities and the
                                        GID table (index, type, address, interface)
  tavrin-info resolve <address> [--json]
                                        what a tavrin node opens for <address> (an IP address,
                                        dev, dev:gid-index or dev:port:gid-index), step by
                                        step, and the lossless RoCE settings it would detect
  tavrin-info config [--set <field>=<value>]... [--peers <n>] [-d <address>] [--json]
                                        the effective values a NIC derives from the
                                        configuration record, and the per-peer credit cap for
                                        <n> peers; with -d, the traffic class detected there
  tavrin-info stats [--pid <n>] [--dir <dir>] [--json | --prometheus]
                                        the counters of every NIC and the flow state towards
                                        every peer NIC that running processes publish in <dir>
                                        (default: $TAVRIN_TELEMETRY_DIR), as a table, JSON or
                                        the Prometheus text format; files of processes that
                                        no longer run are removed
  tavrin-info top [--pid <n>] [--dir <dir>] [--count <n>]
                                        rates of the same counters, refreshed every second
                                        (<n> times; until interrupted without --count)
  --set help                            lists the fields of the configuration record
  --version                             the versions of this tool, the library and the fabric,
                                        if it runs on one

Exit status: 0, or 1 when the address cannot be opened, the record is refused, or telemetry
cannot be read (the directory, a refused file, a --pid that publishes nothing); 2 for a bad
command line.
)";

// Ends the process with status 2, so code after a call may rely on the checked condition. Callers
// depend on [[noreturn]]: main ends in such a call without a return statement. The text goes to
// stderr, which keeps stdout free for JSON or Prometheus output.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "tavrin-info: %s\n(tavrin-info --help shows the usage)\n", text.c_str());
  std::exit(2);
}

std::string gid_text(const Gid& gid) { return morvane_core::format_ip(morvane_core::IpAddr::v6(gid)); }

// Two digits per byte with the leading zero kept, in stored order and without separators. Without
// the padding the bytes 0a 0b would come out as "ab", the same as a single byte ab.
std::string gid_hex(const Gid& gid) {
  std::string s;
  for (const auto b : gid) s += fmt::format("{:02x}", b);
  return s;
}

// These strings also appear as "type" and "gid_type" in the JSON output, so rewording one changes
// what scripts compare against, not just the table on the terminal.
const char* gid_type_name(std::uint32_t type) {
  switch (type) {
    case IBV_GID_TYPE_IB:
      return "IB";
    case IBV_GID_TYPE_ROCE_V1:
      return "RoCE v1";
    case IBV_GID_TYPE_ROCE_V2:
      return "RoCE v2";
    default:
      return "unknown";
  }
}

// The names are the verbs enumerators without their prefix and also go into the JSON output as
// "state". A state not listed here prints as "unknown" instead of stopping the listing.
const char* port_state_name(ibv_port_state s) {
  switch (s) {
    case IBV_PORT_NOP:
      return "NOP";
    case IBV_PORT_DOWN:
      return "DOWN";
    case IBV_PORT_INIT:
      return "INIT";
    case IBV_PORT_ARMED:
      return "ARMED";
    case IBV_PORT_ACTIVE:
      return "ACTIVE";
    case IBV_PORT_ACTIVE_DEFER:
      return "ACTIVE_DEFER";
    default:
      return "unknown";
  }
}

const char* link_layer_name(std::uint8_t l) {
  switch (l) {
    case IBV_LINK_LAYER_INFINIBAND:
      return "InfiniBand";
    case IBV_LINK_LAYER_ETHERNET:
      return "Ethernet";
    default:
      return "unspecified";
  }
}

// The verbs MTU enumeration counts from 1 for 256 bytes, doubling at each step: code 1 gives 128
// << 1 = 256, code 3 gives 1024, code 5 gives 4096. Other codes return 0, and the range check also
// keeps a large code from shifting past the width of the type.
unsigned mtu_bytes(std::uint32_t code) { return code >= 1 && code <= 5 ? 128u << code : 0; }

// Width and signalling rate of a port as ibv_port_attr encodes them, and the nominal data
// rate they make.
struct Speed {
  // 0 when the width code is not one port_speed knows; gbits is then 0 as well.
  unsigned lanes;
  const char* name;
  // Lanes times the nominal rate of one lane in Gb/s, so 0 means that the width or the speed code
  // was not recognised, not that the port is idle.
  double gbits;
};

// Both attributes are one-bit codes, not quantities, and the width codes do not grow with the lane
// count: 2 means 4 lanes while 16 means 2. For example width 2 with speed 32 is 4 lanes of EDR at
// 25, hence 100 Gb/s. The two switches are independent, so an unknown speed still reports the
// right number of lanes.
Speed port_speed(const ibv_port_attr& a) {
  unsigned lanes = 0;
  switch (a.active_width) {
    case 1:
      lanes = 1;
      break;
    case 2:
      lanes = 4;
      break;
    case 4:
      lanes = 8;
      break;
    case 8:
      lanes = 12;
      break;
    case 16:
      lanes = 2;
      break;
    default:
      break;
  }
  const char* name = "unknown";
  double lane = 0;
  switch (a.active_speed) {
    case 1:
      name = "SDR";
      lane = 2.5;
      break;
    case 2:
      name = "DDR";
      lane = 5;
      break;
    case 4:
      name = "QDR";
      lane = 10;
      break;
    case 8:
      name = "FDR10";
      lane = 10;
      break;
    case 16:
      name = "FDR";
      lane = 14;
      break;
    case 32:
      name = "EDR";
      lane = 25;
      break;
    case 64:
      name = "HDR";
      lane = 50;
      break;
    case 128:
      name = "NDR";
      lane = 100;
      break;
    default:
      break;
  }
  // An unmatched code leaves its factor at 0, which makes the product 0 rather than a guess.
  return Speed{lanes, name, lanes * lane};
}

// Folds two cases into nullopt: a file that cannot be read and one that holds nothing but white
// space. Callers therefore never have to tell an empty string from a value.
std::optional<std::string> sysfs_text(const std::string& path) {
  auto content = morvane_core::sysfs::read_file(path);
  if (!content) return std::nullopt;
  const std::string_view t = morvane_core::trim(*content);
  if (t.empty()) return std::nullopt;
  // t only views the characters held by content, which dies with this call, so the result has to
  // be a copy.
  return std::string(t);
}

// ---- Device listing ----

struct Placement {
  std::optional<std::int32_t> numa_node;
  std::optional<std::string> local_cpus;
};

// Collects where the device sits in the machine from two independent sources. Either field may
// stay empty; the listing then shows "unknown" or a JSON null and does not treat it as an error.
Placement placement_of(const std::string& device) {
  Placement p;
  p.numa_node = tavrin::rdma_device_numa_node(device);
  p.local_cpus = sysfs_text(fmt::format("/sys/class/infiniband/{}/device/local_cpulist", device));
  // The device's own CPU list is preferred. If it is missing or blank, the list of its NUMA node
  // stands in: node 1 leads to /sys/devices/system/node/node1/cpulist. Without a known node there
  // is no path to build, and the list stays empty.
  if (!p.local_cpus && p.numa_node) {
    p.local_cpus = sysfs_text(fmt::format("/sys/devices/system/node/node{}/cpulist", *p.numa_node));
  }
  return p;
}

// One GID table entry as a JSON object, joined by list_devices into the "gids" array of the port
// that owns it. The address is given both in IP notation and as plain hex, so a script can compare
// bytes without parsing the notation.
std::string gid_json(const GidFacts& g) {
  JsonObject j;
  j.add("port", g.port)
      .add("index", g.index)
      .add("type", gid_type_name(g.type))
      .add("gid", gid_text(g.gid))
      .add("gid_hex", gid_hex(g.gid))
      .add("link_local", morvane_core::is_link_local_gid(g.gid))
      .add("ifindex", g.ndev_ifindex);
  // The key is written in both cases, with null for an unknown interface, so readers can count on
  // its presence and need not tell a missing key from a missing name.
  if (g.netdev)
    j.add("netdev", *g.netdev);
  else
    j.add_raw("netdev", "null");
  return j.str();
}

// The kind tavrin_last_error_code reports when tavrin_init fails with this error.
unsigned error_code_of(const morvane_core::ContextError& error) {
  return tavrin::TavError{tavrin::TavError::ContextFailed{error}}.code();
}

// Produces its two formats differently: text is printed device by device, while JSON is gathered
// in list and printed once at the end as a single document. A device that reports a problem is
// shown with it and does not change the exit status; 1 is returned when the devices cannot be
// described at all.
int list_devices(bool json) {
  auto devices = morvane_core::describe_devices();
  // In JSON mode the failure is a document on stdout, so a script always has something to parse;
  // in text mode it goes to stderr.
  if (!devices) {
    if (json)
      std::printf("%s\n", JsonObject::document().add("error", devices.error().message()).str().c_str());
    else
      std::fprintf(stderr, "tavrin-info: %s\n", devices.error().message().c_str());
    return 1;
  }
  std::string list;
  for (const DeviceFacts& d : *devices) {
    // Taken before the problem check because it does not depend on the device's verbs data. JSON
    // therefore gives the placement even of a device with a problem, where the text form prints
    // the error alone.
    const Placement place = placement_of(d.name);
    if (json) {
      JsonObject j;
      j.add("name", d.name);
      if (d.problem) j.add("error", *d.problem);
      // Converted to double to fit the overload that takes an optional number. Every 32-bit
      // integer is exact in a double, so nothing is rounded.
      j.add("numa_node", place.numa_node ? std::optional<double>(*place.numa_node) : std::nullopt);
      if (place.local_cpus)
        j.add("local_cpus", *place.local_cpus);
      else
        j.add_raw("local_cpus", "null");
      // An object with "error" stops after the placement keys. Readers have to look for "error"
      // before they expect "dc", "ports" or the limits.
      if (!d.problem) {
        // fw_ver is a fixed-size character array. Bounding the length by the array size keeps the
        // read inside it even if the text fills it without a terminating NUL.
        j.add("fw_ver", std::string(d.attr.fw_ver, strnlen(d.attr.fw_ver, sizeof d.attr.fw_ver)))
            .add("max_qp", d.attr.max_qp)
            .add("max_qp_wr", d.attr.max_qp_wr)
            .add("max_cqe", d.attr.max_cqe)
            .add("max_srq_wr", d.attr.max_srq_wr)
            .add("max_qp_rd_atom", d.attr.max_qp_rd_atom);
        JsonObject dc;
        dc.add("supported", d.dc_supported);
        // The direct-verbs data in d.dv is used solely when DC is supported; otherwise "dc" holds
        // just "supported": false.
        if (d.dc_supported) {
          dc.add("flags", std::uint64_t{d.dv.flags}).add("comp_mask", std::uint64_t{d.dv.comp_mask});
          // comp_mask tells which optional members the driver filled in. A member whose bit is not
          // set carries no information, so its key is left out instead of being reported as 0.
          if (d.dv.comp_mask & MLX5DV_CONTEXT_MASK_DC_ODP_CAPS) dc.add("dc_odp_caps", std::uint64_t{d.dv.dc_odp_caps});
          if (d.dv.comp_mask & MLX5DV_CONTEXT_MASK_DCI_STREAMS) {
            // Both values are base-2 logarithms, so 3 stands for 8 streams. The spelling
            // "concurent" is that of the mlx5dv header and cannot be corrected here, while the
            // JSON key uses the usual one.
            dc.add("dci_streams_max_log_concurrent", unsigned{d.dv.dci_streams_caps.max_log_num_concurent})
                .add("dci_streams_max_log_errored", unsigned{d.dv.dci_streams_caps.max_log_num_errored});
          }
        }
        j.add_raw("dc", dc.str());
        std::string ports;
        // d.gids is one table for the whole device. Each port picks out its own entries by number,
        // so the nested loop walks the full table once per port.
        for (const auto& p : d.ports) {
          const Speed sp = port_speed(p.attr);
          JsonObject pj;
          pj.add("port", unsigned{p.number})
              .add("state", port_state_name(p.attr.state))
              .add("link_layer", link_layer_name(p.attr.link_layer))
              .add("active_mtu", mtu_bytes(p.attr.active_mtu))
              .add("width", sp.lanes)
              .add("speed", sp.name)
              .add("gbits", sp.gbits)
              .add("lid", unsigned{p.attr.lid})
              .add("sysfs_lid", p.sysfs_lid ? std::optional<double>(*p.sysfs_lid) : std::nullopt)
              .add("gid_tbl_len", p.attr.gid_tbl_len);
          std::string gids;
          if (d.gids) {
            for (const GidFacts& g : *d.gids) {
              // The separator goes in front of each element except the first, which leaves no
              // trailing comma: an empty string, then {a}, then {a},{b}. The lists of ports,
              // devices and candidates are built in the same way.
              if (g.port == p.number) gids += (gids.empty() ? "" : ",") + gid_json(g);
            }
          }
          pj.add_raw("gids", "[" + gids + "]");
          ports += (ports.empty() ? "" : ",") + pj.str();
        }
        j.add_raw("ports", "[" + ports + "]");
        // An unreadable table and an empty one both give "gids": [] above; this flag is what tells
        // them apart.
        j.add("gid_table_readable", d.gids.has_value());
      }
      list += (list.empty() ? "" : ",") + j.str();
      // Everything below is the text form of the same device, so a fact added to one branch has to
      // be added to the other by hand.
      continue;
    }
    std::printf("device: %s\n", d.name.c_str());
    if (d.problem) {
      std::printf("    error: %s\n\n", d.problem->c_str());
      continue;
    }
    // The string made by fmt::format is a temporary that lives until the printf call is complete.
    // Keeping its c_str() in a variable before the call would leave a dangling pointer.
    std::printf("    numa_node: %s    local_cpus: %s\n",
                place.numa_node ? fmt::format("{}", *place.numa_node).c_str() : "unknown",
                place.local_cpus ? place.local_cpus->c_str() : "unknown");
    // The precision of %.*s bounds the read of the firmware text as in the JSON branch; printf
    // expects it as an int, hence the cast.
    std::printf("    fw_ver: %.*s    max_qp %d  max_qp_wr %d  max_cqe %d  max_srq_wr %d  max_qp_rd_atom %d\n",
                static_cast<int>(strnlen(d.attr.fw_ver, sizeof d.attr.fw_ver)), d.attr.fw_ver, d.attr.max_qp,
                d.attr.max_qp_wr, d.attr.max_cqe, d.attr.max_srq_wr, d.attr.max_qp_rd_atom);
    if (d.dc_supported) {
      std::string caps = fmt::format("flags {:#x}", d.dv.flags);
      if (d.dv.comp_mask & MLX5DV_CONTEXT_MASK_DC_ODP_CAPS)
        caps += fmt::format(", DC ODP caps {:#x}", d.dv.dc_odp_caps);
      if (d.dv.comp_mask & MLX5DV_CONTEXT_MASK_DCI_STREAMS) {
        caps += fmt::format(", DCI streams: log concurrent {}, log errored {}",
                            d.dv.dci_streams_caps.max_log_num_concurent, d.dv.dci_streams_caps.max_log_num_errored);
      }
      std::printf("    DC: supported (mlx5 direct verbs: %s)\n", caps.c_str());
    } else {
      std::printf(
          "    DC: not supported (the mlx5 direct-verbs query fails: not an mlx5 device, or no libmlx5); tavrin "
          "refuses this device\n");
    }
    for (const auto& p : d.ports) {
      const Speed sp = port_speed(p.attr);
      std::string lid = fmt::format("LID {}", p.attr.lid);
      // Comparing an optional with a number is also unequal when the optional is empty, so this
      // catches both a differing and an unreadable sysfs LID, and the conditional below separates
      // them. With 5 from the port and 7 from sysfs, the line reads "LID 5 (sysfs says 7, which
      // tavrin uses)". Ethernet ports are left out because RoCE does not address by LID.
      if (p.attr.link_layer == IBV_LINK_LAYER_INFINIBAND && p.sysfs_lid != p.attr.lid) {
        lid += p.sysfs_lid ? fmt::format(" (sysfs says {}, which tavrin uses)", *p.sysfs_lid)
                           : std::string(" (sysfs lid file unreadable: tavrin would announce LID 0)");
      }
      std::printf("    port %u: %s, %s, %ux %s (%g Gb/s), active MTU %u, %s\n", p.number, port_state_name(p.attr.state),
                  link_layer_name(p.attr.link_layer), sp.lanes, sp.name, sp.gbits, mtu_bytes(p.attr.active_mtu),
                  lid.c_str());
      // Moves on to the next port, whose own line is still wanted; the blank line that ends the
      // device is printed after the loop either way.
      if (!d.gids) {
        std::printf("        GID table: unreadable\n");
        continue;
      }
      // The column widths have to match those of the row format below: 5, 8 and 40 characters. 40
      // leaves room for the longest plain IPv6 text, which has 39.
      std::printf("        %5s  %-8s %-40s %s\n", "index", "type", "GID", "interface");
      for (const GidFacts& g : *d.gids) {
        if (g.port != p.number) continue;
        // Falls back from the interface name to its index and then to a dash. An entry without a
        // name but with index 7 shows "(ifindex 7)", which tells an unresolved interface from an
        // entry that has none.
        const std::string ifname = g.netdev              ? *g.netdev
                                   : g.ndev_ifindex != 0 ? fmt::format("(ifindex {})", g.ndev_ifindex)
                                                         : "-";
        std::printf("        %5u  %-8s %-40s %s%s\n", g.index, gid_type_name(g.type), gid_text(g.gid).c_str(),
                    ifname.c_str(), morvane_core::is_link_local_gid(g.gid) ? "  link-local" : "");
      }
    }
    std::printf("\n");
  }
  // Printed even when no device was found, as "devices": [], so that an empty host still yields a
  // valid document.
  if (json) std::printf("%s\n", JsonObject::document().add_raw("devices", "[" + list + "]").str().c_str());
  return 0;
}

// ---- resolve ----

// Lossless RoCE detection as a NIC context runs it with traffic_class 0.
struct Lossless {
  // Empty when the interface behind the device's GID index could not be determined; setting is
  // then empty as well, since there is nothing to query.
  std::optional<std::string> netdev;
  // Set only after a successful detection on netdev. It is passed on to derive_nic_settings as it
  // is, so empty means that nothing was detected.
  std::optional<morvane_core::LosslessSetting> setting;
  // Filled in for all three outcomes (no interface, nothing detected, detected), so callers print
  // it without checking the other fields.
  std::string verdict;
};

// Works in two stages: find the network interface of the opened GID index, then ask that interface
// for its lossless mapping. The verdict names the stage that failed, including the sysfs path,
// because the remedies differ: the first is about the chosen GID, the second about the interface's
// DCB configuration.
Lossless detect_for(const morvane_core::DeviceContext& device) {
  Lossless l;
  l.netdev = device.netdev();
  if (!l.netdev) {
    l.verdict = fmt::format(
        "not detected: no network interface behind GID index {} of {} port {} "
        "(/sys/class/infiniband/{}/ports/{}/gid_attrs/ndevs/{} unreadable or empty)",
        device.gid_index(), device.name(), device.port(), device.name(), device.port(), device.gid_index());
    return l;
  }
  l.setting = morvane_core::detect_lossless_dscp(*l.netdev);
  if (l.setting) {
    // DSCP is the upper six bits of the eight-bit traffic class and the lower two belong to ECN,
    // hence the factor 4: DSCP 26 gives traffic class 104. The mask keeps the result within one
    // byte.
    l.verdict = fmt::format("detected on {}: DSCP {} (traffic_class {}), priority {}", *l.netdev, l.setting->dscp,
                            (l.setting->dscp * 4) & 0xff, l.setting->priority);
  } else {
    l.verdict = fmt::format(
        "not detected on {}: no DSCP mapped to a PFC-enabled priority in its DCB (IEEE 802.1Qaz) configuration, "
        "or the interface does not answer DCB requests; traffic class 0 and the configured service_level are used",
        *l.netdev);
  }
  return l;
}

// Works in two passes. The first retraces the address rules by reading the GID tables, and fills
// steps, rule, candidates_json and predicted. The second lets the library open the address, and
// its outcome decides the result and the exit status. The first pass only explains, so a change to
// the library's selection rules has to be followed here, or the explanation drifts from what is
// opened.
int resolve(const std::string& address, bool json) {
  std::vector<std::string> steps;
  std::string rule;
  std::optional<std::uint32_t> predicted;  // the index the steps point at, when they do
  std::string candidates_json;
  const auto spec = morvane_core::AddrSpec::parse(address);
  // A failure here does not end the command: the scan and the lookups below are skipped, and the
  // library's own open still gives the answer.
  auto devices = morvane_core::describe_devices();

  if (!spec) {
    steps.push_back("the text is empty or the unspecified address: no address spec");
    rule = "no spec: the first device of the verbs device list, port 1, GID index 0";
    predicted = 0;
  } else if (const auto* ip = spec->ip()) {
    // The search is for the GID that corresponds to the address, so table entries are compared as
    // whole GIDs and no address text has to be matched.
    const Gid want = morvane_core::gid_of_ip(ip->addr);
    steps.push_back(fmt::format("parsed as an IP{} address {}{}", ip->addr.is_v4() ? "v4" : "v6",
                                morvane_core::format_ip(ip->addr),
                                ip->zone ? fmt::format(" on interface {}", *ip->zone) : ""));
    steps.push_back(fmt::format("GID scan: every GID table entry equal to {} ({}), in device and table order",
                                gid_text(want), gid_hex(want)));
    // State of the scan across all devices: have says that chosen and chosen_device are valid,
    // have_v2 that they describe a RoCE v2 entry. have_v2 is never true without have.
    bool have = false, have_v2 = false;
    GidFacts chosen;
    std::string chosen_device;
    // Remembers the candidate that a RoCE v2 entry displaced. It is set at most once, since a
    // displacement requires that no v2 candidate exists yet, and it selects the wording of the
    // rule afterwards.
    std::optional<std::string> earlier_non_v2;
    if (devices) {
      for (const DeviceFacts& d : *devices) {
        if (!d.gids) {
          steps.push_back(fmt::format("  {}: skipped ({})", d.name, d.problem ? *d.problem : "GID table unreadable"));
          continue;
        }
        for (const GidFacts& g : *d.gids) {
          if (g.gid != want) continue;
          std::string verdict = "accepted";
          bool accepted = true;
          // With an interface in the address, carrying the right GID is not enough. For an address
          // on eth0, an entry backed by eth1 is turned down, and so is one whose interface cannot
          // be read, because a match cannot be shown. Without an interface every equal entry is
          // accepted.
          if (ip->zone) {
            const auto ndev = morvane_core::gid_netdev(d.name, g.port, g.index);
            if (!ndev) {
              accepted = false;
              verdict = "not accepted: which interface backs it is unreadable";
            } else if (*ndev != *ip->zone) {
              accepted = false;
              verdict = fmt::format("not accepted: it is on {}", *ndev);
            } else {
              verdict = fmt::format("accepted: on {}", *ndev);
            }
          }
          std::string why;
          if (accepted) {
            const bool v2 = g.type == IBV_GID_TYPE_ROCE_V2;
            // The explanation has to be worked out before the update below: it names the type and
            // position of the candidate about to be replaced, which are still in chosen at this
            // point.
            if (!have) {
              why = "first accepted entry: candidate";
            } else if (v2 && !have_v2) {
              why = fmt::format("RoCE v2: displaces the {} candidate", gid_type_name(chosen.type));
              earlier_non_v2 = fmt::format("{}:{}:{}", chosen_device, chosen.port, chosen.index);
            } else {
              why = have_v2 ? "a RoCE v2 candidate is never displaced" : "not RoCE v2: the earlier candidate stays";
            }
            // The first accepted entry wins unless a later one is the first RoCE v2 entry. With
            // matches of type v1 at index 0, v2 at index 1 and v2 at index 3, index 0 becomes the
            // candidate, index 1 displaces it and index 3 changes nothing.
            if (!have || (v2 && !have_v2)) {
              chosen = g;
              chosen_device = d.name;
              have = true;
              have_v2 = v2;
            }
          }
          steps.push_back(fmt::format("  {}:{}:{} {} {}: {}{}", d.name, g.port, g.index, gid_type_name(g.type),
                                      g.netdev ? *g.netdev : "-", verdict, why.empty() ? "" : "; " + why));
          // Entries that were turned down are listed too, with "accepted": false and the reason,
          // so the JSON shows the whole scan and not just its winner.
          JsonObject c;
          c.add("device", d.name)
              .add("port", g.port)
              .add("index", g.index)
              .add("type", gid_type_name(g.type))
              .add("accepted", accepted)
              .add("verdict", verdict + (why.empty() ? "" : "; " + why));
          candidates_json += (candidates_json.empty() ? "" : ",") + c.str();
        }
      }
    }
    if (have) {
      predicted = chosen.index;
      rule = earlier_non_v2
                 ? fmt::format("a RoCE v2 entry carrying the address is preferred: {}:{}:{} over the earlier {}",
                               chosen_device, chosen.port, chosen.index, *earlier_non_v2)
                 : fmt::format("the first entry carrying the address{}: {}:{}:{} ({})",
                               ip->zone ? " on that interface" : "", chosen_device, chosen.port, chosen.index,
                               gid_type_name(chosen.type));
    } else {
      // Each entry equal to the wanted GID added one object, accepted or not, so an empty
      // candidates_json means that nothing carried the address at all.
      steps.push_back(candidates_json.empty() ? "  no GID carries the address"
                                              : "  no entry carrying the address was accepted");
      // predicted stays empty on this path. The mapping through the interface is described but not
      // retraced, so there is no index to hold against the one the library opens.
      rule = ip->zone
                 ? "no GID carries the address on that interface: the open fails if some did on another one; otherwise "
                   "the interface configured with the address is mapped to its RDMA device through sysfs and a RoCE v2 "
                   "GID of that port is preferred (the InfiniBand case)"
                 : "no GID carries the address: the interface configured with the address is mapped to its RDMA device "
                   "through sysfs, and a (global) RoCE v2 GID of that port is preferred (the InfiniBand case)";
    }
  } else {
    const auto& dev = *spec->device();
    // An address that names just the device means port 1 and GID index 0. The step text marks each
    // default as such, so the user can see which parts were not given.
    const std::uint8_t port = dev.port.value_or(1), index = dev.gid_index.value_or(0);
    steps.push_back(fmt::format("parsed as a device: name '{}'{}, port {}{}, GID index {}{}", dev.name,
                                dev.name.empty() ? " (the first device)" : "", port, dev.port ? "" : " (default)",
                                index, dev.gid_index ? "" : " (default)"));
    rule = dev.gid_index
               ? "the GID index given in the address is used as it is"
               : "no GID index given: index 0 is used as it is (no RoCE v2 or global preference for device names)";
    predicted = index;
  }

  // Runs whatever the steps concluded, because the library may still find a device through the
  // interface mapping when no GID matched.
  auto opened = tavrin::open_nic_device(address);
  if (!opened) {
    const std::string why = opened.error().message();
    // The steps, the rule and the candidates are reported on failure as well, since they show how
    // far the address got. There are no device keys, as no device was opened.
    if (json) {
      JsonObject j = JsonObject::document();
      j.add("address", address).add("ok", false).add("error", why).add("error_code", error_code_of(opened.error()));
      j.add("rule", rule);
      j.add_raw("steps", json_string_array(steps)).add_raw("candidates", "[" + candidates_json + "]");
      std::printf("%s\n", j.str().c_str());
    } else {
      std::printf("address '%s'\n", address.c_str());
      for (const auto& st : steps) std::printf("  %s\n", st.c_str());
      std::printf("  rule: %s\n  result: tavrin_init fails: %s\n", rule.c_str(), why.c_str());
    }
    return 1;
  }
  const morvane_core::DeviceContext& dc = *opened;
  // The entry that was opened, as the table lists it.
  std::optional<GidFacts> entry;
  // Indices of the opened port's RoCE v2 entries that are not link-local. They serve as
  // suggestions in the notes and have no influence on the choice.
  std::vector<std::uint32_t> global_v2;
  if (devices) {
    for (const DeviceFacts& d : *devices) {
      // Narrows the tables to the device that was opened. Within it, one pass finds the entry at
      // the opened index and gathers the alternatives on the same port.
      if (d.name != dc.name() || !d.gids) continue;
      for (const GidFacts& g : *d.gids) {
        if (g.port != dc.port()) continue;
        if (g.index == dc.gid_index()) entry = g;
        if (g.type == IBV_GID_TYPE_ROCE_V2 && !morvane_core::is_link_local_gid(g.gid)) global_v2.push_back(g.index);
      }
    }
  }
  std::vector<std::string> notes;
  // Reached when the retraced rules and the library disagree. An empty predicted makes no claim
  // and so raises no note.
  if (predicted && *predicted != dc.gid_index()) {
    notes.push_back(
        fmt::format("the library opened GID index {}, not the {} these steps point at", dc.gid_index(), *predicted));
  }
  // Suggests a better index when the opened entry is link-local or not RoCE v2 and the same port
  // has a global v2 entry. If index 0 is a link-local entry and index 3 a global v2 one, the note
  // ends with the dev:port:3 form to use instead. InfiniBand is left out because RoCE types do not
  // apply there, and the emptiness check is what makes front() valid.
  if (entry && !dc.is_ib() && (entry->type != IBV_GID_TYPE_ROCE_V2 || morvane_core::is_link_local_gid(entry->gid)) &&
      !global_v2.empty()) {
    notes.push_back(fmt::format("GID index {} is {}{}; this port's global RoCE v2 entries: {} (e.g. {}:{}:{})",
                                dc.gid_index(), morvane_core::is_link_local_gid(entry->gid) ? "link-local " : "",
                                gid_type_name(entry->type), fmt::join(global_v2, ", "), dc.name(), dc.port(),
                                global_v2.front()));
  }
  if (devices && !entry) {
    notes.push_back(fmt::format("GID index {} of {} port {} is empty: no initiator or target can use it",
                                dc.gid_index(), dc.name(), dc.port()));
  }
  if (dc.is_ib() && dc.lid() == 0) {
    notes.push_back(
        "InfiniBand port with LID 0 (the sysfs lid file is unreadable or 0): peers cannot address this NIC");
  }
  const Lossless lossless = detect_for(dc);
  // The device opening alone misses what only the initiators' and target's transitions find
  // (an empty GID slot among them), so the NIC is opened as tavrin_init opens it, with the
  // library's defaults, and released at once.
  std::optional<tavrin::TavError> refusal;
  // nic lives only for this if statement, so the NIC and its resources are gone before anything is
  // printed. Only the error is kept, and from here on refusal decides the exit status.
  if (auto nic = tavrin::NicContext::open(address, 0, tavrin::default_config()); !nic) refusal = nic.error();

  if (json) {
    JsonObject j = JsonObject::document();
    // "ok" covers both openings. If the device opened but the NIC was refused, it is false with an
    // error, and the device keys still follow; the earlier failure branch has none of them.
    j.add("address", address).add("ok", !refusal.has_value());
    if (refusal) j.add("error", refusal->message()).add("error_code", unsigned{refusal->code()});
    j.add("device", dc.name())
        .add("port", unsigned{dc.port()})
        .add("gid_index", unsigned{dc.gid_index()})
        .add("gid", gid_text(dc.gid()))
        .add("gid_hex", gid_hex(dc.gid()))
        .add("gid_type", entry ? gid_type_name(entry->type) : "unknown")
        .add("link_local", morvane_core::is_link_local_gid(dc.gid()))
        .add("link_layer", dc.is_ib() ? "InfiniBand" : "Ethernet")
        .add("lid", unsigned{dc.lid()})
        .add("active_mtu", mtu_bytes(dc.active_mtu()))
        .add("dc_supported", dc.dc_supported())
        .add("rule", rule);
    j.add_raw("steps", json_string_array(steps)).add_raw("candidates", "[" + candidates_json + "]");
    j.add_raw("notes", json_string_array(notes));
    JsonObject l;
    if (lossless.netdev)
      l.add("netdev", *lossless.netdev);
    else
      l.add_raw("netdev", "null");
    // Always present. "dscp", "priority" and "traffic_class" follow only when it is true, so a
    // reader never takes a missing setting for priority 0.
    l.add("detected", lossless.setting.has_value());
    if (lossless.setting) {
      l.add("dscp", unsigned{lossless.setting->dscp})
          .add("priority", unsigned{lossless.setting->priority})
          .add("traffic_class", (lossless.setting->dscp * 4u) & 0xffu);
    }
    l.add("verdict", lossless.verdict);
    j.add_raw("lossless", l.str());
    std::printf("%s\n", j.str().c_str());
    return refusal ? 1 : 0;
  }
  std::printf("address '%s'\n", address.c_str());
  for (const auto& st : steps) std::printf("  %s\n", st.c_str());
  std::printf("  rule: %s\n", rule.c_str());
  std::printf("  opened: %s port %u GID index %u: %s %s%s, %s, LID %u, MTU %u, DC %s\n", dc.name().c_str(), dc.port(),
              dc.gid_index(), entry ? gid_type_name(entry->type) : "type unknown", gid_text(dc.gid()).c_str(),
              morvane_core::is_link_local_gid(dc.gid()) ? " (link-local)" : "", dc.is_ib() ? "InfiniBand" : "Ethernet",
              dc.lid(), mtu_bytes(dc.active_mtu()),
              dc.dc_supported() ? "supported" : "NOT supported");
  for (const auto& n : notes) std::printf("  note: %s\n", n.c_str());
  std::printf("  lossless RoCE: %s\n", lossless.verdict.c_str());
  // Shown last, after the details of the device, because the address did resolve and it is the NIC
  // on top of it that was refused.
  if (refusal) std::printf("  result: tavrin_init fails: %s\n", refusal->message().c_str());
  return refusal ? 1 : 0;
}

// ---- config ----

std::optional<double> ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Whether the key is the library's default or another one: it proves that a node belongs to
// the deployment, so its value is never shown.
const char* key_state(std::uint64_t key) {
  return key == tavrin_tools::default_config().dc_access_key ? "default" : "set";
}

// Runs in three stages: lossless detection when the record asks for it and an address is given,
// the library's derivation of the settings, and then the per-peer figures for the given number of
// peers. Without an address no device is touched, so a record can be checked on a host without
// RDMA hardware. An address that cannot be opened or a refused record returns 1.
int show_config(const tavrin_config& config, std::uint64_t peers, const std::optional<std::string>& address,
                bool json) {
  std::optional<morvane_core::LosslessSetting> detected;
  // Stands when the record does not ask for detection. An address given with -d is then not opened
  // at all, even if it is wrong.
  std::string detection = "traffic_class is set: no detection";
  if (tavrin::wants_lossless_detection(config)) {
    if (address) {
      auto opened = tavrin::open_nic_device(*address);
      if (!opened) {
        std::fprintf(stderr, "tavrin-info: cannot open '%s': %s\n", address->c_str(), opened.error().message().c_str());
        return 1;
      }
      const Lossless l = detect_for(*opened);
      // Stays empty when the interface has no lossless mapping, and the derivation then gets the
      // same input as without -d. The verdict is what tells the two cases apart in the output.
      detected = l.setting;
      detection = l.verdict;
    } else {
      detection = "traffic_class 0 asks for detection on each NIC's interface (pass -d <address> to run it here)";
    }
  }
  // Validation and derivation are one library call, so a refusal here is that of a NIC. Everything
  // shown as effective below comes from its result and not from the raw record.
  auto derived = tavrin::derive_nic_settings(config, detected);
  if (!derived) {
    const std::string why = derived.error().message();
    if (json)
      std::printf("%s\n",
                  JsonObject::document().add("ok", false).add("error", why).add("error_code", unsigned{derived.error().code()}).str().c_str());
    else
      std::fprintf(stderr, "tavrin-info: a NIC refuses this record: %s\n", why.c_str());
    return 1;
  }
  const tavrin::NicSettings& s = *derived;
  const std::int64_t cap = tavrin::per_peer_credit_cap(s.recv_slot_count, static_cast<std::size_t>(peers));
  // A new peer starts with the configured credits but not with more than its cap: 64 configured
  // and a cap of 16 give 16. The cap is signed, so it is raised to 0 before the cast; a negative
  // one would otherwise turn into a huge unsigned number and lose its effect in the minimum.
  const std::uint64_t start =
      std::min<std::uint64_t>(s.initial_peer_credits, static_cast<std::uint64_t>(std::max<std::int64_t>(cap, 0)));
  // What the event loops of a node made in this environment do once their NIC is quiet.
  const std::string idle = tavrin::default_loop_idle() == tavrin::LoopIdle::Block ? "block" : "spin";
  const auto quiet_us = static_cast<std::uint64_t>(tavrin::loop_quiet().count());
  std::vector<std::string> notes;
  // A 0 in the record stands for these values, 512 KiB here and 32 MiB for the maximum, so it has
  // to be replaced before the comparison. A minimum of 67108864 with the maximum left at 0 does
  // exceed 33554432 and gets the note. The two results serve the note alone; the window printed
  // below is the derived one.
  const std::uint32_t cfg_min = config.inflight_bytes_min ? config.inflight_bytes_min : 524288u;
  const std::uint32_t cfg_max = config.inflight_bytes_max ? config.inflight_bytes_max : 33554432u;
  if (cfg_min > cfg_max) {
    notes.push_back(
        fmt::format("inflight_bytes_min ({}) exceeds inflight_bytes_max ({}); using min as both", cfg_min, cfg_max));
  }
  if (s.dci_count == 0)
    notes.push_back("dci_count 0: the NIC opens without initiators and every write fails with \"no DCI available\"");
  if (s.credit_timeout.count() == 0)
    notes.push_back("credit_timeout_ms 0: a write fails at once when no credit or window room is free");
  // Durations carry their unit in the key and are numbers here, where the table prints text with a
  // unit. The notes travel in an array, so nothing but the document reaches stdout.
  if (json) {
    JsonObject j = JsonObject::document();
    j.add("ok", true)
        .add("dci_count", s.dci_count)
        .add("cq_depth", s.cq_depth)
        .add("dc_access_key", key_state(s.dc_access_key))
        .add("dci_timeout", unsigned{s.dci_timeout})
        .add("dci_retry_count", unsigned{s.dci_retry_count})
        .add("dci_max_rd_atomic", unsigned{s.dci_max_rd_atomic})
        .add("hop_limit", unsigned{s.hop_limit})
        .add("dci_send_queue_depth", s.dci_send_queue_depth)
        .add("recv_slot_count", s.recv_slot_count)
        .add("recv_buf_size", s.recv_buf_size)
        .add("dct_min_rnr_timer", unsigned{s.dct_min_rnr_timer})
        .add("initial_peer_credits", s.initial_peer_credits)
        .add("credit_grant_batch", s.credit_grant_batch)
        .add("max_write_retries", s.max_write_retries)
        .add("traffic_class", unsigned{s.traffic_class})
        .add("service_level", unsigned{s.service_level})
        .add("lossless_detected", s.lossless_detected)
        .add("detection", detection)
        .add("inflight_bytes_min", static_cast<std::uint32_t>(s.inflight_min))
        .add("inflight_bytes_max", static_cast<std::uint32_t>(s.inflight_max))
        .add("inflight_bytes_initial", static_cast<std::uint32_t>(s.inflight_initial))
        .add("credit_timeout_ms", ms(s.credit_timeout))
        .add("completion_timeout_ms", ms(s.completion_timeout))
        .add("scratch_slots", std::uint64_t{s.scratch_slots})
        .add("peers", static_cast<std::uint32_t>(peers))
        .add("per_peer_credit_cap", cap)
        .add("peer_start_credits", static_cast<std::uint32_t>(start))
        .add("loop_idle", idle)
        .add("loop_quiet_us", quiet_us);
    j.add_raw("notes", json_string_array(notes));
    std::printf("%s\n", j.str().c_str());
    return 0;
  }
  // Pads the name to 24 columns and the value to 14. These are minimum widths: a longer value such
  // as the three window sizes is printed whole and pushes the remark to the right.
  auto row = [](const char* name, const std::string& value, const char* why) {
    std::printf("  %-24s %-14s %s\n", name, value.c_str(), why);
  };
  std::printf("effective NIC settings:\n");
  row("dci_count", fmt::format("{}", s.dci_count), "DC initiators");
  row("cq_depth", fmt::format("{}", s.cq_depth), "");
  row("dc_access_key", key_state(s.dc_access_key), "must be equal on every node; never shown");
  row("dci_timeout", fmt::format("{}", s.dci_timeout), "4.096 us x 2^value");
  row("dci_retry_count", fmt::format("{}", s.dci_retry_count), "");
  row("dci_max_rd_atomic", fmt::format("{}", s.dci_max_rd_atomic), "");
  row("hop_limit", fmt::format("{}", s.hop_limit), "");
  row("dci_send_queue_depth", fmt::format("{}", s.dci_send_queue_depth), "");
  row("recv_slot_count", fmt::format("{}", s.recv_slot_count), "");
  row("recv_buf_size", fmt::format("{}", s.recv_buf_size), "at least 40");
  row("dct_min_rnr_timer", fmt::format("{}", s.dct_min_rnr_timer), "");
  row("initial_peer_credits", fmt::format("{}", s.initial_peer_credits), "");
  row("credit_grant_batch", fmt::format("{}", s.credit_grant_batch), "0 becomes 1");
  row("max_write_retries", fmt::format("{}", s.max_write_retries), "");
  // The remark shows where the value came from: "detected" means the interface's DCB configuration
  // and not the record. The next row treats the service level in the same way.
  row("traffic_class", fmt::format("{}", s.traffic_class), s.lossless_detected ? "detected" : "");
  row("service_level", fmt::format("{}", s.service_level), s.lossless_detected ? "detected priority" : "");
  row("inflight window", fmt::format("{} / {} / {}", s.inflight_min, s.inflight_initial, s.inflight_max),
      "min / initial / max bytes");
  // The counts are nanoseconds, and dividing by a floating-point million keeps fractions of a
  // millisecond: 1500000 prints as 1.5 ms.
  row("credit_timeout", fmt::format("{} ms", s.credit_timeout.count() / 1000000.0), "0: no waiting");
  row("completion_timeout", fmt::format("{} ms", s.completion_timeout.count() / 1000000.0), "0 becomes 1 ms");
  row("scratch_slots", fmt::format("{}", s.scratch_slots), "dci_count, at least 1");
  row("loop_idle", idle, "TAVRIN_LOOP_IDLE: spin, or block (sleep once quiet)");
  row("loop_quiet", fmt::format("{} us", quiet_us), "TAVRIN_LOOP_QUIET_US: quiet time before a block");
  std::printf("  lossless RoCE: %s\n", detection.c_str());
  // The casts give printf the exact types its format names, since the 64-bit integer types are
  // long on some platforms and long long on others.
  std::printf("per peer with %llu peer%s: credit cap %lld, a new peer starts with %llu credits\n",
              static_cast<unsigned long long>(peers), peers == 1 ? "" : "s", static_cast<long long>(cap),
              static_cast<unsigned long long>(start));
  for (const auto& t : notes) std::printf("note: %s\n", t.c_str());
  return 0;
}

}  // namespace

// Parses the whole command line first, then checks which options go with the command word, and
// only then runs it. The checks come last because a command may follow its options, so while
// parsing it is not yet known whether an option fits.
int main(int argc, char** argv) {
  // Long options without a short form start at 1000, beyond any character value, so they cannot
  // collide with 'd', 'h' or the '?' that getopt_long returns for an error.
  enum { kSet = 1000, kJson, kPeers, kVersion, kPid, kDir, kPrometheus, kCount };
  static const option longs[] = {
      {"json", no_argument, nullptr, kJson},         {"set", required_argument, nullptr, kSet},
      {"peers", required_argument, nullptr, kPeers}, {"address", required_argument, nullptr, 'd'},
      {"version", no_argument, nullptr, kVersion},   {"help", no_argument, nullptr, 'h'},
      {"pid", required_argument, nullptr, kPid},     {"dir", required_argument, nullptr, kDir},
      {"prometheus", no_argument, nullptr, kPrometheus}, {"count", required_argument, nullptr, kCount},
      {nullptr, 0, nullptr, 0}};
  // The NICs are opened without tavrin_init, which would attach the log sink.
  morvane_core::log::attach_environment_sink();
  bool json = false;
  tavrin_config config = tavrin_tools::default_config();
  std::uint64_t peers = 1;
  // Record that the option appeared, which the value cannot show: --peers 1 equals the default and
  // still has to be refused outside config.
  bool peers_given = false, set_given = false;
  std::optional<std::string> address;
  std::optional<pid_t> pid;
  std::optional<std::string> dir;
  std::optional<std::uint64_t> count;
  bool prometheus = false;
  // Shared by --pid and --count. It returns a value from 1 to max or does not return at all, so
  // callers store the result without a check of their own.
  auto whole = [](const char* option, const char* text, std::uint64_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull is lenient, so each flaw is tested by itself. An empty text leaves end at text,
    // "12x" leaves it at the x, and a minus sign is accepted and wraps: -18446744073709551615
    // would come back as 1. Overflow is reported only through errno, which strtoull does not
    // reset, hence the assignment before the call.
    if (end == text || *end != '\0' || *text == '-' || errno != 0 || v == 0 || v > max)
      usage_error(fmt::format("{} {}: expected a whole number from 1 to {}", option, text, max));
    return static_cast<std::uint64_t>(v);
  };
  auto handle = [&](int opt) {
    switch (opt) {
      case kJson:
        json = true;
        break;
      case kSet: {
        // Applies one field=value to config in place, so repeated --set options build on each
        // other in command-line order. A text that comes back is the reason for a refusal.
        const std::string why = tavrin_tools::apply_set_option(config, optarg);
        if (!why.empty()) usage_error(why);
        set_given = true;
        break;
      }
      case kPeers: {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(optarg, &end, 10);
        // Accepts 1 to 1000000. A number too large for the type comes back as its maximum and so
        // fails the upper bound as well.
        if (end == optarg || *end != '\0' || v == 0 || v > 1000000)
          usage_error(fmt::format("--peers {}: expected a count from 1", optarg));
        peers = v;
        peers_given = true;
        break;
      }
      case 'd':
        address = optarg;
        break;
      case kPid:
        // The upper bound also keeps the cast to the narrower signed pid_t free of loss.
        pid = static_cast<pid_t>(whole("--pid", optarg, 4194304));
        break;
      case kDir:
        // An empty argument would otherwise count as a given directory and keep
        // TAVRIN_TELEMETRY_DIR from being consulted.
        if (*optarg == '\0') usage_error("--dir: expected a directory");
        dir = optarg;
        break;
      case kPrometheus:
        prometheus = true;
        break;
      case kCount:
        count = whole("--count", optarg, 1000000000);
        break;
      // Takes effect as soon as it is met, as does --version: what follows on the line is not
      // parsed, while an error in front of it has already ended the program with status 2.
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case kVersion:
        std::fputs(tavrin_tools::version_report("tavrin-info").c_str(), stdout);
        std::exit(0);
      // Reached with '?' for an unknown option or a missing argument. getopt_long has by then
      // printed its own message naming the option, so this one can stay general.
      default:
        usage_error("unknown option");
    }
  };
  // Options may come before or after the command words.
  std::vector<std::string> words;
  while (optind < argc) {
    // The leading '+' makes getopt_long stop at the first word that is not an option instead of
    // reordering argv. For "config --peers 4" the first call returns -1 at "config", the loop
    // stores that word and steps over it, and the next call reads --peers with its argument.
    const int opt = getopt_long(argc, argv, "+d:h", longs, nullptr);
    if (opt != -1) {
      handle(opt);
    } else if (optind < argc) {
      // The bound is tested again because getopt_long may have moved optind itself: a trailing
      // "--" is skipped with -1 and leaves optind equal to argc, where there is no word to take.
      words.emplace_back(argv[optind++]);
    }
  }
  const bool telemetry_option = pid || dir || prometheus || count;
  // --prometheus is checked by itself first because it belongs to stats alone, so "top
  // --prometheus" is refused here although the other telemetry options suit top.
  if (words.empty() || words[0] != "stats") {
    if (prometheus) usage_error("--prometheus belongs to 'stats'");
    if (words.empty() || words[0] != "top") {
      if (telemetry_option) usage_error("--pid, --dir, --count and --prometheus belong to 'stats' and 'top'");
    }
  }
  if (!words.empty() && (words[0] == "stats" || words[0] == "top")) {
    if (words.size() != 1) usage_error(fmt::format("{} takes options only", words[0]));
    if (set_given || peers_given || address) usage_error("--set, --peers and -d belong to 'config'");
    // --dir takes precedence, and the environment is consulted only without it. If neither names a
    // directory, that is a usage error with status 2, not a telemetry failure with status 1.
    if (!dir) dir = tavrin::telemetry_dir_from_environment();
    if (!dir) usage_error(fmt::format("{}: no directory: give --dir or set TAVRIN_TELEMETRY_DIR", words[0]));
    // --prometheus cannot arrive here, having been refused above, so --json is the one format
    // option left to turn down. An unset count is passed on as such and means refreshing until
    // interrupted.
    if (words[0] == "top") {
      if (json) usage_error("--json belongs to 'stats'");
      return tavrin_tools::show_top(*dir, pid, count);
    }
    if (count) usage_error("--count belongs to 'top'");
    if (json && prometheus) usage_error("--json and --prometheus exclude each other");
    // The two format options exclude each other by now, so the order of this selection does not
    // matter. With neither, the table is printed.
    return tavrin_tools::show_stats(*dir, pid,
                                    json         ? tavrin_tools::StatsFormat::Json
                                    : prometheus ? tavrin_tools::StatsFormat::Prometheus
                                                 : tavrin_tools::StatsFormat::Table);
  }
  // No command word means the device listing, which takes no option but --json. The telemetry
  // options were already refused above.
  if (words.empty()) {
    if (set_given || peers_given || address) usage_error("--set, --peers and -d belong to 'config'");
    return list_devices(json);
  }
  // The address is the second word. -d is turned down so that a command line cannot carry two
  // different addresses.
  if (words[0] == "resolve") {
    if (words.size() != 2) usage_error("resolve takes one address");
    if (set_given || peers_given || address) usage_error("--set, --peers and -d belong to 'config'");
    return resolve(words[1], json);
  }
  // Options not given keep their defaults: the library's record, one peer, and no address, which
  // leaves detection out.
  if (words[0] == "config") {
    if (words.size() != 1) usage_error("config takes options only");
    return show_config(config, peers, address, json);
  }
  // Does not return, so main needs no return statement after it.
  usage_error(fmt::format("unknown command '{}'", words[0]));
}
