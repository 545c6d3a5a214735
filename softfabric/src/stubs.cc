// Entry points of rdma-core 44's libibverbs.so.1 and libmlx5.so.1 that this fabric does not
// emulate, written from one table per library. Each fails as rdma-core fails on a device without
// the feature, so programs linked against the whole ABI load and take their fallback paths.
// Compiled into both libraries: SF_STUBS_MLX5 selects libmlx5's table.
//
// Policies: PTR returns NULL with errno EOPNOTSUPP; ERRNO returns EOPNOTSUPP; MINUS1 returns -1
// with errno EOPNOTSUPP; NEG1 (ssize_t) likewise; ZERO returns 0; VOID does nothing.
#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Defines exported functions that do no real work and answer with a fixed result. Each table below
// is a macro that takes another macro, X, and each of its rows names a policy, a return type, a
// symbol and a parenthesised parameter list. Passing SF_STUB or SF_COMPAT_STUB as X turns each row
// into a function whose body the policy selects; functions that do not come from a row are written
// out by hand after the tables. The table functions read none of their arguments and touch no
// state but errno, which is per thread, so they may be called in any order.
#define SF_EXPORT extern "C" __attribute__((visibility("default")))

// Types of libibverbs' provider interface and of its first ABI; only pointers to them pass here.
struct verbs_device_ops;
// An incomplete type is enough here and for the declarations down to ibv_ah_1_0, because the stubs
// never look behind the pointers. The layouts can therefore change without touching this code, but
// a stub that had to read a field would need the full definition.
struct verbs_context_ops;
// The ibv_cmd rows that register, re-register, query or deregister memory take the caller's
// verbs_mr. They return EOPNOTSUPP without writing to it, so its fields keep whatever the caller
// put there.
struct verbs_mr;
// Appears only in ibv_cmd_create_cq_ex; the other completion queue commands take the public
// ibv_cq. The compiler sees two unrelated types, so one cannot stand in for the other in a row by
// accident of conversion.
struct verbs_cq;
// Shared by ibv_cmd_alloc_dm, ibv_cmd_free_dm and ibv_cmd_reg_dm_mr. As the allocation fails, a
// caller that heeds the result has no device memory to hand to the other two.
struct verbs_dm;
// ibv_cmd_create_flow_action_esp is given one to set up, and the modify and destroy rows are given
// an existing one. The create row leaves it untouched and returns EOPNOTSUPP, so it never becomes
// a live action.
struct verbs_flow_action;
// Counter values asked for through ibv_cmd_read_counters are not written: the caller's array keeps
// its old contents, and the return value is the only signal.
struct verbs_counters;
struct verbs_sysfs_dev;
// Passed to execute_ioctl as the command itself, and to several ibv_cmd rows as an extra part
// named driver or link. None of the stubs walks it, so a null pointer and a filled buffer give the
// same answer.
struct ibv_command_buffer;
// From here to ibv_modify_wq come the request structures of the ibv_cmd rows, each passed with a
// byte count. The rows check neither the pointer nor the count, so a wrong size is not reported as
// such: the answer is EOPNOTSUPP either way.
struct ibv_get_context;
// verbs.h also declares a function of this name. C++ lets a struct and a function share a name in
// one scope, but the plain name then means the function, so the rows must keep the word struct in
// front of this type. The same holds for ibv_alloc_pd, ibv_reg_mr and the other request types that
// share a verb's name.
struct ibv_query_port;
struct ibv_alloc_pd;
struct ibv_open_xrcd;
struct ibv_reg_mr;
struct ibv_rereg_mr;
struct ibv_alloc_mw;
struct ibv_create_cq;
// Goes with ibv_cmd_create_cq_ex, which also takes extended attributes and command flags;
// ibv_cmd_create_cq uses the plain ibv_create_cq above.
struct ibv_create_cq_ex;
struct ibv_resize_cq;
struct ibv_modify_cq;
struct ibv_create_srq;
// The request type of ibv_cmd_create_srq_ex. That row and ibv_cmd_create_srq differ in their
// request type but share one response type, ib_uverbs_create_srq_resp.
struct ibv_create_xsrq;
struct ibv_modify_srq;
struct ibv_query_srq;
// Used by both ibv_cmd_create_qp and ibv_cmd_create_qp_ex, while ibv_create_qp_ex below belongs to
// ibv_cmd_create_qp_ex2. Type names and function names do not pair up one to one here, so look at
// the row before changing either.
struct ibv_create_qp;
struct ibv_create_qp_ex;
struct ibv_open_qp;
struct ibv_query_qp;
struct ibv_modify_qp;
struct ibv_modify_qp_ex;
struct ibv_create_wq;
struct ibv_modify_wq;
// The response structures, down to ib_uverbs_ex_create_rwq_ind_table_resp, are where a command's
// results would come back. The stubs leave them unwritten, so a caller must look at the return
// value before it takes a handle or a size from one.
struct ib_uverbs_get_context_resp;
// Its row, ibv_cmd_query_device_any, takes resp_size as a pointer, where the other rows with a
// response take the size by value. The stub does not store through it, so the caller's own size
// remains there.
struct ib_uverbs_ex_query_device_resp;
struct ib_uverbs_alloc_pd_resp;
struct ib_uverbs_open_xrcd_resp;
struct ib_uverbs_reg_mr_resp;
struct ib_uverbs_rereg_mr_resp;
struct ib_uverbs_alloc_mw_resp;
struct ib_uverbs_create_cq_resp;
struct ib_uverbs_ex_create_cq_resp;
struct ib_uverbs_resize_cq_resp;
struct ib_uverbs_create_srq_resp;
// Shared by three rows: ibv_cmd_create_qp, ibv_cmd_create_qp_ex and ibv_cmd_open_qp.
// ibv_cmd_create_qp_ex2 takes the ex form below instead.
struct ib_uverbs_create_qp_resp;
struct ib_uverbs_ex_create_qp_resp;
struct ib_uverbs_ex_modify_qp_resp;
// This type and ib_uverbs_ex_create_rwq_ind_table_resp belong to rows that have a response but no
// request structure: ibv_cmd_create_ah and ibv_cmd_create_rwq_ind_table take the public attribute
// structures directly.
struct ib_uverbs_create_ah_resp;
struct ib_uverbs_ex_create_wq_resp;
struct ib_uverbs_ex_create_rwq_ind_table_resp;
// The _1_0 types are distinct from the current ones, so the compiler refuses a mix-up: a pointer
// to ibv_device_1_0 does not convert to a pointer to ibv_device. That check ends at compile time,
// as C linkage leaves parameter types out of the symbol name and the linker cannot tell the two
// apart.
struct ibv_device_1_0;
struct ibv_context_1_0;
struct ibv_pd_1_0;
struct ibv_mr_1_0;
struct ibv_cq_1_0;
struct ibv_srq_1_0;
struct ibv_qp_1_0;
// Queue pair attributes have a separate form in the first ABI, used to create and to query a queue
// pair. The rows for shared receive queues and address handles take the current ibv_srq_init_attr
// and ibv_ah_attr.
struct ibv_qp_init_attr_1_0;
struct ibv_ah_1_0;

