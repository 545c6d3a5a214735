/*
 * Opens, accepts and connects TCP sockets and moves exact byte counts over them, using poll for
 * its timed waits. A connection starts at listen_on and accept_one on one side and at connect_to
 * on the other, then send_all and recv_all both run through transfer. Time limits become deadlines
 * on a monotonic clock, so retries and partial transfers do not restart them. Failures are
 * reported by an invalid Socket or false, with the reason left in a per-thread string.
 */
#include "tools/perf/side_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tavrin_perf {

namespace {

// One text per thread, so concurrent connections do not overwrite each other's reason. Success
// does not clear it, so it means something only right after a failed call.
thread_local std::string g_error;

// Monotonic, so a change of the wall clock cannot stretch or cut a wait. 12 s and 345678901 ns
// give 12345.
std::int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Turns a deadline into a poll timeout, where -1 means no limit. With a deadline of 5000, 300 is
// left at 4700, but 5200 gives 0 and not -200, which poll would take as waiting forever.
int left_ms(std::int64_t deadline) {
  if (deadline < 0) return -1;
  const std::int64_t left = deadline - now_ms();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string address_text(const sockaddr* sa) {
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host, sizeof host, serv,
              sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  // The brackets keep the port apart from the colons of an IPv6 address.
  return sa->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv) : fmt::format("{}:{}", host, serv);
}

void set_nodelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self-assignment test above
    // keeps this from closing the one being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& side_channel_error() { return g_error; }

Socket listen_on(const std::string& bind_host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = fmt::format("{}", port);
  // Without a host, "::" with IPV6_V6ONLY off takes IPv4 connections too; hosts without
  // IPv6 fall back to 0.0.0.0.
  const char* hosts[] = {"::", "0.0.0.0"};
  const std::size_t tries = bind_host.empty() ? 2 : 1;
  std::string why;
  for (std::size_t i = 0; i < tries; ++i) {
    const char* host = bind_host.empty() ? hosts[i] : bind_host.c_str();
    const int rc = getaddrinfo(host, service.c_str(), &hints, &list);
    if (rc != 0) {
      why = fmt::format("{}: {}", host, gai_strerror(rc));
      continue;
    }
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!s.ok()) {
        why = fmt::format("socket: {}", std::strerror(errno));
        continue;
      }
      const int one = 1, zero = 0;
      setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6 && bind_host.empty()) {
        // Must come before bind, since the option cannot be changed on a bound socket.
        setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), 64) != 0) {
        why = fmt::format("bind/listen on {}: {}", address_text(ai->ai_addr), std::strerror(errno));
        continue;
      }
      freeaddrinfo(list);
      return s;
    }
    freeaddrinfo(list);
    // The next host starts from an empty list, so a freed one is not walked or freed again.
    list = nullptr;
  }
  g_error = fmt::format("cannot listen on port {}: {}", port, why);
  return Socket();
}

// Gives the real port after listening on port 0, in host byte order; 0 means the query failed.
unsigned bound_port(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Socket accept_one(const Socket& listener, int timeout_ms, std::string* peer) {
  if (!readable(listener, timeout_ms)) {
    g_error = "no client connected in time";
    return Socket();
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Socket s(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!s.ok()) {
    g_error = fmt::format("accept: {}", std::strerror(errno));
    return s;
  }
  set_nodelay(s.fd());
  if (peer != nullptr) *peer = address_text(reinterpret_cast<sockaddr*>(&ss));
  return s;
}

Socket connect_to(const std::string& host, unsigned port, int timeout_ms,
                  const std::function<void(const std::string&)>& waiting) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Brackets around an IPv6 literal are accepted, as in URLs.
  std::string name = host;
  // getaddrinfo does not take the brackets: "[::1]" becomes "::1", while a bare "[]" is left as it
  // is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), fmt::format("{}", port).c_str(), &hints, &list);
  if (rc != 0) {
    g_error = fmt::format("cannot resolve '{}': {}", host, gai_strerror(rc));
    return Socket();
  }
  const std::int64_t deadline = now_ms() + timeout_ms;
  std::string why;
  bool said_waiting = false;
  // The test comes last, so each address is tried at least once even with a timeout of 0. The name
  // is not resolved again between rounds.
  do {
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      // A new socket for each attempt, because one whose connect failed cannot be reused portably;
      // the destructor closes it.
      Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!s.ok()) continue;
      if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) {
        set_nodelay(s.fd());
        freeaddrinfo(list);
        return s;
      }
      why = fmt::format("{}: {}", address_text(ai->ai_addr), std::strerror(errno));
    }
    if (waiting && !said_waiting) {
      waiting(why);
      said_waiting = true;
    }
    usleep(100000);
  } while (now_ms() < deadline);
  freeaddrinfo(list);
  g_error = fmt::format("cannot connect to {} port {} ({})", host, port, why);
  return Socket();
}

// A close by the peer also counts as readable, and the next recv then returns 0. Timeout and poll
// failure both give false and leave g_error alone.
bool readable(const Socket& s, int timeout_ms) {
  const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  while (true) {
    pollfd pfd{s.fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

static bool transfer(const Socket& s, void* buf, std::size_t len, bool sending, int timeout_ms) {
  auto* p = static_cast<std::uint8_t*>(buf);
  // Set once for the whole transfer, so a peer that trickles bytes does not renew the limit.
  const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  while (len > 0) {
    pollfd pfd{s.fd(), static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&pfd, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      g_error = "the peer did not answer in time";
      return false;
    }
    if (ready < 0) {
      g_error = fmt::format("poll: {}", std::strerror(errno));
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = sending ? ::send(s.fd(), p, len, MSG_NOSIGNAL) : ::recv(s.fd(), p, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // len is above 0 here, so a recv of 0 means the peer has closed, even if part of the data had
    // arrived.
    if (n == 0) {
      g_error = "the peer closed the connection";
      return false;
    }
    if (n < 0) {
      g_error = fmt::format("the connection failed: {}", std::strerror(errno));
      return false;
    }
    // Either call may move less than asked: 60 of 100 bytes leave 40 for the next turn.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(const Socket& s, const void* buf, std::size_t len, int timeout_ms) {
  // The cast only lets both directions share transfer, which does not write to the buffer when
  // sending.
  return transfer(s, const_cast<void*>(buf), len, true, timeout_ms);
}

bool recv_all(const Socket& s, void* buf, std::size_t len, int timeout_ms) {
  return transfer(s, buf, len, false, timeout_ms);
}

void finish(const Socket& s, int timeout_ms) {
  ::shutdown(s.fd(), SHUT_WR);
  const std::int64_t deadline = now_ms() + timeout_ms;
  char sink[4096];
  while (true) {
    pollfd pfd{s.fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Timeout and poll errors end the wait quietly, as the caller gets no result from here.
    if (ready <= 0) return;
    const ssize_t n = ::recv(s.fd(), sink, sizeof sink, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 means the peer has closed its side too, so nothing unread is left to cause a reset.
    if (n <= 0) return;
  }
}

}  // namespace tavrin_perf
