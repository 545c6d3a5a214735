// The agent of a host: it takes other hosts' requests from TCP connections and executes them
// against this host's targets, as a NIC does, without any thread of the target's process.
//
// Every fabric process of a host that is one of several (its topology names the host) can be the
// host's agent, and one of them is: the first to bind the agent port on the host's IP
// addresses (the IP GIDs of its topology) listens there, with a thread per accepted
// connection; the others try again every 50 ms, so when the agent's process ends another
// process of the host takes the port over. The agent reaches every target of its host: it
// has joined the host's shared fabric, so it maps the other processes' arenas and shared
// extents and places bytes, takes receives and pushes completions with the functions a local
// initiator's delivery uses (net_deliver), completion channels, overrun and SRQ limits
// included. So no daemon has to be started or watched, the single-host default has no agent,
// and a host whose fabric processes all died refuses connections, which its initiators see as
// an unreachable target. One agent per host rather than one per process: a process that is
// stopped or slow stalls only the traffic it serves, and only while it is the agent.
// Memory that only its owner maps (registrations without remote access, the cheap sources of
// writes and sends) is never a target: the rkey check refuses it before any byte moves; pages
// that could not be moved onto shared files are reached only when their owner is the agent,
// as within one host they are reached only from the owning process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "softfabric/src/fabric.h"
#include "softfabric/src/net.h"

namespace sf {

namespace {

// An initiator that takes no answer for this long is gone: its connection is dropped.
constexpr int kAnswerWaitMs = 10000;

void serve(int fd) {
  pthread_setname_np(pthread_self(), "sf-net-in");
  net_tune_socket(fd);
  FdIo io(fd, kAnswerWaitMs);
  NetHello theirs{};
  const NetHello mine{kNetMagic, kNetVersion};
  // Our hello goes back whatever theirs said: a peer of another version learns ours.
  if (io.read(&theirs, sizeof theirs) && io.write(&mine, sizeof mine) && theirs.magic == kNetMagic &&
      theirs.version == kNetVersion) {
    NetRequest r;
    while (io.read(&r, sizeof r) && net_deliver(r, io)) {
    }
  }
  close(fd);
}

void listen_main(int lfd) {
  pthread_setname_np(pthread_self(), "sf-net");
  for (;;) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread(serve, fd).detach();
  }
}

// A listener on addr, or -1 with errno (EADDRINUSE: another process is the agent).
int listen_on(const sockaddr_storage& addr, socklen_t alen) {
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), alen) != 0 || listen(fd, 128) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t alen = 0;
};

// Binds what it can of `todo`, keeping there only the addresses that another process of the
// host holds (EADDRINUSE: it is the agent); whether any was bound or is held so.
bool bind_some(std::vector<Address>* todo) {
  bool any = false;
  for (auto it = todo->begin(); it != todo->end();) {
    const int fd = listen_on(it->addr, it->alen);
    if (fd < 0) {
      if (errno == EADDRINUSE) {
        any = true;
        ++it;
      } else {
        it = todo->erase(it);  // not an address of this host's interfaces
      }
      continue;
    }
    any = true;
    std::thread(listen_main, fd).detach();
    it = todo->erase(it);
  }
  return any;
}

}  // namespace

void net_start() {
  static const uint8_t v4_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint16_t port = htons(net_port());
  std::set<std::vector<uint8_t>> seen;
  std::vector<Address> todo;
  for (const Device& d : topology().devices)
    for (const Port& p : d.ports) {
      if (p.ib) continue;
      for (const auto& [i, e] : p.gids) {
        const uint8_t* g = e.gid.data();
        const bool v4 = std::memcmp(g, v4_prefix, 12) == 0;
        if (std::all_of(g, g + 16, [](uint8_t b) { return b == 0; })) continue;
        const bool link_local = !v4 && g[0] == 0xfe && (g[1] & 0xc0) == 0x80;
        if (!seen.insert(std::vector<uint8_t>(g, g + 16)).second) continue;
        Address a;
        if (v4) {
          auto* s = reinterpret_cast<sockaddr_in*>(&a.addr);
          s->sin_family = AF_INET;
          s->sin_port = port;
          std::memcpy(&s->sin_addr, g + 12, 4);
          a.alen = sizeof *s;
        } else {
          auto* s = reinterpret_cast<sockaddr_in6*>(&a.addr);
          s->sin6_family = AF_INET6;
          s->sin6_port = port;
          std::memcpy(&s->sin6_addr, g, 16);
          if (link_local) s->sin6_scope_id = ifindex_of(topology(), e.netdev);
          a.alen = sizeof *s;
        }
        todo.push_back(a);
      }
    }
  const size_t addresses = todo.size();
  // The first try binds at once, so that a process that has listed its devices is the agent
  // if no other process was.
  if (addresses && !bind_some(&todo))
    std::fprintf(stderr,
                 "softfabric: none of this host's %zu IP addresses takes the agent port %u: other hosts cannot "
                 "reach its targets\n",
                 addresses, unsigned{net_port()});
  if (todo.empty()) return;
  std::thread([todo]() mutable {
    pthread_setname_np(pthread_self(), "sf-net");
    while (!todo.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bind_some(&todo);
    }
  }).detach();
}

}  // namespace sf
