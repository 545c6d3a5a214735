// Small RAII layer over raw rdma-core verbs, shared by the fabric conformance tests, their
// helper process and the benchmark. It calls only the public rdma-core API (and
// softfabric.h for faults and counters), so each user reads as a program written for real
// mlx5 hardware. Failures are reported through SFT_FAIL(), a stream: gtest's ADD_FAILURE()
// in tests (fabric_fixture.h), a line on stderr elsewhere.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "softfabric/include/softfabric.h"

#ifndef SFT_FAIL
namespace sft {
struct StderrLine {
  std::ostringstream out;
  ~StderrLine() { fprintf(stderr, "%s\n", out.str().c_str()); }
  template <class T>
  StderrLine& operator<<(const T& v) {
    out << v;
    return *this;
  }
};
}  // namespace sft
#define SFT_FAIL() ::sft::StderrLine()
#endif

namespace sft {

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};

inline void destroy_cq_ex(ibv_cq_ex* cq) { ibv_destroy_cq(ibv_cq_ex_to_cq(cq)); }

using DeviceList = std::unique_ptr<ibv_device*, Deleter<ibv_free_device_list>>;
using Context = std::unique_ptr<ibv_context, Deleter<ibv_close_device>>;
using Pd = std::unique_ptr<ibv_pd, Deleter<ibv_dealloc_pd>>;
using Mr = std::unique_ptr<ibv_mr, Deleter<ibv_dereg_mr>>;
using Cq = std::unique_ptr<ibv_cq, Deleter<ibv_destroy_cq>>;
using CqEx = std::unique_ptr<ibv_cq_ex, Deleter<destroy_cq_ex>>;
using Srq = std::unique_ptr<ibv_srq, Deleter<ibv_destroy_srq>>;
using Qp = std::unique_ptr<ibv_qp, Deleter<ibv_destroy_qp>>;
using Ah = std::unique_ptr<ibv_ah, Deleter<ibv_destroy_ah>>;

constexpr uint64_t kDcKey = 0x5eed'cafe'0000'0001ULL;
constexpr int kAllAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// Test data: byte i of a buffer filled with `seed`. Not periodic at small strides, so a
// shifted or truncated copy shows.
inline uint8_t pattern_byte(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed + i * 7 + (i >> 8)); }

// Anonymous private pages, as the library maps its buffers. Unmapped on destruction;
// a Buffer must outlive every MR over it (declare it first).
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t len) : len_(len) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) ptr_ = static_cast<uint8_t*>(p);
  }
  Buffer(Buffer&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  ~Buffer() { reset(); }
  uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }
  uint64_t addr() const { return reinterpret_cast<uintptr_t>(ptr_); }
  void fill(uint8_t seed) {
    for (size_t i = 0; i < len_; ++i) ptr_[i] = pattern_byte(seed, i);
  }

 private:
  void reset() {
    if (ptr_ != nullptr) munmap(ptr_, len_);
    ptr_ = nullptr;
  }
  uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

// A buffer and its registration, MR released before the pages.
struct Region {
  Buffer buf;
  Mr mr;
  uint32_t lkey() const { return mr->lkey; }
  uint32_t rkey() const { return mr->rkey; }
  uint64_t addr() const { return buf.addr(); }
  uint8_t* data() const { return buf.data(); }
};

// One device: context, protection domain, port 1 attributes and the GID used for traffic.
struct Host {
  Context ctx;
  Pd pd;
  ibv_port_attr port{};
  uint8_t port_num = 1;
  uint8_t gid_index = 0;
  ibv_gid gid{};
  bool is_ib() const { return port.link_layer == IBV_LINK_LAYER_INFINIBAND; }
};

