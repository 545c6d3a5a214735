/*
 * Builds RDMA work requests on a DCI's send queue, posts receive buffers to an SRQ, takes
 * completions off extended CQs and creates address handles. Each send-side post runs a fixed
 * sequence: start, id and flags, opcode, DC address, scatter entry, complete. The waiting calls
 * share one polling loop that removes a completion, offers it to an accept test and decodes it,
 * while draining reads a batch within a single poll session. Completion fields are copied out
 * before the poll session ends. No state is kept between calls; the caller's work-request ids tie
 * a completion to its post.
 */
#include "morvane-core/src/transport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/cpu_relax.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/os_error.h"

namespace morvane_core {

namespace {

constexpr std::string_view kTarget = "morvane_core::transport";

// Busy polling ends after this long; from then on each attempt yields first.
constexpr std::chrono::nanoseconds kSpinPhase = std::chrono::milliseconds(100);

// Steps 1 and 2 of every post: start the request and make it signalled with the caller's id.
inline void begin(ibv_qp_ex* qp, std::uint64_t wr_id) {
  verbs::wr_start(qp);
  // The opcode builder picks up both fields when it is called, so they have to be set after the
  // start and before the opcode.
  qp->wr_id = wr_id;
  qp->wr_flags = IBV_SEND_SIGNALED;
}

// The opcode call is already made; address, scatter entry, submit.
inline int finish(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn, std::uint64_t dc_key,
                  std::uint64_t local_addr, std::uint32_t lkey, std::uint32_t length) {
  // A DCI is not connected to one peer, so the target's address handle, DCT number and access key
  // go with each request.
  verbs::dv_wr_set_dc_addr(dci.dv_qp_ex(), ah.get(), remote_dctn, dc_key);
  verbs::wr_set_sge(dci.qp_ex(), lkey, local_addr, length);
  // The builder calls return nothing; an error met in any of them surfaces here, and until this
  // call nothing is handed to the NIC.
  return verbs::wr_complete(dci.qp_ex());
}

}  // namespace

Result<void, TransportError> Transport::post_dc_op(const Dci& dci, DcOp op, AddressHandle ah, std::uint32_t remote_dctn,
                                                   std::uint64_t dc_key, std::uint64_t local_addr, std::uint32_t lkey,
                                                   std::uint64_t remote_addr, std::uint32_t rkey, std::uint32_t length,
                                                   std::uint64_t wr_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  begin(qp, wr_id);
  if (op == DcOp::Write) {
    verbs::wr_rdma_write(qp, rkey, remote_addr);
  } else {
    verbs::wr_rdma_read(qp, rkey, remote_addr);
  }
  if (int r = finish(dci, ah, remote_dctn, dc_key, local_addr, lkey, length); r != 0) {
    return fail(TransportError::PostFailed{fmt::format("ibv_wr_complete returned {}", r)});
  }
  return {};
}

// Unlike a plain write, this consumes a receive at the peer, where drain_cq reports it as
// WriteWithImm together with the immediate.
Result<void, TransportError> Transport::post_dc_write_imm(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn,
                                                          std::uint64_t dc_key, std::uint64_t local_addr,
                                                          std::uint32_t lkey, std::uint64_t remote_addr,
                                                          std::uint32_t rkey, std::uint32_t length,
                                                          std::uint32_t imm_data, std::uint64_t wr_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  begin(qp, wr_id);
  // No byte-order conversion: immediates are host order on every node.
  verbs::wr_rdma_write_imm(qp, rkey, remote_addr, static_cast<__be32>(imm_data));
  if (int r = finish(dci, ah, remote_dctn, dc_key, local_addr, lkey, length); r != 0) {
    return fail(TransportError::PostFailed{fmt::format("ibv_wr_complete (write_imm) returned {}", r)});
  }
  return {};
}

Result<void, TransportError> Transport::post_dc_write_chain(const Dci& dci, AddressHandle ah,
                                                            std::uint32_t remote_dctn, std::uint64_t dc_key,
                                                            std::uint64_t first_wr_id,
                                                            std::span<const ChainWrite> writes) {
  ibv_qp_ex* qp = dci.qp_ex();
  // Held in locals: the builders are calls through pointers, after which the compiler would
  // otherwise load these again for every request.
  mlx5dv_qp_ex* const dv = dci.dv_qp_ex();
  ibv_ah* const address = ah.get();
  // One start and one completion call bracket the whole chain, which is what makes it a single
  // submission that is accepted or refused as a whole.
  verbs::wr_start(qp);
  std::uint64_t wr_id = first_wr_id;
  for (const ChainWrite& w : writes) {
    // Ids count up for unsignalled writes too: with first_wr_id 100 and three writes they are 100,
    // 101 and 102. A failure reported for 101 therefore points at writes[1].
    qp->wr_id = wr_id++;
    // The flags persist on the QP from one request to the next, so they are assigned each time, 0
    // included.
    qp->wr_flags = w.signaled ? IBV_SEND_SIGNALED : 0;
    if (w.with_imm) [[unlikely]] {
      verbs::wr_rdma_write_imm(qp, w.rkey, w.remote_addr, static_cast<__be32>(w.imm));
    } else {
      verbs::wr_rdma_write(qp, w.rkey, w.remote_addr);
    }
    // The address belongs to the request opened by the opcode call above, so it is repeated for
    // each write even though the destination is the same.
    verbs::dv_wr_set_dc_addr(dv, address, remote_dctn, dc_key);
    verbs::wr_set_sge(qp, w.lkey, w.local_addr, w.length);
  }
  if (int r = verbs::wr_complete(qp); r != 0) {
    return fail(TransportError::PostFailed{fmt::format("ibv_wr_complete (chain of {}) returned {}", writes.size(), r)});
  }
  return {};
}

// Takes no remote address or key: the data lands in whichever receive buffer the peer's SRQ
// supplies.
Result<void, TransportError> Transport::post_dc_send(const Dci& dci, AddressHandle ah, std::uint32_t remote_dctn,
                                                     std::uint64_t dc_key, std::uint64_t local_addr, std::uint32_t lkey,
                                                     std::uint32_t length, std::uint64_t wr_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  begin(qp, wr_id);
  verbs::wr_send(qp);
  if (int r = finish(dci, ah, remote_dctn, dc_key, local_addr, lkey, length); r != 0) {
    return fail(TransportError::PostFailed{fmt::format("ibv_wr_complete (send) returned {}", r)});
  }
  return {};
}

namespace {

// ibv_post_srq_recv returns the error number itself, so the text comes from `r` and not from
// errno.
TransportError srq_post_failed(int r) {
  return TransportError{
      TransportError::PostFailed{fmt::format("ibv_post_srq_recv returned {}: {}", r, os_error_text(r))}};
}

}  // namespace

Result<void, TransportError> Transport::post_srq_recv(ibv_srq* srq, std::uint64_t addr, std::uint32_t lkey,
                                                      std::uint32_t length, std::uint64_t wr_id) {
  // A batch of one on the stack; it has to live only until the call below returns.
  const RecvBuffer buffer{addr, lkey, length, wr_id};
  RecvPostOutcome out = post_srq_recvs(srq, std::span(&buffer, 1));
  if (out.error) return fail(std::move(*out.error));
  return {};
}

RecvPostOutcome Transport::post_srq_recvs(ibv_srq* srq, std::span<const RecvBuffer> buffers) {
  RecvPostOutcome out;
  std::array<ibv_sge, kRecvChain> sges;
  std::array<ibv_recv_wr, kRecvChain> wrs;
  // An empty span skips the loop: nothing posted, no error, no verbs call. Otherwise 150 buffers
  // go in as chains of 64, 64 and 22.
  while (out.posted < buffers.size()) {
    const std::size_t n = std::min(kRecvChain, buffers.size() - out.posted);
    for (std::size_t i = 0; i < n; ++i) {
      const RecvBuffer& b = buffers[out.posted + i];
      sges[i] = ibv_sge{b.addr, b.length, b.lkey};
      wrs[i] = ibv_recv_wr{};
      wrs[i].wr_id = b.wr_id;
      // The arrays are reused by each chain, so the null link at the last entry in use keeps the
      // provider from running on into entries of an earlier chain or ones never filled.
      wrs[i].next = i + 1 < n ? &wrs[i + 1] : nullptr;
      wrs[i].sg_list = &sges[i];
      wrs[i].num_sge = 1;
    }
    ibv_recv_wr* bad = nullptr;
    if (int r = verbs::post_srq_recv(srq, wrs.data(), &bad); r != 0) {
      // The requests before the one reported went in; a provider that names none (or one not
      // in the chain) is taken to have posted none.
      std::size_t done = 0;
      if (bad != nullptr && bad >= wrs.data() && bad < wrs.data() + n)
        done = static_cast<std::size_t>(bad - wrs.data());
      // Example: if the second chain stops at its entry 5, posted becomes 64 + 5 = 69, and the
      // error concerns buffers[69]. The caller can resume from that index.
      out.posted += done;
      out.error = srq_post_failed(r);
      return out;
    }
    out.posted += n;
  }
  return out;
}

namespace {

// One completion removed from the CQ, success or not.
struct Taken {
  ibv_wc_status status;
  std::uint32_t vendor_err;
  std::uint32_t byte_len;
  std::uint64_t wr_id;
};

std::optional<Taken> take_one(ibv_cq_ex* cq) {
  ibv_poll_cq_attr attr{};
  // ENOENT (empty) and any other failure both mean: nothing to take yet. Only a
  // successful start leaves a current completion, and only then is end_poll due.
  if (verbs::start_poll(cq, &attr) != 0) return std::nullopt;
  // The vendor error means something only for a failed completion.
  const ibv_wc_status status = cq->status;
  // The CQ's fields and read calls describe the current completion only, so everything is copied
  // before end_poll gives it up.
  const Taken t{status, status == IBV_WC_SUCCESS ? 0u : verbs::wc_read_vendor_err(cq), verbs::wc_read_byte_len(cq),
                cq->wr_id};
  verbs::end_poll(cq);
  return t;
}

// A failure carries status and vendor error but not the work-request id; callers that need the id
// of a failed request use the SendCompletion path instead.
Result<Completion, TransportError> outcome_of(const Taken& t) {
  if (t.status != IBV_WC_SUCCESS) {
    return fail(TransportError::CompletionError{static_cast<std::uint32_t>(t.status), t.vendor_err});
  }
  return Completion{t.byte_len, t.wr_id};
}

// Waits (spinning for the first 100 ms, then yielding) until `accept` takes a completion,
// which `decode` turns into the result.
template <class Out, class Accept, class Decode>
Result<Out, TransportError> wait_taken(ibv_cq_ex* cq, std::chrono::nanoseconds timeout, Accept&& accept,
                                       Decode&& decode) {
  using Clock = std::chrono::steady_clock;
  // Reading the clock costs more than an empty poll, and most completions come within a few
  // polls: the clock starts, and is read again, only every kPollsPerClockRead empty polls.
  constexpr unsigned kPollsPerClockRead = 16;
  // Counts empty polls over the whole wait; completions that `accept` turns down do not add to it.
  unsigned empty = 0;
  std::optional<Clock::time_point> start;
  for (;;) {
    if (std::optional<Taken> t = take_one(cq)) {
      if (accept(*t)) return decode(*t);
      // Goes straight to the next poll without looking at the clock, so a run of refused
      // completions is cleared without pausing.
      continue;
    }
    if (++empty % kPollsPerClockRead != 0) {
      cpu_relax();
      continue;
    }
    const Clock::time_point now = Clock::now();
    // The first reading, at the 16th empty poll, gives an elapsed time of 0, so even a zero
    // timeout cannot expire before the 32nd.
    if (!start) start = now;
    const auto elapsed = now - *start;
    if (elapsed > timeout) return fail(TransportError::PollTimeout{timeout});
    if (elapsed < kSpinPhase) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

template <class Accept>
Result<Completion, TransportError> wait_for(ibv_cq_ex* cq, std::chrono::nanoseconds timeout, Accept&& accept) {
  return wait_taken<Completion>(cq, timeout, std::forward<Accept>(accept), outcome_of);
}

// The error is stored beside the id instead of replacing it, so a failed request can still be
// attributed.
SendCompletion send_completion_of(const Taken& t) {
  SendCompletion c;
  c.wr_id = t.wr_id;
  if (t.status != IBV_WC_SUCCESS) {
    c.error = TransportError{TransportError::CompletionError{static_cast<std::uint32_t>(t.status), t.vendor_err}};
    c.flushed = t.status == IBV_WC_WR_FLUSH_ERR;
  }
  return c;
}

}  // namespace

std::optional<SendCompletion> Transport::try_send_completion(ibv_cq_ex* cq) {
  if (std::optional<Taken> t = take_one(cq)) return send_completion_of(*t);
  return std::nullopt;
}

Result<SendCompletion, TransportError> Transport::next_send_completion(ibv_cq_ex* cq,
                                                                       std::chrono::nanoseconds timeout) {
  // Accepts whatever comes first. Since a failed request arrives as a value with its error set, a
  // failed Result here means the timeout alone.
  return wait_taken<SendCompletion>(
      cq, timeout, [](const Taken&) { return true; }, send_completion_of);
}

Result<Completion, TransportError> Transport::poll_cq(ibv_cq_ex* cq, std::chrono::nanoseconds timeout) {
  return wait_for(cq, timeout, [](const Taken&) { return true; });
}

// Matching is by id alone, so an id must not be reused while an older completion with it may still
// arrive. Completions of other requests are lost to the caller, so this does not suit a CQ on
// which several outcomes are awaited.
Result<Completion, TransportError> Transport::poll_completion(ibv_cq_ex* cq, std::uint64_t wr_id,
                                                              std::chrono::nanoseconds timeout) {
  return wait_for(cq, timeout, [wr_id](const Taken& t) {
    if (t.wr_id == wr_id) return true;
    log::debug(kTarget, "discarded a stale completion: wr_id={} status={} while waiting for wr_id={}", t.wr_id,
               static_cast<int>(t.status), wr_id);
    return false;
  });
}

std::size_t Transport::drain_cq(ibv_cq_ex* cq, std::span<RecvCompletion> out) {
  // The loop below fills out[0] before it tests the size, so an empty span has to leave first.
  if (out.empty()) return 0;
  ibv_poll_cq_attr attr{};
  // Empty (ENOENT) or failing alike: nothing taken, and no end_poll is due.
  if (verbs::start_poll(cq, &attr) != 0) return 0;
  std::size_t n = 0;
  // Room is tested before next_poll, because a successful next_poll makes another completion
  // current and end_poll would then consume it unseen. With room for 2 and 5 waiting, 2 are taken
  // and 3 stay queued.
  do {
    RecvCompletion& c = out[n++];
    c.wr_id = cq->wr_id;
    c.status = static_cast<std::uint32_t>(cq->status);
    c.vendor_err = verbs::wc_read_vendor_err(cq);
    // The caller may pass the same span again, so the fields that are read only on success are
    // reset first and cannot show values from an earlier batch.
    c.opcode = RecvOpcode::Other;
    c.raw_opcode = 0;
    c.byte_len = 0;
    c.imm = 0;
    if (cq->status == IBV_WC_SUCCESS) {
      const ibv_wc_opcode opcode = verbs::wc_read_opcode(cq);
      c.raw_opcode = static_cast<std::uint32_t>(opcode);
      c.byte_len = verbs::wc_read_byte_len(cq);
      if (opcode == IBV_WC_RECV) {
        c.opcode = RecvOpcode::Send;
      } else if (opcode == IBV_WC_RECV_RDMA_WITH_IMM) {
        c.opcode = RecvOpcode::WriteWithImm;
        // Undoes the cast made when posting, with no byte swap on either side. For other opcodes
        // imm stays 0, while raw_opcode and byte_len are still recorded.
        c.imm = static_cast<std::uint32_t>(verbs::wc_read_imm_data(cq));
      }
    }
  } while (n < out.size() && verbs::next_poll(cq) == 0);
  verbs::end_poll(cq);
  return n;
}

Result<AhOwner, TransportError> Transport::create_ah(ibv_pd* pd, const AhSpec& spec) {
  ibv_ah_attr attr{};
  attr.sl = spec.service_level;
  attr.port_num = spec.port;
  if (spec.is_ib) {
    if (spec.dest_lid == 0) {
      return fail(
          TransportError::AhFailed{"InfiniBand peer has no destination LID; the peer did not advertise one, or its "
                                   "subnet manager has not assigned it"});
    }
    // Within an InfiniBand subnet the LID is enough to route by, so no global header is sent and
    // the spec's GID fields are not used.
    attr.is_global = 0;
    attr.dlid = spec.dest_lid;
  } else {
    // RoCE has no LIDs: the peer is named by its GID, which travels in the global header, so the
    // header is mandatory here.
    attr.is_global = 1;
    std::memcpy(attr.grh.dgid.raw, spec.dest_gid.data(), sizeof(attr.grh.dgid.raw));
    attr.grh.sgid_index = spec.gid_index;
    attr.grh.hop_limit = spec.hop_limit;
    attr.grh.traffic_class = spec.traffic_class;
  }
  // Owned from the start, so the handle is released on any path that does not return it.
  AhOwner ah(verbs::api().create_ah(pd, &attr));
  if (!ah) {
    return fail(TransportError::AhFailed{fmt::format("ibv_create_ah failed: {}", os_error_text(errno))});
  }
  return ah;
}

// Takes the owner by value, so the caller has to move it in. AddressHandle copies borrowed from it
// dangle afterwards and must not be used for further posts.
void Transport::destroy_ah(AhOwner ah) {
  // The owner's deleter calls ibv_destroy_ah (result ignored) and skips a null handle.
  ah.reset();
}

}  // namespace morvane_core
