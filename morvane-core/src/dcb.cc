/*
 * Asks the kernel over rtnetlink for an interface's IEEE DCB settings and picks one DSCP whose
 * priority has PFC enabled. detect_lossless_dscp drives the whole path: it builds the request,
 * opens a socket, sends, receives one message and has it narrowed from message to IEEE attribute
 * to the PFC and APP parts inside. Parsing works on spans into the receive buffer, which must
 * outlive them, while the chosen setting is returned by value. Failures on the way come back as an
 * empty optional, without a reason.
 */
#include "morvane-core/src/dcb.h"

#include <linux/dcbnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace morvane_core {

namespace {

// The message numbers are kernel ABI; the layout below depends on them.
static_assert(RTM_GETDCB == 78 && DCB_CMD_IEEE_GET == 21 && DCB_ATTR_IFNAME == 1);
static_assert(DCB_ATTR_IEEE == 13 && DCB_ATTR_IEEE_PFC == 2 && DCB_ATTR_IEEE_APP_TABLE == 3);
static_assert(DCB_ATTR_IEEE_APP == 1 && IEEE_8021QAZ_APP_SEL_DSCP == 5);

constexpr std::size_t kHeaderLen = 20;  // nlmsghdr (16) + dcbmsg (4)
constexpr std::size_t kReplyBufLen = 8192;
constexpr std::uint8_t kLosslessDscp = 26;  // the usual RoCE lossless class

// Rounds up to the 4-byte boundary on which netlink attributes start: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Goes through memcpy because a position in a byte buffer need not be aligned for a 16-bit read.
// The value stays in host byte order, which netlink headers use.
std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

std::optional<std::span<const std::uint8_t>> find_attr(std::span<const std::uint8_t> attrs, std::uint16_t wanted) {
  std::size_t off = 0;
  while (attrs.size() - off >= 4) {
    std::uint16_t len = load16(&attrs[off]);
    std::uint16_t type = load16(&attrs[off + 2]);
    // The length includes the 4-byte header, so a smaller one would make len - 4 wrap below, and a
    // zero would keep the walk from advancing.
    if (len < 4 || len > attrs.size() - off) return std::nullopt;
    if ((type & NLA_TYPE_MASK) == wanted) return attrs.subspan(off + 4, len - 4u);
    off += align4(len);
    // The last attribute may lack its padding, so the aligned step can pass the end: 6 bytes
    // holding an attribute of length 6 give off = 8. Without this check the unsigned subtraction
    // in the loop condition would wrap.
    if (off > attrs.size()) break;
  }
  return std::nullopt;
}

std::optional<LosslessSetting> select_lossless_from_ieee(std::span<const std::uint8_t> ieee) {
  auto pfc = find_attr(ieee, DCB_ATTR_IEEE_PFC);
  if (!pfc || pfc->size() < 2) return std::nullopt;
  std::uint8_t pfc_en = (*pfc)[1];  // struct ieee_pfc: pfc_cap, pfc_en, ...
  if (pfc_en == 0) return std::nullopt;

  auto table = find_attr(ieee, DCB_ATTR_IEEE_APP_TABLE);
  if (!table || table->size() < 4) return std::nullopt;

  std::optional<LosslessSetting> choice;
  std::size_t off = 0;
  while (table->size() - off >= 4) {
    const std::uint8_t* a = table->data() + off;
    std::uint16_t len = load16(a);
    std::uint16_t type = load16(a + 2);
    // A broken entry ends the table; what was chosen before it stands.
    if (len < 4 || len > table->size() - off) break;
    if (type == DCB_ATTR_IEEE_APP && len >= 8) {
      // struct dcb_app: selector, priority, protocol (16 bits, the DSCP for selector 5).
      std::uint8_t selector = a[4];
      std::uint8_t priority = a[5];
      std::uint16_t dscp = load16(a + 6);
      // Bit n of pfc_en belongs to priority n: with pfc_en 0x08 only priority 3 passes. The range
      // tests come first, which also bounds the shift.
      if (selector == IEEE_8021QAZ_APP_SEL_DSCP && priority <= 7 && dscp <= 63 && (pfc_en >> priority) & 1) {
        // Entries with DSCP 40, 10, 26 and 8 make the choice 40, then 10, then 26, where it stays.
        // Of entries that repeat DSCP 26 the last one counts; for another repeated DSCP the first
        // does.
        LosslessSetting c{static_cast<std::uint8_t>(dscp), priority};
        // The lossless DSCP wins; until it is seen, the smallest DSCP does.
        if (c.dscp == kLosslessDscp || !choice || (choice->dscp != kLosslessDscp && c.dscp < choice->dscp)) {
          choice = c;
        }
      }
    }
    off += align4(len);
    if (off > table->size()) break;
  }
  return choice;
}

std::optional<std::vector<std::uint8_t>> build_ieee_get_request(std::string_view ifname) {
  if (ifname.empty() || ifname.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t n = ifname.size();
  if (n + 5 > 0xffff) return std::nullopt;  // nla_len is 16 bits
  // (n + 8) & ~3 is the attribute's 4-byte header, the name and its zero byte, rounded up to 4.
  // For "eth0" n is 4, so the attribute fills 12 bytes and the message 32.
  std::size_t total = kHeaderLen + ((n + 8) & ~std::size_t{3});
  std::vector<std::uint8_t> req(total, 0);
  store32(&req[0], static_cast<std::uint32_t>(total));   // nlmsg_len
  store16(&req[4], RTM_GETDCB);                          // nlmsg_type
  store16(&req[6], NLM_F_REQUEST);                       // nlmsg_flags
  store32(&req[8], 1);                                   // nlmsg_seq
  store32(&req[12], 0);                                  // nlmsg_pid
  req[16] = AF_UNSPEC;                                   // dcb_family
  req[17] = DCB_CMD_IEEE_GET;                            // cmd
  // Unlike nlmsg_len, this length leaves out the padding: 9 for "eth0", not 12.
  store16(&req[20], static_cast<std::uint16_t>(n + 5));  // nla_len
  store16(&req[22], DCB_ATTR_IFNAME);                    // nla_type
  std::memcpy(&req[24], ifname.data(), n);               // name, then its zero byte and padding
  return req;
}

std::optional<LosslessSetting> parse_ieee_get_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < kHeaderLen) return std::nullopt;
  // An NLMSG_ERROR answer (no such device, no DCB operations) fails here.
  if (load16(&reply[4]) != RTM_GETDCB) return std::nullopt;
  auto ieee = find_attr(reply.subspan(kHeaderLen), DCB_ATTR_IEEE);
  if (!ieee) return std::nullopt;
  return select_lossless_from_ieee(*ieee);
}

