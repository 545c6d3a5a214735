/*
 * Turns address text into an IpAddr or an AddrSpec, and addresses back into text or GID bytes.
 * AddrSpec::parse tries its readings in a fixed order: bracketed host, plain address, IPv4 with a
 * port, then device name, and the first that fits ends the search. parse_ip decides what counts as
 * an address in the first three, after before_percent has cut off the zone. The functions keep no
 * state between calls.
 */
#include "morvane-core/src/addr.h"

#include <arpa/inet.h>

#include "morvane-core/src/text.h"

namespace morvane_core {

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddr a;
  a.family = Family::V4;
  // The twelve bytes after these stay zero from the member initializer; equality and
  // is_unspecified depend on that.
  for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = octets[i];
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr a;
  a.family = Family::V6;
  a.bytes = b;
  return a;
}

bool IpAddr::is_unspecified() const {
  // Testing all sixteen bytes works for both families, because the tail of an IPv4 address is
  // zero.
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  // inet_pton reads a C string: an embedded zero byte would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a zero byte, so inet_pton gets a terminated copy.
  std::string s(text);
  std::array<std::uint8_t, 4> v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return IpAddr::v4(v4);
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IpAddr::v6(v6);
  return std::nullopt;
}

namespace {

std::string dotted_quad(const std::uint8_t* o) { return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]); }

}  // namespace

std::string format_ip(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.is_v4()) return dotted_quad(b.data());

  bool mapped = true;
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xff && b[11] == 0xff) return "::ffff:" + dotted_quad(b.data() + 12);

  std::array<unsigned, 8> g;
  // The bytes are in network order, so 0x20 followed by 0x01 makes the group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of zero groups, the first one on ties; a lone zero group stays "0".
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // The output loop never reaches index 8, so this value turns compression off.
  if (best_len < 2) best = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step: a run of 3 starting at group 1 moves i to 3, then
      // to 4.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; adding another would give ":::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::array<std::uint8_t, 16> gid_of_ip(const IpAddr& ip) {
  if (!ip.is_v4()) return ip.bytes;
  std::array<std::uint8_t, 16> gid{};
  gid[10] = 0xff;
  gid[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) gid[12 + i] = ip.bytes[i];
  return gid;
}

std::optional<std::string> zone_of(std::string_view text) {
  std::size_t pct = text.find('%');
  // A trailing '%' counts as no zone, so "fe80::1%" still parses as a plain address.
  if (pct == std::string_view::npos || pct + 1 == text.size()) return std::nullopt;
  return std::string(text.substr(pct + 1));
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view before_percent(std::string_view s) { return s.substr(0, s.find('%')); }

// The result of an address that was recognised: absent for the unspecified address.
std::optional<AddrSpec> ip_spec(const IpAddr& addr, std::optional<std::string> zone) {
  if (addr.is_unspecified()) return std::nullopt;
  return AddrSpec{AddrSpec::Ip{addr, std::move(zone)}};
}

}  // namespace

std::optional<AddrSpec> AddrSpec::parse(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) return std::nullopt;

  // [host] or [host]:port, the port numeric and discarded.
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view after = text.substr(close + 1);
      // all_digits rejects an empty port, so "[::1]:" is not read as an address and ends up as a
      // device name.
      bool form_ok = after.empty() || (after.front() == ':' && all_digits(after.substr(1)));
      if (form_ok) {
        std::string_view host = text.substr(1, close - 1);
        // A host that is no address falls through to the later forms: "[foo]:1" becomes the device
        // "[foo]" with GID index 1.
        if (auto addr = parse_ip(before_percent(host))) return ip_spec(*addr, zone_of(host));
      }
    }
  }

  // A plain address; everything after the first '%' is the zone.
  if (auto addr = parse_ip(before_percent(text))) return ip_spec(*addr, zone_of(text));

  // IPv4 with a port (an IPv6 address would be ambiguous here and is left to the device form).
  std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && all_digits(text.substr(colon + 1))) {
    auto addr = parse_ip(before_percent(text.substr(0, colon)));
    if (addr && addr->is_v4()) return ip_spec(*addr, std::nullopt);
  }

  // name, name:gid_index or name:port:gid_index.
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(':', start);
    if (count < pieces.size()) pieces[count] = text.substr(start, end - start);
    // Counting goes on past the third piece so that "a:b:c:d" matches neither form below and is
    // kept whole as a name.
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count == 2) {
    // An empty first piece is allowed: ":3" means the first device with GID index 3. If parse_u8
    // rejects the number, the whole text, colon included, becomes the name.
    if (auto gid = parse_u8(pieces[1])) return AddrSpec{Device{std::string(pieces[0]), std::nullopt, gid}};
  } else if (count == 3) {
    auto port = parse_u8(pieces[1]);
    auto gid = parse_u8(pieces[2]);
    if (port && gid) return AddrSpec{Device{std::string(pieces[0]), port, gid}};
  }
  return AddrSpec{Device{std::string(text), std::nullopt, std::nullopt}};
}

}  // namespace morvane_core
