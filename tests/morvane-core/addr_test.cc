/*
 * Checks how address texts become IP addresses, device specs and GIDs, and how addresses are
 * written back as text. Most tests walk a table of inputs with expected values and put the input
 * into the failure trace, so one bad row does not hide which text caused it. The small builders at
 * the top make the expected values; since they use parse_ip themselves, the spec, format and GID
 * tests rest on the parser, which has its own tests for accepted forms and exact bytes.
 */
#include "morvane-core/src/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane_core {
namespace {

// A text that does not parse fails the test but does not stop it, since a function returning a
// value cannot use the fatal ASSERT macros; the caller goes on with a default address.
IpAddr ip(std::string_view text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddr{});
}

AddrSpec ip_spec(std::string_view addr, std::optional<std::string> zone = std::nullopt) {
  return AddrSpec{AddrSpec::Ip{ip(addr), std::move(zone)}};
}

// The port comes before the GID index here, while in the text form a single number is the GID
// index: "mlx5_0:3" is device("mlx5_0", nullopt, 3).
AddrSpec device(std::string name, std::optional<std::uint8_t> port = std::nullopt,
                std::optional<std::uint8_t> gid = std::nullopt) {
  return AddrSpec{AddrSpec::Device{std::move(name), port, gid}};
}

// Used for failure messages. The zone is put in quotes so that an empty zone would read
// differently from no zone.
std::string describe(const std::optional<AddrSpec>& s) {
  if (!s) return "absent";
  if (auto* i = s->ip())
    return fmt::format("Ip {} ({}) zone {}", format_ip(i->addr), i->addr.is_v4() ? "v4" : "v6",
                       i->zone ? "'" + *i->zone + "'" : "none");
  auto* d = s->device();
  return fmt::format("Device '{}' port {} gid {}", d->name, d->port ? std::to_string(*d->port) : "none",
                     d->gid_index ? std::to_string(*d->gid_index) : "none");
}

// Two outcomes need care. Blank text and the unspecified addresses give no spec, even with a port,
// brackets or a zone. Text that is neither an address nor a well-formed device suffix is kept
// whole as a device name: in "mlx5_0:1:300" the 300 exceeds 255, so the name is the full text and
// no port is taken from the 1.
TEST(AddrSpecParse, EdgeCases) {
  struct Case {
    std::string input;
    std::optional<AddrSpec> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t  ", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80", std::nullopt},  // NBSP and ideographic space only
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"[::]", std::nullopt},
      {"[::]:80", std::nullopt},
      {"0.0.0.0:80", std::nullopt},
      {"[0.0.0.0]", std::nullopt},
      {"::%eth0", std::nullopt},
      {"192.168.1.10", ip_spec("192.168.1.10")},
      {" 10.0.0.5\n", ip_spec("10.0.0.5")},
      {"\xe2\x80\x83"
       "10.0.0.5\xe2\x80\xa9",
       ip_spec("10.0.0.5")},  // U+2003 and U+2029
      {"10.0.0.5:80", ip_spec("10.0.0.5")},
      {"10.0.0.5%eth1", ip_spec("10.0.0.5", "eth1")},
      {"10.0.0.5%", ip_spec("10.0.0.5")},
      {"10.0.0.5%eth1:80", ip_spec("10.0.0.5", "eth1:80")},
      {"fe80::1%ens1f0", ip_spec("fe80::1", "ens1f0")},
      {"[fe80::1%ens1f0]:80", ip_spec("fe80::1", "ens1f0")},
      {"[fe80::1%ens1f0]", ip_spec("fe80::1", "ens1f0")},
      {"[fe80::1%]:80", ip_spec("fe80::1")},
      {"[2001:db8::5]", ip_spec("2001:db8::5")},
      {"[2001:db8::5]:4791", ip_spec("2001:db8::5")},
      {"[10.0.0.5]", ip_spec("10.0.0.5")},
      {"[10.0.0.5]:80", ip_spec("10.0.0.5")},
      {"[2001:db8::5]:", device("[2001:db8::5]:")},
      {"[2001:db8::5]:x1", device("[2001:db8::5]:x1")},
      {"[2001:db8::5]x", device("[2001:db8::5]x")},
      {"[mlx5_0]", device("[mlx5_0]")},
      {"::ffff:10.0.0.5", ip_spec("::ffff:10.0.0.5")},
      {"2001:db8::5:80", ip_spec("2001:db8::5:80")},  // an IPv6 address, not a port
      {"::1:99999", device("::1:99999")},             // IPv6 never takes a port unbracketed
      {"1:2:3:4:5:6:7:8:80", device("1:2:3:4:5:6:7:8:80")},
      {"10.0.0.5%eth0:80x", ip_spec("10.0.0.5", "eth0:80x")},
      {"10.0.0.256:80", device("10.0.0.256", std::nullopt, 80)},  // not IPv4, so a GID index
      {"mlx5_0", device("mlx5_0")},
      {" mlx5_0 \r\n", device("mlx5_0")},
      {"mlx5_0:3", device("mlx5_0", std::nullopt, 3)},
      {"mlx5_0:1:3", device("mlx5_0", 1, 3)},
      {"mlx5_0:+2", device("mlx5_0", std::nullopt, 2)},
      {"mlx5_0:255:255", device("mlx5_0", 255, 255)},
      {"mlx5_0:1:300", device("mlx5_0:1:300")},
      {"mlx5_0:256", device("mlx5_0:256")},
      {"mlx5_0:-1", device("mlx5_0:-1")},
      {"mlx5_0:+", device("mlx5_0:+")},
      {"mlx5_0::3", device("mlx5_0::3")},
      {"mlx5_0:x:1", device("mlx5_0:x:1")},
      {"mlx5_0:", device("mlx5_0:")},
      {"mlx5_0:1:2:3", device("mlx5_0:1:2:3")},
      {":3", device("", std::nullopt, 3)},
      {"::3", ip_spec("::3")},
      {"a:b:c:d", device("a:b:c:d")},
      {"%eth0", device("%eth0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input '" + c.input + "'");
    auto got = AddrSpec::parse(c.input);
    EXPECT_EQ(got, c.expected) << "got " << describe(got) << ", expected " << describe(c.expected);
  }
}

