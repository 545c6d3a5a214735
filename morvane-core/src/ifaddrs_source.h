// The host's interface addresses (getifaddrs), behind a seam so tests can describe the
// interfaces of an emulated host instead of the machine's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane-core/src/addr.h"

namespace morvane_core::ifaddrs {

struct InterfaceAddr {
  std::string name;            // interface name as the kernel gives it (bytes, not checked)
  std::optional<IpAddr> addr;  // absent when the entry has no address or not an IP one
};

// Every entry in the order getifaddrs lists them, or absent when getifaddrs fails.
using Source = std::function<std::optional<std::vector<InterfaceAddr>>()>;

std::optional<std::vector<InterfaceAddr>> list();

// Test hook: answer list() from `source` instead (an empty function restores getifaddrs).
void set_source_for_testing(Source source);

}  // namespace morvane_core::ifaddrs
