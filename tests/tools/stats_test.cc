// tavrin-info stats and top: what they print of the telemetry files in a directory (table,
// JSON, Prometheus text format, rates), what they refuse and remove, and, with two processes
// writing to each other, that the counters read from outside are those tavrin_nic_stats
// reports inside.
//
// The second process is this test executable started again with TAVRIN_STATS_PEER_FD naming
// its end of a socket pair; main() then runs peer_main() instead of the tests.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/telemetry_file.h"
#include "tests/support/json.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_process.h"
#include "tests/support/wait.h"

namespace {

using tavrin::TelemetryFile;
using tavrin::TelemetryNicRecord;
using tavrin::TelemetryPeerRecord;
using tavrin::TelemetryRecords;
using tavrin_test::IsOk;
using tavrin_test::Json;
using tavrin_test::ScratchDir;
using tavrin_test::ToolProcess;
using ::testing::HasSubstr;

// Set only in the forked child just before it executes itself, so the tester and the tavrin-info
// runs it starts do not inherit it.
constexpr char kPeerFdEnv[] = "TAVRIN_STATS_PEER_FD";
constexpr auto kInterval = std::chrono::milliseconds(100);

// The counters in tavrin_nic_stats order, as the tools name them.
constexpr const char* kCounterNames[] = {"writes_posted",    "writes_completed", "flow_stalls",        "writes_in_flight",
                                         "peer_msgs_sent",   "recv_completions", "recv_errors",        "recv_reposts",
                                         "lkey_registrations", "grants_sent",    "grants_received",    "flow_waits",
                                         "grant_failures"};

// Views the counters as an array that starts at writes_posted, where index i belongs to
// kCounterNames[i]. This needs writes_posted to come first with the other twelve 64-bit counters
// directly behind it in the same order. A counter added to or moved in tavrin_stats needs the name
// table and the loops to 13 changed along with it.
const std::uint64_t* words_of(const tavrin_stats& s) { return &s.writes_posted; }
std::uint64_t* words_of(tavrin_stats& s) { return &s.writes_posted; }

// The tests compare status with 0 for success, 1 for a run that met a problem and 2 for a refused
// command line.
struct InfoRun {
  int status;
  std::string out;
  std::string err;
};

// Each env entry has the form NAME=value. The output is taken after wait() returns, so it belongs
// to a finished run.
InfoRun run_info(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{tavrin_test::tool_path("tavrin-info")};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolProcess p(argv, env);
  const int status = p.wait(60000);
  return InfoRun{status, p.out(), p.err()};
}

// Demands exactly one line of output, so stray text beside the JSON fails the test. The checks
// here are non-fatal: on bad output the caller goes on with an empty Json.
Json json_of(const InfoRun& r) {
  const auto lines = tavrin_test::lines_of(r.out);
  EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
  auto j = lines.empty() ? std::nullopt : Json::parse(lines[0]);
  EXPECT_TRUE(j.has_value()) << r.out;
  return j.value_or(Json{});
}

// Gives counter i the value base + i, so no two counters of a record are equal and a swapped name
// or column shows up. With base 500, writes_posted is 500 and grant_failures is 512. The GID bytes
// differ by NIC as well: they start at 0x00 for NIC 0 and at 0x10 for NIC 1.
TelemetryNicRecord nic_record(std::uint32_t node, std::uint32_t nic, const char* device, std::uint64_t base) {
  TelemetryNicRecord r{};
  r.node = node;
  r.nic = nic;
  for (std::size_t i = 0; i < sizeof r.gid; ++i) r.gid[i] = static_cast<std::uint8_t>(0x10 * nic + i);
  std::snprintf(r.device, sizeof r.device, "%s", device);
  r.port = 1;
  r.gid_index = 2;
  for (std::size_t i = 0; i < 13; ++i) words_of(r.stats)[i] = base + i;
  return r;
}

// The flags, not the numbers, say which of the values hold: a record without kHasWindow still
// carries whatever window and in_flight were passed. The GID bytes run from 0xa0 upward and must
// stay in step with kPeerGidHex.
TelemetryPeerRecord peer_record(std::uint32_t node, std::uint32_t nic, std::uint32_t flags, std::int64_t credits,
                                std::int64_t window, std::int64_t in_flight) {
  TelemetryPeerRecord p{};
  p.node = node;
  p.nic = nic;
  for (std::size_t i = 0; i < sizeof p.peer_gid; ++i) p.peer_gid[i] = static_cast<std::uint8_t>(0xa0 + i);
  p.flags = flags;
  p.credits = credits;
  p.window = window;
  p.in_flight = in_flight;
  return p;
}

// Two NICs of node 1 (the first with a count above 2^53) and two peer records, one with
// credits only.
TelemetryRecords sample_records() {
  TelemetryRecords r;
  // 2^53 + 1 is the smallest whole number a double cannot hold. Passed through a floating-point
  // JSON number, it would come out one lower, as 9007199254740992.
  r.nics = {nic_record(1, 0, "mlx5_0", (1ull << 53) + 1), nic_record(1, 1, "mlx5_1", 500)};
  // kHasWindow covers both window and in_flight. The second record lacks it, and its zeros must be
  // shown as absent values, not as 0.
  r.peers = {peer_record(1, 0, TelemetryPeerRecord::kHasCredits | TelemetryPeerRecord::kHasWindow, 7000, 4194304, 8192),
             peer_record(1, 1, TelemetryPeerRecord::kHasCredits, 12, 0, 0)};
  return r;
}

const std::string kPeerGidHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

TEST(InfoStatsTest, JsonCarriesEveryRecordWith64BitValuesAsStrings) {
  ScratchDir dir;
  // The file belongs to this test process, which is alive while tavrin-info runs, so the reader
  // sees a live publisher under getpid().
  auto file = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(file, IsOk());
  const TelemetryRecords records = sample_records();
  // The second argument is the publication time in nanoseconds. The publication number, also 1
  // below, is counted by the file itself, this being its first publish.
  ASSERT_THAT(file->publish(records, 1), IsOk());

  const InfoRun r = run_info({"stats", "--dir", dir.path(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = json_of(r);
  EXPECT_EQ(j["format_version"].num(), 2);
  EXPECT_EQ(j["telemetry_version"].num(), 1);
  EXPECT_EQ(j["dir"].str(), dir.path());
  EXPECT_TRUE(j["errors"].arr().empty());
  // Fatal, because the next line takes element 0. The size checks on nics and peers below guard
  // their indexing in the same way.
  ASSERT_EQ(j["processes"].arr().size(), 1u);
  const Json& p = j["processes"].arr()[0];
  EXPECT_EQ(p["pid"].num(), ::getpid());
  EXPECT_EQ(p["file"].str(), file->path());
  EXPECT_EQ(p["publication"].str(), "1");
  EXPECT_EQ(p["published_ns"].str(), "1");
  EXPECT_EQ(p["interval_ms"].num(), 100);
  ASSERT_EQ(p["nics"].arr().size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const Json& nic = p["nics"].arr()[n];
    EXPECT_EQ(nic["node"].num(), 1);
    EXPECT_EQ(nic["nic"].num(), n);
    EXPECT_EQ(nic["device"].str(), n == 0 ? "mlx5_0" : "mlx5_1");
    EXPECT_EQ(nic["port"].num(), 1);
    EXPECT_EQ(nic["gid_index"].num(), 2);
    EXPECT_EQ(nic["gid"].str().size(), 32u);
    for (std::size_t i = 0; i < 13; ++i) {
      SCOPED_TRACE(kCounterNames[i]);
      const Json& v = nic["counters"][kCounterNames[i]];
      // Checked apart from the value, since the form is part of the contract: a reader that parses
      // JSON numbers as doubles would lose digits of a large count.
      EXPECT_TRUE(v.is_string());
      EXPECT_EQ(v.u64(), words_of(records.nics[n].stats)[i]);
    }
  }
  EXPECT_EQ(p["nics"].arr()[0]["counters"]["writes_posted"].str(), "9007199254740993");
  ASSERT_EQ(p["peers"].arr().size(), 2u);
  const Json& full = p["peers"].arr()[0];
  EXPECT_EQ(full["peer_gid"].str(), kPeerGidHex);
  EXPECT_EQ(full["credits"].str(), "7000");
  EXPECT_EQ(full["window_bytes"].str(), "4194304");
  EXPECT_EQ(full["in_flight_bytes"].str(), "8192");
  const Json& credits_only = p["peers"].arr()[1];
  EXPECT_EQ(credits_only["nic"].num(), 1);
  EXPECT_EQ(credits_only["credits"].str(), "12");
  // The record stores 0 here, but without the flag the JSON must say null, so that "no window
  // kept" differs from "window of 0 bytes".
  EXPECT_TRUE(credits_only["window_bytes"].is_null());
  EXPECT_TRUE(credits_only["in_flight_bytes"].is_null());

  // --pid of this process gives the same; of another, nothing and status 1.
  const InfoRun mine = run_info({"stats", "--dir", dir.path(), "--json", "--pid", std::to_string(::getpid())});
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(json_of(mine)["processes"].arr().size(), 1u);
  // Any pid other than our own serves, because the directory holds just the one file. The JSON
  // line is still printed, with an empty list, while the reason goes to stderr.
  const std::string other = std::to_string(::getpid() + 100000);
  const InfoRun none = run_info({"stats", "--dir", dir.path(), "--json", "--pid", other});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(json_of(none)["processes"].arr().empty());
  EXPECT_THAT(none.err, HasSubstr("tavrin-info: process " + other + " publishes no telemetry in " + dir.path()));
}

TEST(InfoStatsTest, TableShowsEveryCounterAndPeer) {
  ScratchDir dir;
  auto file = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(file, IsOk());
  const TelemetryRecords records = sample_records();
  ASSERT_THAT(file->publish(records, 1), IsOk());
  // The directory from the environment, as the library takes it.
  const InfoRun r = run_info({"stats"}, {"TAVRIN_TELEMETRY_DIR=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("process " + std::to_string(::getpid()) + ": publication 1"));
  EXPECT_THAT(r.out, HasSubstr("node 1 NIC 0"));
  // Device, port and GID index joined by colons, as nic_record set them: port 1 and index 2.
  EXPECT_THAT(r.out, HasSubstr("mlx5_1:1:2"));
  const auto lines = tavrin_test::lines_of(r.out);
  for (std::size_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(kCounterNames[i]);
    // Both NICs of the node share one row per counter, with NIC 0 in the first number column and
    // NIC 1 in the second. For flow_stalls, at index 2, that means 9007199254740995 and then 502.
    const std::string want = std::to_string(words_of(records.nics[0].stats)[i]);
    const std::string want1 = std::to_string(words_of(records.nics[1].stats)[i]);
    bool found = false;
    for (const auto& line : lines) {
      // Splitting at white space keeps the test free of column widths. Lines with fewer than three
      // words, or with another first word, are passed over.
      std::istringstream in(line);
      std::string name, a, b;
      if (in >> name >> a >> b && name == kCounterNames[i]) found = a == want && b == want1;
    }
    EXPECT_TRUE(found) << r.out;
  }
  bool peer_row = false, credits_row = false;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string node, nic, gid, credits, window, in_flight;
    // The GID test drops headings and counter rows that happen to have six words. What remains is
    // told apart by the NIC column.
    if (!(in >> node >> nic >> gid >> credits >> window >> in_flight) || gid != kPeerGidHex) continue;
    if (nic == "0") peer_row = credits == "7000" && window == "4194304" && in_flight == "8192";
    // A dash stands for a value whose flag is not set, the table's counterpart of null in the
    // JSON.
    if (nic == "1") credits_row = credits == "12" && window == "-" && in_flight == "-";
  }
  EXPECT_TRUE(peer_row) << r.out;
  EXPECT_TRUE(credits_row) << r.out;
}

// The text exposition format: a HELP and a TYPE line before each family's samples, names
// and label names of the allowed characters, counters ending in _total, label values quoted
// and escaped, and one sample per NIC and counter.
TEST(InfoStatsTest, PrometheusOutputIsWellFormed) {
  ScratchDir dir;
  auto file = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(file, IsOk());
  TelemetryRecords records = sample_records();
  // A device name with a quote and a backslash, od"d\dev, forces the tool to escape. Printed
  // correctly it reads od\"d\\dev, and the parser below must get the original back.
  std::snprintf(records.nics[1].device, sizeof records.nics[1].device, "%s", "od\"d\\dev");
  ASSERT_THAT(file->publish(records, 1), IsOk());
  const InfoRun r = run_info({"stats", "--dir", dir.path(), "--prometheus"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto name_ok = [](std::string_view n) {
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; });
  };
  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helped;
  // samples holds the labels and values the numbers, both by family and in order of output, so
  // entry n of one belongs to entry n of the other.
  std::map<std::string, std::vector<std::map<std::string, std::string>>> samples;
  std::map<std::string, std::vector<std::string>> values;
  // The family opened by the latest HELP line. TYPE lines and samples must name it, which proves
  // that the families are not interleaved.
  std::string current;
  for (const auto& line : tavrin_test::lines_of(r.out)) {
    SCOPED_TRACE(line);
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      EXPECT_TRUE(name_ok(name));
      EXPECT_GT(rest.size(), name.size() + 1) << "a help text";
      // insert() reports false for a name already seen, so a family that is opened twice fails
      // here. The emplace() for TYPE works the same way.
      EXPECT_TRUE(helped.insert(name).second) << "one HELP per family";
      current = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream in(line.substr(7));
      std::string name, type, extra;
      in >> name >> type;
      // A third word on a TYPE line is an error, so reading one must fail.
      EXPECT_FALSE(in >> extra);
      EXPECT_EQ(name, current) << "TYPE follows its HELP";
      EXPECT_TRUE(type == "counter" || type == "gauge");
      if (type == "counter") {
        EXPECT_THAT(name, ::testing::EndsWith("_total"));
      }
      EXPECT_TRUE(types.emplace(name, type).second);
      continue;
    }
    // HELP and TYPE lines have been dealt with above, so any other comment line stops the test.
    ASSERT_NE(line[0], '#');
    const std::size_t brace = line.find('{');
    // Searched from the end, because a quoted label value may itself contain a closing brace.
    const std::size_t close = line.rfind('}');
    ASSERT_NE(brace, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string name = line.substr(0, brace);
    EXPECT_EQ(name, current) << "samples follow their family's TYPE";
    EXPECT_TRUE(types.count(name));
    // Labels: name="value" pairs, comma-separated, values with \\, \" and \n escapes.
    std::map<std::string, std::string> labels;
    std::size_t i = brace + 1;
    // Each round takes one name="value" pair and leaves i behind its closing quote and comma. The
    // ASSERTs are fatal because a malformed pair would leave i at a meaningless place.
    while (i < close) {
      const std::size_t eq = line.find('=', i);
      ASSERT_NE(eq, std::string::npos);
      const std::string label = line.substr(i, eq - i);
      EXPECT_TRUE(name_ok(label));
      ASSERT_EQ(line[eq + 1], '"');
      std::string value;
      std::size_t k = eq + 2;
      for (; k < close && line[k] != '"'; ++k) {
        if (line[k] == '\\') {
          ++k;
          ASSERT_TRUE(line[k] == '\\' || line[k] == '"' || line[k] == 'n');
          value += line[k] == 'n' ? '\n' : line[k];
        } else {
          value += line[k];
        }
      }
      ASSERT_EQ(line[k], '"');
      labels[label] = value;
      i = k + 1;
      if (i < close) {
        ASSERT_EQ(line[i], ',');
        ++i;
      }
    }
    // Everything after the single space is the value. A timestamp behind it would bring in a
    // second space, which the character check below rejects.
    ASSERT_EQ(line[close + 1], ' ');
    const std::string value = line.substr(close + 2);
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value.find_first_not_of("0123456789.-e"), std::string::npos);
    samples[name].push_back(labels);
    values[name].push_back(value);
  }
  for (std::size_t c = 0; c < 13; ++c) {
    const std::string counter = kCounterNames[c];
    // writes_in_flight can fall as well as rise, so it is a gauge and goes without the _total
    // ending that the other twelve carry.
    const std::string name = counter == "writes_in_flight" ? "tavrin_writes_in_flight" : "tavrin_" + counter + "_total";
    SCOPED_TRACE(name);
    EXPECT_EQ(types[name], counter == "writes_in_flight" ? "gauge" : "counter");
    ASSERT_EQ(samples[name].size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
      // Relies on the samples of a family coming in the order of the NIC records: n is both the
      // position in the output and the expected nic label.
      const auto& l = samples[name][n];
      EXPECT_EQ(l.at("pid"), std::to_string(::getpid()));
      EXPECT_EQ(l.at("node"), "1");
      EXPECT_EQ(l.at("nic"), std::to_string(n));
      EXPECT_EQ(l.at("device"), n == 0 ? "mlx5_0" : "od\"d\\dev");
      // Compared as text, so 9007199254740993 must be printed in full and not rounded or in
      // exponent form.
      EXPECT_EQ(values[name][n], std::to_string(words_of(records.nics[n].stats)[c]));
    }
  }
  ASSERT_EQ(samples["tavrin_peer_credits"].size(), 2u);
  EXPECT_EQ(samples["tavrin_peer_credits"][0].at("peer_gid"), kPeerGidHex);
  EXPECT_EQ(values["tavrin_peer_credits"][0], "7000");
  EXPECT_EQ(samples["tavrin_peer_window_bytes"].size(), 1u) << "no window sample where none is kept";
  EXPECT_EQ(values["tavrin_peer_in_flight_bytes"].at(0), "8192");
  EXPECT_EQ(values["tavrin_telemetry_publications_total"].at(0), "1");
}

// Two files share the directory: one of this live process with a changed version, and one of a
// child that has exited. A single run must report the first and delete the second.
TEST(InfoStatsTest, RefusesAFileOfAnotherVersionAndRemovesThoseOfDeadProcesses) {
  ScratchDir dir;
  auto mine = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(mine, IsOk());
  const std::uint32_t version = 7;
  {
    // Mode r+b overwrites the four bytes at offset 8 in place and keeps the rest of the file, so
    // the version is all that differs from a file the reader accepts.
    std::FILE* f = std::fopen(mine->path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 8, SEEK_SET);
    std::fwrite(&version, sizeof version, 1, f);
    std::fclose(f);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    auto f = TelemetryFile::create(dir.path(), kInterval);
    ::_exit(f.ok() ? 0 : 1);  // gone without removing its file
  }
  int st = 0;
  // Waiting also reaps the child. Until then it would be a zombie whose pid still exists, and a
  // reader that asks for the process could take it for alive.
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  const std::string gone = dir.file(tavrin::telemetry_file_name(child));
  // Also covers a failed create() in the child, whose exit status is not looked at.
  ASSERT_TRUE(std::filesystem::exists(gone));

  const InfoRun r = run_info({"stats", "--dir", dir.path(), "--json"});
  // One refused file turns the status to 1 but does not end the run: the JSON line is still
  // printed, with the error and the removal in it.
  EXPECT_EQ(r.status, 1);
  const std::string refusal =
      mine->path() + " is a telemetry file of format version 7; this reader reads version 1";
  EXPECT_THAT(r.err, HasSubstr("tavrin-info: " + refusal));
  const Json j = json_of(r);
  ASSERT_EQ(j["errors"].arr().size(), 1u);
  EXPECT_EQ(j["errors"].arr()[0]["error"].str(), refusal);
  EXPECT_EQ(j["errors"].arr()[0]["pid"].num(), ::getpid());
  ASSERT_EQ(j["removed"].arr().size(), 1u);
  EXPECT_EQ(j["removed"].arr()[0].str(), gone);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(mine->path())) << "a live process's file stays, even refused";

  const InfoRun table = run_info({"stats", "--dir", dir.path()});
  EXPECT_EQ(table.status, 1);
  EXPECT_THAT(table.err, HasSubstr(refusal));
}

TEST(InfoStatsTest, CommandLinesItRefuses) {
  ScratchDir dir;
  // The message is matched as a substring behind the "tavrin-info: " prefix, so it may be just the
  // start of a longer text, as with the range for --pid.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // The first two cases set the variable to an empty string, which must count as no directory.
  // Setting it also hides any value the test itself was started with.
  const Case cases[] = {
      {{"stats"}, {"TAVRIN_TELEMETRY_DIR="}, "stats: no directory: give --dir or set TAVRIN_TELEMETRY_DIR"},
      {{"top", "--count", "1"}, {"TAVRIN_TELEMETRY_DIR="}, "top: no directory: give --dir or set TAVRIN_TELEMETRY_DIR"},
      {{"stats", "--dir", dir.path(), "--json", "--prometheus"}, {}, "--json and --prometheus exclude each other"},
      {{"stats", "--dir", dir.path(), "--count", "2"}, {}, "--count belongs to 'top'"},
      {{"top", "--dir", dir.path(), "--json"}, {}, "--json belongs to 'stats'"},
      {{"top", "--dir", dir.path(), "--prometheus"}, {}, "--prometheus belongs to 'stats'"},
      {{"stats", "--dir", dir.path(), "--pid", "0"}, {}, "--pid 0: expected a whole number from 1 to"},
      {{"stats", "--dir", dir.path(), "--pid", "-3"}, {}, "--pid -3: expected a whole number"},
      {{"top", "--dir", dir.path(), "--count", "x"}, {}, "--count x: expected a whole number"},
      {{"config", "--pid", "3"}, {}, "--pid, --dir, --count and --prometheus belong to 'stats' and 'top'"},
      {{"stats", "extra", "--dir", dir.path()}, {}, "stats takes options only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const InfoRun r = run_info(c.args, c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("tavrin-info: " + c.message));
  }
  // The command line is valid here, so an absent directory gives status 1 and not 2. An empty
  // directory is no error at all and gives 0.
  const InfoRun missing = run_info({"stats", "--dir", dir.file("absent")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open the directory " + dir.file("absent") + ": No such file or directory"));
  const InfoRun empty = run_info({"stats", "--dir", dir.path()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_THAT(empty.out, HasSubstr("no process publishes telemetry in " + dir.path()));
}

// Rates come from the counts and the publication times in the file: a writer whose
// publications say a second passed between each, with 1000 more writes each time, is shown
// at 1000 writes a second, however fast it really publishes.
TEST(InfoStatsTest, TopShowsRatesOverThePublicationsTimes) {
  ScratchDir dir;
  auto file = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(file, IsOk());
  // Publication k says that k seconds have passed and 1000 * k writes are complete. Whichever two
  // publications top happens to read, say 5 and 9, the rate is 4000 writes over 4 seconds, or
  // 1000.
  auto publish = [&](std::uint64_t k) {
    TelemetryRecords r;
    // With base 0 the counters not set below stay the same from one publication to the next, so
    // their rates are 0, as the msgs column is checked to be.
    r.nics = {nic_record(1, 0, "mlx5_0", 0)};
    r.nics[0].stats.writes_completed = 1000 * k;
    r.nics[0].stats.recv_completions = 250 * k;
    // A level and not a running count, so top must show the 3 as it is and not a rate.
    r.nics[0].stats.writes_in_flight = 3;
    return file->publish(r, k * 1000000000ull);
  };
  // Published before top starts, so that its first refresh has a publication to rate from.
  ASSERT_THAT(publish(1), IsOk());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t k = 2; !stop.load(); ++k) {
      ASSERT_THAT(publish(k), IsOk());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const InfoRun r = run_info({"top", "--dir", dir.path(), "--count", "2"});
  // The writer is stopped and joined before the first ASSERT that can leave the test. Destroying a
  // thread that is still joinable would terminate the whole process.
  stop.store(true);
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t tables = 0, rows = 0;
  for (const auto& line : tavrin_test::lines_of(r.out)) {
    if (line.rfind("tavrin-info top: " + dir.path(), 0) == 0) ++tables;
    std::istringstream in(line);
    std::string pid, node, nic, device, writes, recv, msgs, grants, granted, waits, stalls, in_flight;
    // A row counts when it has at least twelve words and begins with our pid, which leaves out the
    // title and heading lines.
    if (!(in >> pid >> node >> nic >> device >> writes >> recv >> msgs >> grants >> granted >> waits >> stalls >>
          in_flight) ||
        pid != std::to_string(::getpid())) {
      continue;
    }
    ++rows;
    EXPECT_EQ(writes, "1000") << line;
    EXPECT_EQ(recv, "250") << line;
    EXPECT_EQ(msgs, "0") << line;
    EXPECT_EQ(in_flight, "3") << line;
  }
  // One title and one row for each of the two refreshes asked for. Already the first must show a
  // rate, which is why a publication was made before top started.
  EXPECT_EQ(tables, 2u) << r.out;
  EXPECT_EQ(rows, 2u) << r.out;
}

// ---- two processes ----

constexpr std::size_t kRegion = 1 << 20;

// Sent over the socket as raw bytes. That works because both ends are the same executable and
// agree on the layout.
struct Card {
  tavrin_peer_nic nic;
  tavrin_buffer_desc desc;
};

// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would kill the
// process. A partial send counts as failure too.
bool send_all(int fd, const void* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
// MSG_WAITALL waits until all n bytes are there. End of stream or an error gives a shorter count
// and so false.
bool recv_all(int fd, void* p, std::size_t n) { return ::recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n); }

std::atomic<std::uint64_t> g_received{0};
// The receive callback has no parameter for the node, so node and peer name are kept in globals.
// Both are set before the callback is registered, in the tester as in the peer.
std::atomic<tavrin_node*> g_node{nullptr};
const char* g_peer_name = "";
// A host acknowledges each notified write, so the writer's credits come back.
void acknowledge(std::uint32_t imm, std::size_t) {
  // Relaxed order is enough, since the tester compares only the number and reads no other data on
  // the strength of it.
  g_received.fetch_add(1, std::memory_order_relaxed);
  (void)tavrin_send_completion(g_node.load(), g_peer_name, imm, 0);
}

// A node on mlx5_1 that writes into the tester's buffer until told to stop ('s'), then
// answers with its count of writes; then 'q' asks for its NIC's counters and 'x' ends it.
[[noreturn]] void peer_main(int fd) {
  // SIGALRM ends the process after 300 seconds, so a peer whose tester hangs does not stay behind.
  // The separate exit codes below tell which step failed.
  alarm(300);
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_1"});
  if (node == nullptr) _exit(2);
  g_node = node.get();
  g_peer_name = "tester";
  Card mine{};
  mine.nic = tavrin_test::peer_nics(node.get()).at(0);
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), kRegion);
  if (desc == nullptr) _exit(3);
  mine.desc = *desc;
  Card theirs{};
  // The peer sends its card first and then reads, while the tester reads first and then sends.
  // Registering the other side needs its card, so this exchange has to come before it.
  if (!send_all(fd, &mine, sizeof mine) || !recv_all(fd, &theirs, sizeof theirs)) _exit(4);
  tavrin_register_peer(node.get(), "tester", &theirs.nic, 1);
  tavrin_set_receive_callback(node.get(), acknowledge);
  tavrin_start_event_loops(node.get());
  const char ready = 'r';
  // Sent once callback and event loops are in place, so the tester starts its load when its writes
  // can already be acknowledged.
  if (!send_all(fd, &ready, 1)) _exit(5);
  std::vector<char> src(4096, 'p');
  std::uint64_t written = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout of 0 makes this a mere look between batches of 16 writes. A socket closed by the
    // tester also ends the loop, and the failed read below then exits with 7.
    if (::poll(&p, 1, 0) == 1) break;
    for (int i = 0; i < 16; ++i) {
      // The writes go round 64 slots of 4096 bytes: write 63 goes to offset 258048 and write 64 to
      // offset 0 again. They fill at most 256 KiB of the 1 MiB region.
      if (tavrin_write_one(node.get(), &theirs.desc, src.data(), src.size(), (written % 64) * 4096, 1) != 0) _exit(6);
      ++written;
    }
  }
  char command = 0;
  // No write is posted after the loop, so the count sent here is final and the tester can wait for
  // exactly that many.
  if (!recv_all(fd, &command, 1) || command != 's' || !send_all(fd, &written, sizeof written)) _exit(7);
  // At end of stream recv_all leaves command as it was, 's' or 'q', so the exit status below is 9.
  // Only an explicit 'x' gives 0.
  while (recv_all(fd, &command, 1) && command == 'q') {
    tavrin_stats s{};
    if (tavrin_nic_stats(node.get(), 0, &s) != 0 || !send_all(fd, &s, sizeof s)) _exit(8);
  }
  tavrin_free_buffer(node.get(), desc);
  // _exit runs no destructors, so the node must be destroyed by hand, after its buffer. The tester
  // checks that the telemetry file is gone after this shutdown.
  node.reset();
  _exit(command == 'x' ? 0 : 9);
}

// Ends the peer when a failed ASSERT leaves the test early. The check for pid <= 0 matters: kill()
// with 0 would signal the whole process group and with -1 nearly every process.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// `tavrin-info stats --pid <pid> --json`: the counters of its NIC 0 and the publication.
struct Outside {
  // publication can be filled in while ok is still false, namely when the process is listed but
  // does not show exactly one NIC.
  std::uint64_t publication = 0;
  tavrin_stats stats{};
  bool ok = false;
};
Outside read_outside(const std::string& dir, pid_t pid) {
  Outside o;
  const InfoRun r = run_info({"stats", "--dir", dir, "--pid", std::to_string(pid), "--json"});
  // A failed run is recorded as a test failure at once and stays one even if a later retry
  // succeeds. The size mismatches below merely return ok == false and can be retried.
  if (r.status != 0) {
    ADD_FAILURE() << r.err;
    return o;
  }
  const Json j = json_of(r);
  if (j["processes"].arr().size() != 1) return o;
  const Json& p = j["processes"].arr()[0];
  o.publication = p["publication"].u64();
  if (p["nics"].arr().size() != 1) return o;
  for (std::size_t i = 0; i < 13; ++i) words_of(o.stats)[i] = p["nics"].arr()[0]["counters"][kCounterNames[i]].u64();
  o.ok = true;
  return o;
}

bool same(const tavrin_stats& a, const tavrin_stats& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string text_of(const tavrin_stats& s) {
  std::string out;
  for (std::size_t i = 0; i < 13; ++i) out += std::string(kCounterNames[i]) + "=" + std::to_string(words_of(s)[i]) + " ";
  return out;
}

// Reads the counters inside (`inside`), waits for a publication that began after that, reads
// them from outside and inside again: at a quiet moment the three agree. A moment that was
// not quiet (the inside counts moved meanwhile) is tried again.
template <class Inside>
void expect_outside_matches_inside(const std::string& dir, pid_t pid, Inside inside) {
  tavrin_stats in_before{}, in_after{};
  Outside out;
  const bool quiet = tavrin_test::eventually(
      [&] {
        // Publication now + 1 may already be under way when inside() reads, so it is not enough.
        // With now at 40 the loop goes on until it sees 42 or later.
        const std::uint64_t now = read_outside(dir, pid).publication;
        in_before = inside();
        do {
          out = read_outside(dir, pid);
        } while (out.ok && out.publication < now + 2);
        // The outside reading lies between two inside readings. If those are equal, the counts
        // stood still around it and a comparison is fair.
        in_after = inside();
        return out.ok && same(in_before, in_after);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(0));
  // ASSERT leaves this helper only, not the test that called it.
  ASSERT_TRUE(quiet) << "the counters never stood still: " << text_of(in_before) << "/ " << text_of(in_after);
  // Stands outside the retry on purpose: a difference at a quiet moment is a real failure and must
  // not be tried away.
  EXPECT_TRUE(same(out.stats, in_after)) << "outside: " << text_of(out.stats) << "\ninside:  " << text_of(in_after);
}

TEST(InfoStatsTwoProcessTest, CountersReadFromOutsideMatchThoseInside) {
  ScratchDir dir;
  // Set before the fork and before either node is made, so both processes publish into this
  // directory.
  tavrin_test::ScopedEnv env("TAVRIN_TELEMETRY_DIR", dir.path());
  int pair[2];
  // Close-on-exec keeps the socket ends out of the tavrin-info runs. A copy held there would delay
  // the end of stream that the other side waits for.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    ::close(pair[0]);
    // dup() clears close-on-exec, so this copy survives the execl and its number can be handed
    // over in the environment.
    const int fd = ::dup(pair[1]);  // without close-on-exec
    ::setenv(kPeerFdEnv, std::to_string(fd).c_str(), 1);
    ::execl("/proc/self/exe", "stats_peer", static_cast<char*>(nullptr));
    // Reached only when execl fails.
    _exit(127);
  }
  ::close(pair[1]);
  const int fd = pair[0];

  // Made after the fork, so the child does not start with a copy of a node whose threads it would
  // lack.
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_0"});
  ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
  g_node = node.get();
  g_peer_name = "peer";
  Card mine{};
  mine.nic = tavrin_test::peer_nics(node.get()).at(0);
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), kRegion);
  ASSERT_NE(desc, nullptr) << tavrin_test::last_error_text();
  mine.desc = *desc;
  Card theirs{};
  ASSERT_TRUE(recv_all(fd, &theirs, sizeof theirs));
  ASSERT_TRUE(send_all(fd, &mine, sizeof mine));
  tavrin_register_peer(node.get(), "peer", &theirs.nic, 1);
  tavrin_set_receive_callback(node.get(), acknowledge);
  tavrin_start_event_loops(node.get());
  char ready = 0;
  ASSERT_TRUE(recv_all(fd, &ready, 1));

  // Under load both ways: the peer's counts seen from outside grow.
  const Outside first = read_outside(dir.path(), child.pid);
  std::vector<char> src(4096, 't');
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(tavrin_write_one(node.get(), &theirs.desc, src.data(), src.size(), (i % 64) * 4096, 1), 0)
        << tavrin_test::last_error_text();
  }
  Outside later;
  // Polled, because a single reading may still come from a publication made before the counts
  // moved.
  ASSERT_TRUE(tavrin_test::eventually([&] {
    later = read_outside(dir.path(), child.pid);
    return later.stats.writes_posted > first.stats.writes_posted;
  }));
  EXPECT_GT(later.publication, first.publication);

  // Quiet: the peer stops, and every write of either side has been taken in.
  const char stop = 's';
  ASSERT_TRUE(send_all(fd, &stop, 1));
  std::uint64_t peer_wrote = 0;
  ASSERT_TRUE(recv_all(fd, &peer_wrote, sizeof peer_wrote));
  ASSERT_GT(peer_wrote, 0u);
  // The peer's own count says when all its notified writes have arrived here. Before that the
  // counters would still be moving.
  ASSERT_TRUE(tavrin_test::eventually([&] { return g_received.load() == peer_wrote; }));

  expect_outside_matches_inside(dir.path(), ::getpid(), [&] {
    tavrin_stats s{};
    EXPECT_EQ(tavrin_nic_stats(node.get(), 0, &s), 0);
    return s;
  });
  expect_outside_matches_inside(dir.path(), child.pid, [&] {
    tavrin_stats s{};
    const char ask = 'q';
    // Each call sends one 'q' and reads one whole tavrin_stats, so request and answer stay in step
    // however often the helper calls it.
    EXPECT_TRUE(send_all(fd, &ask, 1) && recv_all(fd, &s, sizeof s));
    return s;
  });
  tavrin_stats mine_now{};
  ASSERT_EQ(tavrin_nic_stats(node.get(), 0, &mine_now), 0);
  // Exactly the 3000 writes of the loop above, all completed: acknowledgements and grants must not
  // count as writes.
  EXPECT_EQ(mine_now.writes_completed, 3000u);
  // Besides the peer's writes, its completion notices and grants arrived.
  EXPECT_GT(mine_now.recv_completions, peer_wrote);

  // The peer's shutdown removes its file.
  const char end = 'x';
  ASSERT_TRUE(send_all(fd, &end, 1));
  int st = 0;
  ASSERT_EQ(::waitpid(child.pid, &st, 0), child.pid);
  const pid_t gone = child.pid;
  // The pid has been reaped and may be reused, so the guard must no longer signal it. The copy in
  // gone is kept for the file name.
  child.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(std::filesystem::exists(dir.file(tavrin::telemetry_file_name(gone))));
  tavrin_free_buffer(node.get(), desc);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before InitGoogleTest. peer_main does not return, so the peer process runs no tests and
  // prints no test report.
  if (const char* fd = std::getenv(kPeerFdEnv)) peer_main(std::atoi(fd));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