// Opens device `name` ("" = the first one). Empty Host on failure, reported to gtest.
inline Host open_host(const std::string& name = "mlx5_0") {
  Host h;
  int n = 0;
  DeviceList list(ibv_get_device_list(&n));
  if (!list) {
    SFT_FAIL() << "ibv_get_device_list: " << strerror(errno);
    return h;
  }
  ibv_device* dev = nullptr;
  for (int i = 0; i < n; ++i) {
    if (name.empty() || name == ibv_get_device_name(list.get()[i])) {
      dev = list.get()[i];
      break;
    }
  }
  if (dev == nullptr) {
    SFT_FAIL() << "no device " << name;
    return h;
  }
  h.ctx.reset(ibv_open_device(dev));
  if (!h.ctx) {
    SFT_FAIL() << "ibv_open_device: " << strerror(errno);
    return h;
  }
  h.pd.reset(ibv_alloc_pd(h.ctx.get()));
  if (!h.pd) {
    SFT_FAIL() << "ibv_alloc_pd: " << strerror(errno);
    return h;
  }
  if (ibv_query_port(h.ctx.get(), h.port_num, &h.port) != 0) {
    SFT_FAIL() << "ibv_query_port: " << strerror(errno);
    return h;
  }
  // RoCE: the IPv4-mapped RoCE v2 entry (index 1 in the default topology); IB: index 0.
  h.gid_index = h.is_ib() ? 0 : 1;
  if (ibv_query_gid(h.ctx.get(), h.port_num, h.gid_index, &h.gid) != 0) {
    SFT_FAIL() << "ibv_query_gid: " << strerror(errno);
  }
  return h;
}

inline Region make_region(const Host& h, size_t len, int access = kAllAccess) {
  Region r;
  r.buf = Buffer(len);
  if (r.buf.data() == nullptr) {
    SFT_FAIL() << "mmap " << len;
    return r;
  }
  r.mr.reset(ibv_reg_mr(h.pd.get(), r.buf.data(), len, access));
  if (!r.mr) SFT_FAIL() << "ibv_reg_mr: " << strerror(errno);
  return r;
}

constexpr uint64_t kCqWcFlags =
    IBV_WC_EX_WITH_BYTE_LEN | IBV_WC_EX_WITH_IMM | IBV_WC_EX_WITH_QP_NUM | IBV_WC_EX_WITH_SRC_QP;

inline CqEx make_cq(const Host& h, int depth) {
  ibv_cq_init_attr_ex attr{};
  attr.cqe = static_cast<uint32_t>(depth);
  attr.wc_flags = kCqWcFlags;
  CqEx cq(ibv_create_cq_ex(h.ctx.get(), &attr));
  if (!cq) SFT_FAIL() << "ibv_create_cq_ex: " << strerror(errno);
  return cq;
}

// A completion as the extended polling interface reports it.
struct Completion {
  uint64_t wr_id = 0;
  ibv_wc_status status = IBV_WC_SUCCESS;
  ibv_wc_opcode opcode = IBV_WC_SEND;
  uint32_t vendor_err = 0;
  uint32_t byte_len = 0;
  uint32_t qp_num = 0;
  uint32_t src_qp = 0;
  unsigned wc_flags = 0;
  uint32_t imm = 0;  // as delivered, no byte-order conversion
};

inline Completion read_current(ibv_cq_ex* cq) {
  Completion c;
  c.wr_id = cq->wr_id;
  c.status = cq->status;
  c.opcode = ibv_wc_read_opcode(cq);
  c.vendor_err = ibv_wc_read_vendor_err(cq);
  c.wc_flags = ibv_wc_read_wc_flags(cq);
  if (c.status == IBV_WC_SUCCESS) {
    c.byte_len = ibv_wc_read_byte_len(cq);
    c.qp_num = ibv_wc_read_qp_num(cq);
    c.src_qp = ibv_wc_read_src_qp(cq);
    if (c.wc_flags & IBV_WC_WITH_IMM) c.imm = ibv_wc_read_imm_data(cq);
  }
  return c;
}

