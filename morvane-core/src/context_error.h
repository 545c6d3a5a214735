// Errors of device discovery and device contexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-core/src/error_frame.h"

namespace morvane_core {

struct ContextErrorKinds {
  struct NoDevices {};
  struct DeviceNotFound {
    std::string requested;
    std::string available;  // all device names, joined with ", "
  };
  struct OpenDevice {
    std::string detail;
  };
  struct AllocPd {
    std::string detail;
  };
  struct QueryPort {
    std::uint8_t port;
    std::string detail;
  };
  struct QueryGid {
    std::uint8_t gid_index;
    std::uint8_t port;
    std::string detail;
  };
  struct CreateCq {
    std::string detail;
  };
  struct RegisterMr {
    std::string detail;
    std::uint64_t addr;
    std::size_t len;
  };
  using Kind = std::variant<NoDevices, DeviceNotFound, OpenDevice, AllocPd, QueryPort, QueryGid, CreateCq, RegisterMr>;
};

class ContextError : public ErrorFrame<ContextErrorKinds> {
 public:
  using ErrorFrame::ErrorFrame;
  std::string message() const;
};

// Detail texts of the failing verbs calls (the errno is never part of them).
namespace context_detail {
inline constexpr std::string_view kDeviceList = "failed to get device list";
inline constexpr std::string_view kOpenDevice = "failed to open device";
inline constexpr std::string_view kQueryDevice = "failed to query device attributes";
inline constexpr std::string_view kAllocPd = "failed to alloc protection domain";
inline constexpr std::string_view kCreateCq = "failed to create completion queue";
inline constexpr std::string_view kRegMr = "failed to register memory region";
std::string query_port(std::uint8_t port);
std::string query_gid(std::uint8_t port, std::uint8_t gid_index);
// The device list could not be obtained at all: the likely causes ride along.
std::string with_install_hint(std::string_view detail);
// Open-by-IP: every GID carrying the address sits on another interface (or an unknown one).
std::string gid_on_other_interface(std::string_view ip, std::string_view interface, std::string_view mismatches);
// One entry of that list: the GID's device:port:index and the interface behind it, or that
// the interface behind it could not be read.
std::string gid_mismatch(std::string_view device, unsigned port, unsigned gid_index, std::string_view other_interface);
std::string gid_mismatch_unreadable(std::string_view device, unsigned port, unsigned gid_index);
// Open-by-IP: neither a GID nor a network interface carries the address. `interface` may be
// empty (none was given).
std::string no_device_for_ip(std::string_view ip, std::string_view interface);
}  // namespace context_detail

}  // namespace morvane_core