DcbSocket DcbSocket::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd >= 0) {
    // Half a second; with no timeout set, recv would block for as long as no answer came.
    timeval tv{0, 500000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return DcbSocket(fd);
}

DcbSocket::~DcbSocket() {
  // A moved-from socket holds -1, so only the last owner closes the descriptor.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LosslessSetting> receive_ieee_get_reply(const DcbSocket& sock) {
  std::vector<std::uint8_t> buf(kReplyBufLen, 0);
  // One recv takes one message. A message longer than the buffer is cut off, and an attribute
  // reaching past the cut then counts as malformed in find_attr.
  ssize_t got = ::recv(sock.fd(), buf.data(), buf.size(), 0);
  if (got < 1) return std::nullopt;
  return parse_ieee_get_reply(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
}

std::optional<LosslessSetting> detect_lossless_dscp(std::string_view ifname) {
  auto req = build_ieee_get_request(ifname);
  if (!req) return std::nullopt;  // no socket for a name the kernel cannot be asked about
  DcbSocket sock = DcbSocket::open();
  if (!sock.ok()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Port id 0 addresses the kernel itself rather than another process's socket.
  kernel.nl_pid = 0;
  kernel.nl_groups = 0;
  static_assert(sizeof(sockaddr_nl) == 12);
  if (::sendto(sock.fd(), req->data(), req->size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  return receive_ieee_get_reply(sock);
}

}  // namespace morvane_core