// Takes one completion, waiting up to `timeout`.
inline std::optional<Completion> poll_one(ibv_cq_ex* cq,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ibv_poll_cq_attr attr{};
  for (;;) {
    int rc = ibv_start_poll(cq, &attr);
    if (rc == 0) {
      Completion c = read_current(cq);
      ibv_end_poll(cq);
      return c;
    }
    if (rc != ENOENT) {
      SFT_FAIL() << "ibv_start_poll returned " << rc;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::yield();
  }
}

// Waits for one async event on the context, without blocking forever.
inline std::optional<ibv_async_event> next_async_event(ibv_context* ctx, int timeout_ms) {
  pollfd pfd{ctx->async_fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  ibv_async_event ev{};
  if (ibv_get_async_event(ctx, &ev) != 0) return std::nullopt;
  ibv_ack_async_event(&ev);
  return ev;
}

// True when no completion is queued now.
inline bool cq_empty(ibv_cq_ex* cq) {
  ibv_poll_cq_attr attr{};
  int rc = ibv_start_poll(cq, &attr);
  if (rc == 0) {
    ibv_end_poll(cq);
    return false;
  }
  return true;
}

// Plain mlx5 DCT over an SRQ. Members in dependency order: the QP goes first.
struct Target {
  CqEx send_cq;
  CqEx recv_cq;
  Srq srq;
  Qp qp;
  uint32_t dctn() const { return qp->qp_num; }
};

struct Initiator {
  CqEx cq;
  CqEx recv_cq;
  Qp qp;
  ibv_qp_ex* qpx = nullptr;
  mlx5dv_qp_ex* mqpx = nullptr;
};

inline Srq make_srq(const Host& h, uint32_t max_wr) {
  ibv_srq_init_attr attr{};
  attr.attr.max_wr = max_wr;
  attr.attr.max_sge = 1;
  Srq srq(ibv_create_srq(h.pd.get(), &attr));
  if (!srq) SFT_FAIL() << "ibv_create_srq: " << strerror(errno);
  return srq;
}

inline ibv_qp* create_dct_qp(const Host& h, ibv_cq* send_cq, ibv_cq* recv_cq, ibv_srq* srq, uint64_t key) {
  ibv_qp_init_attr_ex attr{};
  attr.qp_type = IBV_QPT_DRIVER;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD;
  attr.pd = h.pd.get();
  attr.send_cq = send_cq;
  attr.recv_cq = recv_cq;
  attr.srq = srq;
  attr.cap.max_recv_sge = 1;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
  dv.dc_init_attr.dct_access_key = key;
  return mlx5dv_create_qp(h.ctx.get(), &attr, &dv);
}

inline ibv_qp* create_dci_qp(const Host& h, ibv_cq* send_cq, ibv_cq* recv_cq, uint32_t sq_depth = 64) {
  ibv_qp_init_attr_ex attr{};
  attr.qp_type = IBV_QPT_DRIVER;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  attr.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_RDMA_READ;
  attr.pd = h.pd.get();
  attr.send_cq = send_cq;
  attr.recv_cq = recv_cq;
  attr.cap.max_send_wr = sq_depth;
  attr.cap.max_send_sge = 1;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
  return mlx5dv_create_qp(h.ctx.get(), &attr, &dv);
}

inline ibv_ah_attr self_av(const Host& h) {
  ibv_ah_attr av{};
  av.is_global = 1;
  av.grh.dgid = h.gid;
  av.grh.sgid_index = h.gid_index;
  av.grh.hop_limit = 64;
  av.port_num = h.port_num;
  if (h.is_ib()) {
    av.is_global = 0;
    av.dlid = h.port.lid;
  }
  return av;
}

// The masks below are the ones mlx5 hardware demands for each DC transition.
constexpr int kDctInitMask = IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT;
constexpr int kDctRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER;
constexpr int kDciInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT;
constexpr int kDciRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU;
constexpr int kDciRtsMask =
    IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;

inline ibv_qp_attr dct_init_attr(const Host& h) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.qp_access_flags = kAllAccess;
  a.pkey_index = 0;
  a.port_num = h.port_num;
  return a;
}
inline ibv_qp_attr dct_rtr_attr(const Host& h) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = h.port.active_mtu;
  a.ah_attr = self_av(h);
  a.min_rnr_timer = 1;
  return a;
}
inline ibv_qp_attr dci_init_attr(const Host& h) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.pkey_index = 0;
  a.port_num = h.port_num;
  return a;
}
inline ibv_qp_attr dci_rtr_attr(const Host& h) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = h.port.active_mtu;
  a.ah_attr = self_av(h);
  return a;
}
inline ibv_qp_attr dci_rts_attr(uint8_t retry_cnt = 7, uint8_t rnr_retry = 7, uint8_t timeout = 14) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RTS;
  a.timeout = timeout;
  a.retry_cnt = retry_cnt;
  a.rnr_retry = rnr_retry;
  a.sq_psn = 0;
  a.max_rd_atomic = 1;
  return a;
}

