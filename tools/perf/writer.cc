#include "tools/perf/writer.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tavrin_perf {

std::vector<std::unique_ptr<Writer>> g_writers;
std::atomic<std::uint64_t> g_unknown_notices{0};

void client_on_completion(std::uint64_t request_id, std::uint32_t status, std::size_t) {
  const std::uint64_t thread = request_id >> kRequestThreadShift, seq = request_id & kRequestSeqMask;
  if (thread >= g_writers.size()) {
    g_unknown_notices.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Writer& w = *g_writers[thread];
  const std::uint32_t slot = static_cast<std::uint32_t>(seq % w.slots.load(std::memory_order_relaxed));
  if (status != 0) w.bad_notices.fetch_add(1, std::memory_order_relaxed);
  if (seq >= w.warmup.load(std::memory_order_relaxed)) {
    const std::uint64_t now = monotonic_ns(), sent = w.sent_ns[slot].load(std::memory_order_acquire);
    if (now >= sent) w.latency.record(now - sent);
  }
  w.acks[slot].store(seq + 1, std::memory_order_release);
}

void reset_writer(Writer& w, std::uint32_t slots, const Options& o) {
  w.slots = slots;
  w.warmup = o.warmup;
  for (std::uint32_t s = 0; s < o.outstanding; ++s) w.acks[s].store(0), w.sent_ns[s].store(0);
  w.latency.clear();
  w.measured = 0;
  w.written = 0;
  w.calls = 0;
  w.bad_notices = 0;
  w.failure.clear();
  w.end_ns = 0;
}

void StartClock::operator()() noexcept {
  const std::uint64_t now = monotonic_ns();
  plan->deadline_ns = now + static_cast<std::uint64_t>(plan->o->duration * 1e9);
  plan->before = read_counters(plan->node);
  plan->start_ns.store(now);
}

namespace {

// Waits until the notice of message `seq` has arrived in `slot`; false after the time limit.
bool wait_for_notice(Writer& w, std::uint32_t slot, std::uint64_t seq, const std::atomic<bool>& stop) {
  const std::uint64_t want = seq + 1;
  std::uint64_t deadline = 0;
  for (unsigned spins = 0; w.acks[slot].load(std::memory_order_acquire) < want; ++spins) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (spins < 2000) continue;
    if (deadline == 0) deadline = monotonic_ns() + std::uint64_t{kNoticeTimeoutMs} * 1000000;
    if (monotonic_ns() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for the notice of message `seq`; a lost one ends the round (said in w.failure).
bool await_notice(RoundPlan& plan, Writer& w, std::uint32_t t, std::uint64_t seq) {
  if (wait_for_notice(w, static_cast<std::uint32_t>(seq % plan.slots), seq, plan.stop)) return true;
  if (!plan.stop)
    w.failure = fmt::format("no completion notice for message {} of thread {} within {} s (did the server go away?)",
                            seq, t, kNoticeTimeoutMs / 1000);
  return false;
}

// Pins writer `t` to its CPU of -c; false (said in w.failure) when the system refuses.
bool pin_writer(const Options& o, Writer& w, std::uint32_t t) {
  if (o.cpus.empty()) return true;
  const unsigned cpu = o.cpus[t % o.cpus.size()];
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc == 0) return true;
  w.failure = fmt::format("cannot pin writer thread {} to CPU {}: {}", t, cpu, std::strerror(rc));
  return false;
}

// Where message `m` goes.
const tavrin_buffer_desc* target_of(const RoundPlan& plan, std::uint32_t t, std::uint64_t m) {
  return &plan.targets[std::size_t{t} * plan.slots + m % plan.slots];
}

// The source of the `j`-th message of a call.
std::uint8_t* source_of(const RoundPlan& plan, const Writer& w, std::uint64_t j) {
  return batch_sources_differ(*plan.o) ? w.source + j * plan.size * plan.o->chunks : w.source;
}

// Writes message `m` into its slot, one-shot or as a stream; 0 or -1 (said in w.failure).
int write_message(RoundPlan& plan, Writer& w, std::uint32_t t, std::uint64_t m) {
  const Options& o = *plan.o;
  const tavrin_buffer_desc* target = target_of(plan, t, m);
  if (o.chunks == 1) {
    const int rc = tavrin_write_one(plan.node, target, w.source, plan.size, 0, o.notify ? 1 : 0);
    if (rc != 0) w.failure = fmt::format("write of message {} ({} bytes) failed: {}", m, plan.size, last_error());
    return rc;
  }
  tavrin_write_stream* stream = tavrin_write_begin(plan.node, "tavrin-perf", target);
  int rc = stream == nullptr ? -1 : 0;
  if (rc != 0) w.failure = fmt::format("opening the stream of message {} failed: {}", m, last_error());
  for (unsigned k = 0; rc == 0 && k < o.chunks; ++k) {
    const bool last = k + 1 == o.chunks;
    rc = tavrin_write_chunk(plan.node, stream, w.source + std::size_t{k} * plan.size, plan.size,
                            std::uint64_t{k} * plan.size, o.notify && last ? 1 : 0);
    if (rc != 0) w.failure = fmt::format("chunk {} of message {} ({} bytes) failed: {}", k, m, plan.size, last_error());
  }
  tavrin_write_end(stream);
  return rc;
}

// Writes messages m .. m + n - 1 with one batch call; 0 or -1 (said in w.failure).
int write_batch(RoundPlan& plan, Writer& w, std::uint32_t t, std::uint64_t m, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) {
    tavrin_write_op& op = w.ops[j];
    op.target = target_of(plan, t, m + j);
    op.src = source_of(plan, w, j);
    op.len = plan.size;
  }
  const int rc = tavrin_write_batch(plan.node, w.ops.data(), n, plan.o->notify ? 1 : 0, w.statuses.data());
  if (rc != 0) {
    std::uint64_t completed = 0, failed = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      completed += w.statuses[j] == TAVRIN_OP_COMPLETED ? 1 : 0;
      failed += w.statuses[j] == TAVRIN_OP_FAILED ? 1 : 0;
    }
    w.failure = fmt::format("batch of messages {} to {} ({} bytes each) failed: {} ({} completed, {} failed, {} not "
                            "attempted)",
                            m, m + n - 1, plan.size, last_error(), completed, failed, n - completed - failed);
  }
  return rc;
}

// Messages of the call that starts with message `m`: the batch, cut where the warm-up or
// the round ends, so that each call is wholly measured or not.
std::uint64_t call_length(const RoundPlan& plan, std::uint64_t m) {
  const Options& o = *plan.o;
  if (o.batch == 0) return 1;
  std::uint64_t n = o.batch;
  if (m < o.warmup) return std::min(n, o.warmup - m);
  if (o.duration == 0) n = std::min(n, o.warmup + o.iters - m);
  return n;
}

// Whether the round is over before message `m`.
bool round_over(const RoundPlan& plan, std::uint64_t m) {
  const Options& o = *plan.o;
  if (plan.stop.load(std::memory_order_relaxed)) return true;
  if (o.duration > 0) return m >= o.warmup && monotonic_ns() >= plan.deadline_ns;
  return m == o.warmup + o.iters;
}

// Writes messages until the round is over; returns how many.
std::uint64_t write_messages(RoundPlan& plan, Writer& w, std::uint32_t t, std::barrier<StartClock>& start,
                             bool* arrived) {
  const Options& o = *plan.o;
  const std::size_t header = o.notify ? sizeof(MessageHeader) : 0;
  const std::uint64_t msg_len = plan.size * o.chunks;
  std::uint64_t m = 0;
  while (true) {
    if (m == o.warmup) {
      start.arrive_and_wait();
      *arrived = true;
    }
    const bool measured = m >= o.warmup;
    if (round_over(plan, m)) break;
    const std::uint64_t n = call_length(plan, m);
    bool noticed = true;
    for (std::uint64_t j = 0; noticed && o.notify && j < n; ++j)
      noticed = m + j < plan.slots || await_notice(plan, w, t, m + j - plan.slots);
    if (!noticed) break;
    if (o.verify) {
      for (std::uint64_t j = 0; j < n; ++j)
        fill_pattern(source_of(plan, w, j), header, msg_len, pattern_key(plan.client_index, t, m + j));
    }
    const std::uint64_t t0 = monotonic_ns();
    if (o.notify) {
      for (std::uint64_t j = 0; j < n; ++j) {
        const MessageHeader h{(std::uint64_t{t} << kRequestThreadShift) | (m + j), t0,
                              measured ? kHeaderMeasured : 0u, kHeaderMagic};
        std::memcpy(source_of(plan, w, j), &h, sizeof h);
        w.sent_ns[(m + j) % plan.slots].store(t0, std::memory_order_release);
      }
    }
    if ((o.batch == 0 ? write_message(plan, w, t, m) : write_batch(plan, w, t, m, n)) != 0) {
      plan.stop = true;
      break;
    }
    // Plain writes: the time of the call, one write or one batch.
    if (!o.notify && measured) w.latency.record(monotonic_ns() - t0);
    m += n;
    w.written.store(m, std::memory_order_relaxed);
    if (measured) {
      w.measured.fetch_add(n, std::memory_order_relaxed);
      w.calls.fetch_add(o.batch == 0 ? o.chunks : 1, std::memory_order_relaxed);
    }
  }
  return m;
}

}  // namespace

