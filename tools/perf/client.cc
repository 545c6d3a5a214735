#include "tools/perf/client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/perf/handshake.h"
#include "tools/perf/node.h"
#include "tools/perf/protocol.h"
#include "tools/perf/report.h"
#include "tools/perf/side_channel.h"
#include "tools/perf/writer.h"

namespace tavrin_perf {
namespace {

// The source of every writer: one message of the largest size, listed as a send region.
struct Sources {
  std::vector<std::pair<void*, std::size_t>> maps;
  Sources() = default;
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;
  ~Sources() {
    for (auto& [p, n] : maps) munmap(p, n);
  }
};

struct Session {
  const Options& o;
  tavrin_node* node;
  Socket sock;
  ClientHello hello{};
  ServerChallenge challenge{};
  ServerWelcome server{};
  bool one_host = false;
  bool header_done = false;
};

constexpr int kConnectMs = 10000;
// How long a round may wait for the server before the client says that it waits.
constexpr int kQuietWaitMs = 2000;
// How long a round whose writers failed still waits for the server's findings: the writers'
// failure is shown already, and a server that stopped would hold the client for nothing.
constexpr int kFailedResultMs = 5000;
// How long a lone client waits for the server to lend its buffers: allocating and registering
// the largest round takes seconds, not minutes; a server that lets this pass has stopped.
// Clients of a lock-step server (-P n) wait for the others as long as they take.
constexpr int kLendWaitMs = 60000;

bool say(const char* text) {
  std::fprintf(stderr, "tavrin-perf: %s\n", text);
  return false;
}

// Sends the hello and hears the challenge; false (and said) when the peer refuses, speaks
// another version or is none.
bool send_hello(Session& s) {
  ClientHello& hello = s.hello;
  hello.magic = kProtocolMagic;
  hello.version = kProtocolVersion;
  if (!describe_node(s.node, "c", &hello.card)) return false;
  hello.threads = s.o.threads;
  hello.notify = s.o.notify ? 1 : 0;
  hello.outstanding = s.o.outstanding;
  hello.verify = s.o.verify ? 1 : 0;
  hello.chunks = s.o.chunks;
  hello.batch = s.o.batch;
  if (!fresh_nonce(hello.nonce)) return say("the system gives no random bytes for a nonce");
  s.sock = connect_to(s.o.server_host, s.o.port, kConnectMs, [&](const std::string& why) {
    std::fprintf(stderr, "tavrin-perf: no server at %s port %u yet (%s); trying for %d s\n", s.o.server_host.c_str(),
                 s.o.port, why.c_str(), kConnectMs / 1000);
  });
  Preamble pre{};
  if (!s.sock.ok() || !send_all(s.sock, &hello, sizeof hello) || !recv_all(s.sock, &pre, sizeof pre, 60000))
    return say(side_channel_error().c_str());
  const std::string not_a_server = fmt::format("{} port {} is not a tavrin-perf server", s.o.server_host, s.o.port);
  if (pre.magic != kProtocolMagic) return say(not_a_server.c_str());
  if (pre.version != kProtocolVersion) {
    return say(fmt::format("the server speaks protocol version {}, this client {}: run one tavrin-perf version on "
                           "both ends",
                           pre.version, kProtocolVersion)
                   .c_str());
  }
  std::memcpy(&s.challenge, &pre, sizeof pre);
  if (!recv_all(s.sock, reinterpret_cast<char*>(&s.challenge) + sizeof pre, sizeof s.challenge - sizeof pre, 60000))
    return say(side_channel_error().c_str());
  if (s.challenge.refusal[0] != '\0')
    return say(fmt::format("the server refused this client: {}", text_of(s.challenge.refusal)).c_str());
  return true;
}

// Greets the server, each proving to the other that it holds the access key, and registers
// it as a peer; false (and said) when it refuses or is none.
bool greet_server(Session& s) {
  if (!send_hello(s)) return false;
  const std::uint64_t key = s.o.config.dc_access_key;
  ClientProof proof{};
  make_proof(key, Prover::Client, s.hello.nonce, s.challenge.nonce, proof.proof);
  if (!send_all(s.sock, &proof, sizeof proof) || !recv_all(s.sock, &s.server, sizeof s.server, 60000))
    return say(side_channel_error().c_str());
  if (s.server.refusal[0] != '\0')
    return say(fmt::format("the server refused this client: {}", text_of(s.server.refusal)).c_str());
  if (!proof_holds(key, Prover::Server, s.hello.nonce, s.challenge.nonce, s.server.proof))
    return say("the server does not hold this client's dc_access_key: pass the same --set dc_access_key on both ends");
  if (!card_is_sane(s.server.card)) {
    return say(fmt::format("{} port {} is not a tavrin-perf server", s.o.server_host, s.o.port).c_str());
  }
  const std::string server_id = text_of(s.server.card.node_id);
  tavrin_register_peer(s.node, server_id.c_str(), s.server.card.nics, s.server.card.nic_count);
  s.one_host = same_host(s.hello.card, s.server.card);
  return true;
}

// One writer per thread, each with a source as large as the largest message (with a batch
// of messages that differ, as large as a batch of them).
bool make_writers(const Options& o, tavrin_node* node, Sources& sources) {
  std::uint64_t max_msg = 0;
  for (const auto s : o.sizes) max_msg = std::max(max_msg, s * o.chunks);
  if (batch_sources_differ(o)) max_msg *= o.batch;
  for (unsigned t = 0; t < o.threads; ++t) {
    auto w = std::make_unique<Writer>();
    w->ops.resize(o.batch);
    w->statuses.resize(o.batch);
    w->acks = std::make_unique<std::atomic<std::uint64_t>[]>(o.outstanding);
    w->sent_ns = std::make_unique<std::atomic<std::uint64_t>[]>(o.outstanding);
    void* p = mmap(nullptr, max_msg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "tavrin-perf: cannot map %llu bytes of source memory\n",
                   static_cast<unsigned long long>(max_msg));
      return false;
    }
    sources.maps.emplace_back(p, max_msg);
    if (tavrin_register_send_region(node, p, max_msg) < 0) {
      std::fprintf(stderr, "tavrin-perf: tavrin_register_send_region: %s\n", last_error().c_str());
      return false;
    }
    w->source = static_cast<std::uint8_t*>(p);
    g_writers.push_back(std::move(w));
  }
  return true;
}

// Announces a round of `size` and takes the buffers the server lends; false (and said) when
// it lends none.
bool ask_round(Session& s, std::uint64_t size, RoundPlan& plan) {
  const RoundBegin begin{Step::Round, 0, size};
  RoundReady ready{};
  if (send_all(s.sock, &begin, sizeof begin) && !readable(s.sock, kQuietWaitMs)) {
    if (s.server.peers > 1)
      std::fprintf(stderr, "tavrin-perf: waiting for the server's other clients: it runs its %u clients (-P %u) in lock step\n",
                   s.server.peers, s.server.peers);
    else
      std::fprintf(stderr, "tavrin-perf: waiting for the server to lend its buffers\n");
  }
  if (!recv_all(s.sock, &ready, sizeof ready, s.server.peers > 1 ? -1 : kLendWaitMs)) {
    std::fprintf(stderr, "tavrin-perf: the server went away before it lent its buffers: %s\n",
                 side_channel_error().c_str());
    return false;
  }
  if (ready.refusal[0] != '\0') {
    std::fprintf(stderr, "tavrin-perf: %s\n", text_of(ready.refusal).c_str());
    return false;
  }
  // A notified batch needs a slot per message (the server's limits guarantee it).
  if (ready.slots == 0 || ready.slots > s.o.outstanding || ready.count != s.o.threads * ready.slots ||
      (s.o.notify && ready.slots < s.o.batch)) {
    std::fprintf(stderr, "tavrin-perf: the server lent %u buffers in %u slots; expected %u threads' worth\n",
                 ready.count, ready.slots, s.o.threads);
    return false;
  }
  plan.o = &s.o;
  plan.node = s.node;
  plan.client_index = s.server.client_index;
  plan.size = size;
  plan.slots = ready.slots;
  plan.targets.resize(ready.count);
  if (!recv_all(s.sock, plan.targets.data(), plan.targets.size() * sizeof(tavrin_buffer_desc), 30000)) {
    std::fprintf(stderr, "tavrin-perf: the server went away: %s\n", side_channel_error().c_str());
    return false;
  }
  return true;
}

void show_progress(const Session& s, const RoundPlan& plan, double elapsed) {
  std::uint64_t msgs = 0;
  for (auto& w : g_writers) msgs += w->measured.load(std::memory_order_relaxed);
  const std::uint64_t started = plan.start_ns.load();
  const double run = started == 0 ? 0 : static_cast<double>(monotonic_ns() - started) / 1e9;
  const double done_part =
      s.o.duration > 0 ? run / s.o.duration : static_cast<double>(msgs) / static_cast<double>(s.o.iters * s.o.threads);
  std::fprintf(stderr, "\r  %llu bytes: %5.1f%%  %.1f s  %.3f GB/s   ", static_cast<unsigned long long>(plan.size),
               100.0 * std::min(1.0, done_part), elapsed,
               run > 0 ? static_cast<double>(msgs * plan.size * s.o.chunks) / run / 1e9 : 0.0);
}

// Runs the writers of one round to their end. Meanwhile watches the side connection (the
// server says nothing during a round, so any event on it means it went away) and shows
// progress on a terminal. Returns why the round was cut short (empty: it was not).
std::string run_writers(Session& s, RoundPlan& plan) {
  for (auto& w : g_writers) reset_writer(*w, plan.slots, s.o);
  plan.before = read_counters(s.node);
  std::barrier<StartClock> start(static_cast<std::ptrdiff_t>(s.o.threads), StartClock{&plan});
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < s.o.threads; ++t)
    threads.emplace_back(run_writer, std::ref(plan), t, std::ref(start));
  const bool tty = isatty(STDERR_FILENO) != 0;
  std::string lost;
  const std::uint64_t round_start = monotonic_ns();
  bool progress_shown = false;
  while (true) {
    bool done = true;
    for (auto& w : g_writers) done = done && w->end_ns.load() != 0;
    if (done) break;
    if (readable(s.sock, 200) && lost.empty()) {
      lost = "the server went away during the run";
      plan.stop = true;
    }
    const double elapsed = static_cast<double>(monotonic_ns() - round_start) / 1e9;
    if (tty && elapsed > 2.0) {
      show_progress(s, plan, elapsed);
      progress_shown = true;
    }
  }
  for (auto& th : threads) th.join();
  if (progress_shown) std::fprintf(stderr, "\r%60s\r", "");
  return lost;
}

