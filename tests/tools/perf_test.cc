// tavrin-perf as users run it: a server and one or more client processes on the software
// fabric, talking over TCP, with their JSON result lines checked field by field.
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/thread_stats.h"
#include "tests/support/wait.h"
#include "tests/tools/perf_kit.h"
#include "tools/common/json.h"

namespace tavrin_test {
namespace {

// Both sides' lines must have each of these names, whatever the value: a figure that does not
// apply stays present without a number, as the one-way times of plain writes do.
const char* const kResultFields[] = {"role",
                                     "size",
                                     "chunks",
                                     "batch",
                                     "threads",
                                     "peers",
                                     "notify",
                                     "messages",
                                     "writes",
                                     "calls",
                                     "bytes",
                                     "seconds",
                                     "gbps",
                                     "gbits",
                                     "msg_rate",
                                     "write_rate",
                                     "lat_p50_us",
                                     "lat_p99_us",
                                     "lat_p999_us",
                                     "lat_max_us",
                                     "oneway_p50_us",
                                     "oneway_p99_us",
                                     "oneway_p999_us",
                                     "oneway_max_us",
                                     "verify",
                                     "verified_messages",
                                     "bad_bytes",
                                     "flow_stalls",
                                     "flow_waits",
                                     "grants_sent",
                                     "grants_received",
                                     "grant_failures",
                                     "writes_posted",
                                     "recv_completions",
                                     "recv_errors",
                                     "lkey_registrations"};

// One row of PerfRun: what the client is told and what both result lines must then say. The fields
// from sizes on repeat client_args as plain values and have to be changed with them: "-s 4k" goes
// with {4096}, "-S 3" with chunks 3.
struct RunCase {
  // Becomes the last part of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  const char* host;  // the server's address as the client names it
  std::vector<std::string> client_args;
  std::vector<double> sizes;
  bool notify;
  unsigned chunks;
  unsigned threads;
  // Counted per thread, as warmup is: two threads with 300 iterations make 600 messages.
  unsigned iters;
  unsigned warmup;
  unsigned batch = 0;  // messages per batch call
};

// gtest finds this through the argument's namespace and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class PerfRun : public ::testing::TestWithParam<RunCase> {};

// Whether this machine has an IPv6 loopback (containers may run without IPv6).
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed where no interface has ::1, so the address is bound as well.
  // Port 0 leaves the choice to the kernel, so the check cannot collide with a port in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_P(PerfRun, EverySizeGivesOneCheckedResultLinePerSide) {
  const RunCase& c = GetParam();
  if (std::string(c.host) == "::1" && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Server server({"-d", "mlx5_0", "--json"});
  ASSERT_FALSE(server.port.empty());
  std::vector<std::string> args{kPerf,
                                "client",
                                c.host,
                                "-p",
                                server.port,
                                "-d",
                                "mlx5_1",
                                "--json",
                                "--verify",
                                "-n",
                                std::to_string(c.iters),
                                "-w",
                                std::to_string(c.warmup)};
  args.insert(args.end(), c.client_args.begin(), c.client_args.end());
  ToolProcess client(args);
  // The client is waited for first: the server serves one client here and ends after it, so a
  // shorter limit is enough there.
  ASSERT_EQ(client.wait(60000), 0) << client.err();
  ASSERT_EQ(server.proc.wait(20000), 0) << server.proc.err();

  // Lines are paired by index, so each side has to print one per size, in the order of -s.
  // Asserting the counts keeps the indexing below in range.
  const auto cl = json_lines(client.out()), sv = json_lines(server.proc.out());
  ASSERT_EQ(cl.size(), c.sizes.size()) << client.out();
  ASSERT_EQ(sv.size(), c.sizes.size()) << server.proc.out();
  // Warm-up messages are written but not measured. For two threads with 300 iterations and a
  // warm-up of 10, messages is 600 and written 620.
  const double messages = static_cast<double>(c.iters) * c.threads,
               written = static_cast<double>(c.iters + c.warmup) * c.threads;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(c.sizes[i]));
    // The server's line has to carry the same totals as the client's, so both go through the same
    // checks.
    for (const Json* line : {&cl[i], &sv[i]}) {
      const Json& j = *line;
      for (const char* field : kResultFields) EXPECT_TRUE(j.has(field)) << "missing " << field;
      EXPECT_EQ(j["format_version"].num(), tavrin_tools::kJsonFormatVersion);
      EXPECT_EQ(j["size"].u64(), c.sizes[i]);
      EXPECT_EQ(j["chunks"].num(), c.chunks);
      // 0 stands for single writes. With batches the calls are rounded up for each thread, as each
      // ends its round with its own short batch: 300 messages by 64 take 5 calls (4 * 64 + 44), so
      // two threads make 10.
      EXPECT_EQ(j["batch"].num(), c.batch);
      // A batch is one call, and the last one of a round may be short.
      EXPECT_EQ(j["calls"].u64(), c.batch == 0 ? messages * c.chunks
                                               : std::ceil(static_cast<double>(c.iters) / c.batch) * c.threads);
      EXPECT_EQ(j["threads"].num(), c.threads);
      EXPECT_EQ(j["peers"].num(), 1);
      EXPECT_EQ(j["notify"].boolean(), c.notify);
      EXPECT_EQ(j["messages"].u64(), messages);
      // Each chunk counts as a write, and size is that of a chunk: 100 messages of 3 chunks of
      // 4096 bytes are 300 writes and 1228800 bytes.
      EXPECT_EQ(j["writes"].u64(), messages * c.chunks);
      EXPECT_EQ(j["bytes"].u64(), messages * c.chunks * c.sizes[i]);
      ASSERT_GT(j["seconds"].num(), 0);
      // gbps is gigabytes a second, and gbits is eight times that. The rates are recomputed from
      // the line's own totals and seconds to within 0.1 %, which leaves room for rounding in the
      // printed figures.
      EXPECT_NEAR(j["gbps"].num(), static_cast<double>(j["bytes"].u64()) / j["seconds"].num() / 1e9, j["gbps"].num() * 1e-3);
      EXPECT_NEAR(j["gbits"].num(), 8 * j["gbps"].num(), j["gbits"].num() * 1e-3);
      // A stream's chunks are writes of one message.
      EXPECT_NEAR(j["msg_rate"].num(), static_cast<double>(j["messages"].u64()) / j["seconds"].num(), j["msg_rate"].num() * 1e-3);
      EXPECT_NEAR(j["write_rate"].num(), static_cast<double>(j["writes"].u64()) / j["seconds"].num(), j["write_rate"].num() * 1e-3);
      // What verified_messages must be depends on the mode: 300 + 20 notified messages give 320,
      // while two plain threads give 2 * 16 = 32, because later messages overwrite the slots of
      // earlier ones.
      EXPECT_TRUE(j["verify"].boolean());
      EXPECT_EQ(j["bad_bytes"].u64(), 0u);
      // Notified messages are each checked on arrival; plain ones by what their slots hold
      // at the end (16 slots per thread).
      EXPECT_EQ(j["verified_messages"].u64(),
                c.notify ? written : std::min(16.0, static_cast<double>(c.iters + c.warmup)) * c.threads);
    }
    const Json& client_line = cl[i];
    EXPECT_EQ(client_line["role"].str(), "client");
    EXPECT_EQ(sv[i]["role"].str(), "server");
    const char* lat[] = {"lat_p50_us", "lat_p99_us", "lat_p999_us", "lat_max_us"};
    // Percentiles of one set of samples cannot fall as the rank rises, so each is compared with
    // the one before it; the first has none.
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(client_line[lat[k]].is_number()) << lat[k];
      EXPECT_GT(client_line[lat[k]].num(), 0);
      if (k > 0) {
        EXPECT_LE(client_line[lat[k - 1]].num(), client_line[lat[k]].num());
      }
    }
    // One host, one clock: the one-way times exist exactly for notified writes.
    EXPECT_EQ(client_line["oneway_p50_us"].is_number(), c.notify);
    // A plain write gives the receiver no moment of arrival to report, so neither side may show a
    // number then.
    EXPECT_EQ(sv[i]["oneway_max_us"].is_number(), c.notify);
    if (c.notify) {
      EXPECT_LE(client_line["oneway_p50_us"].num(), client_line["oneway_max_us"].num());
      // Every notified message (warm-up included) was received by the server's NIC and
      // posted by the client's.
      EXPECT_EQ(sv[i]["recv_completions"].u64(), written);
      EXPECT_EQ(client_line["writes_posted"].u64(), messages);
    } else {
      // Plain writes leave no completion at the receiver, so any count here would mean that -R
      // still notified.
      EXPECT_EQ(sv[i]["recv_completions"].u64(), 0u);
    }
  }
}