void run_writer(RoundPlan& plan, std::uint32_t t, std::barrier<StartClock>& start) {
  const Options& o = *plan.o;
  Writer& w = *g_writers[t];
  // Named so that top -H, gdb and the tests can tell the writers from the library's threads.
  (void)pthread_setname_np(pthread_self(), "perf-writer");
  if (!pin_writer(o, w, t)) {
    plan.stop = true;
    start.arrive_and_drop();
    w.end_ns = monotonic_ns();
    return;
  }
  const std::uint64_t sources = batch_sources_differ(o) ? o.batch : 1;
  if (!o.verify) fill_pattern(w.source, 0, sources * plan.size * o.chunks, pattern_key(plan.client_index, t, 0));
  bool arrived = false;
  const std::uint64_t m = write_messages(plan, w, t, start, &arrived);
  if (!arrived) start.arrive_and_drop();
  // Every notice must be in before the round ends: the server counts what it reported.
  if (o.notify && w.failure.empty()) {
    for (std::uint64_t seq = m > plan.slots ? m - plan.slots : 0; seq < m; ++seq) {
      if (!await_notice(plan, w, t, seq)) {
        plan.stop = true;
        break;
      }
    }
  }
  w.end_ns = monotonic_ns();
}

}  // namespace tavrin_perf
