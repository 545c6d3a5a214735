// tavrin-perf: bandwidth, message rate and latency of tavrin writes between two processes,
// possibly on two hosts. The server lends buffers, the clients write into them; node cards,
// descriptors and results travel over a TCP side connection. Public C interface only.
#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tavrin.h"
#include "tools/common/config_fields.h"
#include "tools/common/json.h"
#include "tools/common/options.h"
#include "tools/perf/measures.h"
#include "tools/perf/protocol.h"
#include "tools/perf/side_channel.h"

namespace tavrin_perf {
namespace {

using tavrin_tools::JsonObject;

constexpr unsigned kDefaultPort = 18515;
// Bounds the memory the server lends: round_slots divides it by the message length, so large
// messages get fewer slots than -q asks for.
constexpr std::uint64_t kMaxSlotBytes = 64ull << 20;  // per writer thread and size
// Applies to a single write and, in the check at the end of parse_options, to a whole message of
// size times chunks.
constexpr std::uint64_t kMaxWriteSize = 1ull << 30;
constexpr int kNoticeTimeoutMs = 15000;

const char kUsage[] = R"(Usage:
  tavrin-perf server [options]           start a server and wait for clients
  tavrin-perf client <server> [options]  connect to the server at <server> and measure

Measures tavrin writes from the client into buffers of the server: bandwidth, message
rate and latency. With notified writes (the default) the latency is the round trip of a
write with immediate and its completion notice, and, when both processes run on one
host, also the one-way time from the write call to the server's receive callback. With
plain writes it is the time of the write call.

Options:
  -d, --address=<addr>   local address: RDMA device (mlx5_0), device:port:gid-index
                         (mlx5_0:1:3) or IP address (192.0.2.1, fe80::1%eth0); repeat it
                         for several NICs (default: the first RDMA device)
  -p, --port=<port>      TCP port of the side connection (default 18515; server: 0 = any)
  -B, --bind=<host>      server: address to listen on (default: every IPv6 and IPv4 one)
  -P, --peers=<n>        server: client processes to wait for (default 1)
  -s, --size=<list>      bytes per write, one size or a list: 4096 or 64,4k,1m
                         (default 65536)
  -a, --all              sizes 2^1 .. 2^23 (notified writes: from 32)
  -t, --threads=<n>      writer threads (default 1, at most 64)
  -N, --notify           writes with immediate, each acknowledged (default)
  -R, --plain            plain writes
  -q, --outstanding=<n>  notified messages per thread awaiting their notice (default 16)
  -S, --stream=<n>       write each message as a stream of n chunks (default: one-shot)
  -n, --iters=<n>        messages per thread and size (default 1000)
  -D, --duration=<sec>   run each size for <sec> seconds instead of a message count
  -w, --warmup=<n>       messages per thread before measuring (default 100)
      --set <field>=<v>  configuration record field, repeatable (--set help lists them)
  -c, --cpus=<list>      pin writer thread i to the i-th CPU of the list (e.g. 0-3,8)
      --verify           the server checks every byte it receives
      --json             one JSON object per result line
  -h, --help             this text

The client decides what is measured; the server takes -d, -p, -B, -P, --set and --json.
Both ends must agree on --set dc_access_key. Exit status: 0 when every write succeeded
and (with --verify) every byte arrived; 1 otherwise; 2 for a bad command line.

Examples (software fabric: LD_LIBRARY_PATH=<build>/softfabric):
  tavrin-perf server -d mlx5_0
  tavrin-perf client localhost -d mlx5_1 -a --verify
)";

// Filled by parse_options and read-only from then on. The client's sizes are complete after
// parsing, sweep included, so run_client just walks the list.
struct Options {
  bool server = false;
  std::string server_host;
  std::vector<std::string> addresses;
  unsigned port = kDefaultPort;
  std::string bind_host;
  unsigned peers = 1;
  std::vector<std::uint64_t> sizes;
  bool sweep = false;
  unsigned threads = 1;
  bool notify = true;
  unsigned outstanding = 16;
  unsigned chunks = 1;
  std::uint64_t iters = 1000;
  double duration = 0;  // seconds; 0: iteration count
  std::uint64_t warmup = 100;
  bool config_set = false;
  // Starts from the defaults so that --set changes single fields; open_node passes the record on
  // only when config_set is true.
  tavrin_config config = tavrin_tools::default_config();
  std::vector<unsigned> cpus;
  bool verify = false;
  bool json = false;
};

// Being noreturn, it lets callers use a parsed value right after the check that would have ended
// the process.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "tavrin-perf: %s\n(tavrin-perf --help shows the options)\n", text.c_str());
  std::exit(2);
}

