// The client's writer threads: each writes its messages into the slots the server lent it,
// in turn, and (notified) waits for a slot's last notice before it writes there again.
#pragma once

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin.h"
#include "tools/perf/measures.h"
#include "tools/perf/node.h"
#include "tools/perf/options.h"

namespace tavrin_perf {

inline constexpr int kNoticeTimeoutMs = 15000;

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
  std::atomic<std::uint64_t> calls{0};     // write calls of the measured phase
  std::atomic<std::uint64_t> bad_notices{0};
  std::atomic<std::uint64_t> end_ns{0};  // set when the thread has finished the round
  std::string failure;                   // read after the thread is joined
  std::uint8_t* source = nullptr;  // one message, or with --batch one per message when they differ
  std::vector<tavrin_write_op> ops;     // --batch: the operations of one call
  std::vector<std::uint32_t> statuses;  // --batch: what became of each
};

// Whether the messages of one batch need sources of their own: notified ones carry their own
// header, checked ones their own pattern.
inline bool batch_sources_differ(const Options& o) { return o.batch > 1 && (o.notify || o.verify); }

// The writers of this process, by thread number; filled before the event loops start.
extern std::vector<std::unique_ptr<Writer>> g_writers;
// Notices whose request id names no writer.
extern std::atomic<std::uint64_t> g_unknown_notices;

// The completion callback: takes a notice to its writer's slot.
void client_on_completion(std::uint64_t request_id, std::uint32_t status, std::size_t nic);

// Clears what a writer counted in the last round.
void reset_writer(Writer& w, std::uint32_t slots, const Options& o);

struct RoundPlan {
  const Options* o;
  tavrin_node* node;
  std::uint32_t client_index;
  std::uint64_t size;
  std::uint32_t slots;
  std::vector<tavrin_buffer_desc> targets;  // thread t, slot s at t * slots + s
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> start_ns{0};
  std::uint64_t deadline_ns = 0;
  Counters before;  // at the start of the measured phase
};

// Starts the clock of the measured phase once every writer has finished its warm-up.
struct StartClock {
  RoundPlan* plan;
  void operator()() noexcept;
};

// Writer thread `t` of one round.
void run_writer(RoundPlan& plan, std::uint32_t t, std::barrier<StartClock>& start);

}  // namespace tavrin_perf