// Trimming works on Unicode white space at the ends, here a tab and U+2028, and must leave the
// inner space and the two-byte letter alone. The suffix is read after trimming, so ":2" still
// becomes the GID index.
TEST(AddrSpecParse, DeviceNameKeepsInternalSpacesAndUnicode) {
  auto got = AddrSpec::parse("\tmy dev\xc3\xa9:2\xe2\x80\xa8");
  EXPECT_EQ(got, device("my dev\xc3\xa9", std::nullopt, 2)) << describe(got);
}

// The split is at the first percent sign, so "%x%y" gives "x%y" and "a%%" gives "%". Nothing after
// the sign counts as no zone, not as an empty one.
TEST(ZoneOf, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> zone;
  };
  const Case cases[] = {
      {"a%b", "b"},    {"a%", std::nullopt}, {"a", std::nullopt}, {"", std::nullopt},
      {"%x%y", "x%y"}, {"a%%", "%"},         {"%", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zone_of(c.text), c.zone);
  }
}

// parse_ip takes a bare address: brackets, zones and surrounding blanks are refused here, although
// AddrSpec::parse accepts them around an address.
TEST(ParseIp, AcceptsStandardFormsOnly) {
  struct Case {
    std::string text;
    bool ok;
    bool v4;
  };
  const Case cases[] = {
      {"1.2.3.4", true, true},
      {"255.255.255.255", true, true},
      {"::ffff:1.2.3.4", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"1:2:3:4:5:6:1.2.3.4", true, false},
      {"ABCD::ef", true, false},
      {"::", true, false},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4 ", false, false},
      {"1::2::3", false, false},
      {"12345::", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"", false, false},
      {std::string("1.2.3.4\0junk", 12), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ip(c.text);
    // Fatal on a mismatch, so the family check below runs just for rows whose outcome was right.
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->is_v4(), c.v4);
    }
  }
}

TEST(ParseIp, Bytes) {
  EXPECT_EQ(ip("10.0.0.5"), IpAddr::v4({10, 0, 0, 5}));
  EXPECT_EQ(ip("2001:db8::5"), IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
  // The same octets as IPv4 and as IPv4-mapped IPv6 are different addresses.
  EXPECT_NE(ip("10.0.0.5"), ip("::ffff:10.0.0.5"));
}

// Each input is parsed and then formatted, so several spellings of an address must end in one
// text. In "2001:0:0:1:0:0:0:1" the run of three zero groups is shortened and the run of two stays
// written out.
TEST(FormatIp, Rfc5952) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},           // lower case
      {"2001:0db8::0001", "2001:db8::1"},                // no leading zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // leftmost of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"fe80::1", "fe80::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"::ffff:a00:5", "::ffff:10.0.0.5"},
      {"::10.0.0.5", "::a00:5"},                // IPv4-compatible is not mixed notation
      {"::ffff:0:10.0.0.5", "::ffff:0:a00:5"},  // nor is the translated form
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(format_ip(ip(c.input)), c.text);
  }
  // Addresses can also be passed straight to fmt, which must give the same text as format_ip.
  EXPECT_EQ(fmt::format("IP {}!", ip("2001:db8::1")), "IP 2001:db8::1!");
}

// The IPv4 address and its IPv4-mapped IPv6 form compare unequal as IpAddr but share one GID: ten
// zero bytes, ff ff, then the four octets.
TEST(GidOfIp, Ipv4IsMappedIpv6IsItself) {
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  EXPECT_EQ(gid_of_ip(ip("10.0.0.5")), mapped);
  EXPECT_EQ(gid_of_ip(ip("::ffff:10.0.0.5")), mapped);
  std::array<std::uint8_t, 16> v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(gid_of_ip(ip("fe80::1")), v6);
}

}  // namespace
}  // namespace morvane_core
