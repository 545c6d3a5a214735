/*
 * Two hosts moving data through tavrin, as two processes of this program.
 *
 * The writer (the process started by hand) runs the receiver as a child process (this same
 * program in the "receiver" role) and talks to it over a socket pair, the out-of-band channel
 * that real hosts would have: each side sends its node id, its NICs (GID, DCT number, LID) and
 * its buffer descriptors, and registers the other as a peer. Then the writer writes into the
 * receiver's buffers from send-pool slabs, one-shot and as a stream, notified and plain; the
 * receiver checks every notified write when it is reported, acknowledges it with a completion
 * notice, checks every byte of every write at the end, and both print what happened and their
 * NIC counters. The exit status is 0 only if everything arrived intact on both sides.
 *
 *   two_hosts [writer-address [receiver-address]]     (defaults: mlx5_0 mlx5_1)
 *
 * On two hosts, the out-of-band channel is a TCP connection between their IP addresses, and
 * each host's address is also the local address of its node:
 *
 *   two_hosts --receive <address> [port]              (on the receiving host, first)
 *   two_hosts --write <address> <peer-address> [port] (on the writing host)
 *
 * The port defaults to 18600. On the software fabric: LD_LIBRARY_PATH=<build>/softfabric
 * <build>/examples/two_hosts; across hosts of scripts/hosts, each side through
 * `scripts/hosts exec I`.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <inttypes.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tavrin.h"

/* ---- The write plan, which both sides derive from this table ---- */

enum { TARGET_ONE_SHOT = 0, TARGET_STREAM = 1, TARGET_COUNT = 2 };

typedef struct planned_write {
  int target;      /* TARGET_ONE_SHOT: tavrin_write_one; TARGET_STREAM: a chunk of one stream */
  uint32_t offset; /* into the target buffer */
  uint32_t len;
  int notify;
} planned_write;

#define BUFFER_SIZE (256u * 1024u) /* each target buffer */
#define SLAB_SIZE (64u * 1024u)    /* largest single write */
#define HEADER_SIZE 16u            /* request id + sequence number + magic, notified writes only */
#define HEADER_MAGIC 0x74617672u

static const planned_write kPlan[] = {
    {TARGET_ONE_SHOT, 0, 64, 1},        {TARGET_ONE_SHOT, 64, 64, 0},     {TARGET_ONE_SHOT, 128, 1000, 1},
    {TARGET_ONE_SHOT, 1152, 3000, 0},   {TARGET_ONE_SHOT, 4160, 4096, 1}, {TARGET_ONE_SHOT, 8256, 65536, 0},
    {TARGET_ONE_SHOT, 73792, 65536, 1}, {TARGET_ONE_SHOT, 139328, 17, 0}, {TARGET_STREAM, 0, 8192, 0},
    {TARGET_STREAM, 8192, 8192, 1},     {TARGET_STREAM, 16384, 8192, 0},  {TARGET_STREAM, 24576, 8192, 0},
    {TARGET_STREAM, 32768, 8192, 1},    {TARGET_STREAM, 40960, 65536, 0}, {TARGET_STREAM, 106496, 65536, 1},
    {TARGET_STREAM, 172032, 100, 1},
};
#define PLAN_COUNT (sizeof kPlan / sizeof kPlan[0])

static size_t notified_count(void) {
  size_t n = 0;
  for (size_t i = 0; i < PLAN_COUNT; ++i) n += kPlan[i].notify != 0;
  return n;
}

/* Byte `pos` of write `seq`: differs between writes and along each one. */
static uint8_t pattern(size_t seq, size_t pos) { return (uint8_t)(seq * 37u + pos * 13u + (pos >> 8) + 1u); }

/* ---- Small helpers ---- */

static const char* g_role = "writer";

static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("[%s] ", g_role);
  vprintf(fmt, ap);
  printf("\n");
  fflush(stdout);
  va_end(ap);
}

