// Putting work on the NIC and taking completions off it. Stateless: every call gets the verbs
// objects it acts on. No locks: the caller holds the DCI (and so its CQ) exclusively.
#pragma once

#include <chrono>
#include <cstdint>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "verbs/loader.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/transport_error.h"
#include "morvane-core/src/verbs_owners.h"

namespace morvane_core {

// Opcode of post_dc_op. Any value other than Write reads.
enum class DcOp : std::uint32_t { Write = 0, Read = 1 };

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

class Transport {
 public:
  // Each post puts one signalled work request with one scatter entry on the DCI's send queue,
  // assembled in place through the extended interface (nothing is allocated unless it fails).
  static Result<void, TransportError> post_dc_op(const Dci& dci, DcOp op, ibv_ah* ah,
                                                 std::uint32_t remote_dctn, std::uint64_t dc_key,
                                                 std::uint64_t local_addr, std::uint32_t lkey,
                                                 std::uint64_t remote_addr, std::uint32_t rkey,
                                                 std::uint32_t length, std::uint64_t wr_id);

  // `imm_data` travels as given, in host byte order.
  static Result<void, TransportError> post_dc_write_imm(
      const Dci& dci, ibv_ah* ah, std::uint32_t remote_dctn, std::uint64_t dc_key,
      std::uint64_t local_addr, std::uint32_t lkey, std::uint64_t remote_addr, std::uint32_t rkey,
      std::uint32_t length, std::uint32_t imm_data, std::uint64_t wr_id);

  static Result<void, TransportError> post_dc_send(const Dci& dci, ibv_ah* ah,
                                                   std::uint32_t remote_dctn, std::uint64_t dc_key,
                                                   std::uint64_t local_addr, std::uint32_t lkey,
                                                   std::uint32_t length, std::uint64_t wr_id);

  static Result<void, TransportError> post_srq_recv(ibv_srq* srq, std::uint64_t addr,
                                                    std::uint32_t lkey, std::uint32_t length,
                                                    std::uint64_t wr_id);

  // Waits for one completion and removes exactly that one. Busy-polls for the first 100 ms,
  // then yields between attempts. The limit is checked only while the CQ is empty, so a
  // completion that turns up late is still returned.
  static Result<Completion, TransportError> poll_cq(ibv_cq_ex* cq,
                                                    std::chrono::nanoseconds timeout);

  // InfiniBand without a destination LID is refused before any verbs call.
  static Result<AhOwner, TransportError> create_ah(ibv_pd* pd, const AhSpec& spec);

  // Null is ignored; the verb's result is not reported.
  static void destroy_ah(AhOwner ah);
};

}  // namespace morvane_core
