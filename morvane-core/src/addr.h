// Local address strings: an IP address (optionally with the interface that must carry it)
// or an RDMA device name with optional port and GID index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace morvane_core {

// An IPv4 or IPv6 address. IPv4 keeps its four octets, in network order, in bytes[0..3]
// and zeros after them, so that defaulted equality compares only what matters.
struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);

  bool is_v4() const { return family == Family::V4; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// IP text: a dotted quad (as inet_pton accepts for AF_INET) or an IPv6 address in the
// forms of RFC 4291 section 2.2, without brackets, zone or port.
std::optional<IpAddr> parse_ip(std::string_view text);

// The text form used in messages: dotted quad; IPv6 compressed and lower case (RFC 5952),
// IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string format_ip(const IpAddr& ip);

// The GID that carries `ip`: IPv6 as it is, IPv4 as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> gid_of_ip(const IpAddr& ip);

struct AddrSpec {
  struct Ip {
    IpAddr addr;  // never unspecified
    std::optional<std::string> zone;
    friend bool operator==(const Ip&, const Ip&) = default;
  };
  struct Device {
    std::string name;  // empty: the first device
    std::optional<std::uint8_t> port;
    std::optional<std::uint8_t> gid_index;
    friend bool operator==(const Device&, const Device&) = default;
  };

  std::variant<Ip, Device> value;

  // Never fails: text that is not an address becomes a device name. Absent for text that
  // is empty after trimming and for the unspecified address.
  static std::optional<AddrSpec> parse(std::string_view text);

  const Ip* ip() const { return std::get_if<Ip>(&value); }
  const Device* device() const { return std::get_if<Device>(&value); }

  friend bool operator==(const AddrSpec&, const AddrSpec&) = default;
};

// What follows the first '%' of `text`; absent without a '%' or when nothing follows it.
std::optional<std::string> zone_of(std::string_view text);

}  // namespace morvane_core

template <>
struct fmt::formatter<morvane_core::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane_core::IpAddr& ip, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane_core::format_ip(ip), ctx);
  }
};