static const char* last_error(void) {
  static char text[512];
  if (tavrin_last_error(text, sizeof text) == 0) return "(no error text)";
  return text;
}

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Reads or writes exactly len bytes of the out-of-band channel, waiting at most timeout_ms. */
static int channel_io(int fd, void* buf, size_t len, int writing, int timeout_ms) {
  uint8_t* p = buf;
  const int64_t deadline = now_ms() + timeout_ms;
  while (len > 0) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    struct pollfd pfd = {fd, writing ? POLLOUT : POLLIN, 0};
    const int ready = poll(&pfd, 1, (int)left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t n = writing ? send(fd, p, len, MSG_NOSIGNAL) : recv(fd, p, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}
static int channel_send(int fd, const void* buf, size_t len) { return channel_io(fd, (void*)buf, len, 1, 10000); }
static int channel_recv(int fd, void* buf, size_t len, int timeout_ms) {
  return channel_io(fd, buf, len, 0, timeout_ms);
}

/* ---- What the hosts exchange out of band ---- */

#define NODE_ID_MAX 32

typedef struct hello {
  char node_id[NODE_ID_MAX];
  uint32_t nic_count;
  uint32_t reserved;
  tavrin_peer_nic nics[TAVRIN_MAX_DESC_NICS];
  tavrin_buffer_desc buffers[TARGET_COUNT]; /* the receiver's targets; unused from the writer */
} hello;

/* The writer's "all writes have returned" and the receiver's verdict. */
typedef struct report {
  uint32_t failures;
  uint32_t notified; /* notified writes reported (receiver) or acknowledged (writer) */
} report;

/* A node's NICs as a peer registers them. The GID of each NIC is what the node's descriptors
 * carry, so it is read from one of them. */
static int describe_node(tavrin_node* node, const tavrin_buffer_desc* desc, hello* out) {
  const uint32_t count = tavrin_nic_count(node);
  if (count == 0 || count > TAVRIN_MAX_DESC_NICS || desc->nic_count != count) return -1;
  out->nic_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    memcpy(out->nics[i].gid, desc->keys[i].gid, sizeof out->nics[i].gid);
    out->nics[i].dctn = tavrin_nic_dctn(node, i);
    out->nics[i].lid = tavrin_nic_lid(node, i);
    if (out->nics[i].dctn == 0) return -1;
  }
  return 0;
}

static int exchange_hellos(int fd, const hello* mine, hello* theirs) {
  if (channel_send(fd, mine, sizeof *mine) != 0 || channel_recv(fd, theirs, sizeof *theirs, 20000) != 0) {
    say("the out-of-band exchange failed");
    return -1;
  }
  theirs->node_id[NODE_ID_MAX - 1] = '\0';
  if (theirs->nic_count == 0 || theirs->nic_count > TAVRIN_MAX_DESC_NICS) {
    say("the peer sent a malformed hello");
    return -1;
  }
  return 0;
}

static void print_stats(tavrin_node* node) {
  const uint32_t count = tavrin_nic_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    tavrin_stats s;
    if (tavrin_nic_stats(node, i, &s) != 0) {
      say("NIC %u: no statistics", i);
      continue;
    }
    say("NIC %u: writes posted %" PRIu64 ", completed %" PRIu64 ", in flight %" PRIu64 ", flow stalls %" PRIu64
        ", flow waits %" PRIu64,
        i, s.writes_posted, s.writes_completed, s.writes_in_flight, s.flow_stalls, s.flow_waits);
    say("NIC %u: peer messages sent %" PRIu64 ", receive completions %" PRIu64 ", receive errors %" PRIu64
        ", reposts %" PRIu64 ", on-demand registrations %" PRIu64,
        i, s.peer_msgs_sent, s.recv_completions, s.recv_errors, s.recv_reposts, s.lkey_registrations);
    say("NIC %u: grants sent %" PRIu64 ", received %" PRIu64 ", failed %" PRIu64, i, s.grants_sent, s.grants_received,
        s.grant_failures);
  }
}

/* ---- Callbacks: they run on the event-loop threads, so they only hand their arguments to
 * the main thread through a pipe (a write of one small record is atomic and never blocks
 * here; a full pipe is counted as a loss). ---- */

typedef struct event {
  uint64_t a; /* receive: immediate; completion: request id */
  uint32_t b; /* completion: status */
  uint32_t nic;
} event;

static int g_events[2] = {-1, -1};
static volatile sig_atomic_t g_events_lost = 0;

