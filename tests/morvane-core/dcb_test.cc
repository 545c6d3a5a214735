/*
 * Tests how a DSCP value and priority for lossless traffic are read from the kernel's DCB netlink
 * data: the request bytes, the attribute walk, the reply parser and the choice among APP entries.
 * Small builders nest byte vectors into attributes, tables and whole replies, broken ones
 * included, and tables of cases feed these to one parsing layer at a time. Input that is refused
 * or has no usable entry gives an empty optional, not an error. The last tests use a real
 * rtnetlink socket, so they depend on the host and bound the time spent waiting.
 */
#include "morvane-core/src/dcb.h"

#include <linux/dcbnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

namespace morvane_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One netlink attribute: header in host order, payload, zero padding to 4 bytes.
// `len_override` writes a different nla_len than the real one (for broken attributes).
Bytes attr(std::uint16_t type, const Bytes& payload, int len_override = -1) {
  Bytes a(4);
  std::uint16_t len =
      len_override >= 0 ? static_cast<std::uint16_t>(len_override) : static_cast<std::uint16_t>(4 + payload.size());
  std::memcpy(&a[0], &len, 2);
  std::memcpy(&a[2], &type, 2);
  a.insert(a.end(), payload.begin(), payload.end());
  // Padding is not counted in nla_len: a payload of 5 bytes gives nla_len 9 in an attribute that
  // takes up 12.
  a.resize((a.size() + 3) & ~std::size_t{3}, 0);
  return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint16_t kNested = 0x8000;  // NLA_F_NESTED, set by current kernels

// Only the second byte of ieee_pfc matters here: its enable mask, with one bit per priority, so
// 0x08 turns PFC on for priority 3.
Bytes pfc(std::uint8_t pfc_en) {
  Bytes p(sizeof(ieee_pfc), 0);
  p[1] = pfc_en;
  return attr(DCB_ATTR_IEEE_PFC, p);
}

Bytes app(std::uint8_t selector, std::uint8_t priority, std::uint16_t protocol,
          std::uint16_t type = DCB_ATTR_IEEE_APP) {
  Bytes p(4);
  p[0] = selector;
  p[1] = priority;
  std::memcpy(&p[2], &protocol, 2);
  return attr(type, p);
}

// The DSCP value travels in the entry's protocol field. Note the order: value first here, but
// priority before protocol in app().
Bytes dscp(std::uint16_t value, std::uint8_t priority) { return app(IEEE_8021QAZ_APP_SEL_DSCP, priority, value); }

// Sets the nested flag; cases that call attr() directly leave it out, so the table has to be found
// either way.
Bytes table(std::initializer_list<Bytes> entries) { return attr(DCB_ATTR_IEEE_APP_TABLE | kNested, cat(entries)); }

constexpr std::uint8_t bit(unsigned p) { return static_cast<std::uint8_t>(1u << p); }

std::string describe(const std::optional<LosslessSetting>& s) {
  return s ? "DSCP " + std::to_string(s->dscp) + " priority " + std::to_string(s->priority) : "absent";
}

TEST(SelectLossless, Choice) {
  // Valid only as the last entry. In the table it is followed by two zero bytes of outer padding;
  // a walk that ran on into them would read DSCP 0 on priority 3, which would beat the expected
  // 12.
  const Bytes truncated_entry = [] {
    Bytes e = dscp(2, 3);
    e.resize(6);  // nla_len still says 8
    return e;
  }();
  struct Case {
    const char* what;
    Bytes ieee;
    std::optional<LosslessSetting> expected;
  };
  // An entry counts if it has the DSCP selector, a value up to 63 and a priority up to 7 whose PFC
  // bit is set. Among those 26 wins, and a later 26 replaces an earlier one; otherwise the
  // smallest value wins and a tie keeps the first, so 12 on priority 3 stays ahead of 12 on
  // priority 4. A zero-length entry must end the walk, since stepping by 0 would never finish;
  // that is why the smaller DSCP 4 behind it is not seen.
  const Case cases[] = {
      {"26 preferred over a smaller DSCP", cat({pfc(bit(3)), table({dscp(24, 3), dscp(26, 3)})}),
       LosslessSetting{26, 3}},
      {"otherwise the smallest", cat({pfc(bit(3)), table({dscp(24, 3), dscp(10, 3)})}), LosslessSetting{10, 3}},
      {"26 on a priority without PFC is ignored", cat({pfc(bit(3)), table({dscp(26, 5), dscp(30, 3)})}),
       LosslessSetting{30, 3}},
      {"only a priority without PFC", cat({pfc(bit(3)), table({dscp(26, 5)})}), std::nullopt},
      {"PFC nowhere", cat({pfc(0), table({dscp(26, 3), dscp(10, 0)})}), std::nullopt},
      {"other selectors, DSCP > 63, priority > 7 ignored",
       cat({pfc(0xff), table({app(1, 3, 0x8915), app(2, 3, 4791), dscp(64, 3), dscp(20, 8), dscp(40, 3)})}),
       LosslessSetting{40, 3}},
      {"only ignorable entries", cat({pfc(0xff), table({app(1, 3, 0x8915), dscp(64, 3), dscp(5, 9)})}), std::nullopt},
      {"the last DSCP 26 wins", cat({pfc(bit(3) | bit(4)), table({dscp(26, 3), dscp(26, 4)})}), LosslessSetting{26, 4}},
      {"nothing replaces 26", cat({pfc(bit(3)), table({dscp(26, 3), dscp(2, 3)})}), LosslessSetting{26, 3}},
      {"equal DSCPs keep the first", cat({pfc(bit(3) | bit(4)), table({dscp(12, 3), dscp(12, 4)})}),
       LosslessSetting{12, 3}},
      {"truncated last entry after a candidate",
       cat({pfc(bit(3)), attr(DCB_ATTR_IEEE_APP_TABLE, cat({dscp(12, 3), truncated_entry}))}), LosslessSetting{12, 3}},
      {"zero-length entry ends the walk",
       cat({pfc(bit(3)), attr(DCB_ATTR_IEEE_APP_TABLE, cat({dscp(12, 3), attr(1, {}, 0), dscp(4, 3)}))}),
       LosslessSetting{12, 3}},
      {"short entry is skipped, the walk goes on",
       cat({pfc(bit(3)), table({attr(DCB_ATTR_IEEE_APP, {5, 3}), dscp(7, 3)})}), LosslessSetting{7, 3}},
      {"APP entry type compared with its flag bits",
       cat({pfc(bit(3)), table({app(5, 3, 10, DCB_ATTR_IEEE_APP | kNested)})}), std::nullopt},
      {"PFC and table found past other attributes",
       cat({attr(DCB_ATTR_IEEE_ETS, Bytes(8, 0)), table({dscp(18, 1)}), attr(9, {1, 2, 3}), pfc(bit(1))}),
       LosslessSetting{18, 1}},
      {"no PFC attribute", table({dscp(26, 3)}), std::nullopt},
      {"PFC payload of one byte", cat({attr(DCB_ATTR_IEEE_PFC, {0xff}), table({dscp(26, 3)})}), std::nullopt},
      {"no APP table", pfc(bit(3)), std::nullopt},
      {"empty APP table", cat({pfc(bit(3)), attr(DCB_ATTR_IEEE_APP_TABLE, {})}), std::nullopt},
      {"empty payload", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = select_lossless_from_ieee(c.ieee);
    EXPECT_EQ(got, c.expected) << "got " << describe(got) << ", expected " << describe(c.expected);
  }
}

TEST(FindAttr, Walk) {
  struct Case {
    const char* what;
    Bytes attrs;
    std::uint16_t wanted;
    std::optional<Bytes> payload;
  };
  // The top two type bits are flags and are masked off before comparing. Steps go by the padded
  // length: nla_len 5 puts the next header at byte 8. A length below 4 ends the search, so the
  // wanted attribute behind it stays unfound, and nla_len 9 in an 8-byte buffer is refused even
  // though its type matches. An attribute with no payload is still found, as an empty span of
  // bytes.
  const Case cases[] = {
      {"first", cat({attr(2, {1, 2}), attr(3, {3})}), 2, Bytes{1, 2}},
      {"after a padded one", cat({attr(2, {1}), attr(3, {7, 8, 9, 10, 11})}), 3, Bytes{7, 8, 9, 10, 11}},
      {"nested flag ignored", attr(13 | 0x8000, {4, 5, 6, 7}), 13, Bytes{4, 5, 6, 7}},
      {"byte-order flag ignored", attr(13 | 0x4000, {4}), 13, Bytes{4}},
      {"empty payload", attr(5, {}), 5, Bytes{}},
      {"no match", cat({attr(2, {1}), attr(3, {1})}), 4, std::nullopt},
      {"nla_len below 4", cat({attr(2, {}, 3), attr(4, {1})}), 4, std::nullopt},
      {"runs past the end", cat({attr(2, {1, 2, 3, 4}, 12), attr(4, {1})}), 4, std::nullopt},
      {"last one runs past the end", attr(4, {1, 2, 3, 4}, 9), 4, std::nullopt},
      {"fewer than 4 bytes", Bytes{8, 0, 4}, 4, std::nullopt},
      {"trailing bytes after the last", cat({attr(2, {1}), Bytes{0, 0}}), 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = find_attr(c.attrs, c.wanted);
    // Stops the test on a mismatch, because the loop body below reads c.payload, which is empty
    // when nothing was expected.
    ASSERT_EQ(got.has_value(), c.payload.has_value());
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.payload);
    }
  }
}

// A reply as the kernel sends it: nlmsghdr, dcbmsg, then the attributes.
Bytes reply(std::uint16_t type, const Bytes& attrs) {
  // 16 bytes of nlmsghdr and 4 of dcbmsg; byte 17 is the dcbmsg command.
  Bytes m(20, 0);
  std::uint32_t len = static_cast<std::uint32_t>(20 + attrs.size());
  std::memcpy(&m[0], &len, 4);
  std::memcpy(&m[4], &type, 2);
  m[17] = DCB_CMD_IEEE_GET;
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(ParseReply, Messages) {
  // Gives DSCP 26 on priority 3 by itself, so where a case expects nothing, the cause lies in the
  // message around it.
  const Bytes ieee = cat({pfc(bit(3)), table({dscp(26, 3)})});
  const Bytes ifname = attr(DCB_ATTR_IFNAME, {'e', 't', 'h', '0', 0});
  struct Case {
    const char* what;
    Bytes message;
    std::optional<LosslessSetting> expected;
  };
  const Case cases[] = {
      {"IEEE attribute with the nested flag", reply(RTM_GETDCB, cat({ifname, attr(DCB_ATTR_IEEE | kNested, ieee)})),
       LosslessSetting{26, 3}},
      {"IEEE attribute without flag", reply(RTM_GETDCB, attr(DCB_ATTR_IEEE, ieee)), LosslessSetting{26, 3}},
      {"error reply", reply(NLMSG_ERROR, cat({Bytes(4, 0xa1), attr(DCB_ATTR_IEEE, ieee)})), std::nullopt},
      {"other message type", reply(RTM_GETLINK, attr(DCB_ATTR_IEEE, ieee)), std::nullopt},
      {"no IEEE attribute", reply(RTM_GETDCB, ifname), std::nullopt},
      {"header only", reply(RTM_GETDCB, {}), std::nullopt},
      {"shorter than a header",
       [] {
         Bytes m = reply(RTM_GETDCB, {});
         // One byte short of the two headers, while nlmsg_len still says 20.
         m.resize(19);
         return m;
       }(),
       std::nullopt},
      {"malformed attribute before IEEE", reply(RTM_GETDCB, cat({attr(1, {}, 2), attr(DCB_ATTR_IEEE, ieee)})),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_ieee_get_reply(c.message);
    EXPECT_EQ(got, c.expected) << "got " << describe(got);
  }
}

TEST(Request, BytesForAName) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture is little-endian";
  // The total of 32 is 20 bytes of headers plus the name attribute, whose 9 bytes are padded to
  // 12.
  const Bytes expected = {
      32,  0,   0,   0,  // nlmsg_len
      78,  0,            // RTM_GETDCB
      1,   0,            // NLM_F_REQUEST
      1,   0,   0,   0,  // seq
      0,   0,   0,   0,  // pid
      0,   21,  0,   0,  // AF_UNSPEC, DCB_CMD_IEEE_GET, pad
      9,   0,   1,   0,  // nla_len 4 + 5, DCB_ATTR_IFNAME
      'e', 't', 'h', '0', 0, 0, 0, 0,
  };
  EXPECT_EQ(build_ieee_get_request("eth0"), expected);
}

TEST(Request, LengthAndPaddingForEveryNameLength) {
  for (std::size_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    std::string name(n, 'x');
    // A different last character exposes a name that was cut short.
    name.back() = 'z';
    auto req = build_ieee_get_request(name);
    ASSERT_TRUE(req);
    // The attribute takes 4 bytes of header, n of name and a terminating zero, rounded up to a
    // multiple of 4. For n = 3 that is 8, giving 28 in all; for n = 4 the 9 bytes become 12,
    // giving 32.
    std::size_t expected_len = 20 + ((n + 8) / 4) * 4;
    ASSERT_EQ(req->size(), expected_len);
    std::uint32_t nlmsg_len;
    std::uint16_t nla_len;
    std::memcpy(&nlmsg_len, req->data(), 4);
    std::memcpy(&nla_len, req->data() + 20, 2);
    EXPECT_EQ(nlmsg_len, expected_len);
    EXPECT_EQ(nla_len, n + 5);
    EXPECT_EQ(std::string(req->begin() + 24, req->begin() + 24 + static_cast<long>(n)), name);
    // Covers the terminating zero as well as the padding.
    for (std::size_t i = 24 + n; i < req->size(); ++i) EXPECT_EQ((*req)[i], 0) << "byte " << i;
  }
}

TEST(Request, RefusedNames) {
  EXPECT_EQ(build_ieee_get_request(""), std::nullopt);
  // The explicit length keeps the inner zero in the string. As a C string the name would end
  // there, and the request would ask about "et" instead.
  EXPECT_EQ(build_ieee_get_request(std::string("et\0h0", 5)), std::nullopt);
  // 70005 bytes do not fit the 16-bit nla_len, which would wrap to 4469.
  EXPECT_EQ(build_ieee_get_request(std::string(70000, 'a')), std::nullopt);
  EXPECT_EQ(detect_lossless_dscp(""), std::nullopt);
  EXPECT_EQ(detect_lossless_dscp(std::string("lo\0", 3)), std::nullopt);
}

using Clock = std::chrono::steady_clock;

// The kernel answers these with an error message (no DCB operations, no such device), or
// with none at all where DCB netlink is missing; either way there is no setting, and the
// wait is bounded by the receive timeout.
TEST(Detect, RealExchange) {
  for (const char* name : {"lo", "tvnodev0"}) {
    SCOPED_TRACE(name);
    // The second name must belong to no device. Skipping leaves the whole test, but "lo" has been
    // checked by then.
    if (std::string_view(name) == "tvnodev0" && if_nametoindex(name) != 0)
      GTEST_SKIP() << "an interface named " << name << " exists here";
    auto start = Clock::now();
    EXPECT_EQ(detect_lossless_dscp(name), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST(Detect, ReceiveGivesUpAfterTheTimeout) {
  DcbSocket sock = DcbSocket::open();
  if (!sock.ok()) GTEST_SKIP() << "no rtnetlink socket here";
  // Nothing was sent, so nothing arrives.
  auto start = Clock::now();
  EXPECT_EQ(receive_ieee_get_reply(sock), std::nullopt);
  auto waited = Clock::now() - start;
  // The lower bound shows that the call really waited instead of failing at once; the upper one,
  // that it does not block for good.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace morvane_core