// What the writers did, as the server hears it; the first failure goes to *failure.
RoundEnd gather(const Session& s, const RoundPlan& plan, Histogram& latency, std::uint64_t* messages,
                std::uint64_t* bad_notices, std::string* failure) {
  RoundEnd end{};
  end.threads = s.o.threads;
  std::uint64_t last_end = 0;
  for (std::uint32_t t = 0; t < s.o.threads; ++t) {
    Writer& w = *g_writers[t];
    *messages += w.measured;
    end.messages_written[t] = w.written;
    end.calls += w.calls;
    last_end = std::max(last_end, w.end_ns.load());
    latency.merge_from(w.latency);
    *bad_notices += w.bad_notices;
    if (failure->empty() && !w.failure.empty()) *failure = fmt::format("thread {}: {}", t, w.failure);
  }
  const std::uint64_t started = plan.start_ns.load();
  end.seconds = started == 0 || last_end < started ? 0 : static_cast<double>(last_end - started) / 1e9;
  end.writes = *messages * s.o.chunks;
  end.bytes = *messages * plan.size * s.o.chunks;
  end.failed = failure->empty() ? 0 : 1;
  return end;
}

void print_round(Session& s, const RoundPlan& plan, const RoundEnd& end, const RoundResult& result,
                 const Histogram& latency, std::uint64_t messages, const Counters& delta) {
  ResultLine line{};
  line.role = "client";
  line.size = plan.size;
  line.chunks = s.o.chunks;
  line.batch = s.o.batch;
  line.calls = end.calls;
  line.threads = s.o.threads;
  line.peers = s.server.peers;
  line.notify = s.o.notify;
  line.messages = messages;
  line.writes = end.writes;
  line.bytes = end.bytes;
  line.seconds = end.seconds;
  line.lat[0] = latency.quantile_us(0.5);
  line.lat[1] = latency.quantile_us(0.99);
  line.lat[2] = latency.quantile_us(0.999);
  line.lat[3] = latency.max_us();
  if (s.one_host && result.oneway_valid != 0) {
    for (int k = 0; k < 4; ++k) line.oneway[k] = result.oneway_us[k];
  }
  line.verify = s.o.verify;
  line.checked = result.messages_checked;
  line.bad_bytes = result.bad_bytes;
  line.counters = delta;
  print_result(line, s.o.json, &s.header_done);
}

