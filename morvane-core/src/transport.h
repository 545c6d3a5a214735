// Putting work on the NIC and taking completions off it. Stateless: every call gets the verbs
// objects it acts on. No locks: the caller holds the DCI (and so its CQ) exclusively.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/transport_error.h"
#include "morvane-core/src/verbs_owners.h"
#include "verbs/loader.h"

namespace morvane_core {

// Opcode of post_dc_op. Any value other than Write reads.
enum class DcOp : std::uint32_t { Write = 0, Read = 1 };

// An address handle as posts take it: borrowed from the AhOwner that created it and valid as
// long as that owner, so callers above the core address peers without the verbs type.
class AddressHandle {
 public:
  AddressHandle() = default;
  AddressHandle(const AhOwner& owner) : ah_(owner.get()) {}  // NOLINT(google-explicit-constructor)
  AddressHandle(ibv_ah* ah) : ah_(ah) {}                     // NOLINT(google-explicit-constructor)

  ibv_ah* get() const { return ah_; }
  explicit operator bool() const { return ah_ != nullptr; }
  auto operator<=>(const AddressHandle&) const = default;

 private:
  ibv_ah* ah_ = nullptr;
};

// Attributes of an address handle towards one peer NIC.
struct AhSpec {
  Gid dest_gid{};
  std::uint16_t dest_lid = 0;  // InfiniBand only; RoCE ignores it
  std::uint8_t gid_index = 0;  // local GID table index
  std::uint8_t port = 0;       // local port
  std::uint8_t service_level = 0;
  std::uint8_t hop_limit = 0;
  std::uint8_t traffic_class = 0;
  bool is_ib = false;  // the local port's link layer is InfiniBand
};

// What a successful completion reports.
struct Completion {
  std::uint32_t byte_len = 0;
  std::uint64_t wr_id = 0;
};

// What a receive completion was for.
enum class RecvOpcode : std::uint8_t { Send, WriteWithImm, Other };

// One receive completion, decoded while it was current. Of an error completion only the
// work-request id, the status and the vendor error are meaningful.
struct RecvCompletion {
  std::uint64_t wr_id = 0;
  std::uint32_t status = 0;  // 0 is success; otherwise the device's status number
  std::uint32_t vendor_err = 0;
  RecvOpcode opcode = RecvOpcode::Other;
  std::uint32_t raw_opcode = 0;  // the device's opcode number, for records
  std::uint32_t byte_len = 0;
  std::uint32_t imm = 0;  // as sent: immediates travel in host byte order
  bool ok() const { return status == 0; }
};

// One receive buffer to post: a single scatter entry and the work-request id it comes back with.
struct RecvBuffer {
  std::uint64_t addr = 0;
  std::uint32_t lkey = 0;
  std::uint32_t length = 0;
  std::uint64_t wr_id = 0;
};

// What a post of several receives did: the first `posted` went in; when that is not all of
// them, `error` is why the next one did not (the ones after it were not tried).
struct RecvPostOutcome {
  std::size_t posted = 0;
  std::optional<TransportError> error;
};

// One RDMA WRITE of a chain (post_dc_write_chain): a single scatter entry, signalled or not,
// with immediate data or not.
struct ChainWrite {
  std::uint64_t local_addr = 0;
  std::uint32_t lkey = 0;
  std::uint32_t length = 0;
  std::uint64_t remote_addr = 0;
  std::uint32_t rkey = 0;
  std::uint32_t imm = 0;  // travels as given, in host byte order
  bool with_imm = false;
  bool signaled = false;
};

// One send completion as its poller needs it to attribute the outcome: the request's id and,
// for a failure, its error; `flushed` marks a request that the initiator dropped unexecuted
// because an earlier one failed.
struct SendCompletion {
  std::uint64_t wr_id = 0;
  std::optional<TransportError> error;
  bool flushed = false;
};

class Transport {
 public:
  // Each post puts one signalled work request with one scatter entry on the DCI's send queue,
  // assembled in place through the extended interface (nothing is allocated unless it fails).
  static Result<void, TransportError> post_dc_op(const Dci& dci, DcOp op, AddressHandle ah, std::uint32_t remote_dctn,
                                                 std::uint64_t dc_key, std::uint64_t local_addr, std::uint32_t lkey,
                                                 std::uint64_t remote_addr, std::uint32_t rkey, std::uint32_t length,
                                                 std::uint64_t wr_id);

