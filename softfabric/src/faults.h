// Fault injection of this process (faults.cc): what the control interface arms and the verbs
// and the data path take.
#pragma once

#include <atomic>
#include <cstdint>

#include "softfabric/include/softfabric.h"

namespace sf {

// Nonzero while any fault, positional fault or completion delay is set: the data path asks
// the functions below only then.
extern std::atomic<uint32_t> g_armed;
constexpr uint32_t kArmedFault = 1, kArmedPositional = 2, kArmedDelay = 4;
inline bool faults_armed() { return __builtin_expect(g_armed.load(std::memory_order_acquire) != 0, 0); }

// What every verb covered by the fault API asks before it does anything: counts the call,
// then reports a pending sf_fail_at or sf_fail_next fault for `op`.
bool fault_due(sf_op op, int* err);
bool take_complete_with(uint32_t* status, uint32_t* vendor_err);
bool take_withhold();
uint64_t completion_delay_ns();
// Where ibv_req_notify_cq waits while sf_hold_arming holds it.
void arming_point();

}  // namespace sf