// The round's verdict from what the server found and the notices that came back: 0 or 1.
int judge_round(const RoundResult& result, std::uint64_t bad_notices) {
  int status = 0;
  if (result.bad_bytes != 0 || bad_notices != 0) {
    std::fprintf(
        stderr,
        "tavrin-perf: %llu bytes of %llu messages arrived wrong at the server (%llu notices with a failure status)\n",
        static_cast<unsigned long long>(result.bad_bytes), static_cast<unsigned long long>(result.bad_messages),
        static_cast<unsigned long long>(bad_notices));
    status = 1;
  }
  if (result.completion_failures != 0) {
    std::fprintf(stderr, "tavrin-perf: the server could not send %llu completion notices\n",
                 static_cast<unsigned long long>(result.completion_failures));
    status = 1;
  }
  if (g_unknown_notices != 0) {
    std::fprintf(stderr, "tavrin-perf: %llu completion notices for unknown writes\n",
                 static_cast<unsigned long long>(g_unknown_notices.load()));
    status = 1;
  }
  return status;
}

enum class Outcome { Next, Stop, Lost };

// One round of `size`. Stop: the round ran and failed, Lost: it could not finish.
Outcome run_round(Session& s, std::uint64_t size) {
  RoundPlan plan;
  if (!ask_round(s, size, plan)) return Outcome::Lost;
  const std::string lost = run_writers(s, plan);
  const Counters delta = read_counters(s.node) - plan.before;
  Histogram latency;
  std::uint64_t messages = 0, bad_notices = 0;
  std::string failure = lost;
  const RoundEnd end = gather(s, plan, latency, &messages, &bad_notices, &failure);
  // A failure is shown as soon as the writers end, before the server is asked what it saw.
  if (!failure.empty()) std::fprintf(stderr, "tavrin-perf: %s\n", failure.c_str());
  RoundResult result{};
  const int result_ms = failure.empty() ? 120000 : kFailedResultMs;
  if (!lost.empty() || !send_all(s.sock, &end, sizeof end, result_ms) ||
      !recv_all(s.sock, &result, sizeof result, result_ms)) {
    if (lost.empty()) std::fprintf(stderr, "tavrin-perf: the server went away: %s\n", side_channel_error().c_str());
    return Outcome::Lost;
  }
  print_round(s, plan, end, result, latency, messages, delta);
  if (!failure.empty()) return Outcome::Lost;
  return judge_round(result, bad_notices) == 0 ? Outcome::Next : Outcome::Stop;
}

}  // namespace

int run_client(const Options& o) {
  // Declared first so that it goes last: the node deregisters the send regions at shutdown,
  // before their memory is unmapped.
  Sources sources;
  NodeOwner owner;
  owner.node = open_node(o);
  if (owner.node == nullptr) return 1;
  Session s{o, owner.node};
  if (!greet_server(s) || !make_writers(o, owner.node, sources)) return 1;
  tavrin_set_completion_callback(owner.node, client_on_completion);
  // Only notices arrive here, and only for notified writes: without them an idle loop's
  // wake-ups would take CPU from the writers and measure nothing.
  if (o.notify) tavrin_start_event_loops(owner.node);
  int status = 0;
  for (const std::uint64_t size : o.sizes) {
    const Outcome outcome = run_round(s, size);
    if (outcome == Outcome::Lost) return 1;
    if (outcome == Outcome::Stop) {
      status = 1;
      break;
    }
  }
  const RoundBegin bye{Step::Bye, 0, 0};
  send_all(s.sock, &bye, sizeof bye);
  if (o.notify) tavrin_stop_event_loops(owner.node);
  return status;
}

}  // namespace tavrin_perf
