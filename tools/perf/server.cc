#include "tools/perf/server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tavrin.h"
#include "tools/common/config_fields.h"
#include "tools/perf/handshake.h"
#include "tools/perf/limits.h"
#include "tools/perf/measures.h"
#include "tools/perf/node.h"
#include "tools/perf/protocol.h"
#include "tools/perf/received.h"
#include "tools/perf/report.h"
#include "tools/perf/side_channel.h"

namespace tavrin_perf {
namespace {

// A buffer of the current round, found by the immediate its writes carry.
struct Target {
  std::uint8_t* addr;
  std::uint64_t msg_len;
  std::uint32_t client;
  std::uint32_t thread;
  std::uint32_t slot;
};

using TargetMap = std::unordered_map<std::uint32_t, Target>;

struct ServedClient {
  Socket sock;
  std::string where;
  ClientHello hello{};
  std::string node_id;
  bool same_host = false;
  bool active = true;
  // This round (written by the event loops' callbacks).
  std::atomic<std::uint64_t> received{0}, checked{0}, bad_bytes{0}, bad_messages{0}, completion_failures{0};
  Histogram oneway;
  std::vector<tavrin_buffer_desc*> buffers;
  std::uint32_t slots = 0;
  std::uint64_t msg_len = 0;
  RoundEnd end{};
};

tavrin_node* g_server_node = nullptr;
std::vector<std::unique_ptr<ServedClient>> g_served;
std::atomic<const TargetMap*> g_targets{nullptr};
std::atomic<std::uint64_t> g_unknown_immediates{0};
// Receive callbacks running now: a round's buffers and table go only when none is, so that
// none reads them afterwards.
std::atomic<int> g_in_receive{0};

// ---- What the event loops do ----

// Checks a notified message where it landed; the status its completion notice carries.
std::uint32_t check_message(const Target& t, ServedClient& c, const MessageHeader& h) {
  const std::uint64_t seq = h.request_id & kRequestSeqMask;
  if (h.magic != kHeaderMagic || (h.request_id >> kRequestThreadShift) != t.thread || seq % c.slots != t.slot) {
    c.bad_messages.fetch_add(1, std::memory_order_relaxed);
    c.bad_bytes.fetch_add(sizeof h, std::memory_order_relaxed);
    return 1;
  }
  if (c.same_host && (h.flags & kHeaderMeasured) != 0) {
    const std::uint64_t now = monotonic_ns();
    if (now >= h.sent_ns) c.oneway.record(now - h.sent_ns);
  }
  if (c.hello.verify == 0) return 0;
  const std::size_t bad = count_pattern_mismatches(t.addr, sizeof h, t.msg_len, pattern_key(t.client, t.thread, seq));
  c.checked.fetch_add(1, std::memory_order_relaxed);
  if (bad == 0) return 0;
  c.bad_messages.fetch_add(1, std::memory_order_relaxed);
  c.bad_bytes.fetch_add(bad, std::memory_order_relaxed);
  return 1;
}

void handle_receive(std::uint32_t imm) {
  const TargetMap* targets = g_targets.load();
  const auto it = targets == nullptr ? TargetMap::const_iterator{} : targets->find(imm);
  if (targets == nullptr || it == targets->end()) {
    g_unknown_immediates.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Target& t = it->second;
  ServedClient& c = *g_served[t.client];
  MessageHeader h;
  // A client of plain writes may still send an immediate; its slot may hold no header.
  if (t.msg_len < sizeof h) {
    c.bad_messages.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(&h, t.addr, sizeof h);
  const std::uint32_t status = check_message(t, c, h);
  c.received.fetch_add(1, std::memory_order_relaxed);
  if (tavrin_send_completion(g_server_node, c.node_id.c_str(), h.request_id, status) != 0) {
    c.completion_failures.fetch_add(1, std::memory_order_relaxed);
  }
}

void server_on_receive(std::uint32_t imm, std::size_t) {
  g_in_receive.fetch_add(1);
  handle_receive(imm);
  g_in_receive.fetch_sub(1, std::memory_order_release);
}

// ---- Clients coming in ----

void announce(const Options& o, unsigned port, const NodeCard& card) {
  std::fprintf(stderr, "tavrin-perf server: listening on port %u; %u NIC%s:", port, card.nic_count,
               card.nic_count == 1 ? "" : "s");
  for (std::uint32_t i = 0; i < card.nic_count; ++i) {
    std::fprintf(stderr, " %s (gid %s, lid %u)", o.addresses[i].empty() ? "first device" : o.addresses[i].c_str(),
                 gid_hex(card.nics[i].gid).c_str(), card.nics[i].lid);
  }
  std::string must;
  if (port != kDefaultPort) must += fmt::format(" -p {}", port);
  // The key stays here: clients are told that they need it, never what it is.
  if (o.config.dc_access_key != tavrin_tools::default_config().dc_access_key)
    must += " --set dc_access_key=<this server's key>";
  std::fprintf(stderr, "\ntavrin-perf server: clients run: tavrin-perf client <this host>%s [-d <their address>] ...\n",
               must.c_str());
  std::fflush(stderr);
}

// Refuses a peer of another version in the records its version reads: a first-version
// client hears it in its own hello's answer, a later one in this version's challenge.
void refuse_version(const Socket& sock, std::uint32_t version) {
  const std::string why = version_refusal(version);
  if (version == v1::kVersion) {
    v1::ServerHello reply{};
    reply.magic = kProtocolMagic;
    reply.version = kProtocolVersion;
    reply.card.nic_count = 1;  // what its client takes for a server's card
    copy_text(reply.refusal, why);
    send_all(sock, &reply, sizeof reply);
  } else {
    ServerChallenge reply{};
    reply.magic = kProtocolMagic;
    reply.version = kProtocolVersion;
    copy_text(reply.refusal, why);
    send_all(sock, &reply, sizeof reply);
  }
  // The rest of its hello is still unread.
  finish(sock, 2000);
}

// Reads the client's hello and answers it with a challenge; the refusal (empty: none), or
// nullopt when the peer is no tavrin-perf client.
std::optional<std::string> hear_hello(ServedClient& c, ServerChallenge& challenge) {
  Preamble pre{};
  if (!recv_all(c.sock, &pre, sizeof pre, 30000) || pre.magic != kProtocolMagic) return std::nullopt;
  if (pre.version != kProtocolVersion) {
    refuse_version(c.sock, pre.version);
    return version_refusal(pre.version);
  }
  std::memcpy(&c.hello, &pre, sizeof pre);
  if (!recv_all(c.sock, reinterpret_cast<char*>(&c.hello) + sizeof pre, sizeof c.hello - sizeof pre, 30000))
    return std::nullopt;
  challenge.magic = kProtocolMagic;
  challenge.version = kProtocolVersion;
  std::string refusal = hello_problem(c.hello);
  if (refusal.empty() && !fresh_nonce(challenge.nonce)) refusal = "the server has no random source for its nonce";
  copy_text(challenge.refusal, refusal);
  send_all(c.sock, &challenge, sizeof challenge);
  return refusal;
}

// Hears the client's proof and answers with the server's own, its card and the client's
// place, or with a refusal; the refusal (empty: none).
std::string welcome(ServedClient& c, const ServerChallenge& challenge, std::uint32_t index, const NodeCard& card,
                    const Options& o) {
  ClientProof proof{};
  if (!recv_all(c.sock, &proof, sizeof proof, 30000))
    return fmt::format("no proof of the access key: {}", side_channel_error());
  ServerWelcome reply{};
  std::string refusal;
  if (!proof_holds(o.config.dc_access_key, Prover::Client, c.hello.nonce, challenge.nonce, proof.proof)) {
    refusal = "the client does not hold this server's dc_access_key: pass the same --set dc_access_key on both ends";
  } else {
    make_proof(o.config.dc_access_key, Prover::Server, c.hello.nonce, challenge.nonce, reply.proof);
    reply.card = card;
    reply.peers = o.peers;
    reply.client_index = index;
  }
  copy_text(reply.refusal, refusal);
  send_all(c.sock, &reply, sizeof reply);
  return refusal;
}

// Accepts client `index`, hears its greeting and answers it; null (and said) on failure.
std::unique_ptr<ServedClient> greet_client(const Socket& listener, std::uint32_t index, const NodeCard& card,
                                           const Options& o) {
  auto c = std::make_unique<ServedClient>();
  c->sock = accept_one(listener, -1, &c->where);
  if (!c->sock.ok()) {
    std::fprintf(stderr, "tavrin-perf: %s\n", side_channel_error().c_str());
    return nullptr;
  }
  ServerChallenge challenge{};
  std::optional<std::string> refusal = hear_hello(*c, challenge);
  if (!refusal) {
    std::fprintf(stderr, "tavrin-perf: %s sent no tavrin-perf greeting\n", c->where.c_str());
    return nullptr;
  }
  if (refusal->empty()) refusal = welcome(*c, challenge, index, card, o);
  if (!refusal->empty()) {
    std::fprintf(stderr, "tavrin-perf: refused the client at %s: %s\n", c->where.c_str(), refusal->c_str());
    return nullptr;
  }
  c->node_id = text_of(c->hello.card.node_id);
  tavrin_register_peer(g_server_node, c->node_id.c_str(), c->hello.card.nics, c->hello.card.nic_count);
  c->same_host = same_host(card, c->hello.card);
  std::fprintf(stderr, "tavrin-perf server: client %u (%s, node %s%s) connected\n", index, c->where.c_str(),
               c->node_id.c_str(), c->same_host ? ", same host" : "");
  return c;
}

// ---- One round ----

struct Round {
  std::vector<std::uint32_t> clients;  // indices into g_served
  std::uint64_t size = 0;
  std::unique_ptr<TargetMap> targets;
  std::string refusal;
  Counters before;
};

// Refuses client `i` what it sent in a round, with the reason in the answer it waits for;
// the server ends then, and so the connection.
void refuse_in_round(std::uint32_t i, const std::string& why) {
  ServedClient& c = *g_served[i];
  RoundReady ready{};
  copy_text(ready.refusal, fmt::format("the server refused this client: {}", why));
  send_all(c.sock, &ready, sizeof ready);
  std::fprintf(stderr, "tavrin-perf: refused client %u (%s): %s\n", i, c.where.c_str(), why.c_str());
}

// Every active client announces its next size or leaves; false (and said) when one went away
// or announced what the server does not run.
bool collect_begins(Round& round) {
  for (std::uint32_t i = 0; i < g_served.size(); ++i) {
    ServedClient& c = *g_served[i];
    if (!c.active) continue;
    RoundBegin b{};
    if (!recv_all(c.sock, &b, sizeof b, -1)) {
      std::fprintf(stderr, "tavrin-perf: client %u (%s) went away: %s\n", i, c.where.c_str(),
                   side_channel_error().c_str());
      return false;
    }
    std::string why = begin_problem(b, c.hello);
    if (why.empty() && b.step == Step::Round && !round.clients.empty() && b.size != round.size)
      why = fmt::format("a round of {} bytes where the others run {}: give every client the same -s", b.size, round.size);
    if (!why.empty()) {
      refuse_in_round(i, why);
      return false;
    }
    if (b.step == Step::Bye) {
      c.active = false;
      continue;
    }
    round.size = b.size;
    round.clients.push_back(i);
  }
  return true;
}

void release_round() {
  g_targets.store(nullptr);
  while (g_in_receive.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  for (auto& c : g_served) {
    for (auto* d : c->buffers) tavrin_free_buffer(g_server_node, d);
    c->buffers.clear();
  }
}

// Allocates the buffers of client `i` for this round and enters them in the round's table.
void lend_buffers(Round& round, std::uint32_t i) {
  ServedClient& c = *g_served[i];
  c.received = c.checked = c.bad_bytes = c.bad_messages = c.completion_failures = 0;
  c.oneway.clear();
  c.end = RoundEnd{};
  c.msg_len = round.size * c.hello.chunks;
  c.slots = round_slots(c.hello.outstanding, c.msg_len, c.hello.notify != 0, c.hello.verify != 0, c.hello.batch);
  for (std::uint32_t t = 0; t < c.hello.threads && round.refusal.empty(); ++t) {
    for (std::uint32_t s = 0; s < c.slots; ++s) {
      tavrin_buffer_desc* d = tavrin_allocate_buffer(g_server_node, c.msg_len);
      if (d == nullptr) {
        round.refusal = fmt::format("the server cannot allocate {} buffers of {} bytes: {}", c.hello.threads * c.slots,
                                    c.msg_len, last_error());
        return;
      }
      c.buffers.push_back(d);
      (*round.targets)[static_cast<std::uint32_t>(d->id)] =
          Target{reinterpret_cast<std::uint8_t*>(d->addr), c.msg_len, i, t, s};
    }
  }
}

// Tells every client of the round its buffers (or why there are none); false when one went
// away.
bool send_ready(const Round& round) {
  for (const std::uint32_t i : round.clients) {
    ServedClient& c = *g_served[i];
    RoundReady ready{};
    ready.count = static_cast<std::uint32_t>(round.refusal.empty() ? c.buffers.size() : 0);
    ready.slots = c.slots;
    copy_text(ready.refusal, round.refusal);
    bool sent = send_all(c.sock, &ready, sizeof ready);
    for (std::uint32_t k = 0; sent && k < ready.count; ++k)
      sent = send_all(c.sock, c.buffers[k], sizeof(tavrin_buffer_desc));
    if (!sent) {
      std::fprintf(stderr, "tavrin-perf: client %u went away: %s\n", i, side_channel_error().c_str());
      return false;
    }
  }
  return true;
}

// Lends the buffers and lets the clients write; false (and said) when the round cannot run.
bool start_round(Round& round) {
  // Every buffer of the round is known to the receive callback before any client hears
  // of one, so that no write can arrive ahead of its entry.
  round.targets = std::make_unique<TargetMap>();
  for (const std::uint32_t i : round.clients) lend_buffers(round, i);
  g_targets.store(round.targets.get(), std::memory_order_release);
  // Read before any client hears that the round is ready: its first writes may arrive as
  // soon as it has.
  round.before = read_counters(g_server_node);
  if (!send_ready(round)) return false;
  if (!round.refusal.empty()) {
    std::fprintf(stderr, "tavrin-perf: %s\n", round.refusal.c_str());
    return false;
  }
  return true;
}

bool collect_ends(const Round& round) {
  for (const std::uint32_t i : round.clients) {
    ServedClient& c = *g_served[i];
    if (!recv_all(c.sock, &c.end, sizeof c.end, -1)) {
      std::fprintf(stderr, "tavrin-perf: client %u (%s) went away during the run: %s\n", i, c.where.c_str(),
                   side_channel_error().c_str());
      return false;
    }
    const std::string why = end_problem(c.end, c.hello, round.size);
    if (!why.empty()) {
      std::fprintf(stderr, "tavrin-perf: refused client %u (%s): %s\n", i, c.where.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

// Checks what plain writes left behind: each slot holds the last message written into it.
void check_plain_slots(std::uint32_t index, ServedClient& c) {
  const std::uint32_t threads = std::min(c.hello.threads, kMaxThreads);
  for (std::uint32_t t = 0; t < threads; ++t) {
    const std::uint64_t written = c.end.messages_written[t];
    for (std::uint32_t s = 0; s < c.slots && s < written; ++s) {
      const std::uint64_t last = s + (written - 1 - s) / c.slots * c.slots;
      const auto* addr = reinterpret_cast<const std::uint8_t*>(c.buffers[t * c.slots + s]->addr);
      const std::size_t bad = count_pattern_mismatches(addr, 0, c.msg_len, pattern_key(index, t, last));
      c.checked.fetch_add(1);
      if (bad != 0) {
        c.bad_messages.fetch_add(1);
        c.bad_bytes.fetch_add(bad);
      }
    }
  }
}

// What client `i` hears of its round; false (and *status 1) when the counts disagree.
RoundResult client_result(std::uint32_t i, ServedClient& c, int* status) {
  if (c.hello.notify == 0 && c.hello.verify != 0) check_plain_slots(i, c);
  std::uint64_t written = 0;
  for (std::uint32_t t = 0; t < std::min(c.hello.threads, kMaxThreads); ++t) written += c.end.messages_written[t];
  RoundResult r{};
  r.messages_checked = c.checked;
  r.bad_bytes = c.bad_bytes;
  r.bad_messages = c.bad_messages;
  r.notified_received = c.received;
  r.completion_failures = c.completion_failures;
  if (c.hello.notify != 0 && c.received != written && c.end.failed == 0) {
    std::fprintf(stderr, "tavrin-perf: client %u wrote %llu notified messages, %llu were reported here\n", i,
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(c.received.load()));
    *status = 1;
  }
  if (c.same_host && c.oneway.count() > 0) {
    r.oneway_valid = 1;
    r.oneway_us[0] = *c.oneway.quantile_us(0.5);
    r.oneway_us[1] = *c.oneway.quantile_us(0.99);
    r.oneway_us[2] = *c.oneway.quantile_us(0.999);
    r.oneway_us[3] = *c.oneway.max_us();
  }
  if (c.bad_bytes != 0 || c.completion_failures != 0 || c.end.failed != 0) *status = 1;
  return r;
}

void add_to_line(ResultLine& line, const ServedClient& c) {
  line.chunks = c.hello.chunks;
  line.batch = c.hello.batch;
  line.calls += c.end.calls;
  line.threads += c.hello.threads;
  line.notify = c.hello.notify != 0;
  line.verify = line.verify || c.hello.verify != 0;
  line.messages += c.end.writes / std::max<std::uint32_t>(1, c.hello.chunks);
  line.writes += c.end.writes;
  line.bytes += c.end.bytes;
  line.seconds = std::max(line.seconds, c.end.seconds);
  line.checked += c.checked;
  line.bad_bytes += c.bad_bytes;
}

// Sends every client its result and prints the round's line; false when a client went away.
bool finish_round(const Round& round, const Options& o, bool* header_done, int* status) {
  const Counters delta = read_counters(g_server_node) - round.before;
  ResultLine line{};
  line.role = "server";
  line.size = round.size;
  line.notify = true;
  Histogram oneway;
  for (const std::uint32_t i : round.clients) {
    ServedClient& c = *g_served[i];
    const RoundResult r = client_result(i, c, status);
    if (!send_all(c.sock, &r, sizeof r)) {
      std::fprintf(stderr, "tavrin-perf: client %u went away: %s\n", i, side_channel_error().c_str());
      return false;
    }
    oneway.merge_from(c.oneway);
    add_to_line(line, c);
  }
  line.peers = static_cast<unsigned>(round.clients.size());
  if (oneway.count() > 0) {
    line.oneway[0] = oneway.quantile_us(0.5);
    line.oneway[1] = oneway.quantile_us(0.99);
    line.oneway[2] = oneway.quantile_us(0.999);
    line.oneway[3] = oneway.max_us();
  }
  line.counters = delta;
  print_result(line, o.json, header_done);
  return true;
}

// Rounds in lock step: every active client announces its next size (or leaves), then all
// get their buffers at once, then every one reports. Returns the exit status.
int serve_rounds(const Options& o) {
  int status = 0;
  bool header_done = false;
  while (true) {
    Round round;
    if (!collect_begins(round)) return 1;
    if (round.clients.empty()) return status;
    const bool ok = start_round(round) && collect_ends(round) && finish_round(round, o, &header_done, &status);
    release_round();
    if (!ok) return 1;
  }
}

}  // namespace

int run_server(const Options& o) {
  Socket listener = listen_on(o.bind_host, o.port);
  if (!listener.ok()) {
    std::fprintf(stderr, "tavrin-perf: %s\n", side_channel_error().c_str());
    return 1;
  }
  NodeOwner owner;
  owner.node = g_server_node = open_node(o);
  if (owner.node == nullptr) return 1;
  NodeCard card;
  if (!describe_node(owner.node, "s", &card)) return 1;
  announce(o, bound_port(listener), card);

  // Every client connects and introduces itself before anything is allocated.
  for (std::uint32_t i = 0; i < o.peers; ++i) {
    auto c = greet_client(listener, i, card, o);
    if (c == nullptr) return 1;
    g_served.push_back(std::move(c));
  }
  tavrin_set_receive_callback(owner.node, server_on_receive);
  // Plain writes arrive unseen: the loops run only when a client's writes notify.
  const bool notified = std::any_of(g_served.begin(), g_served.end(), [](const auto& c) { return c->hello.notify != 0; });
  if (notified) tavrin_start_event_loops(owner.node);
  int status = serve_rounds(o);
  if (notified) tavrin_stop_event_loops(owner.node);
  if (g_unknown_immediates != 0) {
    std::fprintf(stderr, "tavrin-perf: %llu writes with an unknown immediate arrived\n",
                 static_cast<unsigned long long>(g_unknown_immediates.load()));
    status = 1;
  }
  return status;
}

}  // namespace tavrin_perf
