// The result line of one round, as a table row or a JSON object, for either role.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/perf/node.h"

namespace tavrin_perf {

struct ResultLine {
  const char* role;
  std::uint64_t size;
  unsigned chunks;
  unsigned batch;  // messages per batch call; 0: one call per write
  unsigned threads;
  unsigned peers;
  bool notify;
  std::uint64_t messages;
  std::uint64_t writes;
  std::uint64_t calls;  // tavrin_write_one, tavrin_write_chunk or tavrin_write_batch calls
  std::uint64_t bytes;
  double seconds;
  std::optional<double> lat[4];  // p50, p99, p99.9, max
  std::optional<double> oneway[4];
  bool verify;
  std::uint64_t checked;
  std::uint64_t bad_bytes;
  Counters counters;
};

// Prints the line on standard output; the table's header goes first, once (*header_done).
void print_result(const ResultLine& r, bool json, bool* header_done);

}  // namespace tavrin_perf
