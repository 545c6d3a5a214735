/*
 * Turns the command line into an Options record, or prints help, a version or an error and ends
 * the process. parse_role takes the role word and, for a client, the host; parse_options then runs
 * getopt_long over the rest and offers each option to client_option first and server_option
 * second. Checks that involve several options wait until the loop is over, because options may
 * come in any order. For a client, settle_batch then fixes the number of outstanding messages and
 * settle_sizes builds and checks the list of sizes. A caller that gets a record back therefore
 * needs no error path.
 */
#include "tools/perf/options.h"

#include <getopt.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "tools/common/config_fields.h"
#include "tools/common/options.h"
#include "tools/common/version.h"
#include "tools/perf/limits.h"
#include "tools/perf/measures.h"

namespace tavrin_perf {
namespace {

// The limits and defaults in this text are written out by hand, such as the 64 threads of
// kMaxThreads and the 65536 bytes of settle_sizes, so a change to one of those values has to be
// made here too.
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
      --batch=<n>        write n messages per call, as one tavrin_write_batch (default:
                         one tavrin_write_one per message); notified: -q at least n
                         (default 2n)
  -n, --iters=<n>        messages per thread and size (default 1000)
  -D, --duration=<sec>   run each size for <sec> seconds instead of a message count
  -w, --warmup=<n>       messages per thread before measuring (default 100)
      --set <field>=<v>  configuration record field, repeatable (--set help lists them)
      --idle=<mode>      what the event loops do once their NIC is quiet: spin (the
                         default, unless TAVRIN_LOOP_IDLE says otherwise) or block (sleep
                         on the receive queue until something arrives)
  -c, --cpus=<list>      pin writer thread i to the i-th CPU of the list (e.g. 0-3,8)
      --verify           the server checks every byte it receives
      --json             one JSON object per result line
      --version          the versions of this tool, the library and the fabric, if any
  -h, --help             this text

The client decides what is measured; the server takes -d, -p, -B, -P, --set, --idle and
--json.
Both ends must agree on --set dc_access_key. Exit status: 0 when every write succeeded
and (with --verify) every byte arrived; 1 otherwise; 2 for a bad command line.

Examples (software fabric: LD_LIBRARY_PATH=<build>/softfabric):
  tavrin-perf server -d mlx5_0
  tavrin-perf client localhost -d mlx5_1 -a --verify
)";

// Codes for long options without a letter. They start above every char value, so a result of
// getopt_long cannot be mistaken for a short option.
enum { kSet = 1000, kVerify, kJson, kVersion, kBatch, kIdle };

// A long option with a short form returns that letter, so both spellings reach the same case. The
// entry of zeros ends the table for getopt_long.
const option kLongOptions[] = {
    {"address", required_argument, nullptr, 'd'},  {"port", required_argument, nullptr, 'p'},
    {"bind", required_argument, nullptr, 'B'},     {"peers", required_argument, nullptr, 'P'},
    {"size", required_argument, nullptr, 's'},     {"all", no_argument, nullptr, 'a'},
    {"threads", required_argument, nullptr, 't'},  {"notify", no_argument, nullptr, 'N'},
    {"plain", no_argument, nullptr, 'R'},          {"outstanding", required_argument, nullptr, 'q'},
    {"stream", required_argument, nullptr, 'S'},   {"iters", required_argument, nullptr, 'n'},
    {"duration", required_argument, nullptr, 'D'}, {"warmup", required_argument, nullptr, 'w'},
    {"set", required_argument, nullptr, kSet},     {"cpus", required_argument, nullptr, 'c'},
    {"verify", no_argument, nullptr, kVerify},     {"json", no_argument, nullptr, kJson},
    {"version", no_argument, nullptr, kVersion},   {"help", no_argument, nullptr, 'h'},
    {"batch", required_argument, nullptr, kBatch}, {"idle", required_argument, nullptr, kIdle},
    {nullptr, 0, nullptr, 0}};

// Since this never returns, callers go on to use a value right after the test that would have
// refused it, as number_arg does with *v. The status 2 is the one the usage text promises for a
// bad command line.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "tavrin-perf: %s\n(tavrin-perf --help shows the options)\n", text.c_str());
  std::exit(2);
}