inline int modify(ibv_qp* qp, ibv_qp_attr a, int mask) {
  int rc = ibv_modify_qp(qp, &a, mask);
  return rc;
}

inline ibv_qp_state qp_state(ibv_qp* qp) {
  ibv_qp_attr a{};
  ibv_qp_init_attr init{};
  if (ibv_query_qp(qp, &a, IBV_QP_STATE, &init) != 0) return static_cast<ibv_qp_state>(-1);
  return a.qp_state;
}

inline bool dci_to_rts(const Host& h, ibv_qp* qp, uint8_t retry_cnt = 7, uint8_t rnr_retry = 7) {
  return modify(qp, dci_init_attr(h), kDciInitMask) == 0 && modify(qp, dci_rtr_attr(h), kDciRtrMask) == 0 &&
         modify(qp, dci_rts_attr(retry_cnt, rnr_retry), kDciRtsMask) == 0;
}

// DCT in RTR over its own SRQ and receive CQ.
inline Target make_target(const Host& h, uint64_t key = kDcKey, int cq_depth = 64, uint32_t srq_depth = 64) {
  Target t;
  t.srq = make_srq(h, srq_depth);
  t.send_cq = make_cq(h, 1);
  t.recv_cq = make_cq(h, cq_depth);
  if (!t.srq || !t.send_cq || !t.recv_cq) return t;
  t.qp.reset(create_dct_qp(h, ibv_cq_ex_to_cq(t.send_cq.get()), ibv_cq_ex_to_cq(t.recv_cq.get()), t.srq.get(), key));
  if (!t.qp) {
    SFT_FAIL() << "mlx5dv_create_qp (DCT): " << strerror(errno);
    return t;
  }
  if (modify(t.qp.get(), dct_init_attr(h), kDctInitMask) != 0 ||
      modify(t.qp.get(), dct_rtr_attr(h), kDctRtrMask) != 0) {
    SFT_FAIL() << "DCT to RTR: " << strerror(errno);
    t.qp.reset();
  }
  return t;
}

// DCI in RTS with its own send CQ.
inline Initiator make_initiator(const Host& h, int cq_depth = 64, uint8_t retry_cnt = 7, uint8_t rnr_retry = 7,
                                uint32_t sq_depth = 64) {
  Initiator d;
  d.cq = make_cq(h, cq_depth);
  d.recv_cq = make_cq(h, 1);
  if (!d.cq || !d.recv_cq) return d;
  d.qp.reset(create_dci_qp(h, ibv_cq_ex_to_cq(d.cq.get()), ibv_cq_ex_to_cq(d.recv_cq.get()), sq_depth));
  if (!d.qp) {
    SFT_FAIL() << "mlx5dv_create_qp (DCI): " << strerror(errno);
    return d;
  }
  d.qpx = ibv_qp_to_qp_ex(d.qp.get());
  d.mqpx = d.qpx ? mlx5dv_qp_ex_from_ibv_qp_ex(d.qpx) : nullptr;
  if (d.qpx == nullptr || d.mqpx == nullptr) {
    SFT_FAIL() << "extended QP handles missing";
    d.qp.reset();
    return d;
  }
  if (!dci_to_rts(h, d.qp.get(), retry_cnt, rnr_retry)) {
    SFT_FAIL() << "DCI to RTS: " << strerror(errno);
    d.qp.reset();
  }
  return d;
}

// AH from `src` towards the GID (RoCE) or LID (IB) of a peer.
inline Ah make_ah(const Host& src, const ibv_gid& dgid, uint16_t dlid) {
  ibv_ah_attr a{};
  a.port_num = src.port_num;
  if (src.is_ib()) {
    a.dlid = dlid;
  } else {
    a.is_global = 1;
    a.grh.dgid = dgid;
    a.grh.sgid_index = src.gid_index;
    a.grh.hop_limit = 64;
  }
  Ah ah(ibv_create_ah(src.pd.get(), &a));
  if (!ah) SFT_FAIL() << "ibv_create_ah: " << strerror(errno);
  return ah;
}
inline Ah make_ah(const Host& src, const Host& dst) { return make_ah(src, dst.gid, dst.port.lid); }

