// One event-loop thread per NIC: drains the DC target's receive CQ, dispatches control
// messages and data notifications, reposts receive slots, and drives the NIC's grant cycle
// (grant_cycle.h), which grants credits back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/peer.h"

namespace tavrin {

// Shared by the node and every running event loop; each is destroyed by its last holder.
using ReceiveCbWord = std::shared_ptr<std::atomic<tavrin_receive_cb>>;
using CompletionCbWord = std::shared_ptr<std::atomic<tavrin_completion_cb>>;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// One event-loop thread and the flag it sets as its last act, so that others can tell a
// thread that is about to exit (cheap to join) from one still running a callback.
struct LoopThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// What a loop does once its NIC is quiet: keep looking every few microseconds (Spin), or,
// after TAVRIN_LOOP_QUIET_US without an arrival, sleep on its receive CQ's completion
// channel until something arrives or a host thread wakes it (Block). Spin is the default;
// TAVRIN_LOOP_IDLE ("spin" or "block") sets a process's default, read once.
enum class LoopIdle : std::uint8_t { Spin, Block };
LoopIdle default_loop_idle();
// How long a NIC stays without arrivals before its loop sleeps in Block mode.
std::chrono::microseconds loop_quiet();

// What every loop shares with the node (new references per loop).
struct LoopShared {
  std::shared_ptr<PeerRegistry> peers;
  std::uint64_t dc_access_key;
  ReceiveCbWord receive_cb;
  CompletionCbWord completion_cb;
  RunningFlag running;  // of this start: cleared by the stop that ends these loops
  std::shared_ptr<ArrivalMap> arrival_nic;
  LoopIdle idle = LoopIdle::Spin;
};

// One completion of a NIC's receive queue, decoded from the completion queue: what the loop
// dispatches on.
struct RecvCompletion {
  enum class Opcode : std::uint8_t { Recv, RecvWithImm, Other };
  std::uint64_t slot;        // the receive slot (work-request id)
  bool ok;                   // completed successfully
  int status;                // the completion status, for the record of a failed one
  std::uint32_t vendor_err;  // likewise
  Opcode opcode;
  int raw_opcode;          // for the record of an unexpected one
  std::uint32_t byte_len;  // bytes received into the slot (Recv)
  std::uint32_t imm;       // immediate data, host byte order (RecvWithImm)
};

// Everything the loop does for one receive completion of `nic`: control messages, data
// notifications, reposts, grant accounting and callbacks. A slot out of range is recorded
// and ignored.
void dispatch_recv_completion(NicContext& nic, const LoopShared& shared, const RecvCompletion& completion);

// The same for a batch drained in one pass: each completion's work before its repost, all
// the slots reposted together, then grant accounting and callbacks in completion order.
void dispatch_recv_batch(NicContext& nic, const LoopShared& shared, std::span<const RecvCompletion> completions);

// Spawns one thread "tavrin-nic{}" per NIC, in NIC order.
std::vector<LoopThread> start_event_loops(const NicList& nics, const LoopShared& shared);

// The thread body: waits until no other loop runs on `nic` (or `running` is cleared), loops
// until `running` is found false, then sets `ended`.
void event_loop_thread(NicRef nic, LoopShared shared, std::shared_ptr<std::atomic<bool>> ended);

// True on an event-loop thread (where the host callbacks run).
bool on_event_loop_thread();

}  // namespace tavrin
