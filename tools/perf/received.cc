/*
 * Each check returns an empty string to accept a client's record, or the reason that is logged and
 * sent back where an answer is still due. The order matters: begin_problem and end_problem take
 * the greeting as already passed by hello_problem, and end_problem divides by the chunk count and
 * by a size that begin_problem let through.
 */
#include "tools/perf/received.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tavrin_perf {
namespace {

// Both bounds are inclusive, and the value is named by its command line option, so zero threads
// reads "-t 0: expected a number from 1 to" the limit.
std::string range_problem(const char* what, std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  if (v >= lo && v <= hi) return {};
  return fmt::format("{} {}: expected a number from {} to {}", what, v, lo, hi);
}

}  // namespace

std::string version_refusal(std::uint32_t version) {
  return fmt::format("protocol version {} (this server speaks {}): run one tavrin-perf version on both ends", version,
                     kProtocolVersion);
}

std::string hello_problem(const ClientHello& hello) {
  const NodeCard& card = hello.card;
  // Goes first because the count later says how many entries of the fixed nics array are
  // registered.
  if (card.nic_count < 1 || card.nic_count > TAVRIN_MAX_DESC_NICS)
    return fmt::format("malformed node card: {} NICs (1 to {})", card.nic_count, TAVRIN_MAX_DESC_NICS);
  // Printable ASCII, as this program makes them: the id is registered and shown.
  const void* id_end = std::memchr(card.node_id, 0, kNodeIdMax);
  // With no terminator in the field memchr gives null, so an id has at most 31 characters; the
  // null and empty tests must precede the scan that uses id_end. Bytes from 0x80 up fail whether
  // char is signed or not.
  if (id_end == nullptr || id_end == card.node_id ||
      !std::all_of(card.node_id, static_cast<const char*>(id_end), [](char ch) { return ch > ' ' && ch < 0x7f; }))
    return "malformed node card: its node id";
  if (std::memchr(card.boot_id, 0, sizeof card.boot_id) == nullptr || std::memchr(card.host, 0, sizeof card.host) == nullptr)
    return "malformed node card: unterminated host";
  if (hello.notify > 1 || hello.verify > 1) return "malformed greeting: notify and verify are 0 or 1";
  // All three strings are built before the loop starts, and the first non-empty one in this order
  // is reported.
  for (const std::string& why : {range_problem("-t", hello.threads, 1, kMaxThreads),
                                 range_problem("-q", hello.outstanding, 1, kMaxOutstanding),
                                 range_problem("-S", hello.chunks, 1, kMaxChunks)}) {
    if (!why.empty()) return why;
  }
  return batch_problem(hello.batch, hello.chunks, hello.notify != 0, hello.outstanding);
}

std::string begin_problem(const RoundBegin& begin, const ClientHello& hello) {
  if (begin.step == Step::Bye) return {};
  // The step is copied raw from the socket, so it can hold any 32-bit value, not just the two
  // enumerators.
  if (begin.step != Step::Round)
    return fmt::format("unknown step {} (a round is {}, the end {})", static_cast<std::uint32_t>(begin.step),
                       static_cast<std::uint32_t>(Step::Round), static_cast<std::uint32_t>(Step::Bye));
  const std::string why = message_size_problem(begin.size, hello.chunks, hello.notify != 0);
  return why.empty() ? batch_size_problem(begin.size, hello.batch, hello.notify != 0, hello.verify != 0) : why;
}

std::string end_problem(const RoundEnd& end, const ClientHello& hello, std::uint64_t size) {
  if (end.threads != hello.threads)
    return fmt::format("the round's end names {} threads, the greeting {}", end.threads, hello.threads);
  if (end.failed > 1) return "malformed round end: failed is 0 or 1";
  // A NaN compares false with everything and would pass the sign test alone.
  if (!std::isfinite(end.seconds) || end.seconds < 0) return "malformed round end: seconds";
  // Divided, not multiplied, so that no product of received values wraps.
  if (end.writes % hello.chunks != 0 || end.bytes % size != 0 || end.bytes / size != end.writes)
    return "malformed round end: its bytes and writes disagree";
  // A call writes one write, or one batch of 1 to `batch` messages.
  const bool calls_fit = hello.batch == 0 ? end.calls == end.writes
                                          : end.calls <= end.writes && end.writes / hello.batch <= end.calls &&
                                                (end.writes % hello.batch == 0 || end.writes / hello.batch < end.calls);
  // The least number of calls is writes / batch rounded up, found without a sum that could wrap.
  // With batch 16, 96 writes need 6 to 96 calls; 100 writes leave a remainder, so 6 is too few and
  // 7 to 100 fit.
  if (!calls_fit) return fmt::format("malformed round end: {} calls for {} writes", end.calls, end.writes);
  // Entries below the thread count include the warm-up, so they are not compared with the measured
  // writes.
  for (std::uint32_t t = hello.threads; t < kMaxThreads; ++t) {
    if (end.messages_written[t] != 0) return "malformed round end: messages of threads it does not have";
  }
  return {};
}

}  // namespace tavrin_perf