// The function at the end names each test after its case instead of its row number. In
// plain_batches_two_threads the warm-up of 10 is less than one batch of 64, so a batch is cut
// short there as well as at the end of the 300.
INSTANTIATE_TEST_SUITE_P(
    Fabric, PerfRun,
    ::testing::Values(RunCase{"notified", "127.0.0.1", {"-s", "64,4096"}, {64, 4096}, true, 1, 1, 300, 20},
                      RunCase{"plain_two_threads_ipv6",
                              "::1",
                              {"-R", "-s", "1000,65536", "-t", "2"},
                              {1000, 65536},
                              false,
                              1,
                              2,
                              300,
                              10},
                      RunCase{"notified_streams", "localhost", {"-S", "3", "-s", "4k"}, {4096}, true, 3, 1, 100, 10},
                      // The client's loop sleeps between the notices.
                      RunCase{"notified_loops_block", "127.0.0.1", {"--idle", "block", "-s", "64"}, {64}, true, 1, 1,
                              100, 10},
                      // Batches that the warm-up and the count cut short: 20 = 16 + 4, 300 = 18 * 16 + 12.
                      RunCase{"notified_batches",
                              "127.0.0.1",
                              {"--batch", "16", "-s", "64,4096"},
                              {64, 4096},
                              true,
                              1,
                              1,
                              300,
                              20,
                              16},
                      RunCase{"plain_batches_two_threads",
                              "127.0.0.1",
                              {"-R", "--batch", "64", "-s", "64,65536", "-t", "2"},
                              {64, 65536},
                              false,
                              1,
                              2,
                              300,
                              10,
                              64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PerfPeers, TwoClientProcessesShareOneServer) {
  // With -P 2 the server runs both clients in one round and prints one line for them together.
  Server server({"-d", "mlx5_0", "-P", "2", "--json"});
  ASSERT_FALSE(server.port.empty());
  // Two NICs of one device with distinct GIDs, as two hosts would have.
  ToolProcess a(
      {kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1:1:0", "-n", "200", "--verify", "--json"});
  ToolProcess b(
      {kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1:1:1", "-n", "200", "--verify", "--json"});
  ASSERT_EQ(a.wait(60000), 0) << a.err();
  ASSERT_EQ(b.wait(60000), 0) << b.err();
  ASSERT_EQ(server.proc.wait(20000), 0) << server.proc.err();
  const auto sv = json_lines(server.proc.out());
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_EQ(sv[0]["peers"].num(), 2);
  // 200 come from each client. No -w is given, so the default warm-up of 100 brings the checked
  // messages to 300 each.
  EXPECT_EQ(sv[0]["messages"].u64(), 400u);
  EXPECT_EQ(sv[0]["verified_messages"].u64(), 2u * 300u);
  // Each client prints its own line, in which peers is the number of clients on the server.
  for (const ToolProcess* c : {&a, &b}) {
    const auto cl = json_lines(c->out());
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(cl[0]["peers"].num(), 2);
    EXPECT_EQ(cl[0]["bad_bytes"].u64(), 0u);
  }
}

TEST(PerfPeers, AClientSaysThatItWaitsForTheServersOtherClients) {
  Server server({"-d", "mlx5_0", "-P", "2"});
  ASSERT_FALSE(server.port.empty());
  // The second client starts only once this one has said that it waits; started together, the
  // first might have nothing to wait for.
  ToolProcess first({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1:1:0", "-n", "100"});
  EXPECT_TRUE(first.wait_for_stderr("waiting for the server's other clients: it runs its 2 clients (-P 2)", 30000))
      << first.err();
  ToolProcess second({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1:1:1", "-n", "100"});
  EXPECT_EQ(first.wait(60000), 0) << first.err();
  EXPECT_EQ(second.wait(60000), 0) << second.err();
  EXPECT_EQ(server.proc.wait(20000), 0) << server.proc.err();
}

TEST(PerfPeers, AClientSaysThatItWaitsForAServerThatIsNotListening) {
  // A port that was free a moment ago, with nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads back which. The socket never
  // listens and is closed before the client starts, so a connection to that port finds nobody.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", port, "-d", "mlx5_1"});
  EXPECT_TRUE(client.wait_for_stderr("no server at 127.0.0.1 port " + port + " yet", 30000)) << client.err();
  EXPECT_NE(client.err().find("trying for 10 s"), std::string::npos) << client.err();
}

TEST(PerfProgress, ATerminalSeesAProgressLineOnRunsOverTwoSeconds) {
  Server server({"-d", "mlx5_0"});
  ASSERT_FALSE(server.port.empty());
  // script(1) gives the client a terminal; everything it prints arrives on script's output.
  const std::string cmd = kPerf + " client 127.0.0.1 -p " + server.port + " -d mlx5_1 -s 4096 -D 2.3";
  // -q keeps script's own start and end messages out, -e passes on the client's exit code, which
  // the next line checks, and /dev/null takes the typescript.
  ToolProcess client({"/usr/bin/script", "-qec", cmd, "/dev/null"});
  ASSERT_EQ(client.wait(60000), 0) << client.out();
  // The carriage return draws each progress line over the last one. The check for the result line
  // further down shows that the result still follows.
  EXPECT_NE(client.out().find("\r  4096 bytes: "), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("% "), std::string::npos);
  EXPECT_NE(client.out().find("client        4096"), std::string::npos) << client.out();
  // Not on a terminal (every other test): no progress line.
  Server again({"-d", "mlx5_0"});
  // The same 2.3 s run with piped output, so that only the missing terminal can explain a missing
  // progress line.
  ToolProcess piped({kPerf, "client", "127.0.0.1", "-p", again.port, "-d", "mlx5_1", "-s", "4096", "-D", "2.3"});
  ASSERT_EQ(piped.wait(60000), 0) << piped.err();
  EXPECT_EQ(piped.err().find('\r'), std::string::npos) << piped.err();
}

TEST(PerfFailures, ClientReportsAServerThatGoesAway) {
  Server server({"-d", "mlx5_0"});
  ASSERT_FALSE(server.port.empty());
  // A run of 20 s is still going when the server is killed a moment after the start.
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", "-D", "20"});
  ASSERT_TRUE(server.proc.wait_for_stderr("connected", 20000)) << server.proc.err();
  // The awaited message tells of the connection, not of any write, so the pause gives the client
  // time to get into its round.
  usleep(300000);
  server.proc.kill_now();
  EXPECT_EQ(client.wait(40000), 1) << client.err();
  EXPECT_NE(client.err().find("the server went away"), std::string::npos) << client.err();
}

TEST(PerfFailures, AStoppedServerIsReportedSoonAfterTheNoticeTimeLimit) {
  Server server({"-d", "mlx5_0"});
  ASSERT_FALSE(server.port.empty());
  // 600 s is far beyond the waits below, so the run cannot end by itself before the time limit is
  // reached.
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", "-s", "4096", "-D", "600"});
  ASSERT_TRUE(server.proc.wait_for_stderr("connected", 20000)) << server.proc.err();
  // Stopped only once the client writes: a server stopped before it lent its buffers is
  // another failure, with another message. The writer threads start after the lend.
  ASSERT_TRUE(tavrin_test::eventually(
      [&] { return !tavrin_test::threads_named("perf-writer", client.pid()).empty(); }, std::chrono::seconds(60),
      std::chrono::milliseconds(10)))
      << client.err();
  usleep(300000);
  // SIGSTOP leaves the process and its connections in place, so the client meets silence, not a
  // closed connection as after a kill. Only its own time limits can end the wait.
  ASSERT_EQ(::kill(server.proc.pid(), SIGSTOP), 0);
  // 15 s for the notice, a few more for the server's findings: far below the 120 s that the
  // findings of a run that went well may take.
  EXPECT_TRUE(client.wait_for_stderr("the server went away: the peer did not answer in time", 45000)) << client.err();
  EXPECT_NE(client.err().find("no completion notice for message"), std::string::npos) << client.err();
  EXPECT_NE(client.err().find("within 15 s"), std::string::npos) << client.err();
  // The client's node may still be closing a target that the stopped server was delivering
  // to; it ends once the server goes on.
  ::kill(server.proc.pid(), SIGCONT);
  // The client's failure was decided while the server was stopped; the server's going on must not
  // turn the exit code into 0.
  EXPECT_EQ(client.wait(60000), 1) << client.err();
}

TEST(PerfFailures, ServerReportsAClientThatGoesAway) {
  Server server({"-d", "mlx5_0"});
  ASSERT_FALSE(server.port.empty());
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", "-D", "20"});
  ASSERT_TRUE(server.proc.wait_for_stderr("connected", 20000)) << server.proc.err();
  usleep(300000);
  // The first test of this group with the roles reversed: the server loses its only client and has
  // to end with 1 instead of waiting on.
  client.kill_now();
  EXPECT_EQ(server.proc.wait(20000), 1) << server.proc.err();
  EXPECT_NE(server.proc.err().find("went away"), std::string::npos) << server.proc.err();
}

TEST(PerfFailures, AByteSpoiledAtTheServerFailsBothEndsWithVerify) {
  // The preloaded library changes one byte of the 50th message after it landed; ASan's
  // runtime tolerates a library loaded before it.
  Server server({"-d", "mlx5_0", "--json"},
                {std::string("LD_PRELOAD=") + TAVRIN_CORRUPT_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_FALSE(server.port.empty());
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", "-s", "4096", "-n", "200",
                      "--verify", "--json"});
  // Both ends have to fail: the server finds the wrong byte, and the client hears of it through a
  // notice with a failure status and the server's findings.
  EXPECT_EQ(client.wait(60000), 1);
  EXPECT_NE(client.err().find("1 bytes of 1 messages arrived wrong at the server (1 notices with a failure status)"),
            std::string::npos)
      << client.err();
  EXPECT_EQ(server.proc.wait(20000), 1) << server.proc.err();
  const auto cl = json_lines(client.out());
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(cl[0]["bad_bytes"].u64(), 1u);
  // 200 measured messages and the default warm-up of 100: one bad message does not stop the others
  // from being checked.
  EXPECT_EQ(cl[0]["verified_messages"].u64(), 300u);
  // Without --verify the payload is not inspected, so the same spoiled byte passes: the
  // failure above is the check's doing.
  Server quiet({"-d", "mlx5_0", "--json"},
               {std::string("LD_PRELOAD=") + TAVRIN_CORRUPT_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_FALSE(quiet.port.empty());
  ToolProcess unchecked({kPerf, "client", "127.0.0.1", "-p", quiet.port, "-d", "mlx5_1", "-s", "4096", "-n", "200"});
  EXPECT_EQ(unchecked.wait(60000), 0) << unchecked.err();
  EXPECT_EQ(quiet.proc.wait(20000), 0);
}

TEST(PerfFailures, DifferentAccessKeysAreRefusedBeforeAnyWrite) {
  Server server({"-d", "mlx5_0", "--set", "dc_access_key=0x1234"});
  ASSERT_FALSE(server.port.empty());
  // The server tells that its clients must pass a key, not which.
  EXPECT_TRUE(server.proc.wait_for_stderr("--set dc_access_key=<this server's key>", 10000)) << server.proc.err();
  ToolProcess client({kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1"});
  EXPECT_EQ(client.wait(30000), 1);
  EXPECT_NE(client.err().find("dc_access_key"), std::string::npos) << client.err();
  EXPECT_EQ(server.proc.wait(20000), 1);
}

TEST(PerfCommandLine, BadOptionsAreRefusedWithTheReason) {
  // The host h is not meant to be reached: each command must be refused for its arguments alone.
  // In the batch rows, 64 messages need 64 slots and -q 63 offers one too few; 5000 is within the
  // 65536 that --batch takes but over the 4096 for notified batches; and 2048 messages of 1 MiB
  // make 2 GiB.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"client", "h", "-s", "8"}, "24-byte header"},
      {{"client", "h", "-s", "0"}, "between 1 and 1 GiB"},
      {{"client", "h", "-s", "4k,x"}, "expected sizes"},
      {{"client", "h", "-t", "65"}, "from 1 to 64"},
      {{"client", "h", "--set", "nosuch=1"}, "no configuration field 'nosuch'"},
      {{"client", "h", "--set", "hop_limit=256"}, "does not fit the 8-bit field"},
      {{"client", "h", "-c", "3-1"}, "CPU list"},
      {{"client", "h", "-c", "0,1000"}, "-c 0,1000: CPU 1000 is not one this process may run on"},
      {{"server", "-s", "64"}, "-s is a client option"},
      {{"client", "h", "-P", "2"}, "-P is a server option"},
      {{"client", "h", "--batch", "0"}, "--batch 0: expected a number from 1 to 65536"},
      {{"client", "h", "--batch", "65537"}, "--batch 65537: expected a number from 1 to 65536"},
      {{"client", "h", "--batch", "lots"}, "--batch lots: expected a number"},
      {{"client", "h", "--batch", "4", "-S", "2"}, "--batch 4 -S 2: a batch's operations are one-shot writes"},
      {{"client", "h", "--batch", "64", "-q", "63"}, "--batch 64 -q 63: a notified batch writes 64 slots"},
      {{"client", "h", "--batch", "5000"}, "--batch 5000: notified batches are at most 4096 messages"},
      {{"client", "h", "--batch", "2048", "-s", "1m"}, "--batch 2048 -s 1048576: a batch of notified messages"},
      {{"client", "h", "-R", "--verify", "--batch", "2048", "-s", "1m"}, "a batch of checked messages"},
      {{"server", "--batch", "8"}, "--batch is a client option"},
      {{"server", "--idle", "sleep"}, "--idle sleep: expected spin or block"},
      {{"client"}, "name the server host"},
      {{"probe"}, "unknown role"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kPerf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[1] + " " + (args.size() > 2 ? args[2] : ""));
    ToolProcess p(args);
    // 2 marks a refused command line; a run that started and then failed ends with 1.
    EXPECT_EQ(p.wait(10000), 2);
    EXPECT_NE(p.err().find(c.reason), std::string::npos) << p.err();
  }
  // Help that was asked for is no error: its text goes to stdout and the exit code is 0.
  ToolProcess help({kPerf, "--help"});
  EXPECT_EQ(help.wait(10000), 0);
  for (const char* option : {"--address", "--size", "--all", "--threads", "--peers", "--notify", "--plain", "--stream",
                             "--duration", "--iters", "--warmup", "--set", "--cpus", "--verify", "--json", "--port",
                             "--batch", "--idle"}) {
    EXPECT_NE(help.out().find(option), std::string::npos) << option;
  }
  // This needs no role: --set help lists the configuration fields and ends without a run.
  ToolProcess fields({kPerf, "--set", "help"});
  EXPECT_EQ(fields.wait(10000), 0);
  for (const char* field :
       {"dci_count", "dc_access_key", "credit_grant_batch", "traffic_class", "inflight_bytes_min"}) {
    EXPECT_NE(fields.out().find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace tavrin_test
