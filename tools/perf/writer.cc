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

// Writes message `m` into its slot, one-shot or as a stream; 0 or -1 (said in w.failure).
int write_message(RoundPlan& plan, Writer& w, std::uint32_t t, std::uint64_t m) {
  const Options& o = *plan.o;
  const tavrin_buffer_desc* target = &plan.targets[std::size_t{t} * plan.slots + m % plan.slots];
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
  for (;; ++m) {
    if (m == o.warmup) {
      start.arrive_and_wait();
      *arrived = true;
    }
    const bool measured = m >= o.warmup;
    if (round_over(plan, m)) break;
    if (o.notify && m >= plan.slots && !await_notice(plan, w, t, m - plan.slots)) break;
    if (o.verify) fill_pattern(w.source, header, msg_len, pattern_key(plan.client_index, t, m));
    const std::uint64_t t0 = monotonic_ns();
    if (o.notify) {
      const MessageHeader h{(std::uint64_t{t} << kRequestThreadShift) | m, t0, measured ? kHeaderMeasured : 0u,
                            kHeaderMagic};
      std::memcpy(w.source, &h, sizeof h);
      w.sent_ns[m % plan.slots].store(t0, std::memory_order_release);
    }
    if (write_message(plan, w, t, m) != 0) {
      plan.stop = true;
      break;
    }
    if (!o.notify && measured) w.latency.record(monotonic_ns() - t0);
    w.written.store(m + 1, std::memory_order_relaxed);
    if (measured) w.measured.fetch_add(1, std::memory_order_relaxed);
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
  if (!o.verify) fill_pattern(w.source, 0, plan.size * o.chunks, pattern_key(plan.client_index, t, 0));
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
