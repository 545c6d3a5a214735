// Run-time binding of libibverbs.so.1 and libmlx5.so.1.
//
// Every verb is a function pointer in `Table`. Each entry starts at a stub that sets errno to
// EOPNOTSUPP and returns the verb's usual failure value, and is replaced by what dlsym finds,
// so a missing library or symbol turns into ordinary verb failures and callers never test
// for NULL. The process-wide table is resolved during static initialisation of the library;
// resolution never fails.
//
// The header's inline verbs (which dispatch through the objects' own function tables) are
// reproduced below as free functions in this namespace. Nothing here is named ibv_* or
// mlx5dv_*: such definitions could interpose on the host's own libibverbs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

namespace verbs {

enum class Lib { ibverbs, mlx5 };

// ibv_query_gid_type is exported by libibverbs (IBVERBS_PRIVATE_34) but declared only in
// its provider header; *type receives 0 for an IB or RoCE v1 GID, 1 for RoCE v2.
inline constexpr int kGidTypeSysfsIbRoceV1 = 0;
inline constexpr int kGidTypeSysfsRoceV2 = 1;

// X(field, symbol, library, return type, failure value, (parameter types))
// The failure value is what the verb returns when it fails: NULL for constructors, the
// errno value for the calls that return one, -1 or -errno where the verb does so.
#define TAVRIN_VERBS_SYMBOLS(X)                                                                               \
  X(get_device_list, "ibv_get_device_list", Lib::ibverbs, ibv_device**, nullptr, (int*))                      \
  X(free_device_list, "ibv_free_device_list", Lib::ibverbs, void, , (ibv_device**))                           \
  X(get_device_name, "ibv_get_device_name", Lib::ibverbs, const char*, nullptr, (ibv_device*))                \
  X(open_device, "ibv_open_device", Lib::ibverbs, ibv_context*, nullptr, (ibv_device*))                       \
  X(close_device, "ibv_close_device", Lib::ibverbs, int, EOPNOTSUPP, (ibv_context*))                          \
  X(alloc_pd, "ibv_alloc_pd", Lib::ibverbs, ibv_pd*, nullptr, (ibv_context*))                                 \
  X(dealloc_pd, "ibv_dealloc_pd", Lib::ibverbs, int, EOPNOTSUPP, (ibv_pd*))                                   \
  X(query_device, "ibv_query_device", Lib::ibverbs, int, EOPNOTSUPP, (ibv_context*, ibv_device_attr*))        \
  /* The exported ibv_query_port, with the compat layout; see query_port() below. */                          \
  X(query_port_compat, "ibv_query_port", Lib::ibverbs, int, EOPNOTSUPP,                                       \
    (ibv_context*, uint8_t, _compat_ibv_port_attr*))                                                          \
  X(query_gid, "ibv_query_gid", Lib::ibverbs, int, -1, (ibv_context*, uint8_t, int, ibv_gid*))                \
  X(query_gid_type, "ibv_query_gid_type", Lib::ibverbs, int, -1, (ibv_context*, uint8_t, unsigned int, int*)) \
  /* _ibv_query_gid_table, behind the inline ibv_query_gid_table; returns -errno. */                          \
  X(query_gid_table_sized, "_ibv_query_gid_table", Lib::ibverbs, ssize_t, -EOPNOTSUPP,                        \
    (ibv_context*, ibv_gid_entry*, size_t, uint32_t, size_t))                                                 \
  X(reg_mr, "ibv_reg_mr", Lib::ibverbs, ibv_mr*, nullptr, (ibv_pd*, void*, size_t, int))                      \
  X(dereg_mr, "ibv_dereg_mr", Lib::ibverbs, int, EOPNOTSUPP, (ibv_mr*))                                       \
  X(destroy_cq, "ibv_destroy_cq", Lib::ibverbs, int, EOPNOTSUPP, (ibv_cq*))                                   \
  X(create_comp_channel, "ibv_create_comp_channel", Lib::ibverbs, ibv_comp_channel*, nullptr, (ibv_context*)) \
  X(destroy_comp_channel, "ibv_destroy_comp_channel", Lib::ibverbs, int, EOPNOTSUPP, (ibv_comp_channel*))     \
  X(get_cq_event, "ibv_get_cq_event", Lib::ibverbs, int, -1, (ibv_comp_channel*, ibv_cq**, void**))           \
  X(ack_cq_events, "ibv_ack_cq_events", Lib::ibverbs, void, , (ibv_cq*, unsigned int))                        \
  X(create_srq, "ibv_create_srq", Lib::ibverbs, ibv_srq*, nullptr, (ibv_pd*, ibv_srq_init_attr*))             \
  X(destroy_srq, "ibv_destroy_srq", Lib::ibverbs, int, EOPNOTSUPP, (ibv_srq*))                                \
  X(modify_qp, "ibv_modify_qp", Lib::ibverbs, int, EOPNOTSUPP, (ibv_qp*, ibv_qp_attr*, int))                  \
  X(destroy_qp, "ibv_destroy_qp", Lib::ibverbs, int, EOPNOTSUPP, (ibv_qp*))                                   \
  X(qp_to_qp_ex, "ibv_qp_to_qp_ex", Lib::ibverbs, ibv_qp_ex*, nullptr, (ibv_qp*))                             \
  X(create_ah, "ibv_create_ah", Lib::ibverbs, ibv_ah*, nullptr, (ibv_pd*, ibv_ah_attr*))                      \
  X(destroy_ah, "ibv_destroy_ah", Lib::ibverbs, int, EOPNOTSUPP, (ibv_ah*))                                   \
  X(dv_create_qp, "mlx5dv_create_qp", Lib::mlx5, ibv_qp*, nullptr,                                            \
    (ibv_context*, ibv_qp_init_attr_ex*, mlx5dv_qp_init_attr*))                                               \
  X(dv_qp_ex_from_ibv_qp_ex, "mlx5dv_qp_ex_from_ibv_qp_ex", Lib::mlx5, mlx5dv_qp_ex*, nullptr, (ibv_qp_ex*))  \
  X(dv_query_device, "mlx5dv_query_device", Lib::mlx5, int, EOPNOTSUPP, (ibv_context*, mlx5dv_context*))

namespace stubs {
#define TAVRIN_VERBS_STUB(field, symbol, lib, ret, failure, params) ret field params;
TAVRIN_VERBS_SYMBOLS(TAVRIN_VERBS_STUB)
#undef TAVRIN_VERBS_STUB
}  // namespace stubs

struct Table {
#define TAVRIN_VERBS_FIELD(field, symbol, lib, ret, failure, params) ret(*field) params = &stubs::field;
  TAVRIN_VERBS_SYMBOLS(TAVRIN_VERBS_FIELD)
#undef TAVRIN_VERBS_FIELD
  // Whether dlopen found each library (diagnostics only; the stubs already cover absence).
  bool ibverbs_loaded = false;
  bool mlx5_loaded = false;
};

// The process-wide table, resolved from "libibverbs.so.1" and "libmlx5.so.1".
const Table& api();

// Resolves a separate table from the given library paths (either may be NULL to skip it).
// The process-wide table is made this way; tests use it to get one from missing libraries.
// Library handles stay open for the life of the process: libibverbs and its providers do
// not support being unloaded while objects may still exist.
Table load_table(const char* ibverbs_path, const char* mlx5_path);

// ---- Inline verbs of verbs.h and mlx5dv.h, read through the same structure fields. ----

// verbs_get_ctx_op() of verbs.h: the extended context when `ctx` is extended, its table is
// long enough to hold the member at `op_offset`, and that member is set.
inline verbs_context* ctx_with_op(ibv_context* ctx, std::size_t op_offset) {
  if (ctx->abi_compat != __VERBS_ABI_IS_EXTENDED) return nullptr;
  auto* vctx = reinterpret_cast<verbs_context*>(reinterpret_cast<uint8_t*>(ctx) - offsetof(verbs_context, context));
  if (vctx->sz < sizeof(*vctx) - op_offset) return nullptr;
  void* slot;
  std::memcpy(&slot, reinterpret_cast<uint8_t*>(vctx) + op_offset, sizeof(slot));
  return slot ? vctx : nullptr;
}

// ___ibv_query_port() of verbs.h: the extended query_port op, else the exported compat
// ibv_query_port over a zeroed record.
inline int query_port(ibv_context* ctx, uint8_t port_num, ibv_port_attr* port_attr, const Table& t = api()) {
  verbs_context* vctx = ctx_with_op(ctx, offsetof(verbs_context, query_port));
  if (!vctx) {
    std::memset(port_attr, 0, sizeof(*port_attr));
    return t.query_port_compat(ctx, port_num, reinterpret_cast<_compat_ibv_port_attr*>(port_attr));
  }
  return vctx->query_port(ctx, port_num, port_attr, sizeof(*port_attr));
}

// ibv_create_cq_ex() of verbs.h.
inline ibv_cq_ex* create_cq_ex(ibv_context* ctx, ibv_cq_init_attr_ex* cq_attr) {
  verbs_context* vctx = ctx_with_op(ctx, offsetof(verbs_context, create_cq_ex));
  if (!vctx) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return vctx->create_cq_ex(ctx, cq_attr);
}

// ibv_query_gid_table() of verbs.h.
inline ssize_t query_gid_table(ibv_context* ctx, ibv_gid_entry* entries, size_t max_entries, uint32_t flags,
                               const Table& t = api()) {
  return t.query_gid_table_sized(ctx, entries, max_entries, flags, sizeof(*entries));
}

// ibv_req_notify_cq() of verbs.h.
inline int req_notify_cq(ibv_cq* cq, int solicited_only) { return cq->context->ops.req_notify_cq(cq, solicited_only); }

// ibv_post_srq_recv() of verbs.h.
inline int post_srq_recv(ibv_srq* srq, ibv_recv_wr* recv_wr, ibv_recv_wr** bad_recv_wr) {
  return srq->context->ops.post_srq_recv(srq, recv_wr, bad_recv_wr);
}

// ibv_wr_*() of verbs.h, on the extended QP's builders.
inline void wr_start(ibv_qp_ex* qp) { qp->wr_start(qp); }
inline int wr_complete(ibv_qp_ex* qp) { return qp->wr_complete(qp); }
inline void wr_rdma_write(ibv_qp_ex* qp, uint32_t rkey, uint64_t remote_addr) {
  qp->wr_rdma_write(qp, rkey, remote_addr);
}
inline void wr_rdma_write_imm(ibv_qp_ex* qp, uint32_t rkey, uint64_t remote_addr, __be32 imm_data) {
  qp->wr_rdma_write_imm(qp, rkey, remote_addr, imm_data);
}
inline void wr_rdma_read(ibv_qp_ex* qp, uint32_t rkey, uint64_t remote_addr) {
  qp->wr_rdma_read(qp, rkey, remote_addr);
}
inline void wr_send(ibv_qp_ex* qp) { qp->wr_send(qp); }
inline void wr_set_sge(ibv_qp_ex* qp, uint32_t lkey, uint64_t addr, uint32_t length) {
  qp->wr_set_sge(qp, lkey, addr, length);
}

// mlx5dv_wr_set_dc_addr() of mlx5dv.h.
inline void dv_wr_set_dc_addr(mlx5dv_qp_ex* mqp, ibv_ah* ah, uint32_t remote_dctn, uint64_t remote_dc_key) {
  mqp->wr_set_dc_addr(mqp, ah, remote_dctn, remote_dc_key);
}

// ibv_start_poll(), ibv_next_poll(), ibv_end_poll() and the ibv_wc_read_*() of verbs.h that
// the core uses.
inline int start_poll(ibv_cq_ex* cq, ibv_poll_cq_attr* attr) { return cq->start_poll(cq, attr); }
inline int next_poll(ibv_cq_ex* cq) { return cq->next_poll(cq); }
inline void end_poll(ibv_cq_ex* cq) { cq->end_poll(cq); }
inline ibv_wc_opcode wc_read_opcode(ibv_cq_ex* cq) { return cq->read_opcode(cq); }
inline uint32_t wc_read_vendor_err(ibv_cq_ex* cq) { return cq->read_vendor_err(cq); }
inline uint32_t wc_read_byte_len(ibv_cq_ex* cq) { return cq->read_byte_len(cq); }
inline __be32 wc_read_imm_data(ibv_cq_ex* cq) { return cq->read_imm_data(cq); }

}  // namespace verbs