// The comma operator stores the error and then yields nullptr, so a single return statement does
// both. nullptr keeps its own type through the comma and converts to whatever pointer type the row
// names; a 0 in its place would become a plain int and would not compile. A caller that tests the
// pointer learns of the failure, and errno says why. The policy fits pointer returns only, as
// nullptr does not convert to int.
#define SF_STUB_BODY_PTR return (errno = EOPNOTSUPP, nullptr);
// The code itself is the return value, a positive number (95 on x86-64 Linux). errno is left
// alone, so a caller that reads errno after such a call sees an older value. The body compiles for
// any integer return type, so the compiler will not catch a wrong choice between this policy and
// MINUS1; that depends on how the function's callers read its result.
#define SF_STUB_BODY_ERRNO return EOPNOTSUPP;
// For calls whose int result is -1 on failure rather than an error number. errno is set before the
// return because the caller can learn the reason only from there. The rows that use it are
// ibv_query_gid, ibv_query_pkey and ibv_get_cq_event of the first ABI; they leave their output
// pointers unwritten.
#define SF_STUB_BODY_MINUS1 return (errno = EOPNOTSUPP, -1);
// Expands to the same text as MINUS1, with -1 converted to the row's return type. ssize_t is
// signed, so a caller's test for a negative result works; an unsigned type would turn -1 into a
// huge number, so keep the policy to signed ones. mlx5dv_devx_get_event is its one row, and the
// event buffer stays unwritten.
#define SF_STUB_BODY_NEG1 return (errno = EOPNOTSUPP, -1);
// Reports no error, neither in the return value nor in errno. ibv_get_device_guid of the first ABI
// uses it: its result is a 64-bit big-endian number with no room for an error code, and zero has
// the same bytes in either byte order, so no conversion is needed. A pointer row should use PTR,
// since this body would give a null pointer there without setting errno.
#define SF_STUB_BODY_ZERO return 0;
#define SF_STUB_BODY_VOID

