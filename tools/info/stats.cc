/*
 * Turns one scan of a telemetry directory into text on stdout and an exit status. show_stats scans
 * once and hands the result to a table, JSON or Prometheus printer; show_top scans every second
 * and prints how far some counters moved since the previous scan. The printers only read the scan:
 * entries without a snapshot are left out of the figures, and problems go to stderr through
 * report_problems. scan_ok turns the same scan into the exit status, so the status does not depend
 * on the format chosen.
 */
#include "tools/info/stats.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "tavrin.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/telemetry_file.h"
#include "tools/common/json.h"

namespace tavrin_tools {

namespace {

using tavrin::TelemetryNicRecord;
using tavrin::TelemetryPeerRecord;
using tavrin::TelemetryScan;
using tavrin::TelemetrySnapshot;

// The 13 counters in tavrin_nic_stats order, with what each counts.
struct Counter {
  const char* name;
  // A pointer to member, so a loop over the table can read the same counter from any NIC's stats
  // with `stats.*field`.
  std::uint64_t tavrin_stats::*field;
  // True for a level that can fall as well as rise. It selects the Prometheus type and whether the
  // name gets the `_total` suffix.
  bool gauge;
  const char* help;
};

// The table, JSON and Prometheus printers all walk this array, so an entry's name is at once a row
// title, a JSON key and part of a metric name; renaming one changes all three outputs. The order
// here is the order of output.
constexpr Counter kCounters[] = {
    {"writes_posted", &tavrin_stats::writes_posted, false, "Writes with immediate data posted successfully."},
    {"writes_completed", &tavrin_stats::writes_completed, false,
     "Writes with immediate data whose completion was polled successfully."},
    {"flow_stalls", &tavrin_stats::flow_stalls, false, "Credit acquisitions that had to wait, plus write retries."},
    {"writes_in_flight", &tavrin_stats::writes_in_flight, true,
     "Writes with immediate data posted and not yet completed."},
    {"peer_msgs_sent", &tavrin_stats::peer_msgs_sent, false, "Control messages whose send completed successfully."},
    {"recv_completions", &tavrin_stats::recv_completions, false,
     "Receive completions handled by the NIC's event loop."},
    {"recv_errors", &tavrin_stats::recv_errors, false, "Receive completions with an error status."},
    {"recv_reposts", &tavrin_stats::recv_reposts, false, "Receive slots reposted."},
    {"lkey_registrations", &tavrin_stats::lkey_registrations, false,
     "Memory registrations made on demand for local source buffers."},
    {"grants_sent", &tavrin_stats::grants_sent, false, "Credit grants sent successfully."},
    {"grants_received", &tavrin_stats::grants_received, false, "Credit grants received."},
    {"flow_waits", &tavrin_stats::flow_waits, false, "Credit or window acquisitions that had to wait."},
    {"grant_failures", &tavrin_stats::grant_failures, false, "Credit grants whose send failed."},
};

// Takes the array by reference so that its length of 16 is part of the type; a plain pointer would
// lose the bounds that std::begin and std::end need.
std::string hex_of(const std::uint8_t (&gid)[16]) {
  tavrin::Gid g;
  std::copy(std::begin(gid), std::end(gid), g.begin());
  return tavrin::gid_hex(g);
}

// strnlen stops at the end of the array, so a name that fills the field with no terminating zero
// is still read within bounds.
std::string device_of(const TelemetryNicRecord& r) { return std::string(r.device, strnlen(r.device, sizeof r.device)); }

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication, which would otherwise be done in
  // the width of time_t.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Milliseconds since a publication's copy began; absent before the first.
std::optional<double> age_ms(const TelemetrySnapshot& s) {
  // Publication 0 means nothing has been published yet, so the timestamp gives no age.
  if (s.publication == 0) return std::nullopt;
  const std::uint64_t now = monotonic_ns();
  // The subtraction is unsigned: a timestamp at or past `now` would wrap to a huge age, so it
  // counts as 0. Otherwise 2500000 ns gives 2.5 ms.
  return now > s.published_ns ? static_cast<double>(now - s.published_ns) / 1e6 : 0.0;
}

// Whether the scan found nothing wrong with what was asked for.
bool scan_ok(const TelemetryScan& scan, std::optional<pid_t> pid) {
  if (scan.error) return false;
  for (const auto& f : scan.files) {
    if (f.error) return false;
  }
  // An empty result is a failure only when one process was asked for; a directory in which nobody
  // publishes is a valid answer.
  return !pid || !scan.files.empty();
}

// Writes to stderr alone, which keeps JSON and Prometheus output on stdout parseable even when
// some files could not be read.
void report_problems(const std::string& dir, const TelemetryScan& scan, std::optional<pid_t> pid) {
  if (scan.error) std::fprintf(stderr, "tavrin-info: %s\n", scan.error->message().c_str());
  for (const auto& f : scan.files) {
    if (f.error) std::fprintf(stderr, "tavrin-info: %s\n", f.error->message().c_str());
  }
  // With a scan error the absence of files proves nothing about the process, so this message is
  // held back and the error above stands alone.
  if (!scan.error && pid && scan.files.empty()) {
    std::fprintf(stderr, "tavrin-info: process %d publishes no telemetry in %s\n", static_cast<int>(*pid),
                 dir.c_str());
  }
}

// ---- table ----

void print_table(const std::string& dir, const TelemetryScan& scan) {
  for (const auto& path : scan.removed) std::printf("removed %s: its process no longer runs\n", path.c_str());
  std::size_t shown = 0;
  for (const auto& f : scan.files) {
    if (!f.snapshot) continue;
    const TelemetrySnapshot& s = *f.snapshot;
    ++shown;
    const auto age = age_ms(s);
    // The strings made by fmt::format live until the end of the whole printf statement, so their
    // c_str() pointers are valid here; storing such a pointer in a variable first would leave it
    // dangling. The interval is cut to whole milliseconds: 1500000 ns prints as 1.
    std::printf("process %d: publication %llu%s (every %llu ms), %s\n", static_cast<int>(f.pid),
                static_cast<unsigned long long>(s.publication),
                age ? fmt::format(", {:.0f} ms ago", *age).c_str() : " (none yet)",
                static_cast<unsigned long long>(s.interval_ns / 1000000), f.path.c_str());
    const auto& nics = s.records.nics;
    if (nics.empty()) {
      std::printf("  no node\n\n");
      continue;
    }
    std::printf("  %-20s", "");
    for (const auto& n : nics) std::printf(" %16s", fmt::format("node {} NIC {}", n.node, n.nic).c_str());
    std::printf("\n  %-20s", "device");
    for (const auto& n : nics) std::printf(" %16s", fmt::format("{}:{}:{}", device_of(n), n.port, n.gid_index).c_str());
    std::printf("\n");
    // One row per counter and one column per NIC, so the NICs are walked again for each row in the
    // same order as in the two header rows.
    for (const Counter& c : kCounters) {
      std::printf("  %-20s", c.name);
      for (const auto& n : nics) std::printf(" %16llu", static_cast<unsigned long long>(n.stats.*c.field));
      std::printf("\n");
    }
    if (!s.records.peers.empty()) {
      std::printf("  %-4s %-4s %-32s %12s %12s %12s\n", "node", "NIC", "peer NIC GID", "credits", "window", "in flight");
      for (const auto& p : s.records.peers) {
        // The flags say which fields carry a value. A cleared flag prints "-", which keeps "no
        // value" apart from a real 0; the in-flight figure shares the window's flag.
        const bool credits = (p.flags & TelemetryPeerRecord::kHasCredits) != 0;
        const bool window = (p.flags & TelemetryPeerRecord::kHasWindow) != 0;
        std::printf("  %-4u %-4u %-32s %12s %12s %12s\n", p.node, p.nic, hex_of(p.peer_gid).c_str(),
                    credits ? fmt::format("{}", p.credits).c_str() : "-",
                    window ? fmt::format("{}", p.window).c_str() : "-",
                    window ? fmt::format("{}", p.in_flight).c_str() : "-");
      }
    }
    std::printf("\n");
  }
  // After a scan error this line would claim more than is known, so it is left to report_problems
  // to speak.
  if (shown == 0 && !scan.error) std::printf("no process publishes telemetry in %s\n", dir.c_str());
}

// ---- JSON ----

std::string nic_json(const TelemetryNicRecord& n) {
  JsonObject counters;
  for (const Counter& c : kCounters) counters.add(c.name, std::uint64_t{n.stats.*c.field});
  JsonObject j;
  j.add("node", n.node)
      .add("nic", n.nic)
      .add("device", device_of(n))
      .add("port", std::uint32_t{n.port})
      .add("gid_index", std::uint32_t{n.gid_index})
      .add("gid", hex_of(n.gid))
      .add_raw("counters", counters.str());
  return j.str();
}

std::string peer_json(const TelemetryPeerRecord& p) {
  JsonObject j;
  j.add("node", p.node).add("nic", p.nic).add("peer_gid", hex_of(p.peer_gid));
  // The keys are present in every peer object; a value the flags do not vouch for becomes null, so
  // a reader need not test for missing keys and cannot mistake it for 0.
  if (p.flags & TelemetryPeerRecord::kHasCredits)
    j.add("credits", std::int64_t{p.credits});
  else
    j.add_raw("credits", "null");
  if (p.flags & TelemetryPeerRecord::kHasWindow) {
    j.add("window_bytes", std::int64_t{p.window}).add("in_flight_bytes", std::int64_t{p.in_flight});
  } else {
    j.add_raw("window_bytes", "null").add_raw("in_flight_bytes", "null");
  }
  return j.str();
}

// Builds one document in which a file lands either in "processes" or in "errors", depending on
// whether it gave a snapshot. The exit status is not part of it.
void print_json(const std::string& dir, const TelemetryScan& scan) {
  std::string processes, errors;
  for (const auto& f : scan.files) {
    if (!f.snapshot) {
      JsonObject e;
      e.add("pid", std::int32_t{f.pid}).add("file", f.path).add("error", f.error ? f.error->message() : "");
      // The comma goes before each element except the first, so the joined text never ends in one:
      // "", then "{a}", then "{a},{b}".
      errors += (errors.empty() ? "" : ",") + e.str();
      continue;
    }
    const TelemetrySnapshot& s = *f.snapshot;
    std::string nics, peers;
    for (const auto& n : s.records.nics) nics += (nics.empty() ? "" : ",") + nic_json(n);
    for (const auto& p : s.records.peers) peers += (peers.empty() ? "" : ",") + peer_json(p);
    JsonObject j;
    // interval_ms keeps its fraction, unlike the table: 1500000 ns gives 1.5.
    j.add("pid", std::int32_t{f.pid})
        .add("file", f.path)
        .add("publication", std::uint64_t{s.publication})
        .add("published_ns", std::uint64_t{s.published_ns})
        .add("age_ms", age_ms(s))
        .add("interval_ms", static_cast<double>(s.interval_ns) / 1e6)
        .add_raw("nics", "[" + nics + "]")
        .add_raw("peers", "[" + peers + "]");
    processes += (processes.empty() ? "" : ",") + j.str();
  }
  // A failure of the scan as a whole belongs to no process, so its entry has no pid and names the
  // directory as the file.
  if (scan.error) {
    JsonObject e;
    e.add("file", dir).add("error", scan.error->message());
    errors += (errors.empty() ? "" : ",") + e.str();
  }
  JsonObject doc = JsonObject::document();
  doc.add("telemetry_version", std::uint32_t{tavrin::kTelemetryVersion})
      .add("dir", dir)
      .add_raw("processes", "[" + processes + "]")
      .add_raw("errors", "[" + errors + "]")
      .add_raw("removed", json_string_array(scan.removed));
  std::printf("%s\n", doc.str().c_str());
}

// ---- Prometheus text format ----

// A label value with backslash, double quote and line feed escaped.
std::string label_value(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The text format wants a metric's samples in one group under its HELP and TYPE lines. Callers
// therefore call this once per metric and then loop over the processes, not the other way round.
void family(std::string& out, const std::string& name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void print_prometheus(const TelemetryScan& scan) {
  std::string out;
  // Holds pointers into scan.files, valid as long as the scan is neither changed nor destroyed.
  // Everything in this list has a snapshot, so the loops below dereference it unchecked.
  std::vector<const TelemetryScan::Entry*> read;
  for (const auto& f : scan.files) {
    if (f.snapshot) read.push_back(&f);
  }
  family(out, "tavrin_telemetry_publications_total", "counter", "Publications of the process's telemetry file.");
  for (const auto* f : read) {
    out += fmt::format("tavrin_telemetry_publications_total{{pid=\"{}\"}} {}\n", f->pid, f->snapshot->publication);
  }
  family(out, "tavrin_telemetry_age_seconds", "gauge", "Time since the last publication's copy began.");
  for (const auto* f : read) {
    // A process that has not published yet has no age sample, though its publication count of 0 is
    // still listed above.
    if (const auto age = age_ms(*f->snapshot)) {
      out += fmt::format("tavrin_telemetry_age_seconds{{pid=\"{}\"}} {:.6f}\n", f->pid, *age / 1e3);
    }
  }
  auto nic_labels = [](pid_t pid, const TelemetryNicRecord& n) {
    return fmt::format("pid=\"{}\",node=\"{}\",nic=\"{}\",device=\"{}\"", pid, n.node, n.nic,
                       label_value(device_of(n)));
  };
  for (const Counter& c : kCounters) {
    // For example, writes_posted becomes tavrin_writes_posted_total, while the gauge
    // writes_in_flight becomes tavrin_writes_in_flight.
    const std::string name = c.gauge ? fmt::format("tavrin_{}", c.name) : fmt::format("tavrin_{}_total", c.name);
    family(out, name, c.gauge ? "gauge" : "counter", c.help);
    for (const auto* f : read) {
      for (const auto& n : f->snapshot->records.nics) {
        // Doubled braces print one literal brace, and the pair inside them takes the labels,
        // giving name{pid="7",...} 42.
        out += fmt::format("{}{{{}}} {}\n", name, nic_labels(f->pid, n), n.stats.*c.field);
      }
    }
  }
  // Does for peer records what Counter does for NIC stats, with the flag that must be set for the
  // field to count.
  struct PeerValue {
    const char* name;
    std::uint32_t flag;
    std::int64_t TelemetryPeerRecord::*field;
    const char* help;
  };
  const PeerValue peer_values[] = {
      {"tavrin_peer_credits", TelemetryPeerRecord::kHasCredits, &TelemetryPeerRecord::credits,
       "Credits held towards the peer NIC."},
      {"tavrin_peer_window_bytes", TelemetryPeerRecord::kHasWindow, &TelemetryPeerRecord::window,
       "The in-flight byte window towards the peer NIC."},
      {"tavrin_peer_in_flight_bytes", TelemetryPeerRecord::kHasWindow, &TelemetryPeerRecord::in_flight,
       "Bytes in flight towards the peer NIC."},
  };
  for (const PeerValue& v : peer_values) {
    family(out, v.name, "gauge", v.help);
    for (const auto* f : read) {
      for (const auto& p : f->snapshot->records.peers) {
        // The sample is omitted, since a 0 here would read as a measured value.
        if ((p.flags & v.flag) == 0) continue;
        out += fmt::format("{}{{pid=\"{}\",node=\"{}\",nic=\"{}\",peer_gid=\"{}\"}} {}\n", v.name, f->pid, p.node, p.nic,
                           hex_of(p.peer_gid), p.*v.field);
      }
    }
  }
  std::fputs(out.c_str(), stdout);
}

// ---- top ----

using NicKey = std::tuple<pid_t, std::uint32_t, std::uint32_t>;
// A NIC's counters with the publication they came from. at_ns is the publisher's timestamp, not
// the time of the scan, so rates are taken over the span the counters really cover.
struct Sample {
  std::uint64_t publication;
  std::uint64_t at_ns;
  tavrin_stats stats;
};
using Samples = std::map<NicKey, Sample>;

// Copies the stats by value, so the result outlives the scan; show_top relies on this when it
// overwrites its scan.
Samples samples_of(const TelemetryScan& scan) {
  Samples out;
  for (const auto& f : scan.files) {
    if (!f.snapshot) continue;
    for (const auto& n : f.snapshot->records.nics) {
      out[NicKey{f.pid, n.node, n.nic}] = Sample{f.snapshot->publication, f.snapshot->published_ns, n.stats};
    }
  }
  return out;
}

std::string rate_text(const Sample& now, const Sample* before, std::uint64_t tavrin_stats::*field) {
  // No rate exists without an earlier sample, a newer publication and a later timestamp. This
  // covers a NIC seen for the first time, a file not republished since the last refresh, and a pid
  // whose publication count started again; it also rules out a division by zero below.
  if (before == nullptr || now.publication <= before->publication || now.at_ns <= before->at_ns) return "-";
  const std::uint64_t a = before->stats.*field, b = now.stats.*field;
  const double seconds = static_cast<double>(now.at_ns - before->at_ns) / 1e9;
  // A counter that went down yields 0, as the unsigned difference would wrap. Going from 1000 to
  // 4000 in 0.5 s yields 6000.
  const double rate = static_cast<double>(b >= a ? b - a : 0) / seconds;
  // The steps keep the text short enough for its 9-character column: 6000 stays "6000", 12345
  // becomes "12.3k" and 2500000 becomes "2.50M".
  if (rate >= 1e6) return fmt::format("{:.2f}M", rate / 1e6);
  if (rate >= 1e4) return fmt::format("{:.1f}k", rate / 1e3);
  return fmt::format("{:.0f}", rate);
}

void print_rates(const std::string& dir, const TelemetryScan& scan, const Samples& before, bool terminal) {
  // Moves the cursor home and clears the screen, so each refresh replaces the last. Output to a
  // file or pipe gets no escape codes and is separated by blank lines.
  if (terminal) std::fputs("\x1b[H\x1b[2J", stdout);
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::printf("tavrin-info top: %s at %s, rates per second over the last refresh\n", dir.c_str(), clock);
  std::printf("%7s %4s %4s %-10s %9s %9s %9s %9s %9s %9s %9s %9s\n", "pid", "node", "NIC", "device", "writes/s",
              "recv/s", "msgs/s", "grants/s", "granted/s", "waits/s", "stalls/s", "in flight");
  const Samples now = samples_of(scan);
  for (const auto& f : scan.files) {
    if (!f.snapshot) continue;
    for (const auto& n : f.snapshot->records.nics) {
      const NicKey key{f.pid, n.node, n.nic};
      // The key is present: samples_of walked the same scan with the same snapshot test.
      const Sample& s = now.at(key);
      const auto found = before.find(key);
      const Sample* b = found == before.end() ? nullptr : &found->second;
      // The last column is the current level of writes_in_flight, so it needs no earlier sample
      // and shows a number even in the first row of a new process.
      std::printf("%7d %4u %4u %-10s %9s %9s %9s %9s %9s %9s %9s %9llu\n", static_cast<int>(f.pid), n.node, n.nic,
                  device_of(n).c_str(), rate_text(s, b, &tavrin_stats::writes_completed).c_str(),
                  rate_text(s, b, &tavrin_stats::recv_completions).c_str(),
                  rate_text(s, b, &tavrin_stats::peer_msgs_sent).c_str(),
                  rate_text(s, b, &tavrin_stats::grants_sent).c_str(),
                  rate_text(s, b, &tavrin_stats::grants_received).c_str(),
                  rate_text(s, b, &tavrin_stats::flow_waits).c_str(),
                  rate_text(s, b, &tavrin_stats::flow_stalls).c_str(),
                  static_cast<unsigned long long>(n.stats.writes_in_flight));
    }
  }
  if (now.empty() && !scan.error) std::printf("no process publishes telemetry in %s\n", dir.c_str());
  if (!terminal) std::printf("\n");
  // Output to a pipe or file is normally buffered in blocks; without the flush a reader would see
  // refreshes late and in bursts.
  std::fflush(stdout);
}

}  // namespace

int show_stats(const std::string& dir, std::optional<pid_t> pid, StatsFormat format) {
  const TelemetryScan scan = tavrin::scan_telemetry_dir(dir, pid);
  switch (format) {
    case StatsFormat::Table:
      print_table(dir, scan);
      break;
    case StatsFormat::Json:
      print_json(dir, scan);
      break;
    case StatsFormat::Prometheus:
      print_prometheus(scan);
      break;
  }
  // Runs after the printer in every format, so whatever could be read is shown even when the
  // status is 1.
  report_problems(dir, scan, pid);
  return scan_ok(scan, pid) ? 0 : 1;
}

int show_top(const std::string& dir, std::optional<pid_t> pid, std::optional<std::uint64_t> count) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  TelemetryScan scan = tavrin::scan_telemetry_dir(dir, pid);
  // A baseline scan that is not printed, so the first table, a second later, can already show
  // rates.
  Samples before = samples_of(scan);
  // This value is returned only when count is 0 and the loop never runs.
  bool ok = scan_ok(scan, pid);
  for (std::uint64_t shown = 0; !count || shown < *count; ++shown) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    scan = tavrin::scan_telemetry_dir(dir, pid);
    print_rates(dir, scan, before, terminal);
    // Must follow print_rates, which clears the terminal first and would wipe the messages.
    report_problems(dir, scan, pid);
    // Replaces the earlier verdict: a problem that has gone by the last refresh does not affect
    // the exit status.
    ok = scan_ok(scan, pid);
    // Replaced on every refresh, even one without a new publication, so a process that publishes
    // less than once a second shows "-" in between.
    before = samples_of(scan);
  }
  return ok ? 0 : 1;
}

}  // namespace tavrin_tools
