// Operations between hosts: the frames of the fabric's TCP protocol, the initiator's
// connections (net_conn.cc) and the agent that serves another host's requests (net_agent.cc).
// The execution of requests on both sides is the data path's (transport.cc).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace sf {

struct Qp;

// Frames travel in host byte order: a peer of another byte order reads a wrong magic at its
// hello and is refused, as a peer of another version is.
constexpr uint32_t kNetMagic = 0x534e4554;  // "SNET" read as a little-endian word
constexpr uint32_t kNetVersion = 1;

struct NetHello {
  uint32_t magic;
  uint32_t version;
};

enum class NetOp : uint8_t { Write = 1, WriteImm, Send, SendImm, Read };
constexpr uint8_t kNetSolicited = 1;

// Initiator to agent; the payload of a WRITE or SEND (len bytes) follows.
struct NetRequest {
  uint64_t token;  // names the request in its answer
  uint64_t dc_key;
  uint64_t raddr;
  uint8_t dgid[16];
  uint32_t dctn, rkey, len, imm, src_qp;
  uint16_t slid;
  uint8_t sl, op, flags, pad[7];
};
static_assert(sizeof(NetRequest) == 72);

// Agent to initiator; the bytes of a successful READ (len) follow.
enum class NetResult : uint8_t { Done = 1, Rnr };
struct NetAnswer {
  uint64_t token;
  uint32_t status;  // ibv_wc_status of the initiator's completion (Done)
  uint32_t len;
  NetResult result;
  uint8_t min_rnr;  // the target's RNR timer code (Rnr)
  uint8_t pad[6];
};
static_assert(sizeof(NetAnswer) == 24);

// A byte stream both sides place from and into: the agent's side of a connection.
class NetIo {
 public:
  virtual ~NetIo() = default;
  virtual bool read(void* dst, size_t n) = 0;
  virtual bool write(const void* src, size_t n) = 0;
  // Reads and drops n bytes.
  virtual bool skip(size_t n) = 0;
};

// NetIo over a socket, blocking or not: waits in poll, at most `write_wait_ms` for room to write
// (-1: without limit; reads wait without limit, the connection's keepalive ends a dead peer's).
class FdIo : public NetIo {
 public:
  FdIo(int fd, int write_wait_ms) : fd_(fd), write_wait_ms_(write_wait_ms) {}
  bool read(void* dst, size_t n) override;
  bool write(const void* src, size_t n) override;
  bool skip(size_t n) override;

 private:
  int fd_;
  int write_wait_ms_;
};
// Bytes the agent moves between a connection and a target's memory are a NIC's DMA, not
// accesses of a thread of the target's process: the ordering against the host's own accesses
// is made across processes (the initiator's host sends only after it learnt the target's state),
// which ThreadSanitizer cannot see, so it is told to look away while they move.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
struct DmaScope {
  DmaScope() { __tsan_ignore_thread_begin(); }
  ~DmaScope() { __tsan_ignore_thread_end(); }
  DmaScope(const DmaScope&) = delete;
  DmaScope& operator=(const DmaScope&) = delete;
};
#else
struct DmaScope {
  ~DmaScope() {}  // a scope's object, not an unused one
};
#endif

// Sets what every fabric connection needs: no delay, keepalive and a user timeout that end a
// connection whose peer went away.
void net_tune_socket(int fd);

// This process is on one host of several: its topology names the host.
bool net_on();
// The TCP port of every host's agent.
uint16_t net_port();
// Starts the agent's listeners on this host's addresses (the IP addresses among the GIDs of
// the topology); once, after the process joined its host's shared fabric.
void net_start();

// Initiator side. The connection to the host that owns `gid`; nullptr when the GID is this
// host's or names no IP address. A link-local GID is reached through interface `scope` (the
// initiator port's netdev).
struct NetConn;
NetConn* net_route(const uint8_t gid[16], unsigned scope);
enum class NetSent { Sent, Unreachable, Broken };
// Sends one request and its payload; the answer to request.token goes to `qp`. It waits for
// the connection and for room in it at most `wait_ns` at a time (UINT64_MAX: without limit).
// Unreachable: no connection could be had in time (nothing was sent); Broken: the frame could
// not be sent whole (its host stopped taking bytes), the connection is closed.
NetSent net_send(NetConn* c, const NetRequest& r, const std::pair<uint8_t*, uint32_t>* segs, size_t nsegs,
                 uint64_t wait_ns, Qp* qp);
uint64_t net_next_token();
// A request will get no answer it waits for (its time ran out).
void net_cancel(uint64_t token);
// The QP is being destroyed: later answers to its requests are dropped.
void net_forget(Qp* qp);

// Data path entry points (transport.cc).
// The answer to a request of `qp`: placed (READ bytes read from `in`, or skipped when the
// request is no longer waiting), and the QP's queue run on.
bool net_answered(Qp* qp, const NetAnswer& a, NetIo& in);
// Executes one request from another host against this host's targets, as a delivery of a
// local initiator would, and answers it through `io` (no answer where hardware gives none).
// False when the connection broke.
bool net_deliver(const NetRequest& r, NetIo& io);

}  // namespace sf