// ret, name and params side by side form the function header, and policy is pasted onto
// SF_STUB_BODY_ to pick the body. params brings its own parentheses, which keep its commas from
// splitting the macro argument. For example, X(ERRNO, int, mlx5dv_destroy_mkey, (struct
// mlx5dv_mkey * mkey)) becomes an exported mlx5dv_destroy_mkey that returns EOPNOTSUPP. A misspelt
// policy pastes to an undefined name and stops the build. A function definition needs no semicolon
// after it, so rows can follow one another directly.
#define SF_STUB(policy, ret, name, params) \
  SF_EXPORT ret name params { SF_STUB_BODY_##policy }
// A symbol of an older version node, beside the default one of the same name.
#define SF_COMPAT_STUB(policy, ret, name, params)              \
  SF_EXPORT ret sf_v10_##name params { SF_STUB_BODY_##policy } \
  __asm__(".symver sf_v10_" #name "," #name "@IBVERBS_1.0");

#pragma GCC diagnostic ignored "-Wunused-parameter"

#ifdef SF_STUBS_MLX5

#define SF_MLX5_STUBS(X)                                                                                               \
  X(ERRNO, int, _mlx5dv_mkey_check,                                                                                    \
    (struct mlx5dv_mkey * mkey, struct mlx5dv_mkey_err * err_info, size_t err_info_size))                              \
  X(ERRNO, int, _mlx5dv_query_port,                                                                                    \
    (struct ibv_context * context, uint32_t port_num, struct mlx5dv_port * info, size_t info_len))                     \
  X(PTR, struct ibv_dm*, mlx5dv_alloc_dm,                                                                              \
    (struct ibv_context * context, struct ibv_alloc_dm_attr * dm_attr, struct mlx5dv_alloc_dm_attr * mlx5_dm_attr))    \
  X(PTR, struct mlx5dv_var*, mlx5dv_alloc_var, (struct ibv_context * context, uint32_t flags))                         \
  X(PTR, struct ibv_cq_ex*, mlx5dv_create_cq,                                                                          \
    (struct ibv_context * context, struct ibv_cq_init_attr_ex * cq_attr, struct mlx5dv_cq_init_attr * mlx5_cq_attr))   \
  X(PTR, struct ibv_flow*, mlx5dv_create_flow,                                                                         \
    (struct mlx5dv_flow_matcher * matcher, struct mlx5dv_flow_match_parameters * match_value, size_t num_actions,      \
     struct mlx5dv_flow_action_attr actions_attr[]))                                                                   \
  X(PTR, struct ibv_flow_action*, mlx5dv_create_flow_action_esp,                                                       \
    (struct ibv_context * ctx, struct ibv_flow_action_esp_attr * esp, struct mlx5dv_flow_action_esp * mlx5_attr))      \
  X(PTR, struct ibv_flow_action*, mlx5dv_create_flow_action_modify_header,                                             \
    (struct ibv_context * ctx, size_t actions_sz, uint64_t actions[], enum mlx5dv_flow_table_type ft_type))            \
  X(PTR, struct ibv_flow_action*, mlx5dv_create_flow_action_packet_reformat,                                           \
    (struct ibv_context * ctx, size_t data_sz, void* data, enum mlx5dv_flow_action_packet_reformat_type reformat_type, \
     enum mlx5dv_flow_table_type ft_type))                                                                             \
  X(PTR, struct mlx5dv_flow_matcher*, mlx5dv_create_flow_matcher,                                                      \
    (struct ibv_context * context, struct mlx5dv_flow_matcher_attr * matcher_attr))                                    \
  X(PTR, struct mlx5dv_mkey*, mlx5dv_create_mkey, (struct mlx5dv_mkey_init_attr * mkey_init_attr))                     \
  X(PTR, struct mlx5dv_steering_anchor*, mlx5dv_create_steering_anchor,                                                \
    (struct ibv_context * context, struct mlx5dv_steering_anchor_attr * attr))                                         \
  X(PTR, struct ibv_wq*, mlx5dv_create_wq,                                                                             \
    (struct ibv_context * context, struct ibv_wq_init_attr * wq_init_attr, struct mlx5dv_wq_init_attr * mlx5_wq_attr)) \
  X(ERRNO, int, mlx5dv_crypto_login, (struct ibv_context * context, struct mlx5dv_crypto_login_attr * login_attr))     \
  X(PTR, struct mlx5dv_crypto_login_obj*, mlx5dv_crypto_login_create,                                                  \
    (struct ibv_context * context, struct mlx5dv_crypto_login_attr_ex * login_attr))                                   \
  X(ERRNO, int, mlx5dv_crypto_login_destroy, (struct mlx5dv_crypto_login_obj * crypto_login))                          \
  X(ERRNO, int, mlx5dv_crypto_login_query,                                                                             \
    (struct mlx5dv_crypto_login_obj * crypto_login, struct mlx5dv_crypto_login_query_attr * query_attr))               \
  X(ERRNO, int, mlx5dv_crypto_login_query_state,                                                                       \
    (struct ibv_context * context, enum mlx5dv_crypto_login_state * state))                                            \
  X(ERRNO, int, mlx5dv_crypto_logout, (struct ibv_context * context))                                                  \
  X(ERRNO, int, mlx5dv_dci_stream_id_reset, (struct ibv_qp * qp, uint16_t stream_id))                                  \
  X(PTR, struct mlx5dv_dek*, mlx5dv_dek_create,                                                                        \
    (struct ibv_context * context, struct mlx5dv_dek_init_attr * init_attr))                                           \
  X(ERRNO, int, mlx5dv_dek_destroy, (struct mlx5dv_dek * dek))                                                         \
  X(ERRNO, int, mlx5dv_dek_query, (struct mlx5dv_dek * dek, struct mlx5dv_dek_attr * attr))                            \
  X(ERRNO, int, mlx5dv_destroy_flow_matcher, (struct mlx5dv_flow_matcher * matcher))                                   \
  X(ERRNO, int, mlx5dv_destroy_mkey, (struct mlx5dv_mkey * mkey))                                                      \
  X(ERRNO, int, mlx5dv_destroy_steering_anchor, (struct mlx5dv_steering_anchor * sa))                                  \
  X(PTR, struct mlx5dv_devx_msi_vector*, mlx5dv_devx_alloc_msi_vector, (struct ibv_context * ibctx))                   \
  X(PTR, struct mlx5dv_devx_uar*, mlx5dv_devx_alloc_uar, (struct ibv_context * context, uint32_t flags))               \
  X(ERRNO, int, mlx5dv_devx_cq_modify, (struct ibv_cq * cq, const void* in, size_t inlen, void* out, size_t outlen))   \
  X(ERRNO, int, mlx5dv_devx_cq_query, (struct ibv_cq * cq, const void* in, size_t inlen, void* out, size_t outlen))    \
  X(PTR, struct mlx5dv_devx_cmd_comp*, mlx5dv_devx_create_cmd_comp, (struct ibv_context * context))                    \
  X(PTR, struct mlx5dv_devx_eq*, mlx5dv_devx_create_eq,                                                                \
    (struct ibv_context * ibctx, const void* in, size_t inlen, void* out, size_t outlen))                              \
  X(PTR, struct mlx5dv_devx_event_channel*, mlx5dv_devx_create_event_channel,                                          \
    (struct ibv_context * context, enum mlx5dv_devx_create_event_channel_flags flags))                                 \
  X(VOID, void, mlx5dv_devx_destroy_cmd_comp, (struct mlx5dv_devx_cmd_comp * cmd_comp))                                \
  X(ERRNO, int, mlx5dv_devx_destroy_eq, (struct mlx5dv_devx_eq * eq))                                                  \
  X(VOID, void, mlx5dv_devx_destroy_event_channel, (struct mlx5dv_devx_event_channel * event_channel))                 \
  X(ERRNO, int, mlx5dv_devx_free_msi_vector, (struct mlx5dv_devx_msi_vector * msi))                                    \
  X(VOID, void, mlx5dv_devx_free_uar, (struct mlx5dv_devx_uar * devx_uar))                                             \
  X(ERRNO, int, mlx5dv_devx_general_cmd,                                                                               \
    (struct ibv_context * context, const void* in, size_t inlen, void* out, size_t outlen))                            \
  X(ERRNO, int, mlx5dv_devx_get_async_cmd_comp,                                                                        \
    (struct mlx5dv_devx_cmd_comp * cmd_comp, struct mlx5dv_devx_async_cmd_hdr * cmd_resp, size_t cmd_resp_len))        \
  X(NEG1, ssize_t, mlx5dv_devx_get_event,                                                                              \
    (struct mlx5dv_devx_event_channel * event_channel, struct mlx5dv_devx_async_event_hdr * event_data,                \
     size_t event_resp_len))                                                                                           \
  X(ERRNO, int, mlx5dv_devx_ind_tbl_modify,                                                                            \
    (struct ibv_rwq_ind_table * ind_tbl, const void* in, size_t inlen, void* out, size_t outlen))                      \
  X(ERRNO, int, mlx5dv_devx_ind_tbl_query,                                                                             \
    (struct ibv_rwq_ind_table * ind_tbl, const void* in, size_t inlen, void* out, size_t outlen))                      \
  X(PTR, struct mlx5dv_devx_obj*, mlx5dv_devx_obj_create,                                                              \
    (struct ibv_context * context, const void* in, size_t inlen, void* out, size_t outlen))                            \
  X(ERRNO, int, mlx5dv_devx_obj_destroy, (struct mlx5dv_devx_obj * obj))                                               \
  X(ERRNO, int, mlx5dv_devx_obj_modify,                                                                                \
    (struct mlx5dv_devx_obj * obj, const void* in, size_t inlen, void* out, size_t outlen))                            \
  X(ERRNO, int, mlx5dv_devx_obj_query,                                                                                 \
    (struct mlx5dv_devx_obj * obj, const void* in, size_t inlen, void* out, size_t outlen))                            \
  X(ERRNO, int, mlx5dv_devx_obj_query_async,                                                                           \
    (struct mlx5dv_devx_obj * obj, const void* in, size_t inlen, size_t outlen, uint64_t wr_id,                        \
     struct mlx5dv_devx_cmd_comp* cmd_comp))                                                                           \
  X(ERRNO, int, mlx5dv_devx_qp_modify, (struct ibv_qp * qp, const void* in, size_t inlen, void* out, size_t outlen))   \
  X(ERRNO, int, mlx5dv_devx_qp_query, (struct ibv_qp * qp, const void* in, size_t inlen, void* out, size_t outlen))    \
  X(ERRNO, int, mlx5dv_devx_query_eqn, (struct ibv_context * context, uint32_t vector, uint32_t * eqn))                \
  X(ERRNO, int, mlx5dv_devx_srq_modify,                                                                                \
    (struct ibv_srq * srq, const void* in, size_t inlen, void* out, size_t outlen))                                    \
  X(ERRNO, int, mlx5dv_devx_srq_query, (struct ibv_srq * srq, const void* in, size_t inlen, void* out, size_t outlen)) \
  X(ERRNO, int, mlx5dv_devx_subscribe_devx_event,                                                                      \
    (struct mlx5dv_devx_event_channel * event_channel, struct mlx5dv_devx_obj * obj, uint16_t events_sz,               \
     uint16_t events_num[], uint64_t cookie))                                                                          \
  X(ERRNO, int, mlx5dv_devx_subscribe_devx_event_fd,                                                                   \
    (struct mlx5dv_devx_event_channel * event_channel, int fd, struct mlx5dv_devx_obj* obj, uint16_t event_num))       \
  X(ERRNO, int, mlx5dv_devx_umem_dereg, (struct mlx5dv_devx_umem * umem))                                              \
  X(PTR, struct mlx5dv_devx_umem*, mlx5dv_devx_umem_reg,                                                               \
    (struct ibv_context * ctx, void* addr, size_t size, uint32_t access))                                              \
  X(PTR, struct mlx5dv_devx_umem*, mlx5dv_devx_umem_reg_ex,                                                            \
    (struct ibv_context * ctx, struct mlx5dv_devx_umem_in * umem_in))                                                  \
  X(ERRNO, int, mlx5dv_devx_wq_modify, (struct ibv_wq * wq, const void* in, size_t inlen, void* out, size_t outlen))   \
  X(ERRNO, int, mlx5dv_devx_wq_query, (struct ibv_wq * wq, const void* in, size_t inlen, void* out, size_t outlen))    \
  X(PTR, void*, mlx5dv_dm_map_op_addr, (struct ibv_dm * dm, uint8_t op))                                               \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_aso,                                                        \
    (struct mlx5dv_dr_domain * domain, struct mlx5dv_devx_obj * devx_obj, uint32_t offset, uint32_t flags,             \
     uint8_t return_reg_c))                                                                                            \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_default_miss, (void))                                       \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_array,                                                 \
    (struct mlx5dv_dr_domain * domain, size_t num_dest, struct mlx5dv_dr_action_dest_attr * dests[]))                  \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_devx_tir, (struct mlx5dv_devx_obj * devx_obj))         \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_ib_port,                                               \
    (struct mlx5dv_dr_domain * domain, uint32_t ib_port))                                                              \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_ibv_qp, (struct ibv_qp * ibqp))                        \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_root_table,                                            \
    (struct mlx5dv_dr_table * table, uint16_t priority))                                                               \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_table, (struct mlx5dv_dr_table * table))               \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_dest_vport,                                                 \
    (struct mlx5dv_dr_domain * domain, uint32_t vport))                                                                \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_drop, (void))                                               \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_flow_counter,                                               \
    (struct mlx5dv_devx_obj * devx_obj, uint32_t offset))                                                              \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_flow_meter, (struct mlx5dv_dr_flow_meter_attr * attr))      \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_flow_sampler, (struct mlx5dv_dr_flow_sampler_attr * attr))  \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_modify_header,                                              \
    (struct mlx5dv_dr_domain * domain, uint32_t flags, size_t actions_sz, __be64 actions[]))                           \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_packet_reformat,                                            \
    (struct mlx5dv_dr_domain * domain, uint32_t flags, enum mlx5dv_flow_action_packet_reformat_type reformat_type,     \
     size_t data_sz, void* data))                                                                                      \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_pop_vlan, (void))                                           \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_push_vlan,                                                  \
    (struct mlx5dv_dr_domain * domain, __be32 vlan_hdr))                                                               \
  X(PTR, struct mlx5dv_dr_action*, mlx5dv_dr_action_create_tag, (uint32_t tag_value))                                  \
  X(ERRNO, int, mlx5dv_dr_action_destroy, (struct mlx5dv_dr_action * action))                                          \
  X(ERRNO, int, mlx5dv_dr_action_modify_aso,                                                                           \
    (struct mlx5dv_dr_action * action, uint32_t offset, uint32_t flags, uint8_t return_reg_c))                         \
  X(ERRNO, int, mlx5dv_dr_action_modify_flow_meter,                                                                    \
    (struct mlx5dv_dr_action * action, struct mlx5dv_dr_flow_meter_attr * attr, __be64 modify_field_select))           \
  X(ERRNO, int, mlx5dv_dr_aso_other_domain_link,                                                                       \
    (struct mlx5dv_devx_obj * devx_obj, struct mlx5dv_dr_domain * peer_dmn, struct mlx5dv_dr_domain * dmn,             \
     uint32_t flags, uint8_t return_reg_c))                                                                            \
  X(ERRNO, int, mlx5dv_dr_aso_other_domain_unlink, (struct mlx5dv_devx_obj * devx_obj, struct mlx5dv_dr_domain * dmn)) \
  X(VOID, void, mlx5dv_dr_domain_allow_duplicate_rules, (struct mlx5dv_dr_domain * domain, bool allow))                \
  X(PTR, struct mlx5dv_dr_domain*, mlx5dv_dr_domain_create,                                                            \
    (struct ibv_context * ctx, enum mlx5dv_dr_domain_type type))                                                       \
  X(ERRNO, int, mlx5dv_dr_domain_destroy, (struct mlx5dv_dr_domain * domain))                                          \
  X(VOID, void, mlx5dv_dr_domain_set_reclaim_device_memory, (struct mlx5dv_dr_domain * dmn, bool enable))              \
  X(ERRNO, int, mlx5dv_dr_domain_sync, (struct mlx5dv_dr_domain * domain, uint32_t flags))                             \
  X(PTR, struct mlx5dv_dr_matcher*, mlx5dv_dr_matcher_create,                                                          \
    (struct mlx5dv_dr_table * table, uint16_t priority, uint8_t match_criteria_enable,                                 \
     struct mlx5dv_flow_match_parameters * mask))                                                                      \
  X(ERRNO, int, mlx5dv_dr_matcher_destroy, (struct mlx5dv_dr_matcher * matcher))                                       \
  X(ERRNO, int, mlx5dv_dr_matcher_set_layout,                                                                          \
    (struct mlx5dv_dr_matcher * matcher, struct mlx5dv_dr_matcher_layout * layout))                                    \
  X(PTR, struct mlx5dv_dr_rule*, mlx5dv_dr_rule_create,                                                                \
    (struct mlx5dv_dr_matcher * matcher, struct mlx5dv_flow_match_parameters * value, size_t num_actions,              \
     struct mlx5dv_dr_action * actions[]))                                                                             \
  X(ERRNO, int, mlx5dv_dr_rule_destroy, (struct mlx5dv_dr_rule * rule))                                                \
  X(PTR, struct mlx5dv_dr_table*, mlx5dv_dr_table_create, (struct mlx5dv_dr_domain * domain, uint32_t level))          \
  X(ERRNO, int, mlx5dv_dr_table_destroy, (struct mlx5dv_dr_table * table))                                             \
  X(ERRNO, int, mlx5dv_dump_dr_domain, (FILE * fout, struct mlx5dv_dr_domain * domain))                                \
  X(ERRNO, int, mlx5dv_dump_dr_matcher, (FILE * fout, struct mlx5dv_dr_matcher * matcher))                             \
  X(ERRNO, int, mlx5dv_dump_dr_rule, (FILE * fout, struct mlx5dv_dr_rule * rule))                                      \
  X(ERRNO, int, mlx5dv_dump_dr_table, (FILE * fout, struct mlx5dv_dr_table * table))                                   \
  X(VOID, void, mlx5dv_free_var, (struct mlx5dv_var * dv_var))                                                         \
  X(ERRNO, int, mlx5dv_get_clock_info, (struct ibv_context * context, struct mlx5dv_clock_info * clock_info))          \
  X(PTR, struct ibv_device**, mlx5dv_get_vfio_device_list, (struct mlx5dv_vfio_context_attr * attr))                   \
  X(ERRNO, int, mlx5dv_map_ah_to_qp, (struct ibv_ah * ah, uint32_t qp_num))                                            \
  X(ERRNO, int, mlx5dv_modify_qp_lag_port, (struct ibv_qp * qp, uint8_t port_num))                                     \
  X(ERRNO, int, mlx5dv_modify_qp_sched_elem,                                                                           \
    (struct ibv_qp * qp, const struct mlx5dv_sched_leaf* requestor, const struct mlx5dv_sched_leaf* responder))        \
  X(ERRNO, int, mlx5dv_modify_qp_udp_sport, (struct ibv_qp * qp, uint16_t udp_sport))                                  \
  X(PTR, struct mlx5dv_pp*, mlx5dv_pp_alloc,                                                                           \
    (struct ibv_context * context, size_t pp_context_sz, const void* pp_context, uint32_t flags))                      \
  X(VOID, void, mlx5dv_pp_free, (struct mlx5dv_pp * pp))                                                               \
  X(ERRNO, int, mlx5dv_qp_cancel_posted_send_wrs, (struct mlx5dv_qp_ex * mqp, uint64_t wr_id))                         \
  X(ERRNO, int, mlx5dv_query_qp_lag_port, (struct ibv_qp * qp, uint8_t * port_num, uint8_t * active_port_num))         \
  X(ERRNO, int, mlx5dv_reserved_qpn_alloc, (struct ibv_context * ctx, uint32_t * qpn))                                 \
  X(ERRNO, int, mlx5dv_reserved_qpn_dealloc, (struct ibv_context * ctx, uint32_t qpn))                                 \
  X(PTR, struct mlx5dv_sched_leaf*, mlx5dv_sched_leaf_create,                                                          \
    (struct ibv_context * context, const struct mlx5dv_sched_attr* sched_attr))                                        \
  X(ERRNO, int, mlx5dv_sched_leaf_destroy, (struct mlx5dv_sched_leaf * leaf))                                          \
  X(ERRNO, int, mlx5dv_sched_leaf_modify,                                                                              \
    (struct mlx5dv_sched_leaf * leaf, const struct mlx5dv_sched_attr* sched_attr))                                     \
  X(PTR, struct mlx5dv_sched_node*, mlx5dv_sched_node_create,                                                          \
    (struct ibv_context * context, const struct mlx5dv_sched_attr* sched_attr))                                        \
  X(ERRNO, int, mlx5dv_sched_node_destroy, (struct mlx5dv_sched_node * node))                                          \
  X(ERRNO, int, mlx5dv_sched_node_modify,                                                                              \
    (struct mlx5dv_sched_node * node, const struct mlx5dv_sched_attr* sched_attr))                                     \
  X(ERRNO, int, mlx5dv_vfio_get_events_fd, (struct ibv_context * ibctx))                                               \
  X(ERRNO, int, mlx5dv_vfio_process_events, (struct ibv_context * context))

