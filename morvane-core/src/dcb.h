// Lossless RoCE settings of a network interface, read from the kernel's IEEE 802.1Qaz DCB
// configuration (PFC and the APP priority table) over rtnetlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvane_core {

struct LosslessSetting {
  std::uint8_t dscp;      // 0 to 63
  std::uint8_t priority;  // 0 to 7
  friend bool operator==(const LosslessSetting&, const LosslessSetting&) = default;
};

// The DSCP value and priority that `ifname` maps to a PFC-enabled priority, preferring
// DSCP 26, else the smallest. Absent on any failure (no such interface, no DCB support,
// no reply within 500 ms, malformed reply) and when nothing qualifies. Never logs.
std::optional<LosslessSetting> detect_lossless_dscp(std::string_view ifname);

// The choice above, made from the payload of a DCB_ATTR_IEEE attribute.
std::optional<LosslessSetting> select_lossless_from_ieee(std::span<const std::uint8_t> ieee);

// The payload of the first attribute of type `wanted` (flag bits ignored) in a run of
// netlink attributes; absent when there is none or the run is malformed before it.
std::optional<std::span<const std::uint8_t>> find_attr(std::span<const std::uint8_t> attrs, std::uint16_t wanted);

// The RTM_GETDCB / DCB_CMD_IEEE_GET request for `ifname`; absent for an empty name, a name
// with a zero byte or one too long for a netlink attribute.
std::optional<std::vector<std::uint8_t>> build_ieee_get_request(std::string_view ifname);

// The setting carried by a reply message (its first `reply.size()` bytes as received).
std::optional<LosslessSetting> parse_ieee_get_reply(std::span<const std::uint8_t> reply);

// An owned NETLINK_ROUTE socket with the 500 ms receive timeout. Exposed with
// receive_ieee_get_reply so that the timeout path can be exercised without a kernel that
// stays silent.
class DcbSocket {
 public:
  static DcbSocket open();
  DcbSocket(DcbSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DcbSocket& operator=(DcbSocket&&) = delete;
  DcbSocket(const DcbSocket&) = delete;
  ~DcbSocket();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit DcbSocket(int fd) : fd_(fd) {}
  int fd_;
};

// Receives one message (waiting at most the socket's timeout) and parses it as above.
std::optional<LosslessSetting> receive_ieee_get_reply(const DcbSocket& sock);

}  // namespace morvane_core
