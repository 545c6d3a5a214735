// Completion channels. The events themselves live in the CQ's ring (shared memory): a
// producer of any process that finds the ring armed disarms it, counts one event there and
// wakes the channel's socket with a datagram, sent by the producing thread itself; the
// datagram carries nothing, it only makes the channel's descriptor readable. The reader
// counts the events down under the channel's lock, so a wake-up lost or doubled loses or
// invents no event.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "softfabric/src/registry.h"

namespace sf {
namespace {

struct Channel {
  ibv_comp_channel ch;  // first: the handle is the channel's address
  uint32_t id = 0;
  int wfd = -1;      // connected to ch.fd: wake-ups from this process
  std::string path;  // the socket's name in the rendezvous directory; empty: in-process only
  std::mutex mu;
  std::vector<Cq*> cqs;  // attached CQs; guarded by mu
};

Channel* chan_of(ibv_comp_channel* ch) { return reinterpret_cast<Channel*>(ch); }

// This process's channels by number, for wake-ups raised by its own producers.
struct Table {
  std::mutex mu;
  std::unordered_map<uint32_t, Channel*> by_id;  // guarded by mu
  uint32_t next_id = 1;                          // guarded by mu
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

constexpr char kWake = 1;

// One unbound socket per process sends the wake-ups of its producers to other processes'
// channels; MSG_NOSIGNAL and MSG_DONTWAIT: a channel that is gone or full costs nothing (a
// full one is readable already).
int sender_fd() {
  static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

bool fill_addr(const std::string& path, sockaddr_un* a) {
  if (path.empty() || path.size() >= sizeof(a->sun_path)) return false;
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

void wake(CqRing* r) {
  if (r->rung.exchange(1, std::memory_order_seq_cst) != 0) return;
  if (r->owner_pid == my_pid()) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.by_id.find(r->chan_id);
    if (it != t.by_id.end()) {
      ssize_t n = send(it->second->wfd, &kWake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)n;
    }
    return;
  }
  sockaddr_un a;
  if (!fill_addr(channel_socket_path(r->chan_slot, r->chan_gen, r->chan_id), &a)) return;
  ssize_t n = sendto(sender_fd(), &kWake, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  (void)n;
}

// Takes one event of an attached CQ, or none. The wake-ups received so far are consumed and
// the rings' marks cleared before the counts are read, so a producer either is counted here
// or sends a new wake-up; events left after the one taken keep the descriptor readable.
Cq* take_event_locked(Channel* c) {
  char buf[64];
  while (recv(c->ch.fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
  }
  for (Cq* q : c->cqs) q->ring->rung.store(0, std::memory_order_seq_cst);
  Cq* got = nullptr;
  CqRing* more = nullptr;
  for (Cq* q : c->cqs) {
    const uint32_t n = q->ring->fired.load(std::memory_order_seq_cst);
    if (n == 0) continue;
    if (!got) {
      q->ring->fired.fetch_sub(1, std::memory_order_relaxed);  // only this reader counts down
      got = q;
      if (n > 1) more = q->ring;
    } else {
      more = q->ring;
    }
  }
  if (more) wake(more);
  return got;
}

}  // namespace

void cq_raise(CqRing* r, const Cqe& e) {
  uint32_t a = r->armed.load(std::memory_order_acquire);
  if (a == 0) return;
  if (a == kArmSolicited && !(e.wc_flags & kCqeSolicited) && e.status == IBV_WC_SUCCESS) return;
  if (!r->armed.compare_exchange_strong(a, 0, std::memory_order_seq_cst)) return;
  r->fired.fetch_add(1, std::memory_order_seq_cst);
  wake(r);
}

void cq_arm(Cq* cq, bool solicited_only) {
  cq->ring->armed.store(solicited_only ? kArmSolicited : kArmNext, std::memory_order_seq_cst);
}

void channel_attach(Cq* cq) {
  Channel* c = chan_of(cq->channel);
  CqRing* r = cq->ring;
  r->armed.store(0, std::memory_order_relaxed);
  r->fired.store(0, std::memory_order_relaxed);
  r->rung.store(0, std::memory_order_relaxed);
  r->chan_slot = my_slot();
  r->chan_gen = my_gen();
  r->chan_id = c->id;
  std::lock_guard<std::mutex> g(c->mu);
  c->cqs.push_back(cq);
  __atomic_fetch_add(&c->ch.refcnt, 1, __ATOMIC_RELAXED);
}

// Its events not yet handed out go with it, as the kernel drops a destroyed CQ's events;
// then waits until every event handed out has been acknowledged.
void channel_detach(Cq* cq) {
  Channel* c = chan_of(cq->channel);
  cq->ring->armed.store(0, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->cqs.erase(std::remove(c->cqs.begin(), c->cqs.end(), cq), c->cqs.end());
    __atomic_fetch_sub(&c->ch.refcnt, 1, __ATOMIC_RELAXED);
  }
  pthread_mutex_lock(&cq->cqx.mutex);
  while (cq->cqx.comp_events_completed != cq->events_handed) pthread_cond_wait(&cq->cqx.cond, &cq->cqx.mutex);
  pthread_mutex_unlock(&cq->cqx.mutex);
}

ibv_comp_channel* channel_create(ibv_context* ctx) {
  auto* c = new (std::nothrow) Channel;
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memset(&c->ch, 0, sizeof(c->ch));
  c->ch.context = ctx;
  c->ch.fd = -1;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    c->id = t.next_id++;
  }
  sockaddr_un a;
  int err = 0;
  if (fabric_shared() && fill_addr(channel_socket_path(my_slot(), my_gen(), c->id), &a)) {
    c->path = a.sun_path;
    c->ch.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    c->wfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(c->path.c_str());  // a name left by a dead process of this slot and generation
    if (c->ch.fd < 0 || c->wfd < 0 || bind(c->ch.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        connect(c->wfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      err = errno;
  } else {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
      err = errno;
    } else {
      c->ch.fd = fds[0];
      c->wfd = fds[1];
    }
  }
  if (err) {
    if (c->ch.fd >= 0) close(c->ch.fd);
    if (c->wfd >= 0) close(c->wfd);
    if (!c->path.empty()) unlink(c->path.c_str());
    delete c;
    errno = err;
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  t.by_id[c->id] = c;
  return &c->ch;
}

int channel_destroy(ibv_comp_channel* ch) {
  Channel* c = chan_of(ch);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (!c->cqs.empty()) {
      errno = EBUSY;
      return EBUSY;
    }
  }
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    t.by_id.erase(c->id);
  }
  close(c->wfd);
  close(c->ch.fd);
  if (!c->path.empty()) unlink(c->path.c_str());
  delete c;
  return 0;
}

int channel_get_event(ibv_comp_channel* ch, ibv_cq** cq, void** cq_context) {
  Channel* c = chan_of(ch);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (Cq* q = take_event_locked(c)) {
        pthread_mutex_lock(&q->cqx.mutex);
        ++q->events_handed;
        pthread_mutex_unlock(&q->cqx.mutex);
        *cq = ibv_cq_ex_to_cq(&q->cqx);
        *cq_context = q->cqx.cq_context;
        return 0;
      }
    }
    const int fl = fcntl(ch->fd, F_GETFL);
    if (fl < 0) return -1;
    if (fl & O_NONBLOCK) {
      errno = EAGAIN;
      return -1;
    }
    pollfd p{ch->fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

void channel_ack(ibv_cq* cq, unsigned n) {
  pthread_mutex_lock(&cq->mutex);
  cq->comp_events_completed += n;
  pthread_cond_broadcast(&cq->cond);
  pthread_mutex_unlock(&cq->mutex);
}

}  // namespace sf