// The table produces no code until this line passes SF_STUB as X. The two names with a leading
// underscore, _mlx5dv_mkey_check and _mlx5dv_query_port, are reached through inline wrappers in
// mlx5dv.h that add the structure size, so programs call them without naming them. The rows that
// create an object return NULL, so a program that heeds the answer has nothing to pass to the
// matching destroy or modify row; if it calls one anyway, it gets EOPNOTSUPP, or no effect from a
// void row.
SF_MLX5_STUBS(SF_STUB)

// The first ABI of mlx5dv_init_obj shares the current one's prototype and answer.
SF_EXPORT int sf_mlx5dv_init_obj_1_0(struct mlx5dv_obj*, uint64_t) { return EOPNOTSUPP; }
// Gives the function above a second name, mlx5dv_init_obj bound to version node MLX5_1.0. The
// single @ marks a non-default version: programs linked against that node find it at load, while
// new links do not choose it. The directive names the assembler symbol, so the function needs C
// linkage; under a mangled C++ name the string would match nothing. The linker also needs an
// MLX5_1.0 node in the library's version script.
__asm__(".symver sf_mlx5dv_init_obj_1_0,mlx5dv_init_obj@MLX5_1.0");

#else

// Importing attaches to objects that already exist, by command descriptor or by handle. The import
// rows return NULL, so the void unimport rows have nothing to release. ibv_resolve_eth_l2_from_gid
// leaves eth_mac and vid unwritten, so a caller must check for EOPNOTSUPP before it uses either.
// verbs.h declares these functions, which makes the compiler compare each row with the header's
// prototype.
#define SF_IBVERBS_STUBS(X)                                                                 \
  X(PTR, struct ibv_context*, ibv_import_device, (int cmd_fd))                              \
  X(PTR, struct ibv_pd*, ibv_import_pd, (struct ibv_context * context, uint32_t pd_handle)) \
  X(VOID, void, ibv_unimport_pd, (struct ibv_pd * pd))                                      \
  X(PTR, struct ibv_mr*, ibv_import_mr, (struct ibv_pd * pd, uint32_t mr_handle))           \
  X(VOID, void, ibv_unimport_mr, (struct ibv_mr * mr))                                      \
  X(PTR, struct ibv_dm*, ibv_import_dm, (struct ibv_context * context, uint32_t dm_handle)) \
  X(VOID, void, ibv_unimport_dm, (struct ibv_dm * dm))                                      \
  X(ERRNO, int, ibv_resolve_eth_l2_from_gid,                                                \
    (struct ibv_context * context, struct ibv_ah_attr * attr, uint8_t eth_mac[6], uint16_t * vid))

