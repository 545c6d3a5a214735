// The initiator's side of operations between hosts: where a GID lives, one TCP connection per
// remote host shared by every initiator of the process, and the answers read from it.
//
// A RoCE v2 GID is an IP address, so the host that owns a GID is found by connecting to that
// address, at the port every host's agent listens on; no directory of hosts is kept. One connection per host carries the requests of all initiators of this
// process in the order they were sent, and the agent serves them in that order, so the
// completions of one initiator towards one target keep their order. Each initiator has one
// request on the network at a time (the queue behind it waits, as for an RNR wait); its
// answer is read by the connection's thread, which completes it and runs the queue on.
// A request whose answer does not come within the ACK timeout × retries (a key mismatch, a
// target that went, a host cut off or dead) ends in retry exhaustion, as on one host; a
// connection that broke is made again by the next request that needs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "softfabric/src/fabric.h"
#include "softfabric/src/net.h"

namespace sf {

namespace {

// How long a request waits for a connection before it counts its host as unreachable for now
// (it is tried again when its retry time is up): a host that answers connects far sooner.
constexpr uint64_t kConnectWaitNs = 50000000;
// A host that refused our protocol is not asked again sooner than this.
constexpr uint64_t kRefusedPauseNs = 1000000000;

// The port of every host's agent: TCP's, beside RoCE v2's own UDP port number.
constexpr uint16_t kNetPort = 4791;

bool is_local_gid(const uint8_t gid[16]) {
  for (const Device& d : topology().devices)
    for (const Port& p : d.ports)
      for (const auto& [i, e] : p.gids)
        if (std::memcmp(e.gid.data(), gid, 16) == 0) return true;
  return false;
}

}  // namespace

bool net_on() {
  static const bool on = !topology().host.empty();
  return on;
}
uint16_t net_port() { return kNetPort; }

// --- sockets ---

bool FdIo::read(void* dst, size_t n) {
  auto* p = static_cast<uint8_t*>(dst);
  while (n) {
    const ssize_t got = recv(fd_, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
    } else if (got == 0) {
      return false;
    } else if (errno == EAGAIN) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool FdIo::write(const void* src, size_t n) {
  auto* p = static_cast<const uint8_t*>(src);
  while (n) {
    const ssize_t put = send(fd_, p, n, MSG_NOSIGNAL);
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
    } else if (put < 0 && errno == EAGAIN) {
      pollfd pf{fd_, POLLOUT, 0};
      const int r = poll(&pf, 1, write_wait_ms_);
      if (r == 0 || (r < 0 && errno != EINTR)) return false;
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool FdIo::skip(size_t n) {
  uint8_t sink[16384];
  while (n) {
    const size_t k = std::min(n, sizeof sink);
    if (!read(sink, k)) return false;
    n -= k;
  }
  return true;
}

void net_tune_socket(int fd) {
  const int one = 1, idle = 5, intvl = 1, cnt = 5;
  const unsigned user_timeout_ms = 10000;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// --- connections ---

struct NetConn {
  sockaddr_storage addr{};
  socklen_t alen = 0;
  std::string name;  // the address as text, for messages
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;               // the connection, -1 while there is none (mu)
  uint64_t want_until = 0;   // requests wait for a connection until then (mu)
  uint64_t refused_at = 0;   // the host refused our protocol then (mu)
  bool told = false;         // the refusal was reported (mu)
  std::mutex send_mu;        // one frame at a time; taken after mu is released
};

namespace {

struct Waiting {
  std::mutex mu;
  std::unordered_map<uint64_t, Qp*> by_token;  // guarded by mu
};
Waiting& waiting() {
  static auto* w = new Waiting;
  return *w;
}

struct Conns {
  std::mutex mu;
  std::map<std::array<uint8_t, 16>, NetConn*> by_gid;  // guarded by mu; never freed
};
Conns& conns() {
  static auto* c = new Conns;
  return *c;
}

// A non-blocking connection to c's host, or -1 when none could be had before `until`.
int dial(NetConn* c, uint64_t until) {
  const int fd = socket(c->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&c->addr), c->alen) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    const uint64_t now = now_ns();
    const int ms = until > now ? static_cast<int>(std::min<uint64_t>((until - now) / 1000000 + 1, 1000)) : 1;
    pollfd pf{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    if (poll(&pf, 1, ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  net_tune_socket(fd);
  return fd;
}

// The hello both ways; false (and one line on standard error) when the host speaks another
// version of the protocol.
bool greet(NetConn* c, int fd) {
  FdIo io(fd, 1000);
  const NetHello mine{kNetMagic, kNetVersion};
  NetHello theirs{};
  pollfd pf{fd, POLLIN, 0};
  if (!io.write(&mine, sizeof mine) || poll(&pf, 1, 5000) != 1 || !io.read(&theirs, sizeof theirs)) return false;
  if (theirs.magic == kNetMagic && theirs.version == kNetVersion) return true;
  std::lock_guard<std::mutex> g(c->mu);
  c->refused_at = now_ns();
  if (!c->told) {
    c->told = true;
    if (theirs.magic == kNetMagic)
      std::fprintf(stderr,
                   "softfabric: the host at %s speaks version %u of the fabric's network protocol, this process "
                   "version %u: its targets are unreachable\n",
                   c->name.c_str(), theirs.version, kNetVersion);
    else
      std::fprintf(stderr,
                   "softfabric: the host at %s does not speak the fabric's network protocol (or in another byte "
                   "order): its targets are unreachable\n",
                   c->name.c_str());
  }
  return false;
}

void read_answers(int fd) {
  FdIo io(fd, -1);
  NetAnswer a;
  while (io.read(&a, sizeof a)) {
    Qp* qp = nullptr;
    {
      Waiting& w = waiting();
      std::lock_guard<std::mutex> g(w.mu);
      auto it = w.by_token.find(a.token);
      if (it != w.by_token.end()) {
        qp = it->second;
        w.by_token.erase(it);
        qp->refs.fetch_add(1);
      }
    }
    bool ok;
    if (qp) {
      ok = net_answered(qp, a, io);
      qp->refs.fetch_sub(1);
    } else {
      ok = io.skip(a.len);
    }
    if (!ok) return;
  }
}

// The connection's thread: connects while requests want it, then reads answers until the
// connection ends.
void conn_main(NetConn* c) {
  pthread_setname_np(pthread_self(), "sf-net-out");
  for (;;) {
    uint64_t until;
    {
      std::unique_lock<std::mutex> g(c->mu);
      for (;;) {
        const uint64_t now = now_ns();
        if (c->refused_at && now < c->refused_at + kRefusedPauseNs) {
          c->cv.wait_for(g, std::chrono::nanoseconds(c->refused_at + kRefusedPauseNs - now));
          continue;
        }
        if (c->want_until > now) break;
        c->cv.wait(g);
      }
      until = c->want_until;
    }
    const int fd = dial(c, until);
    if (fd < 0) {
      // Refused at once (nothing listens there): tried again shortly while still wanted.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!greet(c, fd)) {
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->fd = fd;
      c->told = false;
    }
    c->cv.notify_all();
    read_answers(fd);
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->fd = -1;
    }
    shutdown(fd, SHUT_RDWR);
    // No sender is inside a frame on fd once its lock is had: it is closed only then.
    { std::lock_guard<std::mutex> g(c->send_mu); }
    close(fd);
  }
}

bool is_link_local(const uint8_t g[16]) { return g[0] == 0xfe && (g[1] & 0xc0) == 0x80; }
bool is_v4_mapped(const uint8_t g[16]) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(g, prefix, 12) == 0;
}

}  // namespace

NetConn* net_route(const uint8_t gid[16], unsigned scope) {
  static const uint8_t zero[16] = {};
  if (std::memcmp(gid, zero, 16) == 0 || (is_link_local(gid) && scope == 0) || is_local_gid(gid)) return nullptr;
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), gid, 16);
  Conns& cs = conns();
  std::lock_guard<std::mutex> g(cs.mu);
  auto it = cs.by_gid.find(key);
  if (it != cs.by_gid.end()) return it->second;
  auto* c = new NetConn;
  char text[INET6_ADDRSTRLEN] = "";
  if (is_v4_mapped(gid)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&c->addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(net_port());
    std::memcpy(&a->sin_addr, gid + 12, 4);
    c->alen = sizeof *a;
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&c->addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(net_port());
    std::memcpy(&a->sin6_addr, gid, 16);
    if (is_link_local(gid)) a->sin6_scope_id = scope;
    c->alen = sizeof *a;
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  c->name = text;
  std::thread(conn_main, c).detach();
  cs.by_gid.emplace(key, c);
  return c;
}

uint64_t net_next_token() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

NetSent net_send(NetConn* c, const NetRequest& r, const std::pair<uint8_t*, uint32_t>* segs, size_t nsegs,
                 uint64_t wait_ns, Qp* qp) {
  int fd;
  {
    std::unique_lock<std::mutex> g(c->mu);
    if (c->fd < 0) {
      const uint64_t now = now_ns();
      c->want_until = std::max(c->want_until, wait_ns == UINT64_MAX ? UINT64_MAX : now + wait_ns);
      c->cv.notify_all();
      c->cv.wait_for(g, std::chrono::nanoseconds(std::min(wait_ns, kConnectWaitNs)), [c] { return c->fd >= 0; });
    }
    fd = c->fd;
  }
  if (fd < 0) return NetSent::Unreachable;
  std::lock_guard<std::mutex> s(c->send_mu);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->fd != fd) return NetSent::Unreachable;
  }
  {
    Waiting& w = waiting();
    std::lock_guard<std::mutex> g(w.mu);
    w.by_token[r.token] = qp;
  }
  FdIo io(fd, wait_ns == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(wait_ns / 1000000 + 1, INT32_MAX)));
  bool ok = io.write(&r, sizeof r);
  for (size_t i = 0; ok && i < nsegs; ++i)
    if (segs[i].second) ok = io.write(segs[i].first, segs[i].second);
  if (ok) return NetSent::Sent;
  net_cancel(r.token);
  shutdown(fd, SHUT_RDWR);
  return NetSent::Broken;
}

void net_cancel(uint64_t token) {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> g(w.mu);
  w.by_token.erase(token);
}

void net_forget(Qp* qp) {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> g(w.mu);
  for (auto it = w.by_token.begin(); it != w.by_token.end();) {
    if (it->second == qp)
      it = w.by_token.erase(it);
    else
      ++it;
  }
}

}  // namespace sf
