/*
 * Lists the host's interface addresses, from getifaddrs or from a source that a test has
 * installed. list() copies the installed source under the mutex and then calls whichever of the
 * two applies, so replacing the source does not disturb a call already running its copy.
 */
#include "morvane-core/src/ifaddrs_source.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace morvane_core::ifaddrs {

namespace {

std::mutex source_mutex;
Source test_source;  // guarded by source_mutex; empty: the real getifaddrs

std::optional<IpAddr> ip_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // The address is copied out instead of read through a cast pointer; its bytes stay in network
    // order.
    std::memcpy(&in, sa, sizeof(in));
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in.sin_addr, octets.size());
    return IpAddr::v4(octets);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return IpAddr::v6(bytes);
  }
  return std::nullopt;
}

std::optional<std::vector<InterfaceAddr>> from_getifaddrs() {
  ::ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  // Frees the list on every way out, including an exception while the vector grows.
  std::unique_ptr<::ifaddrs, void (*)(::ifaddrs*)> owner(head, ::freeifaddrs);
  std::vector<InterfaceAddr> out;
  for (const ::ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    out.push_back({a->ifa_name ? std::string(a->ifa_name) : std::string(), ip_of(a->ifa_addr)});
  }
  return out;
}

}  // namespace

std::optional<std::vector<InterfaceAddr>> list() {
  Source source;
  {
    std::lock_guard<std::mutex> g(source_mutex);
    source = test_source;
  }
  // Runs after the lock is released, so a source may itself call set_source_for_testing without
  // deadlock.
  return source ? source() : from_getifaddrs();
}

void set_source_for_testing(Source source) {
  std::lock_guard<std::mutex> g(source_mutex);
  test_source = std::move(source);
}

}  // namespace morvane_core::ifaddrs