// Entry points for provider libraries. verbs.h does not declare them, so a wrong parameter list
// compiles, and C linkage hides it from the linker as well: compare a changed row with the
// provider interface by hand. The ibv_cmd rows stand where a command would go to the kernel, and
// return without opening or writing anything. _verbs_init_and_alloc_context and verbs_open_device
// return NULL, so no context comes from here for verbs_set_ops, verbs_init_cq or
// verbs_uninit_context, which leave the objects they are given unchanged.
#define SF_IBVERBS_PRIVATE_STUBS(X)                                                                                    \
  X(VOID, void, verbs_register_driver_34, (const struct verbs_device_ops* ops))                                        \
  X(PTR, void*, _verbs_init_and_alloc_context,                                                                         \
    (struct ibv_device * device, int cmd_fd, size_t alloc_size, struct verbs_context* context_offset,                  \
     uint32_t driver_id))                                                                                              \
  X(VOID, void, verbs_uninit_context, (struct verbs_context * context))                                                \
  X(VOID, void, verbs_set_ops, (struct verbs_context * vctx, const struct verbs_context_ops* ops))                     \
  X(VOID, void, verbs_init_cq,                                                                                         \
    (struct ibv_cq * cq, struct ibv_context * context, struct ibv_comp_channel * channel, void* cq_context))           \
  X(PTR, struct ibv_context*, verbs_open_device, (struct ibv_device * device, void* private_data))                     \
  X(ERRNO, int, execute_ioctl, (struct ibv_context * context, struct ibv_command_buffer * cmd))                        \
  X(ERRNO, int, ibv_cmd_get_context,                                                                                   \
    (struct verbs_context * context, struct ibv_get_context * cmd, size_t cmd_size,                                    \
     struct ib_uverbs_get_context_resp * resp, size_t resp_size))                                                      \
  X(ERRNO, int, ibv_cmd_query_context, (struct ibv_context * ctx, struct ibv_command_buffer * driver))                 \
  X(ERRNO, int, ibv_cmd_create_flow_action_esp,                                                                        \
    (struct ibv_context * ctx, struct ibv_flow_action_esp_attr * attr, struct verbs_flow_action * flow_action,         \
     struct ibv_command_buffer * driver))                                                                              \
  X(ERRNO, int, ibv_cmd_modify_flow_action_esp,                                                                        \
    (struct verbs_flow_action * flow_action, struct ibv_flow_action_esp_attr * attr,                                   \
     struct ibv_command_buffer * driver))                                                                              \
  X(ERRNO, int, ibv_cmd_destroy_flow_action, (struct verbs_flow_action * action))                                      \
  X(ERRNO, int, ibv_cmd_query_device_any,                                                                              \
    (struct ibv_context * context, const struct ibv_query_device_ex_input* input, struct ibv_device_attr_ex* attr,     \
     size_t attr_size, struct ib_uverbs_ex_query_device_resp* resp, size_t* resp_size))                                \
  X(ERRNO, int, ibv_cmd_query_port,                                                                                    \
    (struct ibv_context * context, uint8_t port_num, struct ibv_port_attr * port_attr, struct ibv_query_port * cmd,    \
     size_t cmd_size))                                                                                                 \
  X(ERRNO, int, ibv_cmd_alloc_pd,                                                                                      \
    (struct ibv_context * context, struct ibv_pd * pd, struct ibv_alloc_pd * cmd, size_t cmd_size,                     \
     struct ib_uverbs_alloc_pd_resp * resp, size_t resp_size))                                                         \
  X(ERRNO, int, ibv_cmd_dealloc_pd, (struct ibv_pd * pd))                                                              \
  X(ERRNO, int, ibv_cmd_open_xrcd,                                                                                     \
    (struct ibv_context * context, struct verbs_xrcd * xrcd, int vxrcd_size, struct ibv_xrcd_init_attr* attr,          \
     struct ibv_open_xrcd* cmd, size_t cmd_size, struct ib_uverbs_open_xrcd_resp* resp, size_t resp_size))             \
  X(ERRNO, int, ibv_cmd_close_xrcd, (struct verbs_xrcd * xrcd))                                                        \
  X(ERRNO, int, ibv_cmd_reg_mr,                                                                                        \
    (struct ibv_pd * pd, void* addr, size_t length, uint64_t hca_va, int access, struct verbs_mr* vmr,                 \
     struct ibv_reg_mr* cmd, size_t cmd_size, struct ib_uverbs_reg_mr_resp* resp, size_t resp_size))                   \
  X(ERRNO, int, ibv_cmd_rereg_mr,                                                                                      \
    (struct verbs_mr * vmr, uint32_t flags, void* addr, size_t length, uint64_t hca_va, int access, struct ibv_pd* pd, \
     struct ibv_rereg_mr* cmd, size_t cmd_sz, struct ib_uverbs_rereg_mr_resp* resp, size_t resp_sz))                   \
  X(ERRNO, int, ibv_cmd_dereg_mr, (struct verbs_mr * vmr))                                                             \
  X(ERRNO, int, ibv_cmd_query_mr, (struct ibv_pd * pd, struct verbs_mr * vmr, uint32_t mr_handle))                     \
  X(ERRNO, int, ibv_cmd_advise_mr,                                                                                     \
    (struct ibv_pd * pd, enum ibv_advise_mr_advice advice, uint32_t flags, struct ibv_sge * sg_list,                   \
     uint32_t num_sge))                                                                                                \
  X(ERRNO, int, ibv_cmd_reg_dmabuf_mr,                                                                                 \
    (struct ibv_pd * pd, uint64_t offset, size_t length, uint64_t iova, int fd, int access, struct verbs_mr* vmr))     \
  X(ERRNO, int, ibv_cmd_alloc_mw,                                                                                      \
    (struct ibv_pd * pd, enum ibv_mw_type type, struct ibv_mw * mw, struct ibv_alloc_mw * cmd, size_t cmd_size,        \
     struct ib_uverbs_alloc_mw_resp * resp, size_t resp_size))                                                         \
  X(ERRNO, int, ibv_cmd_dealloc_mw, (struct ibv_mw * mw))                                                              \
  X(ERRNO, int, ibv_cmd_create_cq,                                                                                     \
    (struct ibv_context * context, int cqe, struct ibv_comp_channel* channel, int comp_vector, struct ibv_cq* cq,      \
     struct ibv_create_cq* cmd, size_t cmd_size, struct ib_uverbs_create_cq_resp* resp, size_t resp_size))             \
  X(ERRNO, int, ibv_cmd_create_cq_ex,                                                                                  \
    (struct ibv_context * context, const struct ibv_cq_init_attr_ex* cq_attr, struct verbs_cq* cq,                     \
     struct ibv_create_cq_ex* cmd, size_t cmd_size, struct ib_uverbs_ex_create_cq_resp* resp, size_t resp_size,        \
     uint32_t cmd_flags))                                                                                              \
  X(ERRNO, int, ibv_cmd_poll_cq, (struct ibv_cq * cq, int ne, struct ibv_wc* wc))                                      \
  X(ERRNO, int, ibv_cmd_req_notify_cq, (struct ibv_cq * cq, int solicited_only))                                       \
  X(ERRNO, int, ibv_cmd_resize_cq,                                                                                     \
    (struct ibv_cq * cq, int cqe, struct ibv_resize_cq* cmd, size_t cmd_size, struct ib_uverbs_resize_cq_resp* resp,   \
     size_t resp_size))                                                                                                \
  X(ERRNO, int, ibv_cmd_destroy_cq, (struct ibv_cq * cq))                                                              \
  X(ERRNO, int, ibv_cmd_modify_cq,                                                                                     \
    (struct ibv_cq * cq, struct ibv_modify_cq_attr * attr, struct ibv_modify_cq * cmd, size_t cmd_size))               \
  X(ERRNO, int, ibv_cmd_create_srq,                                                                                    \
    (struct ibv_pd * pd, struct ibv_srq * srq, struct ibv_srq_init_attr * attr, struct ibv_create_srq * cmd,           \
     size_t cmd_size, struct ib_uverbs_create_srq_resp * resp, size_t resp_size))                                      \
  X(ERRNO, int, ibv_cmd_create_srq_ex,                                                                                 \
    (struct ibv_context * context, struct verbs_srq * srq, struct ibv_srq_init_attr_ex * attr_ex,                      \
     struct ibv_create_xsrq * cmd, size_t cmd_size, struct ib_uverbs_create_srq_resp * resp, size_t resp_size))        \
  X(ERRNO, int, ibv_cmd_modify_srq,                                                                                    \
    (struct ibv_srq * srq, struct ibv_srq_attr * srq_attr, int srq_attr_mask, struct ibv_modify_srq* cmd,              \
     size_t cmd_size))                                                                                                 \
  X(ERRNO, int, ibv_cmd_query_srq,                                                                                     \
    (struct ibv_srq * srq, struct ibv_srq_attr * srq_attr, struct ibv_query_srq * cmd, size_t cmd_size))               \
  X(ERRNO, int, ibv_cmd_destroy_srq, (struct ibv_srq * srq))                                                           \
  X(ERRNO, int, ibv_cmd_create_qp,                                                                                     \
    (struct ibv_pd * pd, struct ibv_qp * qp, struct ibv_qp_init_attr * attr, struct ibv_create_qp * cmd,               \
     size_t cmd_size, struct ib_uverbs_create_qp_resp * resp, size_t resp_size))                                       \
  X(ERRNO, int, ibv_cmd_create_qp_ex,                                                                                  \
    (struct ibv_context * context, struct verbs_qp * qp, struct ibv_qp_init_attr_ex * attr_ex,                         \
     struct ibv_create_qp * cmd, size_t cmd_size, struct ib_uverbs_create_qp_resp * resp, size_t resp_size))           \
  X(ERRNO, int, ibv_cmd_create_qp_ex2,                                                                                 \
    (struct ibv_context * context, struct verbs_qp * qp, struct ibv_qp_init_attr_ex * qp_attr,                         \
     struct ibv_create_qp_ex * cmd, size_t cmd_size, struct ib_uverbs_ex_create_qp_resp * resp, size_t resp_size))     \
  X(ERRNO, int, ibv_cmd_open_qp,                                                                                       \
    (struct ibv_context * context, struct verbs_qp * qp, int vqp_sz, struct ibv_qp_open_attr* attr,                    \
     struct ibv_open_qp* cmd, size_t cmd_size, struct ib_uverbs_create_qp_resp* resp, size_t resp_size))               \
  X(ERRNO, int, ibv_cmd_query_qp,                                                                                      \
    (struct ibv_qp * qp, struct ibv_qp_attr * qp_attr, int attr_mask, struct ibv_qp_init_attr* qp_init_attr,           \
     struct ibv_query_qp* cmd, size_t cmd_size))                                                                       \
  X(ERRNO, int, ibv_cmd_modify_qp,                                                                                     \
    (struct ibv_qp * qp, struct ibv_qp_attr * attr, int attr_mask, struct ibv_modify_qp* cmd, size_t cmd_size))        \
  X(ERRNO, int, ibv_cmd_modify_qp_ex,                                                                                  \
    (struct ibv_qp * qp, struct ibv_qp_attr * attr, int attr_mask, struct ibv_modify_qp_ex* cmd, size_t cmd_size,      \
     struct ib_uverbs_ex_modify_qp_resp* resp, size_t resp_size))                                                      \
  X(ERRNO, int, ibv_cmd_destroy_qp, (struct ibv_qp * qp))                                                              \
  X(ERRNO, int, ibv_cmd_post_send, (struct ibv_qp * ibqp, struct ibv_send_wr * wr, struct ibv_send_wr * *bad_wr))      \
  X(ERRNO, int, ibv_cmd_post_recv, (struct ibv_qp * ibqp, struct ibv_recv_wr * wr, struct ibv_recv_wr * *bad_wr))      \
  X(ERRNO, int, ibv_cmd_post_srq_recv, (struct ibv_srq * srq, struct ibv_recv_wr * wr, struct ibv_recv_wr * *bad_wr))  \
  X(ERRNO, int, ibv_cmd_create_ah,                                                                                     \
    (struct ibv_pd * pd, struct ibv_ah * ah, struct ibv_ah_attr * attr, struct ib_uverbs_create_ah_resp * resp,        \
     size_t resp_size))                                                                                                \
  X(ERRNO, int, ibv_cmd_destroy_ah, (struct ibv_ah * ah))                                                              \
  X(ERRNO, int, ibv_cmd_attach_mcast, (struct ibv_qp * qp, const union ibv_gid* gid, uint16_t lid))                    \
  X(ERRNO, int, ibv_cmd_detach_mcast, (struct ibv_qp * qp, const union ibv_gid* gid, uint16_t lid))                    \
  X(ERRNO, int, ibv_cmd_create_flow,                                                                                   \
    (struct ibv_qp * qp, struct ibv_flow * flow_id, struct ibv_flow_attr * flow_attr, void* ucmd, size_t ucmd_size))   \
  X(ERRNO, int, ibv_cmd_destroy_flow, (struct ibv_flow * flow_id))                                                     \
  X(ERRNO, int, ibv_cmd_create_wq,                                                                                     \
    (struct ibv_context * context, struct ibv_wq_init_attr * wq_init_attr, struct ibv_wq * wq,                         \
     struct ibv_create_wq * cmd, size_t cmd_size, struct ib_uverbs_ex_create_wq_resp * resp, size_t resp_size))        \
  X(ERRNO, int, ibv_cmd_modify_wq,                                                                                     \
    (struct ibv_wq * wq, struct ibv_wq_attr * attr, struct ibv_modify_wq * cmd, size_t cmd_size))                      \
  X(ERRNO, int, ibv_cmd_destroy_wq, (struct ibv_wq * wq))                                                              \
  X(ERRNO, int, ibv_cmd_create_rwq_ind_table,                                                                          \
    (struct ibv_context * context, struct ibv_rwq_ind_table_init_attr * init_attr,                                     \
     struct ibv_rwq_ind_table * rwq_ind_table, struct ib_uverbs_ex_create_rwq_ind_table_resp * resp,                   \
     size_t resp_size))                                                                                                \
  X(ERRNO, int, ibv_cmd_destroy_rwq_ind_table, (struct ibv_rwq_ind_table * rwq_ind_table))                             \
  X(ERRNO, int, ibv_cmd_create_counters,                                                                               \
    (struct ibv_context * context, struct ibv_counters_init_attr * init_attr, struct verbs_counters * vcounters,       \
     struct ibv_command_buffer * link))                                                                                \
  X(ERRNO, int, ibv_cmd_destroy_counters, (struct verbs_counters * vcounters))                                         \
  X(ERRNO, int, ibv_cmd_read_counters,                                                                                 \
    (struct verbs_counters * vcounters, uint64_t * counters_value, uint32_t ncounters, uint32_t flags,                 \
     struct ibv_command_buffer * link))                                                                                \
  X(ERRNO, int, ibv_cmd_alloc_dm,                                                                                      \
    (struct ibv_context * ctx, const struct ibv_alloc_dm_attr* dm_attr, struct verbs_dm* dm,                           \
     struct ibv_command_buffer* link))                                                                                 \
  X(ERRNO, int, ibv_cmd_free_dm, (struct verbs_dm * dm))                                                               \
  X(ERRNO, int, ibv_cmd_reg_dm_mr,                                                                                     \
    (struct ibv_pd * pd, struct verbs_dm * dm, uint64_t offset, size_t length, unsigned int access,                    \
     struct verbs_mr* vmr, struct ibv_command_buffer* link))