[[noreturn]] void print_version() {
  std::fputs(tavrin_tools::version_report("tavrin-perf").c_str(), stdout);
  std::exit(0);
}

// Both bounds are inclusive. They also protect the callers that narrow the result to unsigned:
// each of them passes an upper bound that fits.
std::uint64_t number_arg(const char* opt, const char* text, std::uint64_t lo, std::uint64_t hi) {
  const auto v = tavrin_tools::parse_size(text);
  if (!v || *v < lo || *v > hi) usage_error(fmt::format("{} {}: expected a number from {} to {}", opt, text, lo, hi));
  return *v;
}

// The role word; returns the index of the first option after it.
int parse_role(int argc, char** argv, Options& o) {
  if (argc < 2) usage_error("say 'server' or 'client <server>'");
  const std::string role = argv[1];
  if (role == "-h" || role == "--help") {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (role == "--version") print_version();
  // Asking for the field list works without a role. The argc test comes first because argv[2] may
  // be the null pointer that ends argv.
  if ((role == "--set" && argc > 2 && std::string_view(argv[2]) == "help") || role == "--set=help") {
    tavrin_tools::print_fields_and_exit();
  }
  if (role == "server") {
    o.server = true;
    return 2;
  }
  if (role == "client") {
    // A leading dash means that an option stands where the host should be, as in "client -a".
    if (argc < 3 || argv[2][0] == '-') usage_error("client: name the server host");
    o.server_host = argv[2];
    return 3;
  }
  usage_error(fmt::format("unknown role '{}': say 'server' or 'client <server>'", role));
}

// Sizes are appended, so "-s 64 -s 4k" measures both, in that order. Only the size itself is
// tested here; the chunk count may not be known yet, so settle_sizes checks the whole message
// later.
void add_sizes(const char* text, Options& o) {
  const auto list = tavrin_tools::parse_size_list(text);
  if (!list) usage_error(fmt::format("-s {}: expected sizes such as 4096 or 64,4k,1m", text));
  for (const auto v : *list) {
    if (v == 0 || v > kMaxWriteSize) usage_error(fmt::format("-s: {} is not between 1 and 1 GiB", v));
  }
  o.sizes.insert(o.sizes.end(), list->begin(), list->end());
}

double duration_arg(const char* text) {
  char* end = nullptr;
  const double d = std::strtod(text, &end);
  // The first test catches text with no number, the second trailing characters as in "5s". Written
  // as !(d > 0), the third refuses NaN as well as zero and negatives, and the last refuses
  // infinity.
  if (end == text || *end != '\0' || !(d > 0) || d > 1e6)
    usage_error(fmt::format("-D {}: expected a positive number of seconds", text));
  return d;
}

// Every CPU of a -c list must be one this process may run on: a pin that cannot be made
// would leave its thread running anywhere.
void check_cpus(const char* text, const std::vector<unsigned>& cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Without the mask there is nothing to compare with, so the list is accepted unchecked.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  // In the kernel's form: 0-3,8.
  std::string list;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    // Extends a run of allowed CPUs as far as it goes. With 0, 1, 2, 3 and 8 allowed, the first
    // run ends at 3 and gives "0-3", the next is 8 alone, and the list reads "0-3,8".
    unsigned last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &allowed)) ++last;
    list += (list.empty() ? "" : ",") + (last == c ? std::to_string(c) : fmt::format("{}-{}", c, last));
    // The loop's own increment then continues just after the run.
    c = last;
  }
  for (const unsigned c : cpus) {
    // A number past the end of the mask is refused before the mask is looked at.
    if (c >= CPU_SETSIZE || !CPU_ISSET(c, &allowed))
      usage_error(fmt::format("-c {}: CPU {} is not one this process may run on ({})", text, c, list));
  }
}