enum class Op { Write, WriteImm, Send, Read };

inline const char* op_name(Op op) {
  switch (op) {
    case Op::Write:
      return "WRITE";
    case Op::WriteImm:
      return "WRITE_WITH_IMM";
    case Op::Send:
      return "SEND";
    case Op::Read:
      return "READ";
  }
  return "?";
}

struct Wr {
  Op op = Op::Write;
  ibv_ah* ah = nullptr;
  uint32_t dctn = 0;
  uint64_t dc_key = kDcKey;
  uint64_t local_addr = 0;
  uint32_t lkey = 0;
  uint32_t length = 0;
  uint64_t remote_addr = 0;
  uint32_t rkey = 0;
  uint32_t imm = 0;
  uint64_t wr_id = 0;
  unsigned send_flags = 0;  // beside IBV_SEND_SIGNALED, e.g. IBV_SEND_SOLICITED
};

// A signalled work request of `op` carrying `length` bytes from the start of `local` to the
// start of `remote`, through `ah` to DC target `dctn` under the kit's DC key.
inline Wr wr_between(ibv_ah* ah, uint32_t dctn, const Region& local, const Region& remote, uint32_t length,
                     uint64_t wr_id, Op op = Op::Write) {
  Wr w;
  w.op = op;
  w.ah = ah;
  w.dctn = dctn;
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = length;
  w.remote_addr = remote.addr();
  w.rkey = remote.rkey();
  w.wr_id = wr_id;
  return w;
}

// One signalled work request through the extended interface, in the order the
// library uses: start, id/flags, opcode, DC address, SGE, complete.
inline int post(Initiator& d, const Wr& w) {
  ibv_wr_start(d.qpx);
  d.qpx->wr_id = w.wr_id;
  d.qpx->wr_flags = IBV_SEND_SIGNALED | w.send_flags;
  switch (w.op) {
    case Op::Write:
      ibv_wr_rdma_write(d.qpx, w.rkey, w.remote_addr);
      break;
    case Op::WriteImm:
      ibv_wr_rdma_write_imm(d.qpx, w.rkey, w.remote_addr, w.imm);
      break;
    case Op::Send:
      ibv_wr_send(d.qpx);
      break;
    case Op::Read:
      ibv_wr_rdma_read(d.qpx, w.rkey, w.remote_addr);
      break;
  }
  mlx5dv_wr_set_dc_addr(d.mqpx, w.ah, w.dctn, w.dc_key);
  ibv_wr_set_sge(d.qpx, w.lkey, w.local_addr, w.length);
  return ibv_wr_complete(d.qpx);
}

inline int post_recv(ibv_srq* srq, const Region& r, uint32_t len, uint64_t wr_id, size_t offset = 0) {
  ibv_sge sge{};
  sge.addr = r.addr() + offset;
  sge.length = len;
  sge.lkey = r.lkey();
  ibv_recv_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  return ibv_post_srq_recv(srq, &wr, &bad);
}

// Every live object of this process, for leak checks.
inline long live_total() {
  long n = 0;
  for (int k = 0; k < SF_OBJ_COUNT; ++k) n += sf_live_objects(static_cast<sf_obj>(k));
  return n;
}

// A pair of hosts (two devices = two hosts of one fabric) with a DCT on `b` and a DCI
// on `a`, plus the AH from a to b: the usual starting point of an operation test.
struct Pair {
  Host a;
  Host b;
  Target target;
  Initiator dci;
  Ah ah;
  bool ok() const { return a.pd && b.pd && target.qp && dci.qp && ah; }
};

inline Pair make_pair(uint8_t retry_cnt = 7, uint8_t rnr_retry = 7, uint64_t key = kDcKey) {
  Pair p;
  p.a = open_host("mlx5_0");
  p.b = open_host("mlx5_1");
  if (!p.a.pd || !p.b.pd) return p;
  p.target = make_target(p.b, key);
  p.dci = make_initiator(p.a, 64, retry_cnt, rnr_retry);
  p.ah = make_ah(p.a, p.b);
  return p;
}

