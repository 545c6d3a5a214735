// What a tavrin-perf server reads from a client, as one byte stream: the hello, then rounds
// (an announcement, and for a round its end record) until a Bye. Whatever the bytes, the
// checks never fail to refuse what the server cannot serve: an accepted hello is within the
// command line's ranges, an accepted round lends at least one slot per thread, never more
// than the tool's limit per thread, with room for the header of a notified message and, for a
// notified batch, a slot per message of the batch, and an accepted end record agrees with its
// round, its calls with its writes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/perf/limits.h"
#include "tools/perf/measures.h"
#include "tools/perf/protocol.h"
#include "tools/perf/received.h"

namespace {

using namespace tavrin_perf;

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes the next record off the stream; false when the stream ends first.
template <typename T>
bool take(const std::uint8_t*& data, std::size_t& size, T* record) {
  if (size < sizeof(T)) return false;
  std::memcpy(record, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

void check_round(const ClientHello& hello, std::uint64_t size) {
  check(size >= 1 && size <= kMaxWriteSize && size <= kMaxWriteSize / hello.chunks);
  const std::uint64_t msg_len = size * hello.chunks;
  if (hello.notify != 0) check(msg_len >= sizeof(MessageHeader));
  const std::uint32_t slots =
      round_slots(hello.outstanding, msg_len, hello.notify != 0, hello.verify != 0, hello.batch);
  check(slots >= 1 && slots <= hello.outstanding);
  if (hello.notify != 0) check(slots >= hello.batch);
  // A notified batch takes a slot per message, and a batch is at most 1 GiB.
  if (hello.notify != 0 && hello.batch > 1) check(msg_len * hello.batch <= kMaxSourceBytes);
  check(std::uint64_t{slots} * msg_len <= std::max({kMaxSlotBytes, 2 * msg_len, hello.batch * msg_len}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ClientHello hello;
  if (!take(data, size, &hello)) return 0;
  if (hello.magic != kProtocolMagic) return 0;
  if (hello.version != kProtocolVersion) {
    check(version_refusal(hello.version).find(std::to_string(hello.version)) != std::string::npos);
    return 0;
  }
  if (!hello_problem(hello).empty()) return 0;
  check(hello.threads >= 1 && hello.threads <= kMaxThreads);
  check(hello.outstanding >= 1 && hello.outstanding <= kMaxOutstanding);
  check(hello.chunks >= 1 && hello.chunks <= kMaxChunks);
  check(hello.batch <= kMaxBatch && (hello.batch == 0 || hello.chunks == 1));
  check(hello.card.nic_count >= 1 && hello.card.nic_count <= TAVRIN_MAX_DESC_NICS);
  check(std::memchr(hello.card.node_id, 0, kNodeIdMax) != nullptr);
  RoundBegin begin;
  while (take(data, size, &begin)) {
    if (!begin_problem(begin, hello).empty()) return 0;
    if (begin.step == Step::Bye) return 0;
    check(begin.step == Step::Round);
    check_round(hello, begin.size);
    RoundEnd end;
    if (!take(data, size, &end)) return 0;
    if (!end_problem(end, hello, begin.size).empty()) return 0;
    check(end.threads == hello.threads && end.bytes == end.writes * begin.size);
    if (hello.batch == 0) {
      check(end.calls == end.writes);
    } else {
      const std::uint64_t fewest = end.writes / hello.batch + (end.writes % hello.batch != 0 ? 1 : 0);
      check(end.calls <= end.writes && fewest <= end.calls);
    }
  }
  return 0;
}