// One option that only the client takes; false when `c` is none of them.
bool client_option(int c, const char* arg, Options& o) {
  // A repeated option replaces its earlier value, except that -s adds to the list.
  switch (c) {
    case 's':
      add_sizes(arg, o);
      return true;
    case 'a':
      o.sweep = true;
      return true;
    case 't':
      o.threads = static_cast<unsigned>(number_arg("-t", arg, 1, kMaxThreads));
      return true;
    case 'N':
    case 'R':
      // Both letters set one flag, so the last of -N and -R on the line decides.
      o.notify = c == 'N';
      return true;
    case 'q':
      o.outstanding = static_cast<unsigned>(number_arg("-q", arg, 1, kMaxOutstanding));
      // Tells settle_batch that the user chose this number, which it must then not raise, even
      // when it equals the default.
      o.outstanding_set = true;
      return true;
    case 'S':
      o.chunks = static_cast<unsigned>(number_arg("-S", arg, 1, kMaxChunks));
      return true;
    case 'n':
      o.iters = number_arg("-n", arg, 1, 1ull << 40);
      return true;
    case 'D':
      o.duration = duration_arg(arg);
      return true;
    case 'w':
      o.warmup = number_arg("-w", arg, 0, 1ull << 40);
      return true;
    case 'c': {
      const auto cpus = tavrin_tools::parse_cpu_list(arg);
      if (!cpus || cpus->empty()) usage_error(fmt::format("-c {}: expected a CPU list such as 0-3,8", arg));
      // Runs before the list is stored, and ends the process at the first CPU that cannot be used.
      check_cpus(arg, *cpus);
      o.cpus = *cpus;
      return true;
    }
    case kVerify:
      o.verify = true;
      return true;
    case kBatch:
      o.batch = static_cast<unsigned>(number_arg("--batch", arg, 1, kMaxBatch));
      return true;
    default:
      return false;
  }
}

// One option that the server takes (some of them the client too); false when `c` is none.
bool server_option(int c, const char* arg, Options& o) {
  switch (c) {
    case 'd':
      o.addresses.emplace_back(arg);
      return true;
    case 'p':
      o.port = static_cast<unsigned>(number_arg("-p", arg, 0, 65535));
      return true;
    case 'B':
      o.bind_host = arg;
      return true;
    case 'P':
      o.peers = static_cast<unsigned>(number_arg("-P", arg, 1, 1000));
      return true;
    case kSet: {
      // The record starts as default_config, so fields not named by a --set keep their defaults.
      // Several --set options build up in the one record.
      const std::string why = tavrin_tools::apply_set_option(o.config, arg);
      if (!why.empty()) usage_error(why);
      // open_node hands the record to the library only when this is set.
      o.config_set = true;
      return true;
    }
    case kJson:
      o.json = true;
      return true;
    case kIdle:
      // The result is stored before it is tested; an unknown mode leaves it empty and ends the
      // process on the next line.
      o.idle = tavrin_tools::parse_loop_idle(arg);
      if (!o.idle) usage_error(fmt::format("--idle {}: expected spin or block", arg));
      return true;
    default:
      return false;
  }
}

// The option as the user wrote it, for the message that it belongs to the other role.
std::string option_name(int c) {
  // These two are the client options without a letter, and casting their codes to char would print
  // nonsense. Another such option needs its own line here. An option given in its long form is
  // still named by its letter: --threads appears as -t.
  if (c == kVerify) return "--verify";
  if (c == kBatch) return "--batch";
  return fmt::format("-{}", static_cast<char>(c));
}