// wr_between for the pair's initiator and target.
inline Wr wr_between(const Pair& p, const Region& local, const Region& remote, uint32_t length, uint64_t wr_id,
                     Op op = Op::Write) {
  return wr_between(p.ah.get(), p.target.dctn(), local, remote, length, wr_id, op);
}

// What the library creates for one node with its default configuration: 256 initiators,
// each with a 256-entry send CQ, a 1-entry receive CQ and a 256-deep send queue, and a DCT
// over an 8192-receive SRQ whose receive CQ holds 8192 (reported: 16383) entries. Plus a
// small region that peers write into.
struct DefaultNode {
  static constexpr uint32_t kDcis = 256;
  static constexpr uint32_t kDepth = 256;
  static constexpr uint32_t kRecvSlots = 8192;
  Host host;
  Region mem;
  Target target;
  std::vector<Initiator> dcis;
  bool ok() const { return host.pd && mem.mr && target.qp && dcis.size() == kDcis; }
};

inline DefaultNode make_default_node(const std::string& device, size_t mem_bytes = 4096) {
  DefaultNode n;
  n.host = open_host(device);
  if (!n.host.pd) return n;
  n.mem = make_region(n.host, mem_bytes);
  n.target = make_target(n.host, kDcKey, DefaultNode::kRecvSlots, DefaultNode::kRecvSlots);
  if (!n.mem.mr || !n.target.qp) return n;
  n.dcis.reserve(DefaultNode::kDcis);
  for (uint32_t i = 0; i < DefaultNode::kDcis; ++i) {
    Initiator d = make_initiator(n.host, DefaultNode::kDepth, 7, 7, DefaultNode::kDepth);
    if (!d.qp) break;
    n.dcis.push_back(std::move(d));
  }
  return n;
}

// A DCT that is destroyed and made again on request while initiators keep sending to it.
// Each renewal leaves "bystander" objects in the memory the destroyed SRQ and CQs had: a
// delivery that outlived its target shows as an entry in a bystander CQ, as a receive taken
// from a bystander SRQ (its armed limit fires an async event), or as a completion of a former
// target in the current receive CQ.
struct ChurningTarget {
  // Large receives: a delivery spends long between taking a receive and completing it.
  static constexpr uint32_t kRecvs = 64;
  static constexpr uint32_t kSlot = 256 * 1024;
  static constexpr uint32_t kBystanderRecvs = 16;
  Host* host = nullptr;
  Region slots;
  Target cur;
  long received = 0;
  std::vector<CqEx> bystander_cqs;
  std::vector<Srq> bystander_srqs;
  std::string problem;  // the first inconsistency found

  bool start(Host& h) {
    host = &h;
    slots = make_region(h, size_t{kRecvs} * kSlot);
    return slots.mr && make();
  }
  // Checks and drains the current receive CQ, destroys the target, leaves bystanders, makes
  // a new target.
  bool renew() {
    // Dependents first (a move-assignment would destroy the CQs first, which fails EBUSY);
    // deliveries that were inside the target when it went complete before its CQ goes.
    const uint32_t dctn = cur.dctn();
    cur.qp.reset();
    drain(dctn);
    cur.srq.reset();
    cur.recv_cq.reset();
    cur.send_cq.reset();
    // Made as make_target makes its objects, so that they take the memory just freed.
    Srq srq = make_srq(*host, kRecvs);
    CqEx small = make_cq(*host, 1);
    CqEx cq = make_cq(*host, 2 * kRecvs);
    if (!cq || !small || !srq) return false;
    for (uint32_t i = 0; i < kBystanderRecvs; ++i)
      if (post_recv(srq.get(), slots, kSlot, 1000000 + i, size_t{i} * kSlot) != 0) return false;
    ibv_srq_attr limit{};
    limit.srq_limit = kBystanderRecvs;
    if (ibv_modify_srq(srq.get(), &limit, IBV_SRQ_LIMIT) != 0) return false;
    bystander_cqs.push_back(std::move(small));
    bystander_cqs.push_back(std::move(cq));
    bystander_srqs.push_back(std::move(srq));
    return make();
  }
  // Every bystander untouched and no async event: "ok", else the problem.
  std::string verify() {
    if (cur.qp) drain(cur.dctn());
    for (size_t i = 0; i < bystander_cqs.size() && problem.empty(); ++i)
      if (!cq_empty(bystander_cqs[i].get())) problem = "a completion in bystander CQ " + std::to_string(i);
    pollfd pfd{host->ctx->async_fd, POLLIN, 0};
    if (problem.empty() && poll(&pfd, 1, 0) == 1) {
      ibv_async_event ev{};
      ibv_get_async_event(host->ctx.get(), &ev);
      problem = std::string("async event ") + ibv_event_type_str(ev.event_type);
      ibv_ack_async_event(&ev);
    }
    return problem.empty() ? "ok" : problem;
  }

