// Fault injection of this process: faults on the next calls of a verb, at a call position,
// completions with a chosen status, withheld and delayed completions, and the arming word
// that keeps the data path to one load while none is set.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "softfabric/src/fabric.h"

namespace sf {

// Keeps counters of faults to inject, which the sf_ control functions set and the verbs and data
// path use up one call at a time. Two mutexes guard the state, one for positional faults and one
// for the rest, and a third with a condition variable parks threads in arming_point. After each
// change under its lock, the matching flag and bit of g_armed are recomputed, so callers can skip
// the locks while nothing is set. A take function therefore checks its flag first, then decides
// again under the lock.
std::atomic<uint32_t> g_armed{0};

namespace {
// The bits change under different mutexes, so they need atomic read-modify-write: a plain load and
// store could lose the other side's bit.
void set_armed(uint32_t bit, bool on) {
  if (on)
    g_armed.fetch_or(bit, std::memory_order_release);
  else
    g_armed.fetch_and(~bit, std::memory_order_release);
}

std::mutex g_fault_mu;
struct Fault {
  unsigned count = 0;
  int err = 0;
};
Fault g_fail[SF_OP_COUNT];      // guarded by g_fault_mu
unsigned g_complete_count = 0;  // guarded by g_fault_mu
uint32_t g_complete_status = 0, g_complete_vendor = 0;
unsigned g_withhold = 0;  // guarded by g_fault_mu
std::atomic<uint64_t> g_delay_ns{0};
std::atomic<bool> g_any_fault{false};

// The caller holds g_fault_mu, which keeps the flag and the armed bit in step with the counters
// they are computed from.
void refresh_any() {
  bool any = g_complete_count || g_withhold;
  for (auto& f : g_fail) any = any || f.count;
  g_any_fault.store(any, std::memory_order_release);
  set_armed(kArmedFault, any);
}

bool take_fault(sf_op op, int* err) {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  // The flag covers every verb as well as completions, so it can be true with nothing set for this
  // op; another thread may also have taken the last fault since the check.
  if (g_fail[op].count == 0) return false;
  --g_fail[op].count;
  *err = g_fail[op].err;
  refresh_any();
  return true;
}

struct Positional {
  unsigned left = 0;  // calls until the fault fires, this one included; 0: none pending
  int err = 0;
};
std::mutex g_positional_mu;
Positional g_positional[SF_OP_COUNT];  // guarded by g_positional_mu
// Keeps the verbs' fast path to one load while nothing is armed.
std::atomic<bool> g_positional_any{false};

void refresh_positional_any() {
  bool any = false;
  for (const Positional& p : g_positional) any = any || p.left != 0;
  g_positional_any.store(any, std::memory_order_release);
  set_armed(kArmedPositional, any);
}

void reset_positional_faults() {
  std::lock_guard<std::mutex> g(g_positional_mu);
  for (Positional& p : g_positional) p = Positional{};
  refresh_positional_any();
}
}  // namespace

bool fault_due(sf_op op, int* err) {
  if (g_positional_any.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(g_positional_mu);
    Positional& p = g_positional[op];
    // With k = 3, left goes 3, 2, 1, 0 and the third call fails. Testing for 0 first keeps an op
    // with nothing pending from wrapping around.
    if (p.left != 0 && --p.left == 0) {
      *err = p.err;
      refresh_positional_any();
      return true;
    }
  }
  // Reached only when no positional fault fired, so a call that fails by position leaves the
  // sf_fail_next count untouched.
  return take_fault(op, err);
}

bool take_complete_with(uint32_t* status, uint32_t* vendor_err) {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  if (g_complete_count == 0) return false;
  --g_complete_count;
  *status = g_complete_status;
  *vendor_err = g_complete_vendor;
  refresh_any();
  return true;
}

bool take_withhold() {
  if (!g_any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_fault_mu);
  if (g_withhold == 0) return false;
  --g_withhold;
  refresh_any();
  return true;
}

uint64_t completion_delay_ns() { return g_delay_ns.load(std::memory_order_relaxed); }

namespace {
std::mutex g_arming_mu;
std::condition_variable g_arming_cv;
bool g_arming_hold = false;  // guarded by g_arming_mu
unsigned g_arming_held = 0;  // guarded by g_arming_mu
}  // namespace

void arming_point() {
  std::unique_lock<std::mutex> g(g_arming_mu);
  if (!g_arming_hold) return;
  ++g_arming_held;
  // Waiting releases the mutex, so sf_hold_arming and sf_arming_held can run while threads are
  // parked here.
  g_arming_cv.wait(g, [] { return !g_arming_hold; });
  --g_arming_held;
}

}  // namespace sf

using namespace sf;

SF_EXPORT void sf_fail_next(enum sf_op op, unsigned count, int err) {
  if (op < 0 || op >= SF_OP_COUNT) return;
  std::lock_guard<std::mutex> g(g_fault_mu);
  // Replaces what was left of an earlier setting rather than adding to it; a count of 0 cancels
  // it.
  g_fail[op].count = count;
  g_fail[op].err = err;
  refresh_any();
}

SF_EXPORT void sf_fail_at(enum sf_op op, unsigned k, int err) {
  if (op < 0 || op >= SF_OP_COUNT) return;
  std::lock_guard<std::mutex> g(g_positional_mu);
  // Counting starts afresh from the next call: k = 1 fails that one, and k = 0 drops a pending
  // fault.
  g_positional[op] = Positional{k, err};
  refresh_positional_any();
}

SF_EXPORT unsigned sf_fail_at_pending(enum sf_op op) {
  if (op < 0 || op >= SF_OP_COUNT) return 0;
  std::lock_guard<std::mutex> g(g_positional_mu);
  return g_positional[op].left;
}

SF_EXPORT void sf_complete_next_with(unsigned count, int status, uint32_t vendor_err) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_complete_count = count;
  g_complete_status = static_cast<uint32_t>(status);
  g_complete_vendor = vendor_err;
  refresh_any();
}

SF_EXPORT void sf_withhold_next_completions(unsigned count) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_withhold = count;
  refresh_any();
}

SF_EXPORT void sf_delay_completions(uint64_t usec) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  // Stored before the armed bit is released, so a thread that sees the bit also sees the delay. An
  // argument of 5 gives 5000 ns.
  g_delay_ns.store(usec * 1000, std::memory_order_relaxed);
  set_armed(kArmedDelay, usec != 0);
}

SF_EXPORT void sf_hold_arming(int on) {
  {
    std::lock_guard<std::mutex> g(g_arming_mu);
    g_arming_hold = on != 0;
  }
  if (!on) g_arming_cv.notify_all();
}

SF_EXPORT unsigned sf_arming_held(void) {
  std::lock_guard<std::mutex> g(g_arming_mu);
  return g_arming_held;
}

SF_EXPORT void sf_reset_faults(void) {
  {
    std::lock_guard<std::mutex> g(g_fault_mu);
    for (auto& f : g_fail) f = Fault{};
    // The status and vendor code can stay, since they are read only while this count is nonzero.
    g_complete_count = 0;
    g_withhold = 0;
    g_delay_ns.store(0);
    set_armed(kArmedDelay, false);
    refresh_any();
  }
  // Called after the block has released g_fault_mu, so no two of these mutexes are ever held
  // together.
  reset_positional_faults();
  sf_hold_arming(0);
}