  // `imm_data` travels as given, in host byte order.
  static Result<void, TransportError> post_dc_write_imm(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn,
                                                        std::uint64_t dc_key, std::uint64_t local_addr,
                                                        std::uint32_t lkey, std::uint64_t remote_addr,
                                                        std::uint32_t rkey, std::uint32_t length,
                                                        std::uint32_t imm_data, std::uint64_t wr_id);

  // Posts `writes` in order to one destination as one chain of work requests (one doorbell),
  // write k with work-request id first_wr_id + k. All or nothing: when the chain is refused
  // none of it was posted. Only the requests marked signalled complete on success; a failed
  // one always completes, and so does every request behind it, flushed.
  static Result<void, TransportError> post_dc_write_chain(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn,
                                                          std::uint64_t dc_key, std::uint64_t first_wr_id,
                                                          std::span<const ChainWrite> writes);

  static Result<void, TransportError> post_dc_send(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn,
                                                   std::uint64_t dc_key, std::uint64_t local_addr, std::uint32_t lkey,
                                                   std::uint32_t length, std::uint64_t wr_id);

  static Result<void, TransportError> post_srq_recv(ibv_srq* srq, std::uint64_t addr, std::uint32_t lkey,
                                                    std::uint32_t length, std::uint64_t wr_id);

  // Posts `buffers` in order as chains of work requests, one verbs call per kRecvChain of
  // them (built on the stack), so that a batch costs one call, not one per buffer.
  static constexpr std::size_t kRecvChain = 64;
  static RecvPostOutcome post_srq_recvs(ibv_srq* srq, std::span<const RecvBuffer> buffers);

  // Waits for one completion and removes exactly that one. Busy-polls for the first 100 ms,
  // then yields between attempts. The limit is checked only while the CQ is empty, so a
  // completion that turns up late is still returned.
  static Result<Completion, TransportError> poll_cq(ibv_cq_ex* cq, std::chrono::nanoseconds timeout);

  // Waits for the completion of the work request `wr_id` and removes it. Completions of
  // other requests found before it are stale (left by a request whose wait already ended):
  // each is removed and dropped with a debug record, never reported as this one's outcome.
  // The limit runs from the call and is checked only while the CQ is empty.
  static Result<Completion, TransportError> poll_completion(ibv_cq_ex* cq, std::uint64_t wr_id,
                                                            std::chrono::nanoseconds timeout);

  // Takes the next send completion off `cq`, whichever request it is for; absent when the CQ
  // is empty.
  static std::optional<SendCompletion> try_send_completion(ibv_cq_ex* cq);
  // The same, waiting as poll_cq waits; PollTimeout when none came within `timeout`.
  static Result<SendCompletion, TransportError> next_send_completion(ibv_cq_ex* cq, std::chrono::nanoseconds timeout);

  // Takes up to out.size() completions off `cq` into `out` and returns how many. Polling is
  // ended before it returns, so the device counts them as consumed before the caller puts
  // any receive back: a CQ at least as deep as the receives that can be outstanding then
  // never overruns, however long the caller takes over each completion.
  static std::size_t drain_cq(ibv_cq_ex* cq, std::span<RecvCompletion> out);
  // drain_cq on the receive CQ of a DC target, which gets one entry per receive slot at least.
  static std::size_t drain_receives(const DctEndpoint& dct, std::span<RecvCompletion> out) {
    return drain_cq(dct.recv_cq().get(), out);
  }

  // InfiniBand without a destination LID is refused before any verbs call.
  static Result<AhOwner, TransportError> create_ah(ibv_pd* pd, const AhSpec& spec);

  // Null is ignored; the verb's result is not reported.
  static void destroy_ah(AhOwner ah);
};

}  // namespace morvane_core