 private:
  bool make() {
    cur = make_target(*host, kDcKey, 2 * kRecvs, kRecvs);
    if (!cur.qp) return false;
    for (uint32_t i = 0; i < kRecvs; ++i)
      if (post_recv(cur.srq.get(), slots, kSlot, i, size_t{i} * kSlot) != 0) return false;
    return true;
  }
  void drain(uint32_t dctn) {
    while (auto c = poll_one(cur.recv_cq.get(), std::chrono::milliseconds(0))) {
      ++received;
      if (problem.empty() && (c->status != IBV_WC_SUCCESS || c->qp_num != dctn))
        problem = "receive completion of another target (qp " + std::to_string(c->qp_num) + ", status " +
                  std::to_string(c->status) + ")";
    }
  }
};

// Threads, each with its own DCI on `h`, sending a receive's worth to whatever DCT `dctn` names until
// stopped; an initiator whose target vanished (or ran out of receives) is reset and goes on.
class Senders {
 public:
  Senders(Host& h, const ibv_gid& gid, uint16_t lid, int threads) : h_(h) {
    ah_ = make_ah(h, gid, lid);
    local_ = make_region(h, ChurningTarget::kSlot);
    for (int i = 0; i < threads; ++i) dcis_.push_back(make_initiator(h, 64, /*retry_cnt=*/0, /*rnr_retry=*/0));
  }
  ~Senders() { stop(); }
  bool ok() const {
    for (const Initiator& d : dcis_)
      if (!d.qp) return false;
    return ah_ && local_.mr;
  }
  void start(uint32_t dctn) {
    dctn_.store(dctn);
    for (Initiator& d : dcis_) threads_.emplace_back([this, &d] { run(d); });
  }
  void retarget(uint32_t dctn) { dctn_.store(dctn); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  long delivered() const { return delivered_.load(); }
  long hung() const { return hung_.load(); }

 private:
  void run(Initiator& d) {
    while (!stop_.load()) {
      Wr w;
      w.op = Op::Send;
      w.ah = ah_.get();
      w.dctn = dctn_.load();
      w.local_addr = local_.addr();
      w.lkey = local_.lkey();
      w.length = ChurningTarget::kSlot;
      if (post(d, w) != 0) {
        hung_.fetch_add(1);
        return;
      }
      auto c = poll_one(d.cq.get(), std::chrono::milliseconds(5000));
      if (!c) {
        hung_.fetch_add(1);
        return;
      }
      if (c->status == IBV_WC_SUCCESS) {
        delivered_.fetch_add(1);
        continue;
      }
      ibv_qp_attr reset{};
      reset.qp_state = IBV_QPS_RESET;
      if (modify(d.qp.get(), reset, IBV_QP_STATE) != 0 || !dci_to_rts(h_, d.qp.get(), 0, 0)) {
        hung_.fetch_add(1);
        return;
      }
    }
  }

  Host& h_;
  Ah ah_;
  Region local_;
  std::vector<Initiator> dcis_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> dctn_{0};
  std::atomic<bool> stop_{false};
  std::atomic<long> delivered_{0};
  std::atomic<long> hung_{0};
};

}  // namespace sft