static void push_event(uint64_t a, uint32_t b, size_t nic) {
  const event e = {a, b, (uint32_t)nic};
  if (write(g_events[1], &e, sizeof e) != (ssize_t)sizeof e) g_events_lost = 1;
}

static void on_receive(uint32_t imm, size_t nic_index) { push_event(imm, 0, nic_index); }

static void on_completion(uint64_t request_id, uint32_t status, size_t nic_index) {
  push_event(request_id, status, nic_index);
}

/* Waits up to timeout_ms for the next callback event: 1 with *out filled, 0 on timeout. */
static int next_event(event* out, int timeout_ms) {
  struct pollfd pfd = {g_events[0], POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
  return read(g_events[0], out, sizeof *out) == (ssize_t)sizeof *out;
}

static int open_event_pipe(void) {
  if (pipe2(g_events, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pipe2");
    return -1;
  }
  return 0;
}

static tavrin_node* open_node(const char* address) {
  const char* addrs[1] = {address};
  tavrin_node* node = tavrin_init(addrs, 1, NULL);
  if (node == NULL) say("tavrin_init on %s: %s", address, last_error());
  return node;
}

/* ---- The receiver ---- */

/* Checks write `seq` as it landed in `base`; the number of mismatched bytes. */
static size_t check_write(const uint8_t* base, size_t seq, uint64_t* request_id) {
  const planned_write* w = &kPlan[seq];
  const uint8_t* p = base + w->offset;
  size_t bad = 0, from = 0;
  if (w->notify) {
    uint32_t got_seq, magic;
    memcpy(request_id, p, 8);
    memcpy(&got_seq, p + 8, 4);
    memcpy(&magic, p + 12, 4);
    if (got_seq != seq || magic != HEADER_MAGIC) bad += HEADER_SIZE;
    from = HEADER_SIZE;
  }
  for (size_t i = from; i < w->len; ++i) bad += p[i] != pattern(seq, i);
  return bad;
}

static int run_receiver(int fd, const char* address) {
  int failures = 0;
  tavrin_node* node = open_node(address);
  if (node == NULL) return 1;

  /* Every target buffer is lent from the pre-registered pool. */
  tavrin_buffer_desc* targets[TARGET_COUNT] = {NULL, NULL};
  if (tavrin_init_buffer_pool(node, 4, BUFFER_SIZE) != 0) {
    say("tavrin_init_buffer_pool: %s", last_error());
    tavrin_shutdown(node);
    return 1;
  }
  for (int t = 0; t < TARGET_COUNT; ++t) {
    targets[t] = tavrin_allocate_buffer(node, BUFFER_SIZE);
    if (targets[t] == NULL) {
      say("tavrin_allocate_buffer: %s", last_error());
      failures = 1;
      goto done;
    }
    memset((void*)(uintptr_t)targets[t]->addr, 0, BUFFER_SIZE);
  }

  hello mine = {0}, theirs;
  snprintf(mine.node_id, sizeof mine.node_id, "receiver-%d", (int)getpid());
  for (int t = 0; t < TARGET_COUNT; ++t) mine.buffers[t] = *targets[t];
  if (describe_node(node, targets[0], &mine) != 0 || exchange_hellos(fd, &mine, &theirs) != 0) {
    failures = 1;
    goto done;
  }
  tavrin_register_peer(node, theirs.node_id, theirs.nics, theirs.nic_count);
  tavrin_set_receive_callback(node, on_receive);
  tavrin_start_event_loops(node);
  say("node %s on %s: buffers %" PRIu64 " and %" PRIu64 " of %u bytes from the pool; peer %s", mine.node_id, address,
      targets[0]->id, targets[1]->id, BUFFER_SIZE, theirs.node_id);

  /* Notified writes are reported in the order they were written (the writer issues them one
   * by one from one thread): the k-th report is the k-th notified write of the plan. */
  const size_t expected = notified_count();
  size_t next_notified = 0, reported = 0;
  report writer_done = {0, 0};
  int writer_finished = 0;
  const int64_t deadline = now_ms() + 30000;
  while ((!writer_finished || reported < expected) && now_ms() < deadline) {
    struct pollfd pfds[2] = {{g_events[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int nfds = writer_finished ? 1 : 2;
    if (poll(pfds, nfds, 200) <= 0) continue;
    if (nfds == 2 && (pfds[1].revents & (POLLIN | POLLHUP))) {
      if (channel_recv(fd, &writer_done, sizeof writer_done, 5000) != 0) {
        say("lost the writer");
        failures = 1;
        break;
      }
      writer_finished = 1;
    }
    event e;
    while (next_event(&e, 0)) {
      ++reported;
      while (next_notified < PLAN_COUNT && !kPlan[next_notified].notify) ++next_notified;
      if (next_notified == PLAN_COUNT) {
        say("unexpected notification (immediate %#" PRIx64 ")", e.a);
        failures = 1;
        continue;
      }
      const size_t seq = next_notified++;
      const planned_write* w = &kPlan[seq];
      const uint32_t want_imm = (uint32_t)targets[w->target]->id;
      uint64_t request_id = 0;
      const size_t bad = check_write((const uint8_t*)(uintptr_t)targets[w->target]->addr, seq, &request_id);
      const uint32_t status = (bad == 0 && e.a == want_imm) ? 0u : 1u;
      if (status != 0) {
        say("write %zu: immediate %#" PRIx64 " (expected %#x), %zu bad bytes", seq, e.a, want_imm, bad);
        failures = 1;
      }
      if (tavrin_send_completion(node, theirs.node_id, request_id, status) != 0) {
        say("tavrin_send_completion for request %" PRIu64 ": %s", request_id, last_error());
        failures = 1;
      }
    }
  }
  if (!writer_finished || reported != expected || g_events_lost) {
    say("writer finished: %s; notifications %zu of %zu%s", writer_finished ? "yes" : "no", reported, expected,
        g_events_lost ? "; events lost" : "");
    failures = 1;
  }
  if (writer_done.failures != 0) say("the writer reports %u failed writes", writer_done.failures);

  /* Every write has returned at the writer, so every byte is in place now. */
  size_t bad_bytes = 0;
  for (size_t seq = 0; seq < PLAN_COUNT; ++seq) {
    uint64_t ignored;
    bad_bytes += check_write((const uint8_t*)(uintptr_t)targets[kPlan[seq].target]->addr, seq, &ignored);
  }
  if (bad_bytes != 0) failures = 1;
  size_t total = 0;
  for (size_t seq = 0; seq < PLAN_COUNT; ++seq) total += kPlan[seq].len;
  say("%zu writes (%zu bytes) checked: %zu bytes wrong; %zu notified writes reported and acknowledged", PLAN_COUNT,
      total, bad_bytes, reported);

  const report verdict = {(uint32_t)failures, (uint32_t)reported};
  if (channel_send(fd, &verdict, sizeof verdict) != 0) failures = 1;
  tavrin_stop_event_loops(node);
  print_stats(node);

done:
  for (int t = 0; t < TARGET_COUNT; ++t) tavrin_free_buffer(node, targets[t]);
  tavrin_shutdown(node);
  return failures ? 1 : 0;
}

/* ---- The writer ---- */

static int write_plan(tavrin_node* node, tavrin_send_pool* pool, const hello* peer, uint64_t* request_ids) {
  int failures = 0;
  tavrin_write_stream* stream = NULL;
  for (size_t seq = 0; seq < PLAN_COUNT; ++seq) {
    const planned_write* w = &kPlan[seq];
    uint8_t* slab = tavrin_pool_get(pool);
    if (slab == NULL) {
      say("send pool exhausted");
      return failures + 1;
    }
    for (size_t i = 0; i < w->len; ++i) slab[i] = pattern(seq, i);
    if (w->notify) {
      const uint64_t id = tavrin_next_request_id(node);
      const uint32_t seq32 = (uint32_t)seq, magic = HEADER_MAGIC;
      memcpy(slab, &id, 8);
      memcpy(slab + 8, &seq32, 4);
      memcpy(slab + 12, &magic, 4);
      request_ids[seq] = id;
    }
    const tavrin_buffer_desc* target = &peer->buffers[w->target];
    int32_t rc;
    const char* call;
    if (w->target == TARGET_ONE_SHOT) {
      call = "tavrin_write_one";
      rc = tavrin_write_one(node, target, slab, w->len, w->offset, w->notify);
    } else {
      if (stream == NULL) stream = tavrin_write_begin(node, "two_hosts stream", target);
      call = "tavrin_write_chunk";
      rc = stream == NULL ? -1 : tavrin_write_chunk(node, stream, slab, w->len, w->offset, w->notify);
    }
    tavrin_pool_put(pool, slab);
    if (rc != 0) {
      say("write %zu (%s, %u bytes at %u, %s): %s", seq, call, w->len, w->offset, w->notify ? "notified" : "plain",
          last_error());
      request_ids[seq] = 0;
      ++failures;
    }
  }
  tavrin_write_end(stream);
  return failures;
}

static int run_writer(int fd, const char* address, pid_t receiver) {
  int failures = 0;
  tavrin_node* node = open_node(address);
  if (node == NULL) return 1;
  tavrin_send_pool* pool = NULL;
  /* A buffer of its own: the writer's descriptors carry the GIDs the receiver registers. */
  tavrin_buffer_desc* own = tavrin_allocate_buffer(node, 4096);
  if (own == NULL) {
    say("tavrin_allocate_buffer: %s", last_error());
    failures = 1;
    goto done;
  }
  hello mine = {0}, theirs;
  snprintf(mine.node_id, sizeof mine.node_id, "writer-%d", (int)getpid());
  if (describe_node(node, own, &mine) != 0 || exchange_hellos(fd, &mine, &theirs) != 0) {
    failures = 1;
    goto done;
  }
  tavrin_register_peer(node, theirs.node_id, theirs.nics, theirs.nic_count);
  tavrin_set_completion_callback(node, on_completion);
  tavrin_start_event_loops(node);
  if (receiver > 0) say("receiver process %d", (int)receiver);
  say("node %s on %s; peer %s with buffers %" PRIu64 " and %" PRIu64, mine.node_id, address, theirs.node_id,
      theirs.buffers[0].id, theirs.buffers[1].id);

  pool = tavrin_create_send_pool(node, 4, SLAB_SIZE);
  if (pool == NULL) {
    say("tavrin_create_send_pool: %s", last_error());
    failures = 1;
    goto done;
  }
  uint64_t request_ids[PLAN_COUNT] = {0};
  const int write_failures = write_plan(node, pool, &theirs, request_ids);
  failures += write_failures;
  size_t total = 0;
  for (size_t seq = 0; seq < PLAN_COUNT; ++seq) total += kPlan[seq].len;
  say("%zu writes (%zu bytes; %zu notified) returned, %d failed", PLAN_COUNT, total, notified_count(), write_failures);
  const report done_msg = {(uint32_t)write_failures, 0};
  if (channel_send(fd, &done_msg, sizeof done_msg) != 0) {
    say("lost the receiver");
    failures = 1;
    goto done;
  }

  /* Every notified write that returned must be acknowledged, once, with status 0. */
  size_t awaited = 0, acknowledged = 0;
  int acked[PLAN_COUNT] = {0};
  for (size_t seq = 0; seq < PLAN_COUNT; ++seq) awaited += request_ids[seq] != 0;
  const int64_t deadline = now_ms() + 10000;
  while (acknowledged < awaited && now_ms() < deadline) {
    event e;
    if (!next_event(&e, 100)) continue;
    size_t seq = 0;
    while (seq < PLAN_COUNT && (request_ids[seq] == 0 || request_ids[seq] != e.a)) ++seq;
    if (seq == PLAN_COUNT || acked[seq]) {
      say("completion for unknown or repeated request %" PRIu64, e.a);
      ++failures;
      continue;
    }
    acked[seq] = 1;
    ++acknowledged;
    if (e.b != 0) {
      say("request %" PRIu64 " (write %zu) acknowledged with status %u", e.a, seq, e.b);
      ++failures;
    }
  }
  say("%zu of %zu notified writes acknowledged by completion notices", acknowledged, awaited);
  if (acknowledged != awaited || g_events_lost) ++failures;

  report verdict;
  if (channel_recv(fd, &verdict, sizeof verdict, 20000) != 0) {
    say("no verdict from the receiver");
    ++failures;
  } else {
    say("the receiver reports %s (%u notified writes seen)", verdict.failures ? "failures" : "every byte intact",
        verdict.notified);
    if (verdict.failures) ++failures;
  }
  tavrin_stop_event_loops(node);
  print_stats(node);

done:
  tavrin_destroy_send_pool(pool);
  tavrin_free_buffer(node, own);
  tavrin_shutdown(node);
  return failures ? 1 : 0;
}

/* Waits up to timeout_ms for the child to exit; kills it after that. Its exit status, or -1. */
static int reap(pid_t child, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status;
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (now_ms() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

/* ---- The channel between two hosts: a TCP connection ---- */

#define DEFAULT_PORT "18600"

/* A listening or connected TCP socket for host:port, or -1 (with the reason printed). */
static int tcp_socket(const char* host, const char* port, int listening) {
  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (listening ? AI_PASSIVE : 0);
  const int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    say("%s:%s is not a numeric address and port: %s", host, port, gai_strerror(rc));
    return -1;
  }
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ok = fd >= 0;
  if (ok && listening) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = bind(fd, res->ai_addr, res->ai_addrlen) == 0 && listen(fd, 1) == 0;
  } else if (ok) {
    /* The receiver may still be starting: a few tries over ten seconds. */
    int64_t until = now_ms() + 10000;
    while (!(ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0) && errno == ECONNREFUSED && now_ms() < until) {
      struct timespec pause = {0, 50 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  if (!ok) say("%s %s:%s: %s", listening ? "cannot listen on" : "cannot connect to", host, port, strerror(errno));
  freeaddrinfo(res);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

static int receive_over_tcp(const char* address, const char* port) {
  g_role = "receiver";
  const int lfd = tcp_socket(address, port, 1);
  if (lfd < 0 || open_event_pipe() != 0) return 1;
  say("waiting for the writer on %s port %s", address, port);
  const int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
  close(lfd);
  if (fd < 0) {
    say("accept: %s", strerror(errno));
    return 1;
  }
  const int status = run_receiver(fd, address);
  close(fd);
  return status;
}

static int write_over_tcp(const char* address, const char* peer, const char* port) {
  const int fd = tcp_socket(peer, port, 0);
  if (fd < 0 || open_event_pipe() != 0) return 1;
  const int status = run_writer(fd, address, 0);
  close(fd);
  say("%s", status == 0 ? "all writes arrived intact and were acknowledged" : "FAILED");
  return status == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--receive") == 0)
    return receive_over_tcp(argv[2], argc == 4 ? argv[3] : DEFAULT_PORT);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "--write") == 0)
    return write_over_tcp(argv[2], argv[3], argc == 5 ? argv[4] : DEFAULT_PORT);
  /* Internal role: two_hosts --receiver <fd> <address> */
  if (argc == 4 && strcmp(argv[1], "--receiver") == 0) {
    g_role = "receiver";
    if (open_event_pipe() != 0) return 1;
    return run_receiver(atoi(argv[2]), argv[3]);
  }
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
    fprintf(stderr,
            "usage: %s [writer-address [receiver-address]]\n"
            "       %s --receive <address> [port]\n"
            "       %s --write <address> <peer-address> [port]\n",
            argv[0], argv[0], argv[0]);
    return 2;
  }
  const char* writer_addr = argc > 1 ? argv[1] : "mlx5_0";
  const char* receiver_addr = argc > 2 ? argv[2] : "mlx5_1";

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    return 1;
  }
  /* The receiver is this program again, started before any verbs call of this process. */
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    close(sv[0]);
    const int fd = dup(sv[1]); /* without close-on-exec */
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", fd);
    execl("/proc/self/exe", argv[0], "--receiver", fd_text, receiver_addr, (char*)NULL);
    perror("exec");
    _exit(127);
  }
  close(sv[1]);
  if (open_event_pipe() != 0) return 1;

  const int writer_status = run_writer(sv[0], writer_addr, child);
  close(sv[0]);
  const int receiver_status = reap(child, 30000);
  if (receiver_status != 0) say("the receiver process ended with status %d", receiver_status);
  const int ok = writer_status == 0 && receiver_status == 0;
  say("%s", ok ? "all writes arrived intact and were acknowledged" : "FAILED");
  return ok ? 0 : 1;
}