// The first ABI (before IBVERBS_1.1) wrapped every object; no device is listed through it, so
// its other entry points can only meet objects they did not create.
#define SF_IBVERBS_1_0_STUBS(X)                                                                                       \
  X(ERRNO, int, ibv_close_device, (struct ibv_context_1_0 * context))                                                 \
  X(ERRNO, int, ibv_get_async_event, (struct ibv_context_1_0 * context, struct ibv_async_event * event))              \
  X(VOID, void, ibv_ack_async_event, (struct ibv_async_event * event))                                                \
  X(ERRNO, int, ibv_query_device, (struct ibv_context_1_0 * context, struct ibv_device_attr * device_attr))           \
  X(ERRNO, int, ibv_query_port,                                                                                       \
    (struct ibv_context_1_0 * context, uint8_t port_num, struct ibv_port_attr * port_attr))                           \
  X(MINUS1, int, ibv_query_gid, (struct ibv_context_1_0 * context, uint8_t port_num, int index, union ibv_gid* gid))  \
  X(MINUS1, int, ibv_query_pkey, (struct ibv_context_1_0 * context, uint8_t port_num, int index, __be16* pkey))       \
  X(PTR, struct ibv_pd_1_0*, ibv_alloc_pd, (struct ibv_context_1_0 * context))                                        \
  X(ERRNO, int, ibv_dealloc_pd, (struct ibv_pd_1_0 * pd))                                                             \
  X(PTR, struct ibv_mr_1_0*, ibv_reg_mr, (struct ibv_pd_1_0 * pd, void* addr, size_t length, int access))             \
  X(ERRNO, int, ibv_dereg_mr, (struct ibv_mr_1_0 * mr))                                                               \
  X(PTR, struct ibv_cq_1_0*, ibv_create_cq,                                                                           \
    (struct ibv_context_1_0 * context, int cqe, void* cq_context, struct ibv_comp_channel* channel, int comp_vector)) \
  X(ERRNO, int, ibv_resize_cq, (struct ibv_cq_1_0 * cq, int cqe))                                                     \
  X(ERRNO, int, ibv_destroy_cq, (struct ibv_cq_1_0 * cq))                                                             \
  X(MINUS1, int, ibv_get_cq_event, (struct ibv_comp_channel * channel, struct ibv_cq_1_0 * *cq, void** cq_context))   \
  X(VOID, void, ibv_ack_cq_events, (struct ibv_cq_1_0 * cq, unsigned int nevents))                                    \
  X(PTR, struct ibv_srq_1_0*, ibv_create_srq, (struct ibv_pd_1_0 * pd, struct ibv_srq_init_attr * srq_init_attr))     \
  X(ERRNO, int, ibv_modify_srq, (struct ibv_srq_1_0 * srq, struct ibv_srq_attr * srq_attr, int srq_attr_mask))        \
  X(ERRNO, int, ibv_query_srq, (struct ibv_srq_1_0 * srq, struct ibv_srq_attr * srq_attr))                            \
  X(ERRNO, int, ibv_destroy_srq, (struct ibv_srq_1_0 * srq))                                                          \
  X(PTR, struct ibv_qp_1_0*, ibv_create_qp, (struct ibv_pd_1_0 * pd, struct ibv_qp_init_attr_1_0 * qp_init_attr))     \
  X(ERRNO, int, ibv_query_qp,                                                                                         \
    (struct ibv_qp_1_0 * qp, struct ibv_qp_attr * attr, int attr_mask, struct ibv_qp_init_attr_1_0* init_attr))       \
  X(ERRNO, int, ibv_modify_qp, (struct ibv_qp_1_0 * qp, struct ibv_qp_attr * attr, int attr_mask))                    \
  X(ERRNO, int, ibv_destroy_qp, (struct ibv_qp_1_0 * qp))                                                             \
  X(PTR, struct ibv_ah_1_0*, ibv_create_ah, (struct ibv_pd_1_0 * pd, struct ibv_ah_attr * attr))                      \
  X(ERRNO, int, ibv_destroy_ah, (struct ibv_ah_1_0 * ah))                                                             \
  X(ERRNO, int, ibv_attach_mcast, (struct ibv_qp_1_0 * qp, union ibv_gid * gid, uint16_t lid))                        \
  X(ERRNO, int, ibv_detach_mcast, (struct ibv_qp_1_0 * qp, union ibv_gid * gid, uint16_t lid))                        \
  X(PTR, struct ibv_context_1_0*, ibv_open_device, (struct ibv_device_1_0 * device))                                  \
  X(PTR, const char*, ibv_get_device_name, (struct ibv_device_1_0 * device))                                          \
  X(ZERO, __be64, ibv_get_device_guid, (struct ibv_device_1_0 * device))

