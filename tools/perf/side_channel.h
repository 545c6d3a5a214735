// The TCP side connection of tavrin-perf, over which the two sides exchange node cards,
// buffer descriptors and results: a listening socket for IPv4 and IPv6 at once, a client
// connection to a host name or address, and exact reads and writes with a time limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tavrin_perf {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Why the last call below failed, for the user.
const std::string& side_channel_error();

// Listens on `port` (0: any free port) of `bind_host` (empty: every address, IPv6 and IPv4).
// Returns an invalid socket on failure.
Socket listen_on(const std::string& bind_host, unsigned port);
// The port a listening socket is bound to.
unsigned bound_port(const Socket& s);
// Waits up to timeout_ms for a connection; the peer's address text goes to *peer.
Socket accept_one(const Socket& listener, int timeout_ms, std::string* peer);
// Connects to host:port (every address of the name in turn), retrying for up to timeout_ms
// while the server is not listening yet; `waiting` (when given) is called once, with why,
// when the first round of attempts failed.
Socket connect_to(const std::string& host, unsigned port, int timeout_ms,
                  const std::function<void(const std::string&)>& waiting = {});

// Exact transfers; false on a closed connection, an error or the time limit (timeout_ms < 0:
// no limit).
bool send_all(const Socket& s, const void* buf, std::size_t len, int timeout_ms = 10000);
bool recv_all(const Socket& s, void* buf, std::size_t len, int timeout_ms);

// Ends the sending side after what was sent, then reads and drops what the peer still
// sends, until it closes or for up to timeout_ms: a socket closed with unread data resets
// the connection, and the peer could lose the last answer it has not read yet.
void finish(const Socket& s, int timeout_ms);

// Waits up to timeout_ms for the socket to have data or to be closed by the peer.
bool readable(const Socket& s, int timeout_ms);

}  // namespace tavrin_perf
