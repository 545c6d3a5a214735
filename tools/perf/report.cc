/*
 * Turns the totals of one round into rates and prints them on standard output. print_result
 * derives the rates once and hands them to either the JSON or the table printer, so both forms
 * rest on the same numbers. The caller keeps the header flag between rounds, and only the table
 * form reads or sets it.
 */
#include "tools/perf/report.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/common/json.h"

namespace tavrin_perf {
namespace {

using tavrin_tools::JsonObject;

// The counters join the caller's object at its top level, so a new name here must not clash with a
// key of print_json.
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

// Rates go out per second and unscaled, while the table shows them in millions; a batch of 0 stays
// 0 here and becomes a dash there.
void print_json(const ResultLine& r, double gbps, double msg_rate, double write_rate) {
  JsonObject j = JsonObject::document();
  j.add("role", r.role)
      .add("size", r.size)
      .add("chunks", r.chunks)
      .add("batch", r.batch)
      .add("threads", r.threads)
      .add("peers", r.peers)
      .add("notify", r.notify)
      .add("messages", r.messages)
      .add("writes", r.writes)
      .add("calls", r.calls)
      .add("bytes", r.bytes)
      .add("seconds", r.seconds)
      .add("gbps", gbps)
      .add("gbits", gbps * 8)
      .add("msg_rate", msg_rate)
      .add("write_rate", write_rate)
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
}

// The header and row formats must keep the same 19 columns and widths, so a column is added or
// resized in both.
void print_row(const ResultLine& r, double gbps, double msg_rate, double write_rate, bool* header_done) {
  if (!*header_done) {
    std::printf("%-7s %10s %6s %5s %3s %5s %6s %10s %9s %9s %9s %9s %9s %9s %9s %9s %8s %8s %8s\n", "role", "bytes",
                "chunks", "batch", "thr", "peers", "mode", "messages", "GB/s", "Gb/s", "Mmsg/s", "Mwrite/s", "p50_us", "p99_us",
                "p99.9_us", "max_us", "stalls", "waits", "grants");
    *header_done = true;
  }
  // An absent time prints as a dash, and 12.3 prints as 12.30. Each result is a temporary string
  // that lives until the printf call using its c_str() has ended.
  auto us = [](const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string("-"); };
  // On the server the one-way times (same host only) are what it measured itself.
  const auto* lat = std::string_view(r.role) == "server" ? r.oneway : r.lat;
  const std::string batch = r.batch == 0 ? std::string("-") : std::to_string(r.batch);
  // The grants column is the sum of those sent and received; JSON keeps the two apart. The casts
  // match %llu on platforms where the 64-bit type is unsigned long.
  std::printf("%-7s %10llu %6u %5s %3u %5u %6s %10llu %9.3f %9.3f %9.4f %9.4f %9s %9s %9s %9s %8llu %8llu %8llu\n", r.role,
              static_cast<unsigned long long>(r.size), r.chunks, batch.c_str(), r.threads, r.peers, r.notify ? "notify" : "plain",
              static_cast<unsigned long long>(r.messages), gbps, gbps * 8, msg_rate / 1e6, write_rate / 1e6,
              us(lat[0]).c_str(), us(lat[1]).c_str(), us(lat[2]).c_str(), us(lat[3]).c_str(),
              static_cast<unsigned long long>(r.counters.flow_stalls),
              static_cast<unsigned long long>(r.counters.flow_waits),
              static_cast<unsigned long long>(r.counters.grants_sent + r.counters.grants_received));
  // Verification gets its own indented line, so the columns are the same with and without it.
  if (r.verify) {
    std::printf("        verify: %llu messages checked, %llu bytes wrong\n", static_cast<unsigned long long>(r.checked),
                static_cast<unsigned long long>(r.bad_bytes));
  }
}

}  // namespace

// A round of zero seconds is divided by a nanosecond instead, which keeps the rates finite but
// makes them nominal. Otherwise 25e9 bytes in 2 seconds give 12.5 GB/s, shown also as 100 Gb/s.
void print_result(const ResultLine& r, bool json, bool* header_done) {
  const double secs = r.seconds > 0 ? r.seconds : 1e-9;
  const double gbps = static_cast<double>(r.bytes) / secs / 1e9;
  // A message is one write, or the chunks of one stream.
  const double msg_rate = static_cast<double>(r.messages) / secs;
  // With 4 chunks per message, 1000 writes are 250 messages, so this rate is four times the
  // message rate.
  const double write_rate = static_cast<double>(r.writes) / secs;
  if (json)
    print_json(r, gbps, msg_rate, write_rate);
  else
    print_row(r, gbps, msg_rate, write_rate, header_done);
  // Output to a pipe or file is usually block buffered; the flush lets a reader see each round as
  // it ends.
  std::fflush(stdout);
}

}  // namespace tavrin_perf