SF_IBVERBS_STUBS(SF_STUB)
SF_IBVERBS_PRIVATE_STUBS(SF_STUB)
SF_IBVERBS_1_0_STUBS(SF_COMPAT_STUB)

SF_EXPORT struct ibv_device_1_0** sf_v10_ibv_get_device_list(int* num) {
  // num may be null, in which case the count is not reported. It is set before the allocation
  // below, so *num is 0 even when that allocation fails.
  if (num) *num = 0;
  // Allocates one zeroed pointer, the NULL that ends the array, so a program walking the list
  // stops at once and one using the count sees 0. The answer is an array and not NULL because NULL
  // means that listing failed; here it comes back only when calloc itself fails. The count leaves
  // the terminator out. The caller owns the array and gives it back through ibv_free_device_list
  // of the same version.
  return static_cast<ibv_device_1_0**>(std::calloc(1, sizeof(ibv_device_1_0*)));
}
// This function fills an output and allocates, which no policy does, so it cannot be a table row.
// The pair follows the form that SF_COMPAT_STUB produces: an sf_v10_ function plus a non-default
// alias. The name before the comma must stay equal to the function's name, or the alias refers to
// a symbol that is not defined here.
__asm__(".symver sf_v10_ibv_get_device_list,ibv_get_device_list@IBVERBS_1.0");
// Releases the array that sf_v10_ibv_get_device_list took from calloc, so the two must keep using
// the same allocator. The entries are not visited, as that list holds nothing beyond its
// terminator. A null list is allowed because free ignores it; passing the same list twice is not.
SF_EXPORT void sf_v10_ibv_free_device_list(struct ibv_device_1_0** list) { std::free(list); }
// Both list functions have to be published under the same node. A program of the first ABI looks
// up each name by version, and without this alias it would lack the function that frees what its
// ibv_get_device_list returned.
__asm__(".symver sf_v10_ibv_free_device_list,ibv_free_device_list@IBVERBS_1.0");

