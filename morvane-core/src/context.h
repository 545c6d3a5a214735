// An opened RDMA device with the port and GID index a NIC works on, and how to find the
// device that carries a local IP address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-core/src/addr.h"
#include "morvane-core/src/context_error.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/sysfs_port.h"
#include "morvane-core/src/verbs_owners.h"
#include "verbs/loader.h"

namespace morvane_core {

using Gid = std::array<std::uint8_t, 16>;

// What the device reports it can hold (ibv_query_device), for the sizes a NIC asks of it.
struct DeviceLimits {
  std::uint64_t max_qp = 0;
  std::uint64_t max_cq = 0;
  std::uint64_t max_cqe = 0;  // entries of one completion queue
  std::uint64_t max_qp_wr = 0;
  std::uint64_t max_srq_wr = 0;
  std::uint64_t max_mr_size = 0;
  std::uint64_t max_qp_init_rd_atom = 0;  // outstanding RDMA reads and atomics of an initiator
};

// Immutable after opening. A DeviceContext is a small value: copying it copies two shared
// references (context and PD) and the device name, so users keep their own copy (or take
// `const DeviceContext&`) and share the verbs objects. The device closes when the last copy,
// PD, CQ and MR made from it are gone, in whatever order they go. Every member function is
// safe to call from any thread at the same time.
class DeviceContext {
 public:
  // Opens device `name` (empty: the first device of the verbs device list) on `port`, using
  // the GID at `gid_index`. The port's state is not checked.
  static Result<DeviceContext, ContextError> open(std::string_view name, std::uint8_t port, std::uint8_t gid_index);

  // The device and port whose GID carries `ip` (RoCE v2 entries preferred); when no GID
  // does, the device behind the network interface configured with `ip`, found via sysfs.
  // With `interface`, only a GID (or interface) backed by that interface is taken.
  static Result<DeviceContext, ContextError> open_by_ip(const IpAddr& ip,
                                                        const std::optional<std::string>& interface = std::nullopt);

  // As open(), but `gid_index` is first moved to a RoCE v2 entry of `port` where the port
  // has one (global entries preferred over link-local ones).
  static Result<DeviceContext, ContextError> open_rocev2(std::string_view name, std::uint8_t port,
                                                         std::uint8_t gid_index);

  // The device name as the verbs library reports it now.
  std::string device_name() const;
  // The network interface behind (port, gid_index), from sysfs; absent when unreadable or
  // empty.
  std::optional<std::string> netdev() const;

  // An extended CQ of `cqe` entries (no channel, vector 0, IBV_WC_STANDARD_FLAGS) that keeps
  // the device open.
  Result<CqRef, ContextError> create_cq(int cqe) const;
  // The same on `channel`, which the CQ keeps until it is destroyed.
  Result<CqRef, ContextError> create_cq(int cqe, const ChannelRef& channel) const;
  // Registers [addr, addr + len) on pd() for local write and remote read and write. The
  // region keeps the PD alive.
  Result<MrRef, ContextError> register_mr(void* addr, std::size_t len) const;
  // Registers [addr, addr + len) with no access flags: what the local source of a WRITE or
  // SEND needs and nothing more (no local write, no remote access), which devices register
  // at the cost of pinning the pages. Fails as register_mr does.
  Result<MrRef, ContextError> register_source(const void* addr, std::size_t len) const;

  const std::string& name() const { return name_; }
  const ContextRef& context() const { return context_; }
  const PdRef& pd() const { return pd_; }
  std::uint8_t port() const { return port_; }
  std::uint8_t gid_index() const { return gid_index_; }
  const Gid& gid() const { return gid_; }
  // InfiniBand LID from sysfs; 0 on Ethernet ports and when it cannot be read.
  std::uint16_t lid() const { return lid_; }
  // Verbs MTU code (IBV_MTU_256 = 1 ... IBV_MTU_4096 = 5).
  std::uint32_t active_mtu() const { return active_mtu_; }
  bool is_ib() const { return is_ib_; }
  bool dc_supported() const { return dc_supported_; }
  const DeviceLimits& limits() const { return limits_; }

 private:
  DeviceContext() = default;
  Result<MrRef, ContextError> register_with(void* addr, std::size_t len, int access) const;

  std::string name_;
  ContextRef context_;
  PdRef pd_;
  std::uint8_t port_ = 0;
  std::uint8_t gid_index_ = 0;
  Gid gid_{};
  std::uint16_t lid_ = 0;
  std::uint32_t active_mtu_ = 0;
  bool is_ib_ = false;
  bool dc_supported_ = false;
  DeviceLimits limits_;
};

// Whether the mlx5 direct-verbs device query succeeds on `context` (false without libmlx5
// or on another provider's device).
bool probe_dc_support(ibv_context* context);

// A GID is link-local when it lies in fe80::/10.
bool is_link_local_gid(const Gid& gid);

// The GID table of `context`, by port and then index, as the verbs library reports it
// (_ibv_query_gid_table); built entry by entry when the library lacks that call
// (-EOPNOTSUPP). Absent on any other failure. `t` lets tests substitute verbs.
std::optional<std::vector<ibv_gid_entry>> read_gid_table(ibv_context* context, const verbs::Table& t = verbs::api());

// What a host's RDMA devices report, for diagnostics: every device of the verbs device list
// with its limits, DC capabilities, ports and GID table. A device that cannot be opened or
// queried is listed with the reason instead of its facts.
struct PortFacts {
  std::uint8_t number = 0;
  ibv_port_attr attr{};
  // The LID a NIC context would use: read from sysfs on InfiniBand ports; absent when that
  // file is unreadable (the context then uses 0) and on Ethernet ports.
  std::optional<std::uint16_t> sysfs_lid;
};

struct GidFacts {
  std::uint32_t port = 0;
  std::uint32_t index = 0;
  Gid gid{};
  std::uint32_t type = 0;  // IBV_GID_TYPE_IB, IBV_GID_TYPE_ROCE_V1 or IBV_GID_TYPE_ROCE_V2
  std::uint32_t ndev_ifindex = 0;
  std::optional<std::string> netdev;  // the interface behind the entry, when known
};

struct DeviceFacts {
  std::string name;
  std::optional<std::string> problem;  // why the facts below are missing
  ibv_device_attr attr{};
  bool dc_supported = false;  // the mlx5 direct-verbs query succeeded
  mlx5dv_context dv{};        // its answer, when dc_supported
  std::vector<PortFacts> ports;
  std::optional<std::vector<GidFacts>> gids;  // absent when the table cannot be read
};

Result<std::vector<DeviceFacts>, ContextError> describe_devices();

// The interface behind GID entry (port, gid_index) of `device` per sysfs; absent when the
// file is unreadable or empty.
std::optional<std::string> gid_netdev(std::string_view device, unsigned port, unsigned gid_index);

}  // namespace morvane_core