// The batch against the other options; a notified batch without -q keeps two batches'
// worth of messages awaiting their notices.
void settle_batch(Options& o) {
  // Without -q, a batch of 32 raises the default of 16 to 64, while a batch of 8 leaves it at 16.
  // A batch of 4096 would want 8192 and gets kMaxOutstanding, still enough for one batch. A larger
  // one is also capped there, and batch_problem then refuses it.
  if (o.batch != 0 && o.notify && !o.outstanding_set)
    o.outstanding = std::min(std::max(o.outstanding, 2 * o.batch), kMaxOutstanding);
  const std::string why = batch_problem(o.batch, o.chunks, o.notify, o.outstanding);
  if (!why.empty()) usage_error(why);
}

// The sizes of a client's rounds, each checked against the other options.
void settle_sizes(Options& o) {
  if (o.sweep) {
    // One-shot notified writes start at 2^5 because 16 bytes cannot hold the 24-byte
    // MessageHeader. The sweep is added after any sizes given with -s.
    for (unsigned e = o.notify && o.chunks == 1 ? 5 : 1; e <= 23; ++e) o.sizes.push_back(1ull << e);
  }
  // Only a client with neither -s nor -a gets here with an empty list.
  if (o.sizes.empty()) o.sizes.push_back(65536);
  for (const auto s : o.sizes) {
    std::string why = message_size_problem(s, o.chunks, o.notify);
    // Asked only once the size itself has passed, so the total that this check may print is a
    // product of bounded numbers and cannot wrap.
    if (why.empty()) why = batch_size_problem(s, o.batch, o.notify, o.verify);
    if (!why.empty()) usage_error(why);
  }
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  o.config = tavrin_tools::default_config();
  const int first = parse_role(argc, argv, o);
  // getopt_long skips element 0 as the program name, so the name is put in front of what follows
  // the role. It may also reorder the elements, which then happens in this copy and not in argv.
  std::vector<char*> args{argv[0]};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  // Ends the copy with a null pointer as argv ends; the counts passed below leave it out.
  args.push_back(nullptr);
  optind = 1;
  // Each holds the last option seen that belongs to one role alone, both as a flag and as the name
  // for the message.
  std::string client_only, server_only;
  int c;
  while ((c = getopt_long(static_cast<int>(args.size() - 1), args.data(), "d:p:B:P:s:at:NRq:S:n:D:w:c:h",
                          kLongOptions, nullptr)) != -1) {
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (c == kVersion) print_version();
    // The order matters little, as the two functions share no option; what counts is which of them
    // accepts it. An unknown option or a missing argument comes back as '?', which both decline.
    if (client_option(c, optarg, o)) {
      client_only = option_name(c);
    } else if (server_option(c, optarg, o)) {
      // The other options that server_option accepts are valid for a client too, so they must not
      // be recorded here.
      if (c == 'B' || c == 'P') server_only = option_name(c);
    } else {
      usage_error("unknown option");
    }
  }
  // getopt_long leaves optind at the first word that is not an option. The role and host were
  // taken off earlier, so a word left here is a mistake.
  if (optind < static_cast<int>(args.size() - 1)) usage_error(fmt::format("unexpected argument '{}'", args[optind]));
  if (o.server && !client_only.empty())
    usage_error(fmt::format("{} is a client option: the client decides what is measured", client_only));
  if (!o.server && !server_only.empty()) usage_error(fmt::format("{} is a server option", server_only));
  if (o.addresses.size() > TAVRIN_MAX_DESC_NICS)
    usage_error(fmt::format("at most {} addresses (-d)", TAVRIN_MAX_DESC_NICS));
  if (o.addresses.empty()) o.addresses.emplace_back("");  // the first RDMA device
  if (!o.server) {
    // The batch is settled first, so a batch that cannot run is reported before the sizes are
    // looked at. A server skips both steps and keeps an empty size list, since its clients decide
    // the sizes.
    settle_batch(o);
    settle_sizes(o);
  }
  return o;
}

}  // namespace tavrin_perf
