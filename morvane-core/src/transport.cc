#include "morvane-core/src/transport.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "morvane-core/src/os_error.h"

namespace morvane_core {

namespace {

// Busy polling ends after this long; from then on each attempt yields first.
constexpr std::chrono::nanoseconds kSpinPhase = std::chrono::milliseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Steps 1 and 2 of every post: start the request and make it signalled with the caller's id.
inline void begin(ibv_qp_ex* qp, std::uint64_t wr_id) {
  verbs::wr_start(qp);
  qp->wr_id = wr_id;
  qp->wr_flags = IBV_SEND_SIGNALED;
}

// The opcode call is already made; address, scatter entry, submit.
inline int finish(const Dci& dci, ibv_ah* ah, std::uint32_t remote_dctn, std::uint64_t dc_key,
                  std::uint64_t local_addr, std::uint32_t lkey, std::uint32_t length) {
  verbs::dv_wr_set_dc_addr(dci.dv_qp_ex(), ah, remote_dctn, dc_key);
  verbs::wr_set_sge(dci.qp_ex(), lkey, local_addr, length);
  return verbs::wr_complete(dci.qp_ex());
}

}  // namespace

Result<void, TransportError> Transport::post_dc_op(const Dci& dci, DcOp op, ibv_ah* ah,
                                                   std::uint32_t remote_dctn,
                                                   std::uint64_t dc_key, std::uint64_t local_addr,
                                                   std::uint32_t lkey, std::uint64_t remote_addr,
                                                   std::uint32_t rkey, std::uint32_t length,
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

Result<void, TransportError> Transport::post_dc_write_imm(
    const Dci& dci, ibv_ah* ah, std::uint32_t remote_dctn, std::uint64_t dc_key,
    std::uint64_t local_addr, std::uint32_t lkey, std::uint64_t remote_addr, std::uint32_t rkey,
    std::uint32_t length, std::uint32_t imm_data, std::uint64_t wr_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  begin(qp, wr_id);
  // No byte-order conversion: immediates are host order on every node.
  verbs::wr_rdma_write_imm(qp, rkey, remote_addr, static_cast<__be32>(imm_data));
  if (int r = finish(dci, ah, remote_dctn, dc_key, local_addr, lkey, length); r != 0) {
    return fail(
        TransportError::PostFailed{fmt::format("ibv_wr_complete (write_imm) returned {}", r)});
  }
  return {};
}

Result<void, TransportError> Transport::post_dc_send(const Dci& dci, ibv_ah* ah,
                                                     std::uint32_t remote_dctn,
                                                     std::uint64_t dc_key,
                                                     std::uint64_t local_addr, std::uint32_t lkey,
                                                     std::uint32_t length, std::uint64_t wr_id) {
  ibv_qp_ex* qp = dci.qp_ex();
  begin(qp, wr_id);
  verbs::wr_send(qp);
  if (int r = finish(dci, ah, remote_dctn, dc_key, local_addr, lkey, length); r != 0) {
    return fail(TransportError::PostFailed{fmt::format("ibv_wr_complete (send) returned {}", r)});
  }
  return {};
}

Result<void, TransportError> Transport::post_srq_recv(ibv_srq* srq, std::uint64_t addr,
                                                      std::uint32_t lkey, std::uint32_t length,
                                                      std::uint64_t wr_id) {
  ibv_sge sge{};
  sge.addr = addr;
  sge.length = length;
  sge.lkey = lkey;
  ibv_recv_wr wr{};
  wr.wr_id = wr_id;
  wr.next = nullptr;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  if (int r = verbs::post_srq_recv(srq, &wr, &bad); r != 0) {
    return fail(TransportError::PostFailed{
        fmt::format("ibv_post_srq_recv returned {}: {}", r, os_error_text(r))});
  }
  return {};
}

Result<Completion, TransportError> Transport::poll_cq(ibv_cq_ex* cq,
                                                      std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    ibv_poll_cq_attr attr{};
    // ENOENT (empty) and any other failure both mean: nothing to take yet. Only a
    // successful start leaves a current completion, and only then is end_poll due.
    if (verbs::start_poll(cq, &attr) == 0) {
      const ibv_wc_status status = cq->status;
      const std::uint64_t wr_id = cq->wr_id;
      const std::uint32_t byte_len = verbs::wc_read_byte_len(cq);
      const std::uint32_t vendor_err = verbs::wc_read_vendor_err(cq);
      verbs::end_poll(cq);
      if (status != IBV_WC_SUCCESS) {
        return fail(TransportError::CompletionError{static_cast<std::uint32_t>(status),
                                                    vendor_err});
      }
      return Completion{byte_len, wr_id};
    }
    const auto elapsed = Clock::now() - start;
    if (elapsed > timeout) return fail(TransportError::PollTimeout{timeout});
    if (elapsed < kSpinPhase) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

Result<AhOwner, TransportError> Transport::create_ah(ibv_pd* pd, const AhSpec& spec) {
  ibv_ah_attr attr{};
  attr.sl = spec.service_level;
  attr.port_num = spec.port;
  if (spec.is_ib) {
    if (spec.dest_lid == 0) {
      return fail(TransportError::AhFailed{
          "InfiniBand peer has no destination LID; the peer did not advertise one, or its "
          "subnet manager has not assigned it"});
    }
    attr.is_global = 0;
    attr.dlid = spec.dest_lid;
  } else {
    attr.is_global = 1;
    std::memcpy(attr.grh.dgid.raw, spec.dest_gid.data(), sizeof(attr.grh.dgid.raw));
    attr.grh.sgid_index = spec.gid_index;
    attr.grh.hop_limit = spec.hop_limit;
    attr.grh.traffic_class = spec.traffic_class;
  }
  AhOwner ah(verbs::api().create_ah(pd, &attr));
  if (!ah) {
    return fail(
        TransportError::AhFailed{fmt::format("ibv_create_ah failed: {}", os_error_text(errno))});
  }
  return ah;
}

void Transport::destroy_ah(AhOwner ah) {
  // The owner's deleter calls ibv_destroy_ah (result ignored) and skips a null handle.
  ah.reset();
}

}  // namespace morvane_core
