// Address strings: AddrSpec::parse never fails on any text; the IP parser agrees with
// inet_pton on every text (same verdict, same bytes), and its text form parses back to the
// same address and is a fixed point of format(parse(.)).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "morvane-core/src/addr.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What inet_pton makes of `text`: AF_INET first (dotted quads), then AF_INET6.
std::optional<morvane_core::IpAddr> reference(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return morvane_core::IpAddr::v4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), buf, 16);
    return morvane_core::IpAddr::v6(b);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto spec = morvane_core::AddrSpec::parse(text);
  if (spec && spec->ip() != nullptr) check(!spec->ip()->addr.is_unspecified());

  const auto ip = morvane_core::parse_ip(text);
  // inet_pton reads a C string: texts with a NUL byte are compared up to nothing.
  if (text.find('\0') == std::string_view::npos) {
    const auto expected = reference(std::string(text));
    check(ip.has_value() == expected.has_value());
    if (ip) check(*ip == *expected);
  }
  if (!ip) return 0;
  const std::string formatted = morvane_core::format_ip(*ip);
  const auto again = morvane_core::parse_ip(formatted);
  check(again.has_value() && *again == *ip);
  check(morvane_core::format_ip(*again) == formatted);
  // The text form of an address is also a valid address string naming it.
  if (!ip->is_unspecified()) {
    const auto from_text = morvane_core::AddrSpec::parse(formatted);
    check(from_text && from_text->ip() != nullptr && from_text->ip()->addr == *ip);
  }
  return 0;
}