// Both bounds are inclusive. Text that does not parse and a number out of range end the process
// with the same message, so the result can be narrowed to unsigned when hi fits.
std::uint64_t number_arg(const char* opt, const char* text, std::uint64_t lo, std::uint64_t hi) {
  const auto v = tavrin_tools::parse_size(text);
  if (!v || *v < lo || *v > hi) usage_error(fmt::format("{} {}: expected a number from {} to {}", opt, text, lo, hi));
  return *v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (argc < 2) usage_error("say 'server' or 'client <server>'");
  const std::string role = argv[1];
  if (role == "-h" || role == "--help") {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  // Handled here because the role comes first on the command line: without this, --set help given
  // without a role would be reported as an unknown role.
  if ((role == "--set" && argc > 2 && std::string_view(argv[2]) == "help") || role == "--set=help") {
    std::printf("Fields of the configuration record (--set field=value):\n%s", tavrin_tools::describe_fields().c_str());
    std::exit(0);
  }
  int first = 2;
  if (role == "server") {
    o.server = true;
  } else if (role == "client") {
    if (argc < 3 || argv[2][0] == '-') usage_error("client: name the server host");
    o.server_host = argv[2];
    first = 3;
  } else {
    usage_error(fmt::format("unknown role '{}': say 'server' or 'client <server>'", role));
  }
  enum { kSet = 1000, kVerify, kJson };
  static const option longs[] = {
      {"address", required_argument, nullptr, 'd'},  {"port", required_argument, nullptr, 'p'},
      {"bind", required_argument, nullptr, 'B'},     {"peers", required_argument, nullptr, 'P'},
      {"size", required_argument, nullptr, 's'},     {"all", no_argument, nullptr, 'a'},
      {"threads", required_argument, nullptr, 't'},  {"notify", no_argument, nullptr, 'N'},
      {"plain", no_argument, nullptr, 'R'},          {"outstanding", required_argument, nullptr, 'q'},
      {"stream", required_argument, nullptr, 'S'},   {"iters", required_argument, nullptr, 'n'},
      {"duration", required_argument, nullptr, 'D'}, {"warmup", required_argument, nullptr, 'w'},
      {"set", required_argument, nullptr, kSet},     {"cpus", required_argument, nullptr, 'c'},
      {"verify", no_argument, nullptr, kVerify},     {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  // getopt_long gets its own argument vector without the role and the host: "client h -s 64"
  // becomes the program name, "-s" and "64". The first entry stands for the program name, which
  // getopt skips, and a null pointer ends the list, as in argv.
  std::vector<char*> args{argv[0]};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  optind = 1;
  // Each holds the last option seen that belongs to one role, so that the checks after the loop
  // can name it. An option given to the wrong role is an error rather than being ignored.
  std::string client_only, server_only;
  int c;
  while ((c = getopt_long(static_cast<int>(args.size() - 1), args.data(), "d:p:B:P:s:at:NRq:S:n:D:w:c:h", longs,
                          nullptr)) != -1) {
    switch (c) {
      case 'd':
        o.addresses.emplace_back(optarg);
        break;
      case 'p':
        o.port = static_cast<unsigned>(number_arg("-p", optarg, 0, 65535));
        break;
      case 'B':
        o.bind_host = optarg;
        server_only = "-B";
        break;
      case 'P':
        o.peers = static_cast<unsigned>(number_arg("-P", optarg, 1, 1000));
        server_only = "-P";
        break;
      case 's': {
        const auto list = tavrin_tools::parse_size_list(optarg);
        if (!list) usage_error(fmt::format("-s {}: expected sizes such as 4096 or 64,4k,1m", optarg));
        for (const auto v : *list) {
          if (v == 0 || v > kMaxWriteSize) usage_error(fmt::format("-s: {} is not between 1 and 1 GiB", v));
        }
        // Lists accumulate over repeated -s options, and the sizes of -a are appended behind them,
        // so duplicates are measured again.
        o.sizes.insert(o.sizes.end(), list->begin(), list->end());
        client_only = "-s";
        break;
      }
      case 'a':
        o.sweep = true;
        client_only = "-a";
        break;
      case 't':
        o.threads = static_cast<unsigned>(number_arg("-t", optarg, 1, kMaxThreads));
        client_only = "-t";
        break;
      case 'N':
        o.notify = true;
        client_only = "-N";
        break;
      case 'R':
        o.notify = false;
        client_only = "-R";
        break;
      case 'q':
        o.outstanding = static_cast<unsigned>(number_arg("-q", optarg, 1, 4096));
        client_only = "-q";
        break;
      case 'S':
        o.chunks = static_cast<unsigned>(number_arg("-S", optarg, 1, 1u << 20));
        client_only = "-S";
        break;
      case 'n':
        o.iters = number_arg("-n", optarg, 1, 1ull << 40);
        client_only = "-n";
        break;
      case 'D': {
        char* end = nullptr;
        o.duration = std::strtod(optarg, &end);
        // Written as !(duration > 0) so that NaN is rejected too. The upper limit keeps duration *
        // 1e9, which StartClock converts to an integer, at 1e15 or less and so well within 64
        // bits.
        if (end == optarg || *end != '\0' || !(o.duration > 0) || o.duration > 1e6) {
          usage_error(fmt::format("-D {}: expected a positive number of seconds", optarg));
        }
        client_only = "-D";
        break;
      }
      case 'w':
        o.warmup = number_arg("-w", optarg, 0, 1ull << 40);
        client_only = "-w";
        break;
      case 'c': {
        const auto cpus = tavrin_tools::parse_cpu_list(optarg);
        if (!cpus || cpus->empty()) usage_error(fmt::format("-c {}: expected a CPU list such as 0-3,8", optarg));
        o.cpus = *cpus;
        client_only = "-c";
        break;
      }
      case kSet: {
        if (std::string_view(optarg) == "help") {
          std::printf("Fields of the configuration record (--set field=value):\n%s",
                      tavrin_tools::describe_fields().c_str());
          std::exit(0);
        }
        const std::string why = tavrin_tools::apply_setting(o.config, optarg);
        if (!why.empty()) usage_error(why);
        o.config_set = true;
        break;
      }
      case kVerify:
        o.verify = true;
        client_only = "--verify";
        break;
      case kJson:
        o.json = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:
        usage_error("unknown option");
    }
  }
  if (optind < static_cast<int>(args.size() - 1)) usage_error(fmt::format("unexpected argument '{}'", args[optind]));
  if (o.server && !client_only.empty())
    usage_error(fmt::format("{} is a client option: the client decides what is measured", client_only));
  if (!o.server && !server_only.empty()) usage_error(fmt::format("{} is a server option", server_only));
  // A descriptor and a node card have room for this many NICs.
  if (o.addresses.size() > TAVRIN_MAX_DESC_NICS)
    usage_error(fmt::format("at most {} addresses (-d)", TAVRIN_MAX_DESC_NICS));
  if (o.addresses.empty()) o.addresses.emplace_back("");  // the first RDMA device
  if (!o.server) {
    if (o.sweep) {
      // A one-shot notified write has to hold the 24-byte header, so its sweep starts at 2^5 = 32,
      // the first power of two that does. Plain and streamed messages start at 2.
      for (unsigned e = o.notify && o.chunks == 1 ? 5 : 1; e <= 23; ++e) o.sizes.push_back(1ull << e);
    }
    if (o.sizes.empty()) o.sizes.push_back(65536);
    for (const auto s : o.sizes) {
      if (o.notify && o.chunks == 1 && s < sizeof(MessageHeader)) {
        usage_error(fmt::format(
            "-s {}: notified writes carry a {}-byte header, so they need at least {} bytes (or use --plain)", s,
            sizeof(MessageHeader), sizeof(MessageHeader)));
      }
      // In a stream the header may spread over several chunks, so the whole message counts here:
      // three chunks of 8 bytes are just enough. The product cannot overflow, since a size is at
      // most 2^30 and the chunk count at most 2^20.
      if (o.notify && s * o.chunks < sizeof(MessageHeader)) {
        usage_error(
            fmt::format("-s {} -S {}: a notified message needs at least {} bytes", s, o.chunks, sizeof(MessageHeader)));
      }
      if (s * o.chunks > kMaxWriteSize)
        usage_error(fmt::format("-s {} -S {}: a message is limited to 1 GiB", s, o.chunks));
    }
  }
  return o;
}

std::string last_error() {
  char text[512];
  if (tavrin_last_error(text, sizeof text) == 0) return "(no error text)";
  return text;
}

// Gives an empty string when the file cannot be read; same_host then answers false, and one-way
// times are left out.
std::string read_boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

// Fills the whole array with zeros first, because these structs go over the socket as raw bytes.
// Text longer than N - 1 bytes is cut, which leaves at least one terminating zero.
template <std::size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

// The counterpart of copy_text for arrays received from the peer: strnlen stops at N, so an array
// without a terminating zero is not read past its end.
template <std::size_t N>
std::string text_of(const char (&src)[N]) {
  return std::string(src, strnlen(src, N));
}

std::string gid_hex(const std::uint8_t* gid) {
  std::string s;
  for (int i = 0; i < 16; ++i) s += fmt::format("{:02x}", gid[i]);
  return s;
}

// ---- The node and what both roles do with it ----

struct NodeOwner {
  tavrin_node* node = nullptr;
  // Runs on each return from run_server and run_client, including the early error returns, so
  // those need no shutdown call of their own.
  ~NodeOwner() {
    if (node != nullptr) tavrin_shutdown(node);
  }
};

// Returns null after printing the reason. The caller owns the node and hands it to a NodeOwner.
// The pointers in addrs refer to strings in o, so they stay valid throughout the call.
tavrin_node* open_node(const Options& o) {
  std::vector<const char*> addrs;
  for (const auto& a : o.addresses) addrs.push_back(a.c_str());
  tavrin_node* node = tavrin_init(addrs.data(), addrs.size(), o.config_set ? &o.config : nullptr);
  if (node == nullptr) {
    std::string list;
    for (const auto& a : o.addresses)
      list += (list.empty() ? "" : ", ") + (a.empty() ? std::string("(first device)") : a);
    std::fprintf(stderr, "tavrin-perf: cannot open %s: %s\n", list.c_str(), last_error().c_str());
  }
  return node;
}

// The card peers register this node with; the GIDs come from a descriptor, which carries
// them for every NIC.
bool describe_node(tavrin_node* node, const Options& o, const char* role, NodeCard* card) {
  // The card is sent as raw bytes, so unused NIC entries and padding are cleared rather than left
  // with stack contents.
  std::memset(card, 0, sizeof *card);
  // The role letter and the process id keep the names of a server and clients on one host apart,
  // for example perf-s-100 and perf-c-101. Completion notices are addressed by this name.
  copy_text(card->node_id, fmt::format("perf-{}-{}", role, getpid()));
  tavrin_buffer_desc* probe = tavrin_allocate_buffer(node, 64);
  if (probe == nullptr) {
    std::fprintf(stderr, "tavrin-perf: tavrin_allocate_buffer: %s\n", last_error().c_str());
    return false;
  }
  const std::uint32_t count = tavrin_nic_count(node);
  // The card and the probe's key array are both indexed up to this count, so it is held to the
  // descriptor's limit.
  card->nic_count = std::min<std::uint32_t>(count, TAVRIN_MAX_DESC_NICS);
  for (std::uint32_t i = 0; i < card->nic_count; ++i) {
    std::memcpy(card->nics[i].gid, probe->keys[i].gid, 16);
    card->nics[i].dctn = tavrin_nic_dctn(node, i);
    card->nics[i].lid = tavrin_nic_lid(node, i);
  }
  tavrin_free_buffer(node, probe);
  // The key is filled in even without --set, because the server compares the two ends' keys and
  // refuses a client whose key differs.
  card->dc_access_key = o.config_set ? o.config.dc_access_key : tavrin_tools::default_config().dc_access_key;
  copy_text(card->boot_id, read_boot_id());
  char host[64] = {};
  // The last byte is kept out of the call, so the name stays terminated even if it is cut.
  gethostname(host, sizeof host - 1);
  copy_text(card->host, host);
  return true;
}

// Has to pass before a received card is used: nic_count is handed on as the length of the nics
// array, and node_id is used as a C string.
bool card_is_sane(const NodeCard& card) {
  return card.nic_count >= 1 && card.nic_count <= TAVRIN_MAX_DESC_NICS &&
         memchr(card.node_id, 0, kNodeIdMax) != nullptr;
}

// Decides whether the monotonic clocks of the two ends may be compared, since CLOCK_MONOTONIC
// values mean nothing across machines. An unknown boot id counts as a different host, and so do
// two containers on one machine whose host names differ.
bool same_host(const NodeCard& a, const NodeCard& b) {
  return a.boot_id[0] != '\0' && text_of(a.boot_id) == text_of(b.boot_id) && text_of(a.host) == text_of(b.host);
}

struct Counters {
  std::uint64_t writes_posted = 0, writes_completed = 0, flow_stalls = 0, flow_waits = 0, grants_sent = 0,
                grants_received = 0, grant_failures = 0, recv_completions = 0, recv_errors = 0, lkey_registrations = 0;
};

// Sums over the node's NICs. A NIC whose statistics cannot be read is skipped, so its share is
// missing from the total rather than making the call fail.
Counters read_counters(tavrin_node* node) {
  Counters c;
  const std::uint32_t nics = tavrin_nic_count(node);
  for (std::uint32_t i = 0; i < nics; ++i) {
    tavrin_stats s;
    if (tavrin_nic_stats(node, i, &s) != 0) continue;
    c.writes_posted += s.writes_posted;
    c.writes_completed += s.writes_completed;
    c.flow_stalls += s.flow_stalls;
    c.flow_waits += s.flow_waits;
    c.grants_sent += s.grants_sent;
    c.grants_received += s.grants_received;
    c.grant_failures += s.grant_failures;
    c.recv_completions += s.recv_completions;
    c.recv_errors += s.recv_errors;
    c.lkey_registrations += s.lkey_registrations;
  }
  return c;
}

// Expects a to be the later snapshot of the same node: the fields are unsigned, and a counter that
// was lower in a would wrap to a huge number.
Counters operator-(const Counters& a, const Counters& b) {
  Counters d;
  d.writes_posted = a.writes_posted - b.writes_posted;
  d.writes_completed = a.writes_completed - b.writes_completed;
  d.flow_stalls = a.flow_stalls - b.flow_stalls;
  d.flow_waits = a.flow_waits - b.flow_waits;
  d.grants_sent = a.grants_sent - b.grants_sent;
  d.grants_received = a.grants_received - b.grants_received;
  d.grant_failures = a.grant_failures - b.grant_failures;
  d.recv_completions = a.recv_completions - b.recv_completions;
  d.recv_errors = a.recv_errors - b.recv_errors;
  d.lkey_registrations = a.lkey_registrations - b.lkey_registrations;
  return d;
}

void add_counters(JsonObject& j, const Counters& c) {
  j.add("flow_stalls", c.flow_stalls)
      .add("flow_waits", c.flow_waits)
      .add("grants_sent", c.grants_sent)
      .add("grants_received", c.grants_received)
      .add("grant_failures", c.grant_failures)
      .add("writes_posted", c.writes_posted)
      .add("recv_completions", c.recv_completions)
      .add("recv_errors", c.recv_errors)
      .add("lkey_registrations", c.lkey_registrations);
}

// Slots (target buffers) per writer thread for messages of `msg_len` bytes.
std::uint32_t round_slots(std::uint32_t outstanding, std::uint64_t msg_len) {
  // With 16 outstanding messages, 64 KiB messages would allow 1024 slots and get 16, 8 MiB
  // messages get 64 / 8 = 8, and a 128 MiB message divides to 0 and is raised to 1. msg_len must
  // not be 0.
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(outstanding, kMaxSlotBytes / msg_len)));
}

// ---- Result lines ----

struct ResultLine {
  const char* role;
  std::uint64_t size;
  unsigned chunks;
  unsigned threads;
  unsigned peers;
  bool notify;
  std::uint64_t messages;
  // Counts chunks: a message sent as a stream of 4 chunks adds 4 here and 1 to messages.
  std::uint64_t writes;
  std::uint64_t bytes;
  double seconds;
  // An absent value becomes "-" in the table, so a round without samples does not look like one
  // with zero latency.
  std::optional<double> lat[4];  // p50, p99, p99.9, max
  std::optional<double> oneway[4];
  bool verify;
  std::uint64_t checked;
  std::uint64_t bad_bytes;
  Counters counters;
};

void print_result(const ResultLine& r, bool json, bool* header_done) {
  const double secs = r.seconds > 0 ? r.seconds : 1e-9;
  const double gbps = static_cast<double>(r.bytes) / secs / 1e9;
  // The rate is taken over writes, so streamed messages count once per chunk.
  const double rate = static_cast<double>(r.writes) / secs;
  if (json) {
    JsonObject j;
    j.add("role", r.role)
        .add("size", r.size)
        .add("chunks", r.chunks)
        .add("threads", r.threads)
        .add("peers", r.peers)
        .add("notify", r.notify)
        .add("messages", r.messages)
        .add("writes", r.writes)
        .add("bytes", r.bytes)
        .add("seconds", r.seconds)
        .add("gbps", gbps)
        .add("gbits", gbps * 8)
        .add("msg_rate", rate)
        .add("lat_p50_us", r.lat[0])
        .add("lat_p99_us", r.lat[1])
        .add("lat_p999_us", r.lat[2])
        .add("lat_max_us", r.lat[3])
        .add("oneway_p50_us", r.oneway[0])
        .add("oneway_p99_us", r.oneway[1])
        .add("oneway_p999_us", r.oneway[2])
        .add("oneway_max_us", r.oneway[3])
        .add("verify", r.verify)
        .add("verified_messages", r.checked)
        .add("bad_bytes", r.bad_bytes);
    add_counters(j, r.counters);
    std::printf("%s\n", j.str().c_str());
  } else {
    // The caller keeps the flag across rounds, so the column titles appear once above all the
    // lines of a run.
    if (!*header_done) {
      std::printf("%-7s %10s %6s %3s %5s %6s %10s %9s %9s %9s %9s %9s %9s %9s %8s %8s %8s\n", "role", "bytes", "chunks",
                  "thr", "peers", "mode", "messages", "GB/s", "Gb/s", "Mmsg/s", "p50_us", "p99_us", "p99.9_us",
                  "max_us", "stalls", "waits", "grants");
      *header_done = true;
    }
    auto us = [](const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string("-"); };
    // On the server the one-way times (same host only) are what it measured itself.
    const auto* lat = std::string_view(r.role) == "server" ? r.oneway : r.lat;
    std::printf("%-7s %10llu %6u %3u %5u %6s %10llu %9.3f %9.3f %9.4f %9s %9s %9s %9s %8llu %8llu %8llu\n", r.role,
                static_cast<unsigned long long>(r.size), r.chunks, r.threads, r.peers, r.notify ? "notify" : "plain",
                static_cast<unsigned long long>(r.messages), gbps, gbps * 8, rate / 1e6, us(lat[0]).c_str(),
                us(lat[1]).c_str(), us(lat[2]).c_str(), us(lat[3]).c_str(),
                static_cast<unsigned long long>(r.counters.flow_stalls),
                static_cast<unsigned long long>(r.counters.flow_waits),
                static_cast<unsigned long long>(r.counters.grants_sent + r.counters.grants_received));
    if (r.verify) {
      std::printf("        verify: %llu messages checked, %llu bytes wrong\n",
                  static_cast<unsigned long long>(r.checked), static_cast<unsigned long long>(r.bad_bytes));
    }
  }
  // Makes each line visible when its round ends, even when stdout is a pipe and would otherwise be
  // fully buffered.
  std::fflush(stdout);
}

// ---- Server ----

// A buffer of the current round, found by the immediate its writes carry.
struct Target {
  std::uint8_t* addr;
  std::uint64_t msg_len;
  // Index into g_served and also the client number in the pattern key, so it must equal the
  // client_index sent in the ServerHello.
  std::uint32_t client;
  std::uint32_t thread;
  std::uint32_t slot;
};

struct ServedClient {
  Socket sock;
  std::string where;
  ClientHello hello{};
  std::string node_id;
  bool same_host = false;
  // Cleared when the client says Bye. Later rounds skip it, but the entry stays in place because
  // clients are found by index.
  bool active = true;
  // This round (written by the event loops' callbacks).
  std::atomic<std::uint64_t> received{0}, checked{0}, bad_bytes{0}, bad_messages{0}, completion_failures{0};
  Histogram oneway;
  // Thread t's slot s is at t * slots + s; the client uses the same layout for its copies of the
  // descriptors. Freed by release_round.
  std::vector<tavrin_buffer_desc*> buffers;
  std::uint32_t slots = 0;
  std::uint64_t msg_len = 0;
  RoundEnd end{};
};

// The receive callback gets no context argument, so what it needs sits in these globals.
tavrin_node* g_server_node = nullptr;
// Filled before the event loops start and not resized afterwards, which is why callbacks can index
// it without a lock.
std::vector<std::unique_ptr<ServedClient>> g_served;
// Points to the table of the current round, which run_server owns, and is null between rounds.
std::atomic<const std::unordered_map<std::uint32_t, Target>*> g_targets{nullptr};
std::atomic<std::uint64_t> g_unknown_immediates{0};
// Receive callbacks running now: a round's buffers and table go only when none is, so that
// none reads them afterwards.
std::atomic<int> g_in_receive{0};

void handle_receive(std::uint32_t imm, std::size_t) {
  const auto* targets = g_targets.load();
  const auto it = targets == nullptr ? std::unordered_map<std::uint32_t, Target>::const_iterator{} : targets->find(imm);
  // Without an entry there is neither a buffer to check nor a client to answer, so the write is
  // just counted; run_server turns a nonzero count into exit status 1.
  if (targets == nullptr || it == targets->end()) {
    g_unknown_immediates.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Target& t = it->second;
  ServedClient& c = *g_served[t.client];
  MessageHeader h;
  // Copied out so that the checks and the notice all work on one set of header values.
  std::memcpy(&h, t.addr, sizeof h);
  std::uint32_t status = 0;
  const std::uint64_t seq = h.request_id & kRequestSeqMask;
  // The header must name the thread and slot this buffer was lent to. With 16 slots, message 19
  // belongs in slot 19 % 16 = 3; if its header turns up in the buffer of slot 4, it landed in the
  // wrong place.
  if (h.magic != kHeaderMagic || (h.request_id >> kRequestThreadShift) != t.thread || seq % c.slots != t.slot) {
    status = 1;
    c.bad_messages.fetch_add(1, std::memory_order_relaxed);
    c.bad_bytes.fetch_add(sizeof h, std::memory_order_relaxed);
  } else {
    // One-way time compares the client's clock with ours, hence the same-host condition; warm-up
    // messages lack the flag and are left out.
    if (c.same_host && (h.flags & kHeaderMeasured) != 0) {
      const std::uint64_t now = monotonic_ns();
      // The subtraction is unsigned, so a send time later than now would record an enormous
      // latency.
      if (now >= h.sent_ns) c.oneway.record(now - h.sent_ns);
    }
    if (c.hello.verify != 0) {
      // The check starts behind the header, which is not part of the pattern. The buffer can be
      // read in place because the client writes to a slot again only after the notice for its
      // previous message, which is sent further down.
      const std::size_t bad =
          count_pattern_mismatches(t.addr, sizeof h, t.msg_len, pattern_key(t.client, t.thread, seq));
      c.checked.fetch_add(1, std::memory_order_relaxed);
      if (bad != 0) {
        status = 1;
        c.bad_messages.fetch_add(1, std::memory_order_relaxed);
        c.bad_bytes.fetch_add(bad, std::memory_order_relaxed);
      }
    }
  }
  // Counted before the notice goes out, because the client may end the round as soon as it has the
  // last one. Damaged messages count too, so the total can be compared with what the client wrote.
  c.received.fetch_add(1, std::memory_order_relaxed);
  if (tavrin_send_completion(g_server_node, c.node_id.c_str(), h.request_id, status) != 0) {
    c.completion_failures.fetch_add(1, std::memory_order_relaxed);
  }
}

// Wraps handle_receive so that its early return is covered too: the count rises before the table
// pointer is loaded and falls after the last use of the table and its buffers.
void server_on_receive(std::uint32_t imm, std::size_t nic) {
  g_in_receive.fetch_add(1);
  handle_receive(imm, nic);
  g_in_receive.fetch_sub(1, std::memory_order_release);
}

// Checks what plain writes left behind: each slot holds the last message written into it.
void check_plain_slots(std::uint32_t index, ServedClient& c) {
  // messages_written has room for kMaxThreads entries.
  const std::uint32_t threads = std::min(c.hello.threads, kMaxThreads);
  for (std::uint32_t t = 0; t < threads; ++t) {
    const std::uint64_t written = c.end.messages_written[t];
    // A slot that no message reached still has whatever was in the buffer, so the loop stops at
    // the number of messages written. This also keeps written - 1 - s from going below zero.
    for (std::uint32_t s = 0; s < c.slots && s < written; ++s) {
      // The highest message number that maps to slot s. With 20 messages and 8 slots, slot 3 last
      // held 3 + 16 / 8 * 8 = 19 and slot 5 held 5 + 14 / 8 * 8 = 13.
      const std::uint64_t last = s + (written - 1 - s) / c.slots * c.slots;
      const auto* addr = reinterpret_cast<const std::uint8_t*>(c.buffers[t * c.slots + s]->addr);
      // Plain writes carry no header, so the pattern covers the message from its first byte.
      const std::size_t bad = count_pattern_mismatches(addr, 0, c.msg_len, pattern_key(index, t, last));
      c.checked.fetch_add(1);
      if (bad != 0) {
        c.bad_messages.fetch_add(1);
        c.bad_bytes.fetch_add(bad);
      }
    }
  }
}

// The order matters: first the table is withdrawn, then running callbacks are waited for, and then
// the buffers they may be reading are freed. Clearing the lists lets the next round start its t *
// slots + s numbering from zero.
void release_round(tavrin_node* node) {
  g_targets.store(nullptr);
  while (g_in_receive.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  for (auto& c : g_served) {
    for (auto* d : c->buffers) tavrin_free_buffer(node, d);
    c->buffers.clear();
  }
}

// Handles all clients on this one thread over their sockets, while receive callbacks run on the
// event loops. It returns 1 as soon as a client is refused or lost; wrong bytes, failed notices or
// missing messages also lead to 1, but the remaining rounds still run.
int run_server(const Options& o) {
  Socket listener = listen_on(o.bind_host, o.port);
  if (!listener.ok()) {
    std::fprintf(stderr, "tavrin-perf: %s\n", side_channel_error().c_str());
    return 1;
  }
  NodeOwner owner;
  owner.node = g_server_node = open_node(o);
  if (owner.node == nullptr) return 1;
  tavrin_node* node = owner.node;
  NodeCard card;
  if (!describe_node(node, o, "s", &card)) return 1;

  // Asked from the socket because -p 0 lets the system choose the port.
  const unsigned port = bound_port(listener);
  std::fprintf(stderr, "tavrin-perf server: listening on port %u; %u NIC%s:", port, card.nic_count,
               card.nic_count == 1 ? "" : "s");
  for (std::uint32_t i = 0; i < card.nic_count; ++i) {
    std::fprintf(stderr, " %s (gid %s, lid %u)", o.addresses[i].empty() ? "first device" : o.addresses[i].c_str(),
                 gid_hex(card.nics[i].gid).c_str(), card.nics[i].lid);
  }
  // Collects the options clients have to repeat to match this server: a port other than the
  // default and a changed access key.
  std::string must;
  if (port != kDefaultPort) must += fmt::format(" -p {}", port);
  if (o.config_set && o.config.dc_access_key != tavrin_tools::default_config().dc_access_key) {
    must += fmt::format(" --set dc_access_key={:#x}", o.config.dc_access_key);
  }
  std::fprintf(stderr, "\ntavrin-perf server: clients run: tavrin-perf client <this host>%s [-d <their address>] ...\n",
               must.c_str());
  std::fflush(stderr);

  // Every client connects and introduces itself before anything is allocated.
  for (unsigned i = 0; i < o.peers; ++i) {
    auto c = std::make_unique<ServedClient>();
    c->sock = accept_one(listener, -1, &c->where);
    if (!c->sock.ok()) {
      std::fprintf(stderr, "tavrin-perf: %s\n", side_channel_error().c_str());
      return 1;
    }
    // The magic number is checked before any other field of the greeting is looked at.
    if (!recv_all(c->sock, &c->hello, sizeof c->hello, 30000) || c->hello.magic != kProtocolMagic) {
      std::fprintf(stderr, "tavrin-perf: %s sent no tavrin-perf greeting\n", c->where.c_str());
      return 1;
    }
    ServerHello reply{};
    reply.magic = kProtocolMagic;
    reply.version = kProtocolVersion;
    reply.card = card;
    reply.peers = o.peers;
    // The client puts this number into its pattern keys, so both ends derive the same bytes for a
    // message.
    reply.client_index = i;
    std::string refusal;
    // The first reason that applies is reported. The version comes first because the meaning of
    // the remaining fields depends on it, and the card is checked before its NIC list is used.
    if (c->hello.version != kProtocolVersion)
      refusal = fmt::format("protocol version {} (this server speaks {})", c->hello.version, kProtocolVersion);
    else if (!card_is_sane(c->hello.card))
      refusal = "malformed node card";
    else if (c->hello.card.dc_access_key != card.dc_access_key)
      refusal = fmt::format(
          "dc_access_key {:#x} differs from the server's {:#x}: pass the same --set dc_access_key on both ends",
          c->hello.card.dc_access_key, card.dc_access_key);
    else if (c->hello.threads == 0 || c->hello.threads > kMaxThreads || c->hello.chunks == 0 ||
             c->hello.outstanding == 0)
      refusal = "bad run parameters";
    // The reply goes out even on refusal, so that the client can print the reason; an empty text
    // means accepted.
    copy_text(reply.refusal, refusal);
    send_all(c->sock, &reply, sizeof reply);
    if (!refusal.empty()) {
      std::fprintf(stderr, "tavrin-perf: refused the client at %s: %s\n", c->where.c_str(), refusal.c_str());
      return 1;
    }
    c->node_id = text_of(c->hello.card.node_id);
    c->same_host = same_host(card, c->hello.card);
    // Registered under the same name that handle_receive passes to tavrin_send_completion.
    tavrin_register_peer(node, c->node_id.c_str(), c->hello.card.nics, c->hello.card.nic_count);
    std::fprintf(stderr, "tavrin-perf server: client %u (%s, node %s%s) connected\n", i, c->where.c_str(),
                 c->node_id.c_str(), c->same_host ? ", same host" : "");
    g_served.push_back(std::move(c));
  }
  // Comes after the last push_back into g_served, since callbacks read that vector without a lock.
  tavrin_set_receive_callback(node, server_on_receive);
  tavrin_start_event_loops(node);

  int status = 0;
  bool header_done = false;
  // Rounds in lock step: every active client announces its next size (or leaves), then all
  // get their buffers at once, then every one reports.
  while (true) {
    std::vector<std::uint32_t> in_round;
    std::uint64_t size = 0;
    for (std::uint32_t i = 0; i < g_served.size(); ++i) {
      ServedClient& c = *g_served[i];
      if (!c.active) continue;
      RoundBegin b{};
      // The round waits here for each active client in turn, so a fast client stays blocked on its
      // RoundReady until the slowest has announced its size.
      if (!recv_all(c.sock, &b, sizeof b, -1)) {
        std::fprintf(stderr, "tavrin-perf: client %u (%s) went away: %s\n", i, c.where.c_str(),
                     side_channel_error().c_str());
        return 1;
      }
      if (b.step == Step::Bye) {
        c.active = false;
        continue;
      }
      size = b.size;
      in_round.push_back(i);
    }
    if (in_round.empty()) break;

    // Every buffer of the round is known to the receive callback before any client hears
    // of one, so that no write can arrive ahead of its entry.
    auto targets = std::make_unique<std::unordered_map<std::uint32_t, Target>>();
    std::string refusal;
    for (const std::uint32_t i : in_round) {
      ServedClient& c = *g_served[i];
      // Reset before the new table is published, so that counts from this round's callbacks are
      // not wiped.
      c.received = c.checked = c.bad_bytes = c.bad_messages = c.completion_failures = 0;
      c.oneway.clear();
      c.end = RoundEnd{};
      // One buffer holds a complete message: chunk k of a stream goes to offset k * size within
      // it.
      c.msg_len = size * c.hello.chunks;
      c.slots = round_slots(c.hello.outstanding, c.msg_len);
      for (std::uint32_t t = 0; t < c.hello.threads && refusal.empty(); ++t) {
        for (std::uint32_t s = 0; s < c.slots; ++s) {
          tavrin_buffer_desc* d = tavrin_allocate_buffer(node, c.msg_len);
          if (d == nullptr) {
            // Buffers allocated so far stay in their lists and are freed by release_round once the
            // clients have been told.
            refusal = fmt::format("the server cannot allocate {} buffers of {} bytes: {}", c.hello.threads * c.slots,
                                  c.msg_len, last_error());
            break;
          }
          // The push order gives the t * slots + s layout that check_plain_slots and the client
          // rely on. The table key is the low 32 bits of the descriptor's id, which the callback
          // looks up as the immediate.
          c.buffers.push_back(d);
          (*targets)[static_cast<std::uint32_t>(d->id)] =
              Target{reinterpret_cast<std::uint8_t*>(d->addr), c.msg_len, i, t, s};
        }
      }
    }
    g_targets.store(targets.get(), std::memory_order_release);
    // Read before any client hears that the round is ready: its first writes may arrive as
    // soon as it has.
    const Counters before = read_counters(node);
    for (const std::uint32_t i : in_round) {
      ServedClient& c = *g_served[i];
      RoundReady ready{};
      // A count of zero on refusal means that no descriptors follow, which the client knows from
      // the refusal text.
      ready.count = static_cast<std::uint32_t>(refusal.empty() ? c.buffers.size() : 0);
      ready.slots = c.slots;
      copy_text(ready.refusal, refusal);
      bool sent = send_all(c.sock, &ready, sizeof ready);
      for (std::uint32_t k = 0; sent && k < ready.count; ++k)
        sent = send_all(c.sock, c.buffers[k], sizeof(tavrin_buffer_desc));
      if (!sent) {
        std::fprintf(stderr, "tavrin-perf: client %u went away: %s\n", i, side_channel_error().c_str());
        release_round(node);
        return 1;
      }
    }
    // Acted on after the loop above, so that each client in the round receives the refusal before
    // the server exits.
    if (!refusal.empty()) {
      std::fprintf(stderr, "tavrin-perf: %s\n", refusal.c_str());
      release_round(node);
      return 1;
    }
    for (const std::uint32_t i : in_round) {
      ServedClient& c = *g_served[i];
      // The client reports once its writer threads have finished, so from here on its buffers hold
      // their final contents.
      if (!recv_all(c.sock, &c.end, sizeof c.end, -1)) {
        std::fprintf(stderr, "tavrin-perf: client %u (%s) went away during the run: %s\n", i, c.where.c_str(),
                     side_channel_error().c_str());
        release_round(node);
        return 1;
      }
    }
    // Covers the round with its warm-up, whereas the client's counters start with the measured
    // phase; the two ends' figures therefore differ.
    const Counters delta = read_counters(node) - before;

    ResultLine line{};
    line.role = "server";
    line.size = size;
    line.notify = true;
    Histogram oneway;
    for (const std::uint32_t i : in_round) {
      ServedClient& c = *g_served[i];
      // Plain writes cause no lookup by immediate, so they are checked here in one go, after the
      // RoundEnd that says how many messages each thread wrote.
      if (c.hello.notify == 0 && c.hello.verify != 0) check_plain_slots(i, c);
      std::uint64_t written = 0;
      for (std::uint32_t t = 0; t < std::min(c.hello.threads, kMaxThreads); ++t) written += c.end.messages_written[t];
      RoundResult r{};
      r.messages_checked = c.checked;
      r.bad_bytes = c.bad_bytes;
      r.bad_messages = c.bad_messages;
      r.notified_received = c.received;
      r.completion_failures = c.completion_failures;
      // Both totals include the warm-up. A client that reports a failure may have stopped with
      // notices outstanding, so its counts are not compared.
      if (c.hello.notify != 0 && c.received != written && c.end.failed == 0) {
        std::fprintf(stderr, "tavrin-perf: client %u wrote %llu notified messages, %llu were reported here\n", i,
                     static_cast<unsigned long long>(written), static_cast<unsigned long long>(c.received.load()));
        status = 1;
      }
      if (c.same_host && c.oneway.count() > 0) {
        r.oneway_valid = 1;
        // Dereferencing is valid because the count was just found to be above zero; the quantiles
        // are absent only for an empty histogram.
        r.oneway_us[0] = *c.oneway.quantile_us(0.5);
        r.oneway_us[1] = *c.oneway.quantile_us(0.99);
        r.oneway_us[2] = *c.oneway.quantile_us(0.999);
        r.oneway_us[3] = *c.oneway.max_us();
      }
      if (!send_all(c.sock, &r, sizeof r)) {
        std::fprintf(stderr, "tavrin-perf: client %u went away: %s\n", i, side_channel_error().c_str());
        release_round(node);
        return 1;
      }
      if (c.bad_bytes != 0 || c.completion_failures != 0 || c.end.failed != 0) status = 1;
      // Samples are merged rather than averaging each client's quantiles, which would not give the
      // quantile of the whole.
      oneway.merge_from(c.oneway);
      line.chunks = c.hello.chunks;
      line.threads += c.hello.threads;
      line.notify = c.hello.notify != 0;
      line.verify = line.verify || c.hello.verify != 0;
      // Turns writes back into messages: 4000 writes in streams of 4 chunks are 1000 messages.
      line.messages += c.end.writes / std::max<std::uint32_t>(1, c.hello.chunks);
      line.writes += c.end.writes;
      line.bytes += c.end.bytes;
      // Bytes add up over the clients while the time is that of the slowest, so the rate is the
      // combined bandwidth: two clients with 1 GB each, taking 1 s and 2 s, give 1 GB/s.
      line.seconds = std::max(line.seconds, c.end.seconds);
      line.checked += c.checked;
      line.bad_bytes += c.bad_bytes;
    }
    line.peers = static_cast<unsigned>(in_round.size());
    if (oneway.count() > 0) {
      line.oneway[0] = oneway.quantile_us(0.5);
      line.oneway[1] = oneway.quantile_us(0.99);
      line.oneway[2] = oneway.quantile_us(0.999);
      line.oneway[3] = oneway.max_us();
    }
    line.counters = delta;
    print_result(line, o.json, &header_done);
    // Goes before targets is reset, because a callback still running may be reading the map.
    release_round(node);
    targets.reset();
  }
  tavrin_stop_event_loops(node);
  if (g_unknown_immediates != 0) {
    std::fprintf(stderr, "tavrin-perf: %llu writes with an unknown immediate arrived\n",
                 static_cast<unsigned long long>(g_unknown_immediates.load()));
    status = 1;
  }
  return status;
}

// ---- Client ----

struct Writer {
  // Set between rounds; atomics because the callbacks that read them are ordered after the
  // setting only through the peer (write, notice), which no memory model sees.
  std::atomic<std::uint32_t> slots{0};
  std::atomic<std::uint64_t> warmup{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> acks;     // slot -> seq + 1 of its last notice
  std::unique_ptr<std::atomic<std::uint64_t>[]> sent_ns;  // slot -> time of its last write call
  Histogram latency;
  std::atomic<std::uint64_t> measured{0};  // messages of the measured phase written so far
  std::atomic<std::uint64_t> written{0};   // messages written, warm-up included
  // Notices with a nonzero status. They free their slot like good ones, so the round runs on and
  // the failure is reported at its end.
  std::atomic<std::uint64_t> bad_notices{0};
  std::atomic<std::uint64_t> end_ns{0};  // set when the thread has finished the round
  std::string failure;                   // read after the thread is joined
  // One message long at the largest size and rewritten for successive messages; the memory belongs
  // to Sources in run_client.
  std::uint8_t* source = nullptr;
};

// Indexed by the thread number in a request id. It is filled before the event loops start and
// keeps its size afterwards, so callbacks use it without a lock.
std::vector<std::unique_ptr<Writer>> g_writers;
std::atomic<std::uint64_t> g_unknown_notices{0};

// Runs on an event loop and splits the id that run_writer built: (2 << 40) | 5 is message 5 of
// thread 2. It records the round trip and then releases the slot to the writer.
void client_on_completion(std::uint64_t request_id, std::uint32_t status, std::size_t) {
  const std::uint64_t thread = request_id >> kRequestThreadShift, seq = request_id & kRequestSeqMask;
  if (thread >= g_writers.size()) {
    g_unknown_notices.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Writer& w = *g_writers[thread];
  // Must use the same rule as run_writer, which places message m in slot m % slots.
  const std::uint32_t slot = static_cast<std::uint32_t>(seq % w.slots.load(std::memory_order_relaxed));
  if (status != 0) w.bad_notices.fetch_add(1, std::memory_order_relaxed);
  if (seq >= w.warmup.load(std::memory_order_relaxed)) {
    const std::uint64_t now = monotonic_ns(), sent = w.sent_ns[slot].load(std::memory_order_acquire);
    if (now >= sent) w.latency.record(now - sent);
  }
  // Stored last: once the writer sees this value it may reuse the slot and overwrite its send
  // time, which the latency above still needed.
  w.acks[slot].store(seq + 1, std::memory_order_release);
}

// Waits until the notice of message `seq` has arrived in `slot`; false after the time limit.
bool wait_for_notice(Writer& w, std::uint32_t slot, std::uint64_t seq, const std::atomic<bool>& stop) {
  // The stored value is one higher than the message number so that 0 can mean "no notice yet";
  // otherwise message 0 would seem acknowledged from the start.
  const std::uint64_t want = seq + 1;
  std::uint64_t deadline = 0;
  for (unsigned spins = 0; w.acks[slot].load(std::memory_order_acquire) < want; ++spins) {
    if (stop.load(std::memory_order_relaxed)) return false;
    // The first 2000 polls neither read the clock nor yield, which keeps short waits cheap. The
    // time limit starts to run after them.
    if (spins < 2000) continue;
    if (deadline == 0) deadline = monotonic_ns() + std::uint64_t{kNoticeTimeoutMs} * 1000000;
    if (monotonic_ns() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One per size, shared by that round's writers. It lives in run_client's loop body, which joins
// the threads before leaving it.
struct RoundPlan {
  const Options* o;
  tavrin_node* node;
  std::uint32_t client_index;
  std::uint64_t size;
  std::uint32_t slots;
  std::vector<tavrin_buffer_desc> targets;  // thread t, slot s at t * slots + s
  // Set by a writer that fails or by the main thread when the server is gone; the others see it
  // before their next message or while waiting for a notice.
  std::atomic<bool> stop{false};
  // Stays 0 until the measured phase begins, which the progress display and the final time
  // calculation test for.
  std::atomic<std::uint64_t> start_ns{0};
  std::uint64_t deadline_ns = 0;
  Counters before;  // at the start of the measured phase
};

// Starts the clock of the measured phase once every writer has finished its warm-up.
struct StartClock {
  RoundPlan* plan;
  // std::barrier runs this on one thread after the last arrival and before it releases anyone.
  // That is why deadline_ns and before can be plain fields: the writers read the deadline only
  // after the barrier. The barrier requires it to be noexcept.
  void operator()() noexcept {
    const std::uint64_t now = monotonic_ns();
    plan->deadline_ns = now + static_cast<std::uint64_t>(plan->o->duration * 1e9);
    plan->before = read_counters(plan->node);
    plan->start_ns.store(now);
  }
};

// The body of a writer thread: warm-up, a common start, then messages until the count, the
// deadline or a stop. At most plan.slots notified messages are open at a time. Each exit from the
// loop passes through the code below it, which settles the barrier, collects outstanding notices
// and sets end_ns.
void run_writer(RoundPlan& plan, std::uint32_t t, std::barrier<StartClock>& start) {
  const Options& o = *plan.o;
  Writer& w = *g_writers[t];
  if (!o.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // CPUs are reused in turn when there are more threads than CPUs: with CPUs 0 to 3, thread 5
    // runs on CPU 1.
    CPU_SET(o.cpus[t % o.cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  const std::uint64_t msg_len = plan.size * o.chunks;
  const std::size_t header = o.notify ? sizeof(MessageHeader) : 0;
  // Without --verify the contents do not matter, so one fill is enough; it also touches the memory
  // before anything is timed.
  if (!o.verify) fill_pattern(w.source, 0, msg_len, pattern_key(plan.client_index, t, 0));
  bool arrived = false;
  std::uint64_t m = 0;
  for (;; ++m) {
    // Reached once, as m only grows. With a warm-up of 0 it is the first thing a thread does.
    if (m == o.warmup) {
      start.arrive_and_wait();
      arrived = true;
    }
    const bool measured = m >= o.warmup;
    if (plan.stop.load(std::memory_order_relaxed)) break;
    if (o.duration > 0) {
      // The deadline is not set until the barrier has been passed, so the warm-up runs by message
      // count even with -D.
      if (measured && monotonic_ns() >= plan.deadline_ns) break;
    } else if (m == o.warmup + o.iters) {
      break;
    }
    const std::uint32_t slot = static_cast<std::uint32_t>(m % plan.slots);
    // With 16 slots, message 16 reuses slot 0 and first waits for the notice of message 0;
    // messages 0 to 15 find their slots unused. Plain writes get no notices and overwrite slots
    // without waiting.
    if (o.notify && m >= plan.slots && !wait_for_notice(w, slot, m - plan.slots, plan.stop)) {
      // The wait also ends early when another thread has set stop; that thread reports the cause,
      // so no timeout is claimed here.
      if (!plan.stop)
        w.failure =
            fmt::format("no completion notice for message {} of thread {} within {} s (did the server go away?)",
                        m - plan.slots, t, kNoticeTimeoutMs / 1000);
      break;
    }
    // Done before the clock is read, so that generating the pattern does not count as latency. The
    // header's bytes are left out, as they are written below.
    if (o.verify) fill_pattern(w.source, header, msg_len, pattern_key(plan.client_index, t, m));
    const std::uint64_t t0 = monotonic_ns();
    if (o.notify) {
      const MessageHeader h{(std::uint64_t{t} << kRequestThreadShift) | m, t0, measured ? kHeaderMeasured : 0u,
                            kHeaderMagic};
      std::memcpy(w.source, &h, sizeof h);
      // Stored before the write call, because the notice can arrive on an event loop before the
      // call returns.
      w.sent_ns[slot].store(t0, std::memory_order_release);
    }
    const tavrin_buffer_desc* target = &plan.targets[std::size_t{t} * plan.slots + slot];
    int rc;
    if (o.chunks == 1) {
      rc = tavrin_write_one(plan.node, target, w.source, plan.size, 0, o.notify ? 1 : 0);
      if (rc != 0) w.failure = fmt::format("write of message {} ({} bytes) failed: {}", m, plan.size, last_error());
    } else {
      tavrin_write_stream* stream = tavrin_write_begin(plan.node, "tavrin-perf", target);
      rc = stream == nullptr ? -1 : 0;
      if (rc != 0) w.failure = fmt::format("opening the stream of message {} failed: {}", m, last_error());
      for (unsigned k = 0; rc == 0 && k < o.chunks; ++k) {
        // Only the last chunk asks for a notification, so a stream produces one notice per
        // message, just like a one-shot write.
        const bool last = k + 1 == o.chunks;
        rc = tavrin_write_chunk(plan.node, stream, w.source + std::size_t{k} * plan.size, plan.size,
                                std::uint64_t{k} * plan.size, o.notify && last ? 1 : 0);
        if (rc != 0)
          w.failure = fmt::format("chunk {} of message {} ({} bytes) failed: {}", k, m, plan.size, last_error());
      }
      tavrin_write_end(stream);
    }
    if (rc != 0) {
      // Stops the other writers as well: one failed write ends the round for this client.
      plan.stop = true;
      break;
    }
    // Plain writes have no notice to wait for, so the duration of the call is the sample; notified
    // writes are recorded in client_on_completion.
    if (!o.notify && measured) w.latency.record(monotonic_ns() - t0);
    // Reached after a successful write only, so a message that failed is in neither count.
    w.written.store(m + 1, std::memory_order_relaxed);
    if (measured) w.measured.fetch_add(1, std::memory_order_relaxed);
  }
  // A thread that left during its warm-up gives up its place at the barrier; otherwise the others
  // would wait there forever.
  if (!arrived) start.arrive_and_drop();
  // Every notice must be in before the round ends: the server counts what it reported.
  if (o.notify && w.failure.empty()) {
    // Earlier notices were awaited in the loop when their slots were reused, so just the last ones
    // can be open: after 1100 messages with 16 slots, numbers 1084 to 1099.
    for (std::uint64_t seq = m > plan.slots ? m - plan.slots : 0; seq < m; ++seq) {
      if (!wait_for_notice(w, static_cast<std::uint32_t>(seq % plan.slots), seq, plan.stop)) {
        if (!plan.stop)
          w.failure =
              fmt::format("no completion notice for message {} of thread {} within {} s (did the server go away?)", seq,
                          t, kNoticeTimeoutMs / 1000);
        plan.stop = true;
        break;
      }
    }
  }
  // Written as the thread's last act, since run_client takes a nonzero value as finished. The time
  // includes the wait for the final notices, so unacknowledged messages do not inflate the rate.
  w.end_ns = monotonic_ns();
}

// The source of every writer: one message of the largest size, listed as a send region.
struct Sources {
  std::vector<std::pair<void*, std::size_t>> maps;
  ~Sources() {
    for (auto& [p, n] : maps) munmap(p, n);
  }
};

// Joins the server once and then runs one round per size: announce it, receive the descriptors,
// start the writers, report, and print both ends' results. It returns 1 at once on a lost
// connection or a failed write, and stops after the first round with wrong data or notices.
int run_client(const Options& o) {
  // Declared first so that it goes last: the node deregisters the send regions at shutdown,
  // before their memory is unmapped.
  Sources sources;
  NodeOwner owner;
  owner.node = open_node(o);
  if (owner.node == nullptr) return 1;
  tavrin_node* node = owner.node;
  ClientHello hello{};
  hello.magic = kProtocolMagic;
  hello.version = kProtocolVersion;
  if (!describe_node(node, o, "c", &hello.card)) return 1;
  hello.threads = o.threads;
  hello.notify = o.notify ? 1 : 0;
  hello.outstanding = o.outstanding;
  hello.verify = o.verify ? 1 : 0;
  hello.chunks = o.chunks;

  Socket sock = connect_to(o.server_host, o.port, 10000);
  ServerHello server{};
  if (!sock.ok() || !send_all(sock, &hello, sizeof hello) || !recv_all(sock, &server, sizeof server, 60000)) {
    std::fprintf(stderr, "tavrin-perf: %s\n", side_channel_error().c_str());
    return 1;
  }
  if (server.magic != kProtocolMagic || !card_is_sane(server.card)) {
    std::fprintf(stderr, "tavrin-perf: %s port %u is not a tavrin-perf server\n", o.server_host.c_str(), o.port);
    return 1;
  }
  if (server.refusal[0] != '\0') {
    std::fprintf(stderr, "tavrin-perf: the server refused this client: %s\n", text_of(server.refusal).c_str());
    return 1;
  }
  const std::string server_id = text_of(server.card.node_id);
  tavrin_register_peer(node, server_id.c_str(), server.card.nics, server.card.nic_count);
  const bool one_host = same_host(hello.card, server.card);

  std::uint64_t max_msg = 0;
  // The source mapping is made once for the longest message and reused by the shorter rounds.
  for (const auto s : o.sizes) max_msg = std::max(max_msg, s * o.chunks);
  for (unsigned t = 0; t < o.threads; ++t) {
    auto w = std::make_unique<Writer>();
    // Sized for -q, the most slots a round can have; the server may lend fewer for large messages.
    w->acks = std::make_unique<std::atomic<std::uint64_t>[]>(o.outstanding);
    w->sent_ns = std::make_unique<std::atomic<std::uint64_t>[]>(o.outstanding);
    void* p = mmap(nullptr, max_msg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "tavrin-perf: cannot map %llu bytes of source memory\n",
                   static_cast<unsigned long long>(max_msg));
      return 1;
    }
    // Listed before registration, so that the mapping is also released when registering it fails.
    sources.maps.emplace_back(p, max_msg);
    if (tavrin_register_send_region(node, p, max_msg) < 0) {
      std::fprintf(stderr, "tavrin-perf: tavrin_register_send_region: %s\n", last_error().c_str());
      return 1;
    }
    w->source = static_cast<std::uint8_t*>(p);
    g_writers.push_back(std::move(w));
  }
  // Follows the loop that fills g_writers, because the callback indexes that vector without a
  // lock.
  tavrin_set_completion_callback(node, client_on_completion);
  tavrin_start_event_loops(node);

  const bool tty = isatty(STDERR_FILENO) != 0;
  int status = 0;
  bool header_done = false;
  for (const std::uint64_t size : o.sizes) {
    const RoundBegin begin{Step::Round, 0, size};
    RoundReady ready{};
    if (!send_all(sock, &begin, sizeof begin) || !recv_all(sock, &ready, sizeof ready, -1)) {
      std::fprintf(stderr, "tavrin-perf: the server went away: %s\n", side_channel_error().c_str());
      return 1;
    }
    if (ready.refusal[0] != '\0') {
      std::fprintf(stderr, "tavrin-perf: %s\n", text_of(ready.refusal).c_str());
      return 1;
    }
    RoundPlan plan;
    plan.o = &o;
    plan.node = node;
    plan.client_index = server.client_index;
    plan.size = size;
    plan.slots = ready.slots;
    // These numbers are used unchecked later on: 0 slots would divide by zero in m % slots, more
    // than -q would overrun the ack arrays, and a different count would break the t * slots + s
    // indexing.
    if (ready.slots == 0 || ready.slots > o.outstanding || ready.count != o.threads * ready.slots) {
      std::fprintf(stderr, "tavrin-perf: the server lent %u buffers in %u slots; expected %u threads' worth\n",
                   ready.count, ready.slots, o.threads);
      return 1;
    }
    plan.targets.resize(ready.count);
    if (!recv_all(sock, plan.targets.data(), plan.targets.size() * sizeof(tavrin_buffer_desc), 30000)) {
      std::fprintf(stderr, "tavrin-perf: the server went away: %s\n", side_channel_error().c_str());
      return 1;
    }
    for (auto& w : g_writers) {
      w->slots = plan.slots;
      w->warmup = o.warmup;
      // Clears the arrays to their full length, since the slot count can change with the size. An
      // acknowledgement left from the last round would make a writer believe its slot is free.
      for (std::uint32_t s = 0; s < o.outstanding; ++s) w->acks[s].store(0), w->sent_ns[s].store(0);
      w->latency.clear();
      w->measured = 0;
      w->written = 0;
      w->bad_notices = 0;
      w->failure.clear();
      w->end_ns = 0;
    }
    // A first value in case a writer fails before the measured phase; StartClock replaces it
    // otherwise.
    plan.before = read_counters(node);
    std::barrier<StartClock> start(static_cast<std::ptrdiff_t>(o.threads), StartClock{&plan});
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < o.threads; ++t) threads.emplace_back(run_writer, std::ref(plan), t, std::ref(start));

    // Meanwhile: watch the side connection (the server says nothing during a round, so any
    // event on it means it went away) and show progress on a terminal.
    std::string lost;
    const std::uint64_t round_start = monotonic_ns();
    bool progress_shown = false;
    while (true) {
      bool done = true;
      for (auto& w : g_writers) done = done && w->end_ns.load() != 0;
      if (done) break;
      // The loss is noted once, and stop makes the writers give up instead of waiting out the
      // notice timeout.
      if (readable(sock, 200) && lost.empty()) {
        lost = "the server went away during the run";
        plan.stop = true;
      }
      const double elapsed = static_cast<double>(monotonic_ns() - round_start) / 1e9;
      if (tty && elapsed > 2.0) {
        std::uint64_t msgs = 0;
        for (auto& w : g_writers) msgs += w->measured.load(std::memory_order_relaxed);
        const std::uint64_t started = plan.start_ns.load();
        // Zero during the warm-up, which also makes the bandwidth shown below 0 instead of
        // dividing by zero.
        const double run = started == 0 ? 0 : static_cast<double>(monotonic_ns() - started) / 1e9;
        const double done_part =
            o.duration > 0 ? run / o.duration : static_cast<double>(msgs) / static_cast<double>(o.iters * o.threads);
        std::fprintf(stderr, "\r  %llu bytes: %5.1f%%  %.1f s  %.3f GB/s   ", static_cast<unsigned long long>(size),
                     100.0 * std::min(1.0, done_part), elapsed,
                     run > 0 ? static_cast<double>(msgs * size * o.chunks) / run / 1e9 : 0.0);
        progress_shown = true;
      }
    }
    // end_ns alone does not cover failure, a plain string; joining makes it readable here.
    for (auto& th : threads) th.join();
    if (progress_shown) std::fprintf(stderr, "\r%60s\r", "");
    const Counters delta = read_counters(node) - plan.before;

    RoundEnd end{};
    end.threads = o.threads;
    Histogram latency;
    std::uint64_t messages = 0, last_end = 0, bad_notices = 0;
    // A lost server takes precedence over the writers' messages, which would merely be
    // consequences of it. Otherwise the first failing thread by number is reported.
    std::string failure = lost;
    for (std::uint32_t t = 0; t < o.threads; ++t) {
      Writer& w = *g_writers[t];
      messages += w.measured;
      end.messages_written[t] = w.written;
      last_end = std::max(last_end, w.end_ns.load());
      latency.merge_from(w.latency);
      bad_notices += w.bad_notices;
      if (failure.empty() && !w.failure.empty()) failure = fmt::format("thread {}: {}", t, w.failure);
    }
    const std::uint64_t started = plan.start_ns.load();
    // Zero when the measured phase did not begin, for example because a warm-up write failed.
    end.seconds = started == 0 || last_end < started ? 0 : static_cast<double>(last_end - started) / 1e9;
    // Four threads with 1000 messages of 4 chunks each make 16000 writes; at 4096 bytes per chunk
    // that is 65536000 bytes. Warm-up messages are not included, unlike in messages_written.
    end.writes = messages * o.chunks;
    end.bytes = messages * size * o.chunks;
    // Tells the server that missing notices are to be expected, so it does not report a count
    // mismatch on top.
    end.failed = failure.empty() ? 0 : 1;
    RoundResult result{};
    // Sent after all writers are joined: the server takes this message as the sign that it can
    // inspect and free the buffers. Its answer comes after those checks.
    if (!lost.empty() || !send_all(sock, &end, sizeof end) || !recv_all(sock, &result, sizeof result, 120000)) {
      std::fprintf(stderr, "tavrin-perf: %s\n",
                   lost.empty() ? fmt::format("the server went away: {}", side_channel_error()).c_str() : lost.c_str());
      return 1;
    }
    ResultLine line{};
    line.role = "client";
    line.size = size;
    line.chunks = o.chunks;
    line.threads = o.threads;
    line.peers = server.peers;
    line.notify = o.notify;
    line.messages = messages;
    line.writes = end.writes;
    line.bytes = end.bytes;
    line.seconds = end.seconds;
    line.lat[0] = latency.quantile_us(0.5);
    line.lat[1] = latency.quantile_us(0.99);
    line.lat[2] = latency.quantile_us(0.999);
    line.lat[3] = latency.max_us();
    if (one_host && result.oneway_valid != 0) {
      for (int k = 0; k < 4; ++k) line.oneway[k] = result.oneway_us[k];
    }
    line.verify = o.verify;
    line.checked = result.messages_checked;
    line.bad_bytes = result.bad_bytes;
    line.counters = delta;
    // Printed before the failure is handled, so a round that broke off still shows what it
    // measured.
    print_result(line, o.json, &header_done);
    if (!failure.empty()) {
      std::fprintf(stderr, "tavrin-perf: %s\n", failure.c_str());
      return 1;
    }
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
    // Leaves the loop rather than returning, so that the server still gets its Bye and can go on
    // with other clients.
    if (status != 0) break;
  }
  // Without it the server would treat the closed connection as a lost client and exit with an
  // error.
  const RoundBegin bye{Step::Bye, 0, 0};
  send_all(sock, &bye, sizeof bye);
  tavrin_stop_event_loops(node);
  return status;
}

}  // namespace
}  // namespace tavrin_perf

int main(int argc, char** argv) {
  const tavrin_perf::Options o = tavrin_perf::parse_options(argc, argv);
  return o.server ? tavrin_perf::run_server(o) : tavrin_perf::run_client(o);
}
