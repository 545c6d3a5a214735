/*
 * Reads a port's LID and finds a device's lowest port number through the sysfs helpers, with
 * unusable input giving an absent LID or port 1.
 */
#include "morvane-core/src/sysfs_port.h"

#include <fmt/format.h>

#include "morvane-core/src/sysfs.h"
#include "morvane-core/src/text.h"

namespace morvane_core {

std::optional<std::uint16_t> read_port_lid(std::string_view device, std::uint8_t port) {
  auto content = sysfs::read_file(fmt::format("{}/{}/ports/{}/lid", "/sys/class/infiniband", device, port));
  if (!content) return std::nullopt;
  // A trailing newline would make the strict parsers refuse the number.
  std::string_view text = trim(*content);
  std::optional<std::uint16_t> lid = text.substr(0, 2) == "0x" ? parse_hex_u16(text.substr(2)) : parse_u16(text);
  if (!lid || *lid == 0) return std::nullopt;
  return lid;
}

std::uint8_t lowest_port(std::string_view device_dir) {
  auto entries = sysfs::list_dir(fmt::format("{}/ports", device_dir));
  std::optional<std::uint8_t> lowest;
  if (entries) {
    for (const std::string& name : *entries) {
      auto port = parse_u8(name);
      // Names compare as numbers, so entries 10, 2 and x give 2, x being skipped.
      if (port && (!lowest || *port < *lowest)) lowest = port;
    }
  }
  return lowest.value_or(1);
}

}  // namespace morvane_core
