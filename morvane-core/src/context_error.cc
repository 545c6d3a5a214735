/*
 * Builds the text of device-context errors in two layers. message() visits the stored kind and
 * frames its fields with what failed and, for some kinds, a likely cause. The context_detail
 * functions below produce inner detail strings that name the port, GID, interface or address
 * involved. Text is built on demand and no state is kept.
 */
#include "morvane-core/src/context_error.h"

#include <fmt/format.h>

#include "morvane-core/src/overload.h"

namespace morvane_core {

// There is one lambda per alternative of Kind and no catch-all, so a kind added to the variant
// without a lambda here fails to compile.
std::string ContextError::message() const {
  return std::visit(
      Overload{
          [](const NoDevices&) {
            return std::string("no RDMA devices found (is ib_uverbs loaded? try: sudo modprobe ib_uverbs)");
          },
          [](const DeviceNotFound& e) {
            return fmt::format("device '{}' not found (available: {})", e.requested, e.available);
          },
          [](const OpenDevice& e) { return fmt::format("failed to open device: {}", e.detail); },
          [](const AllocPd& e) { return fmt::format("failed to allocate PD: {}", e.detail); },
          [](const QueryPort& e) {
            // fmt prints a uint8_t as a number, so port 1 reads as 1 and not as a control
            // character.
            return fmt::format("failed to query port {}: {} (is the port active?)", e.port, e.detail);
          },
          [](const QueryGid& e) {
            return fmt::format("failed to query GID index {} on port {}: {}", e.gid_index, e.port, e.detail);
          },
          [](const CreateCq& e) { return fmt::format("failed to create CQ: {}", e.detail); },
          [](const RegisterMr& e) {
            // An addr of 4096 with a len of 64 reads "at 0x1000 len 64".
            return fmt::format(
                "failed to register memory region at {:#x} len {}: {} (for GPU memory, ensure "
                "nvidia_peermem is loaded)",
                e.addr, e.len, e.detail);
          },
      },
      kind());
}

namespace context_detail {

std::string query_port(std::uint8_t port) { return fmt::format("failed to query port (port_num={})", port); }

std::string query_gid(std::uint8_t port, std::uint8_t gid_index) {
  return fmt::format("failed to query GID (port_num={}, gid_idex={})", port, gid_index);
}

std::string with_install_hint(std::string_view detail) {
  return fmt::format("{} (is rdma-core installed? is ib_uverbs loaded?)", detail);
}

std::string gid_on_other_interface(std::string_view ip, std::string_view interface, std::string_view mismatches) {
  return fmt::format("no RDMA device carries {} on interface {}: matching GIDs are {}", ip, interface, mismatches);
}

std::string gid_mismatch(std::string_view device, unsigned port, unsigned gid_index, std::string_view other_interface) {
  return fmt::format("{}:{}:{} on {}", device, port, gid_index, other_interface);
}

std::string gid_mismatch_unreadable(std::string_view device, unsigned port, unsigned gid_index) {
  return fmt::format("{}:{}:{} (which interface backs it is unreadable: is /sys mounted?)", device, port, gid_index);
}

std::string no_device_for_ip(std::string_view ip, std::string_view interface) {
  // The leading space belongs to the optional part: eth0 gives "for IP X on interface eth0:", and
  // an empty interface gives "for IP X:" without a stray gap.
  std::string on_interface = interface.empty() ? std::string() : fmt::format(" on interface {}", interface);
  return fmt::format(
      "no RDMA device found for IP {}{}: no GID matches it and no device's network interface is "
      "configured with it",
      ip, on_interface);
}

}  // namespace context_detail

}  // namespace morvane_core