// Providers register at load; the fabric's devices need none of them.
typedef struct ibv_device* (*sf_driver_init_1_1)(const char*, int);
// Accepts the registration and drops it: neither the name nor the init callback is stored or
// called, so a provider's init function never runs through this path. Both pointers may be null,
// and the name need not outlive the call. With a void return there is no failure to report, and
// the provider's load simply goes on.
SF_EXPORT void sf_v11_ibv_register_driver(const char*, sf_driver_init_1_1) {}
// The node here is IBVERBS_1.1, so SF_COMPAT_STUB does not fit: it has IBVERBS_1.0 in its string
// and sf_v10_ in the function name. As with the other aliases, the single @ keeps new links from
// choosing this symbol.
__asm__(".symver sf_v11_ibv_register_driver,ibv_register_driver@IBVERBS_1.1");

// The result is a count and not a status, so no policy fits: an error code such as 95 would be
// taken as 95 attributes. The number passes through unchanged, 5 in and 5 out, whatever the buffer
// argument is. Attributes held in that buffer are not added, in line with execute_ioctl and the
// ibv_cmd rows, none of which sends a buffer.
SF_EXPORT unsigned int __ioctl_final_num_attrs(unsigned int num_attrs, struct ibv_command_buffer*) { return num_attrs; }
// Discards the message. The format is never parsed, so the variable arguments need no va_start,
// and a mismatch between them and the format has no effect here. The caller still evaluates each
// argument before the call, so their side effects do happen. The uint32_t argument is ignored as
// well: no value of it makes a message appear.
SF_EXPORT void __verbs_log(struct verbs_context*, uint32_t, const char*, ...) {}
// The format and its arguments are not used: no path is built and no file is opened. The buffer is
// not written, not even with a terminator, so a caller must test for -1 before treating it as a
// string. A null buffer or a length of 0 gives the same answer.
SF_EXPORT int ibv_read_ibdev_sysfs_file(char*, size_t, struct verbs_sysfs_dev*, const char*, ...) {
  // Same outcome as the MINUS1 policy. errno has to be set here, since -1 alone does not say why
  // the call failed.
  errno = EOPNOTSUPP;
  return -1;
}
extern "C" {
// The symbol is data, not a function. The braces matter: inside an extern "C" block this is an
// ordinary definition, whereas SF_EXPORT would put extern directly on the variable, which without
// the initialiser would only declare it and emit nothing. It is not const, so code that loads the
// library may write it, but no function here reads it. Keep its type as bool: the size of an
// exported variable is part of the ABI, because an executable may hold its own copy of it.
__attribute__((visibility("default"))) bool verbs_allow_disassociate_destroy = false;
}

#endif
