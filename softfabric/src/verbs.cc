// Exported verbs: devices, contexts, PDs, MRs, CQs, SRQs, AHs, QPs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "softfabric/src/registry.h"

namespace sf {

namespace {

// Built once by the initializer of a function-local static, which C++ runs under its own guard, so
// concurrent first calls are fine. The vector and its entries are never freed, so an ibv_device
// pointer handed to a program stays valid until the process ends. Entry i describes
// topology().devices[i]; dev_states and ibv_get_device_guid rely on that pairing.
std::vector<SfDevice*>& devices() {
  static std::vector<SfDevice*>* d = [] {
    auto* v = new std::vector<SfDevice*>;
    const Topology& t = topology();
    for (size_t i = 0; i < t.devices.size(); ++i) {
      auto* s = new SfDevice{};
      s->index = static_cast<uint32_t>(i);
      s->dev.node_type = IBV_NODE_CA;
      s->dev.transport_type = IBV_TRANSPORT_IB;
      std::snprintf(s->dev.name, sizeof(s->dev.name), "%s", t.devices[i].name.c_str());
      std::snprintf(s->dev.dev_name, sizeof(s->dev.dev_name), "uverbs%zu", i);
      const std::string& root = sysfs_root();
      const char* sys = root.empty() ? "/sys" : root.c_str();
      std::snprintf(s->dev.dev_path, sizeof(s->dev.dev_path), "%s/class/infiniband_verbs/uverbs%zu", sys, i);
      std::snprintf(s->dev.ibdev_path, sizeof(s->dev.ibdev_path), "%s/class/infiniband/%s", sys,
                    t.devices[i].name.c_str());
      v->push_back(s);
    }
    return v;
  }();
  return *d;
}

// Entry i ties topology device i to devices()[i], so ibv_open_device can pick its state with
// SfDevice::index. The initializer calls devices(), which does not call back here, so the two
// statics cannot wait on each other.
std::vector<DevState*>& dev_states() {
  static std::vector<DevState*>* d = [] {
    auto* v = new std::vector<DevState*>;
    const Topology& t = topology();
    for (size_t i = 0; i < t.devices.size(); ++i)
      v->push_back(new DevState{static_cast<uint32_t>(i), &t.devices[i], devices()[i]});
    return v;
  }();
  return *d;
}

// Finds the owner by comparing addresses instead of casting the pointer, so a null or foreign
// ibv_device yields nullptr without being dereferenced.
SfDevice* ours(ibv_device* d) {
  for (SfDevice* s : devices())
    if (&s->dev == d) return s;
  return nullptr;
}

// Matches the port's own number, not its position in the vector, and returns nullptr for a number
// the topology does not have. Callers turn that into EINVAL.
const Port* port_of(Ctx* c, uint32_t num) {
  for (const Port& p : c->ds->topo->ports)
    if (p.num == num) return &p;
  return nullptr;
}

// For the verbs that report failure as -1 with errno set. Others in this file return the error
// code itself, so check which convention a verb follows before using this.
int fail_errno(int e) {
  errno = e;
  return -1;
}

template <class T>
T* fail_null(int e) {
  errno = e;
  return nullptr;
}

// Clears the whole struct first, so every attribute not assigned below reads as 0. The limits
// taken from the topology or from constants should agree with what the create verbs accept.
void fill_device_attr(Ctx* c, ibv_device_attr* a) {
  const Device& d = *c->ds->topo;
  std::memset(a, 0, sizeof(*a));
  std::snprintf(a->fw_ver, sizeof(a->fw_ver), "%s", kFwVer);
  // The topology holds GUIDs in host byte order, while verbs hands them out big-endian.
  a->node_guid = htobe64(d.node_guid);
  a->sys_image_guid = htobe64(d.node_guid);
  a->max_mr_size = 1ull << 40;
  a->page_size_cap = 0xfffff000;
  a->vendor_id = 0x02c9;
  a->vendor_part_id = 4119;
  a->max_qp = 262144;
  a->max_qp_wr = static_cast<int>(d.max_qp_wr);
  a->device_cap_flags = IBV_DEVICE_BAD_PKEY_CNTR | IBV_DEVICE_BAD_QKEY_CNTR | IBV_DEVICE_CHANGE_PHY_PORT |
                        IBV_DEVICE_PORT_ACTIVE_EVENT | IBV_DEVICE_SYS_IMAGE_GUID | IBV_DEVICE_RC_RNR_NAK_GEN;
  a->max_sge = static_cast<int>(d.max_sge);
  a->max_sge_rd = static_cast<int>(d.max_sge);
  a->max_cq = 16777216;
  a->max_cqe = static_cast<int>(d.max_cqe);
  // One less than the table size because slot 0 is never handed out: the registration cursor
  // starts at 1 and wraps back to 1.
  a->max_mr = static_cast<int>(kMrSlots - 1);
  a->max_pd = 16777216;
  a->max_qp_rd_atom = kMaxRdAtomic;
  a->max_res_rd_atom = 4194304;
  a->max_qp_init_rd_atom = kMaxRdAtomic;
  a->atomic_cap = IBV_ATOMIC_NONE;
  a->max_srq = 8388608;
  a->max_srq_wr = static_cast<int>(d.max_srq_wr);
  // The same minimum that ibv_create_srq computes as its upper bound; change both together, or
  // programs will ask for an advertised size and be refused.
  a->max_srq_sge = static_cast<int>(std::min<uint32_t>(d.max_sge, kMaxRecvSge));
  a->max_pkeys = 1;
  a->max_ah = kMaxAh;
  a->local_ca_ack_delay = 16;
  a->phys_port_cnt = static_cast<uint8_t>(d.ports.size());
}

}  // namespace

uint32_t port_cap_flags(const Port& p) {
  return IBV_PORT_CM_SUP | (p.ib ? 0u : static_cast<uint32_t>(IBV_PORT_IP_BASED_GIDS));
}

namespace {

// Fills a complete local struct and then copies at most len bytes, so a caller built with a
// shorter ibv_port_attr is not written past its end. If len is larger than the struct known here,
// the caller's remaining bytes are left untouched.
void fill_port_attr(const Port& p, ibv_port_attr* a, size_t len) {
  ibv_port_attr x{};
  x.state = static_cast<ibv_port_state>(p.state);
  x.max_mtu = IBV_MTU_4096;
  x.active_mtu = static_cast<ibv_mtu>(p.mtu_code);
  // The GID queries below refuse index 256 and above, in step with this length.
  x.gid_tbl_len = 256;
  x.port_cap_flags = port_cap_flags(p);
  x.max_msg_sz = kMaxMsg;
  x.pkey_tbl_len = 1;
  x.lid = p.lid;
  x.sm_lid = p.ib ? 1 : 0;
  x.max_vl_num = 4;
  x.subnet_timeout = 18;
  x.active_width = 2;
  x.active_speed = 32;
  x.phys_state = p.state == IBV_PORT_ACTIVE ? 5 : 3;
  x.link_layer = p.ib ? IBV_LINK_LAYER_INFINIBAND : IBV_LINK_LAYER_ETHERNET;
  // On Ethernet every address needs a global route header; ibv_create_ah enforces this by refusing
  // a non-global address on such a port.
  x.flags = p.ib ? 0 : IBV_QPF_GRH_REQUIRED;
  std::memcpy(a, &x, std::min(len, sizeof(x)));
}

// Returns the error code directly, not through errno. The fault check comes before the port
// lookup, so an injected error wins even for a port that does not exist.
int op_query_port(ibv_context* c, uint8_t num, ibv_port_attr* a, size_t len) {
  int err;
  if (fault_due(SF_OP_QUERY_PORT, &err)) return err;
  const Port* p = port_of(ctx_of(c), num);
  if (!p) return EINVAL;
  fill_port_attr(*p, a, len);
  return 0;
}

int op_query_device_ex(ibv_context* c, const ibv_query_device_ex_input* in, ibv_device_attr_ex* a, size_t len) {
  if (in && in->comp_mask) return EINVAL;
  // The caller's buffer must hold at least the original attributes. Anything beyond them is filled
  // only as far as len reaches, by the bounded copy at the end.
  if (len < sizeof(ibv_device_attr)) return EINVAL;
  ibv_device_attr_ex x{};
  fill_device_attr(ctx_of(c), &x.orig_attr);
  // Completion timestamps are CLOCK_MONOTONIC nanoseconds: a 1 GHz clock of 63 bits.
  x.completion_timestamp_mask = 0x7fffffffffffffffull;
  x.hca_core_clock = 1000000;  // kHz
  x.device_cap_flags_ex = static_cast<uint32_t>(x.orig_attr.device_cap_flags);
  x.phys_port_cnt_ex = x.orig_attr.phys_port_cnt;
  x.max_dm_size = 0;
  x.raw_packet_caps = 0;
  std::memcpy(a, &x, std::min(len, sizeof(x)));
  return 0;
}

// Declared ahead of their definitions because ibv_open_device stores their addresses in the
// context's operation tables.
ibv_cq_ex* op_create_cq_ex(ibv_context* c, ibv_cq_init_attr_ex* attr);
int op_post_srq_recv(ibv_srq* s, ibv_recv_wr* wr, ibv_recv_wr** bad);
int op_post_recv(ibv_qp*, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  *bad = wr;
  return EINVAL;  // DC QPs receive through their SRQ
}
int op_get_srq_num(ibv_srq* s, uint32_t* num) {
  *num = reinterpret_cast<Srq*>(s)->num;
  return 0;
}

// Completion timestamps are CLOCK_MONOTONIC nanoseconds: a 1 GHz free-running device clock.
int op_query_rt_values(ibv_context*, ibv_values_ex* v) {
  // Refuses any value other than the raw clock before writing anything, so a failed call leaves
  // the caller's struct unchanged.
  if (v->comp_mask & ~static_cast<uint32_t>(IBV_VALUES_MASK_RAW_CLOCK)) return EINVAL;
  if (v->comp_mask & IBV_VALUES_MASK_RAW_CLOCK) {
    // The clock is read once and split, so both parts belong to the same instant: 5000000123 ns
    // becomes tv_sec 5 and tv_nsec 123.
    uint64_t ns = now_ns();
    v->raw_clock.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    v->raw_clock.tv_nsec = static_cast<long>(ns % 1000000000ull);
  }
  return 0;
}

int op_req_notify(ibv_cq* c, int solicited_only) {
  arming_point();
  cq_arm(cq_of(c), solicited_only != 0);
  return 0;
}

}  // namespace
ibv_qp* create_dc_qp(ibv_context* c, ibv_qp_init_attr_ex* attr, mlx5dv_qp_init_attr* dv);
// Defined further down, but g_priv needs its address first.
int query_dv(ibv_context* c, mlx5dv_context* out);
ibv_qp* op_create_qp_ex(ibv_context* c, ibv_qp_init_attr_ex* attr);
int op_post_send(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad);
namespace {
// Gives out the mlx5dv view only for a Qp with the expected magic and without dct set; otherwise
// the answer is nullptr and errno is left alone.
mlx5dv_qp_ex* qp_ex_to_dv(ibv_qp_ex* q) {
  Qp* qp = qp_of(q);
  if (qp->magic != kQpMagic || qp->dct) return nullptr;
  return &qp->dv.dv;
}
int is_ours(ibv_device* d) { return ours(d) != nullptr; }

// ibv_open_device stores a pointer to this table in verbs_context::priv under a cast type. Whoever
// reads it must cast it back, and the leading magic is there to recognise it by.
PrivOps g_priv{kPrivMagic, create_dc_qp, query_dv, qp_ex_to_dv, is_ours};

}  // namespace

// Records a live object so that ibv_close_device can destroy it if the program does not. The
// pointer must be the public verbs one (such as &pd->pd), because closing casts it straight to
// that type and passes it to the matching destroy verb.
void ctx_adopt(Ctx* ctx, sf_obj kind, void* obj) {
  std::lock_guard<std::mutex> g(ctx->kids_mu);
  ctx->kids[kind].insert(obj);
}

// Takes the same pointer that was given to ctx_adopt. The destroy verbs call it before they delete
// the object, so the set does not keep a pointer to freed memory.
void ctx_forget(Ctx* ctx, sf_obj kind, void* obj) {
  std::lock_guard<std::mutex> g(ctx->kids_mu);
  ctx->kids[kind].erase(obj);
}

// The push and the pipe write both happen under ev_mu, in this order. ibv_get_async_event takes a
// byte first and then calls front() without testing for an empty queue, so a byte with no event
// behind it would break the reader.
void post_async_event(Ctx* ctx, const ibv_async_event& ev) {
  std::lock_guard<std::mutex> g(ctx->ev_mu);
  ctx->events.push_back(ev);
  char b = 1;
  ssize_t r = write(ctx->ev_pipe[1], &b, 1);
  (void)r;
}

int query_dv(ibv_context* c, mlx5dv_context* out) {
  Ctx* ctx = ctx_of(c);
  if (!ctx->ds->topo->dc) return EOPNOTSUPP;
  // comp_mask carries the request in and the answer out. It lies inside the range cleared next, so
  // it has to be saved first.
  uint64_t mask = out->comp_mask;
  std::memset(reinterpret_cast<uint8_t*>(out) + offsetof(mlx5dv_context, flags), 0,
              sizeof(*out) - offsetof(mlx5dv_context, flags));
  out->version = 1;
  out->flags = MLX5DV_CONTEXT_FLAGS_CQE_V1 | MLX5DV_CONTEXT_FLAGS_MPW_ALLOWED;
  out->comp_mask = 0;
  if (mask & MLX5DV_CONTEXT_MASK_DCI_STREAMS) out->comp_mask |= 0;  // streams not offered
  // A bit is set in the returned comp_mask only when its field was filled, which is how the caller
  // learns which of its requests were honoured.
  if (mask & MLX5DV_CONTEXT_MASK_NUM_LAG_PORTS) {
    out->num_lag_ports = 1;
    out->comp_mask |= MLX5DV_CONTEXT_MASK_NUM_LAG_PORTS;
  }
  return 0;
}

}  // namespace sf

using namespace sf;

// --- devices ---

ibv_device** ibv_get_device_list(int* num) {
  // Checks for an injected fault, then a topology error, then a failed join. Each of these
  // failures also sets *num to 0, so a caller that looks only at the count sees no devices.
  int err;
  if (fault_due(SF_OP_GET_DEVICE_LIST, &err)) {
    if (num) *num = 0;
    return fail_null<ibv_device*>(err);
  }
  if (!topology().error.empty()) {
    if (num) *num = 0;
    errno = EINVAL;
    return nullptr;
  }
  if (const int join_error = here().join_error) {
    if (num) *num = 0;
    return fail_null<ibv_device*>(join_error);
  }
  auto& d = devices();
  // The extra zeroed element is the null terminator that callers may walk to. With no devices the
  // result is still a non-null list, holding just the terminator, and *num is 0.
  auto** list = static_cast<ibv_device**>(std::calloc(d.size() + 1, sizeof(ibv_device*)));
  if (!list) return fail_null<ibv_device*>(ENOMEM);
  for (size_t i = 0; i < d.size(); ++i) list[i] = &d[i]->dev;
  if (num) *num = static_cast<int>(d.size());
  return list;
}

// Frees only the array. The devices it pointed to belong to devices(), so a pointer taken from the
// list can still be opened afterwards.
void ibv_free_device_list(ibv_device** list) { std::free(list); }

const char* ibv_get_device_name(ibv_device* d) { return d ? d->name : nullptr; }

SF_EXPORT int ibv_get_device_index(ibv_device* d) {
  SfDevice* s = ours(d);
  return s ? static_cast<int>(s->index) : -1;
}

// Returns 0 for a device that is not ours, and otherwise the GUID in big-endian order.
__be64 ibv_get_device_guid(ibv_device* d) {
  SfDevice* s = ours(d);
  return s ? htobe64(topology().devices[s->index].node_guid) : 0;
}

// Everything that can be refused without an allocation is checked first; after that only the Ctx
// needs undoing if the pipe cannot be made. The context is counted last, once nothing can fail any
// more.
ibv_context* ibv_open_device(ibv_device* d) {
  SfDevice* s = ours(d);
  if (!s) return fail_null<ibv_context>(ENODEV);
  int err;
  if (fault_due(SF_OP_OPEN_DEVICE, &err)) return fail_null<ibv_context>(err);
  if (const int join_error = here().join_error) return fail_null<ibv_context>(join_error);
  auto* ctx = new (std::nothrow) Ctx;
  if (!ctx) return fail_null<ibv_context>(ENOMEM);
  // The pipe signals async events: its read end becomes async_fd and post_async_event writes to
  // the other. O_CLOEXEC keeps both ends out of programs started with exec.
  if (pipe2(ctx->ev_pipe, O_CLOEXEC) != 0) {
    delete ctx;
    return fail_null<ibv_context>(EMFILE);
  }
  // Must precede the assignments below. Operations that are not set stay null, which the inline
  // wrappers in verbs.h take as unsupported for the extended ones.
  std::memset(&ctx->vctx, 0, sizeof(ctx->vctx));
  ctx->magic = kCtxMagic;
  ctx->ds = dev_states()[s->index];
  verbs_context& v = ctx->vctx;
  // The wrappers in verbs.h compare this size with an operation's position in the struct to decide
  // whether the provider has it.
  v.sz = sizeof(verbs_context);
  v.query_port = op_query_port;
  v.query_device_ex = op_query_device_ex;
  v.create_cq_ex = op_create_cq_ex;
  v.create_qp_ex = op_create_qp_ex;
  v.get_srq_num = op_get_srq_num;
  v.query_rt_values = op_query_rt_values;
  v.priv = reinterpret_cast<verbs_ex_private*>(&g_priv);
  ibv_context& c = v.context;
  c.device = d;
  // Programs reach these through inline functions in verbs.h that call context->ops, so this
  // table, not an exported symbol, is what connects them.
  c.ops.poll_cq = poll_cq_legacy;
  c.ops.req_notify_cq = op_req_notify;
  c.ops.post_srq_recv = op_post_srq_recv;
  c.ops.post_send = op_post_send;
  c.ops.post_recv = op_post_recv;
  // No kernel command file stands behind this context.
  c.cmd_fd = -1;
  c.async_fd = ctx->ev_pipe[0];
  // With a single vector, make_cq accepts only comp_vector 0.
  c.num_comp_vectors = 1;
  pthread_mutex_init(&c.mutex, nullptr);
  // This value makes verbs_get_ctx treat the ibv_context as part of a verbs_context; without it
  // the extended operations set above would not be found.
  c.abi_compat = __VERBS_ABI_IS_EXTENDED;
  my_arena();  // the shared arena exists before any object needs it
  count_obj(SF_OBJ_CONTEXT, 1);
  return &c;
}

// As with rdma-core and the kernel, closing a context that still owns objects succeeds and
// destroys them, dependents first (DCTs leave the fabric's registry on the way). They stay
// counted by sf_live_objects: the program leaked them.
int ibv_close_device(ibv_context* c) {
  Ctx* ctx = ctx_of(c);
  // Copies the set and drops the lock before anything is destroyed. Each destroy verb calls
  // ctx_forget, which locks kids_mu again and erases from this very set, so destroying under the
  // lock would deadlock and upset the iteration.
  auto take = [ctx](sf_obj kind) {
    std::lock_guard<std::mutex> g(ctx->kids_mu);
    std::vector<void*> v(ctx->kids[kind].begin(), ctx->kids[kind].end());
    return v;
  };
  // A successful destroy lowers the live count by one, and adding one back leaves the object
  // counted as leaked. If the destroy fails the count was not lowered, so nothing is added.
  auto reclaim = [&](sf_obj kind, auto destroy) {
    for (void* o : take(kind))
      if (destroy(o) == 0) count_obj(kind, 1);
  };
  // The order matters: ibv_destroy_srq and ibv_destroy_cq answer EBUSY while they have users, and
  // ibv_dealloc_pd does while MRs, SRQs or AHs still count as its children. Hence QPs go first and
  // PDs last.
  reclaim(SF_OBJ_QP, [](void* o) { return ibv_destroy_qp(static_cast<ibv_qp*>(o)); });
  reclaim(SF_OBJ_AH, [](void* o) { return ibv_destroy_ah(static_cast<ibv_ah*>(o)); });
  reclaim(SF_OBJ_MR, [](void* o) { return ibv_dereg_mr(static_cast<ibv_mr*>(o)); });
  reclaim(SF_OBJ_SRQ, [](void* o) { return ibv_destroy_srq(static_cast<ibv_srq*>(o)); });
  reclaim(SF_OBJ_CQ, [](void* o) { return ibv_destroy_cq(static_cast<ibv_cq*>(o)); });
  reclaim(SF_OBJ_PD, [](void* o) { return ibv_dealloc_pd(static_cast<ibv_pd*>(o)); });
  close(ctx->ev_pipe[0]);
  close(ctx->ev_pipe[1]);
  pthread_mutex_destroy(&c->mutex);
  ctx->magic = 0;
  delete ctx;
  count_obj(SF_OBJ_CONTEXT, -1);
  return 0;
}

int ibv_query_device(ibv_context* c, ibv_device_attr* a) {
  fill_device_attr(ctx_of(c), a);
  return 0;
}

// The exported symbol serves binaries that predate the extended port attributes.
int(ibv_query_port)(ibv_context* c, uint8_t num, struct _compat_ibv_port_attr* a) {
  int err;
  if (fault_due(SF_OP_QUERY_PORT, &err)) return err;
  const Port* p = port_of(ctx_of(c), num);
  if (!p) return EINVAL;
  // link_layer is one byte, so the length ends right after it. The later fields, flags among them,
  // are not written, because the older struct has no room for them.
  fill_port_attr(*p, reinterpret_cast<ibv_port_attr*>(a), offsetof(ibv_port_attr, link_layer) + 1);
  return 0;
}

// Separates two kinds of miss: an unknown port sets *pp to null, while an unused index on a real
// port sets *pp and returns null. The GID table is sparse, keyed by index, and the returned
// pointer refers into the topology.
static const GidEntry* gid_at(Ctx* ctx, uint32_t port, uint32_t index, const Port** pp) {
  const Port* p = port_of(ctx, port);
  if (pp) *pp = p;
  if (!p) return nullptr;
  auto it = p->gids.find(index);
  return it == p->gids.end() ? nullptr : &it->second;
}

int ibv_query_gid(ibv_context* c, uint8_t port, int index, ibv_gid* gid) {
  int err;
  if (fault_due(SF_OP_QUERY_GID, &err)) return fail_errno(err);
  const Port* p;
  const GidEntry* e = gid_at(ctx_of(c), port, static_cast<uint32_t>(index), &p);
  // A negative index was cast to a large unsigned one for the lookup, for example -1 to
  // 4294967295. Refusing it here, before the entry is used, makes that harmless.
  if (!p || index < 0 || index >= 256) return fail_errno(EINVAL);
  // An unused index within the table succeeds and reads as an all-zero GID.
  std::memset(gid, 0, sizeof(*gid));
  if (e) std::memcpy(gid->raw, e->gid.data(), 16);
  return 0;
}

// Builds the full entry and copies only sz bytes, so callers with a shorter ibv_gid_entry are
// served too. An entry without a network device gets interface index 0.
static void fill_gid_entry(const Topology& t, const GidEntry& g, uint32_t port, uint32_t idx, ibv_gid_entry* out,
                           size_t sz) {
  ibv_gid_entry x{};
  std::memcpy(x.gid.raw, g.gid.data(), 16);
  x.gid_index = idx;
  x.port_num = port;
  x.gid_type = g.type;
  x.ndev_ifindex = g.netdev.empty() ? 0 : ifindex_of(t, g.netdev);
  std::memcpy(out, &x, std::min(sz, sizeof(x)));
}

SF_EXPORT int _ibv_query_gid_ex(ibv_context* c, uint32_t port, uint32_t index, ibv_gid_entry* entry, uint32_t flags,
                                size_t entry_size) {
  if (flags) return EINVAL;
  // A caller's struct may end just before ndev_ifindex, but everything ahead of that field must
  // fit.
  if (entry_size < offsetof(ibv_gid_entry, ndev_ifindex)) return EINVAL;
  int err;
  if (fault_due(SF_OP_QUERY_GID, &err)) return err;
  const Port* p;
  const GidEntry* e = gid_at(ctx_of(c), port, index, &p);
  if (!p || index >= 256) return EINVAL;
  // Unlike ibv_query_gid, this reports an unused index as ENODATA, so a caller can tell an empty
  // entry from a bad port or index.
  if (!e) return ENODATA;
  fill_gid_entry(topology(), *e, port, index, entry, entry_size);
  return 0;
}

// Exported by libibverbs without a declaration in verbs.h. `type` uses the sysfs numbering
// (0: IB/RoCE v1, 1: RoCE v2); an empty entry reads as type 0, as libibverbs answers it.
SF_EXPORT int ibv_query_gid_type(ibv_context* c, uint8_t port, unsigned int index, int* type) {
  int err;
  if (fault_due(SF_OP_QUERY_GID, &err)) return fail_errno(err);
  const Port* p;
  const GidEntry* e = gid_at(ctx_of(c), port, index, &p);
  if (!p || index >= 256) return fail_errno(EINVAL);
  *type = e && e->type == IBV_GID_TYPE_ROCE_V2 ? 1 : 0;
  return 0;
}

// Returns the number of entries written, across all ports, or a negative error code, since zero
// and above are valid counts.
SF_EXPORT ssize_t _ibv_query_gid_table(ibv_context* c, ibv_gid_entry* entries, size_t max, uint32_t flags,
                                       size_t entry_size) {
  if (flags) return -EINVAL;
  if (entry_size < offsetof(ibv_gid_entry, ndev_ifindex)) return -EINVAL;
  Ctx* ctx = ctx_of(c);
  size_t n = 0;
  // Counting first means a table that is too small is refused before any entry has been written.
  for (const Port& p : ctx->ds->topo->ports) n += p.gids.size();
  if (n > max) return -EINVAL;
  size_t i = 0;
  for (const Port& p : ctx->ds->topo->ports)
    for (auto& [idx, g] : p.gids) {
      // Steps by the caller's entry size, not by the size known here. With entry_size 40, entry 2
      // starts at byte 80.
      fill_gid_entry(topology(), g, p.num, idx,
                     reinterpret_cast<ibv_gid_entry*>(reinterpret_cast<uint8_t*>(entries) + i * entry_size),
                     entry_size);
      ++i;
    }
  return static_cast<ssize_t>(n);
}

// Each port has one partition key, the default 0xffff at index 0; any other index is refused.
int ibv_query_pkey(ibv_context* c, uint8_t port, int index, __be16* pkey) {
  if (!port_of(ctx_of(c), port) || index != 0) return fail_errno(EINVAL);
  *pkey = htobe16(0xffff);
  return 0;
}

SF_EXPORT int ibv_get_pkey_index(ibv_context* c, uint8_t port, __be16 pkey) {
  if (!port_of(ctx_of(c), port)) return fail_errno(EINVAL);
  // The top bit of a key only tells full from limited membership, so it is masked off. Both 0xffff
  // and 0x7fff therefore find index 0.
  if ((be16toh(pkey) & 0x7fff) == 0x7fff) return 0;
  return fail_errno(ENOENT);
}

// --- async events ---

// One byte in the pipe per queued event, so async_fd is readable exactly while events are
// queued; a non-blocking async_fd without events fails with EAGAIN, as the kernel's does.
int ibv_get_async_event(ibv_context* c, ibv_async_event* ev) {
  Ctx* ctx = ctx_of(c);
  // The read waits without holding ev_mu, because post_async_event needs that lock to queue the
  // event being waited for. Each reader consumes one byte and then pops one event, so several
  // readers stay in step. An interrupted read is retried.
  for (;;) {
    char b;
    ssize_t r = read(ctx->ev_pipe[0], &b, 1);
    if (r == 1) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  std::lock_guard<std::mutex> g(ctx->ev_mu);
  *ev = ctx->events.front();  // the event is queued before its byte is written
  ctx->events.pop_front();
  return 0;
}

// ibv_get_async_event has already copied the event out and removed it from the queue, so
// acknowledging leaves nothing to release.
void ibv_ack_async_event(ibv_async_event*) {}

// --- PD ---

ibv_pd* ibv_alloc_pd(ibv_context* c) {
  int err;
  if (fault_due(SF_OP_ALLOC_PD, &err)) return fail_null<ibv_pd>(err);
  auto* pd = new (std::nothrow) Pd;
  if (!pd) return fail_null<ibv_pd>(ENOMEM);
  pd->pd.context = c;
  // This id, not the pointer, is what MR entries and SRQ rings in the arena store to name their
  // PD.
  pd->id = alloc_pd_id();
  pd->pd.handle = pd->id;
  ctx_of(c)->children.fetch_add(1);
  ctx_adopt(ctx_of(c), SF_OBJ_PD, &pd->pd);
  count_obj(SF_OBJ_PD, 1);
  return &pd->pd;
}

int ibv_dealloc_pd(ibv_pd* p) {
  Pd* pd = reinterpret_cast<Pd*>(p);
  // The children are the MRs, SRQs, AHs and other objects created on this PD. While one remains
  // the call changes nothing, so it can be repeated once they are gone.
  if (pd->children.load() != 0) return EBUSY;
  ctx_of(p->context)->children.fetch_sub(1);
  ctx_forget(ctx_of(p->context), SF_OBJ_PD, p);
  delete pd;
  count_obj(SF_OBJ_PD, -1);
  return 0;
}

// --- MR ---

namespace {
// Guards the slot cursor and the generation counters. Keys are also cleared under it in
// ibv_dereg_mr.
std::mutex g_mr_mu;
uint32_t g_mr_next = 1;  // guarded by g_mr_mu
// One counter per slot, forming the low byte of the key, so that an old key does not match the
// slot's next registration. Since 0 is skipped, a slot's keys repeat after 255 registrations.
uint8_t g_mr_gen[kMrSlots];
}  // namespace

// All registration verbs that succeed come through here. It checks flags and length, then the
// pages, picks a slot in the arena's MR table, fills the entry and publishes it by storing the
// key. The iova is the address that work requests use, and addr is where the bytes really are.
SF_EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* p, void* addr, size_t len, uint64_t iova, unsigned access) {
  Pd* pd = reinterpret_cast<Pd*>(p);
  const unsigned supported = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                             IBV_ACCESS_REMOTE_ATOMIC | IBV_ACCESS_MW_BIND | IBV_ACCESS_RELAXED_ORDERING |
                             IBV_ACCESS_OPTIONAL_FIRST;
  // On-demand paging is a device capability (odp_caps reports none): refused as mlx5 refuses it
  // on a device without it.
  if (access & IBV_ACCESS_ON_DEMAND) return fail_null<ibv_mr>(EOPNOTSUPP);
  // Unknown bits inside the optional range are tolerated, because verbs lets a provider ignore
  // those; any other unknown bit is an error.
  if (access & ~supported & ~static_cast<unsigned>(IBV_ACCESS_OPTIONAL_RANGE)) return fail_null<ibv_mr>(EINVAL);
  // Verbs requires local write on a region that peers may write to or change atomically.
  if ((access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) && !(access & IBV_ACCESS_LOCAL_WRITE))
    return fail_null<ibv_mr>(EINVAL);
  // The upper bound equals the max_mr_size that fill_device_attr reports. Empty regions are
  // refused.
  if (len == 0 || len > (1ull << 40)) return fail_null<ibv_mr>(EINVAL);
  int err;
  if (fault_due(SF_OP_REG_MR, &err)) return fail_null<ibv_mr>(err);
  // A region without local write or remote access is only ever read by its own process's
  // operations (the source of a write or a send): it needs no move onto shared memory, and
  // costs what checking its pages costs.
  const bool own_reads_only = !(access & (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                                          IBV_ACCESS_REMOTE_ATOMIC));
  int r = own_reads_only ? check_readable(addr, len) : check_mapped(addr, len, (access & IBV_ACCESS_LOCAL_WRITE) != 0);
  if (r) return fail_null<ibv_mr>(r);
  auto* mr = new (std::nothrow) Mr;
  if (!mr) return fail_null<ibv_mr>(ENOMEM);
  MrEntry* e = nullptr;
  uint32_t key = 0;
  {
    std::lock_guard<std::mutex> g(g_mr_mu);
    ArenaHeader* h = my_arena().hdr();
    // Searches round robin from where the last search stopped; kMrSlots - 1 steps visit each
    // usable slot once. Continuing onward, instead of taking the lowest free slot, delays the
    // reuse of one that was just released.
    for (uint32_t i = 0; i < kMrSlots - 1; ++i) {
      uint32_t s = g_mr_next;
      g_mr_next = g_mr_next + 1 >= kMrSlots ? 1 : g_mr_next + 1;
      if (h->mrs[s].key.load(std::memory_order_relaxed) == 0) {
        e = &h->mrs[s];
        mr->slot = s;
        // The slot sits above the low 8 bits and the generation in them: slot 5 at generation 1
        // gives 0x501.
        key = (s << 8) | ++g_mr_gen[s];
        // When the 8-bit generation wraps from 255 to 0 it is advanced once more, to 1. As slots
        // start at 1 too, a real key is never 0, the value that marks a free slot.
        if ((key & 0xff) == 0) key = (s << 8) | ++g_mr_gen[s];
        break;
      }
    }
  }
  if (!e) {
    delete mr;
    return fail_null<ibv_mr>(ENOMEM);
  }
  e->dev.store(ctx_of(p->context)->ds->index, std::memory_order_relaxed);
  e->pd.store(pd->id, std::memory_order_relaxed);
  e->access.store(access, std::memory_order_relaxed);
  e->addr.store(iova, std::memory_order_relaxed);
  e->hva.store(reinterpret_cast<uint64_t>(addr), std::memory_order_relaxed);
  e->len.store(len, std::memory_order_relaxed);
  e->shared.store(0, std::memory_order_relaxed);
  // Receives the entry itself, and so has to run before the key below makes that entry visible.
  if (!own_reads_only) share_pages(reinterpret_cast<uint64_t>(addr), len, e);
  // The release store publishes the entry: a reader that loads this key with acquire also sees the
  // relaxed stores above it. Any new field must be written before this line.
  e->key.store(key, std::memory_order_release);
  mr->mr.context = p->context;
  mr->mr.pd = p;
  mr->mr.addr = addr;
  mr->mr.length = len;
  mr->mr.handle = mr->slot;
  // Local and remote key are the same number, so either leads to the same slot.
  mr->mr.lkey = key;
  mr->mr.rkey = key;
  mr->access = static_cast<int>(access);
  pd->children.fetch_add(1);
  ctx_adopt(ctx_of(p->context), SF_OBJ_MR, &mr->mr);
  count_obj(SF_OBJ_MR, 1);
  return &mr->mr;
}

// The parentheses around the name keep a function-like macro of that name in verbs.h from
// expanding here.
SF_EXPORT ibv_mr*(ibv_reg_mr_iova)(ibv_pd* pd, void* addr, size_t len, uint64_t iova, int access) {
  return ibv_reg_mr_iova2(pd, addr, len, iova, static_cast<unsigned>(access));
}

// Registers with iova equal to the buffer's own address, so work requests use ordinary pointers.
ibv_mr*(ibv_reg_mr)(ibv_pd* pd, void* addr, size_t len, int access) {
  return ibv_reg_mr_iova2(pd, addr, len, reinterpret_cast<uint64_t>(addr), static_cast<unsigned>(access));
}

SF_EXPORT ibv_mr* ibv_reg_dmabuf_mr(ibv_pd*, uint64_t, size_t, uint64_t, int, int) {
  return fail_null<ibv_mr>(EOPNOTSUPP);
}

// This result tells the caller that the request was refused and the region remains valid as it
// was.
SF_EXPORT int ibv_rereg_mr(ibv_mr*, int, ibv_pd*, void*, size_t, int) {
  errno = EOPNOTSUPP;
  return IBV_REREG_MR_ERR_INPUT;
}

// Whether the page holding `addr` is mapped (mincore fails with ENOMEM on a hole).
static bool page_mapped(uintptr_t addr) {
  // mincore needs a page-aligned address. With 4096-byte pages, 0x12345 is rounded down to
  // 0x12000. Any failure other than ENOMEM counts as mapped.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(addr & ~(page - 1)), 1, &resident) == 0 || errno != ENOMEM;
}

int ibv_dereg_mr(ibv_mr* m) {
  Mr* mr = reinterpret_cast<Mr*>(m);
  if (m->length > 0) {
    const auto first = reinterpret_cast<uintptr_t>(m->addr);
    // The mincore probes may set errno although the deregistration succeeds, so the caller's value
    // is put back.
    const int saved_errno = errno;
    // Looks only at the first and last page, to notice a buffer that was unmapped before its
    // region was deregistered. This is merely counted; the deregistration goes on as usual.
    if (!page_mapped(first) || !page_mapped(first + m->length - 1)) count_unmapped_deregistration();
    errno = saved_errno;
  }
  MrEntry& e = my_arena().hdr()->mrs[mr->slot];
  {
    std::lock_guard<std::mutex> g(g_mr_mu);
    // A zero key marks the slot free for the search in ibv_reg_mr_iova2. The other fields keep
    // their old values until the next registration overwrites them.
    e.key.store(0, std::memory_order_release);
  }
  reinterpret_cast<Pd*>(m->pd)->children.fetch_sub(1);
  ctx_forget(ctx_of(m->context), SF_OBJ_MR, m);
  delete mr;
  count_obj(SF_OBJ_MR, -1);
  return 0;
}

// --- CQ ---

static ibv_cq_ex* make_cq(ibv_context* c, uint32_t cqe, void* cq_context, ibv_comp_channel* ch, uint32_t vector,
                          uint64_t wc_flags, uint32_t flags) {
  Ctx* ctx = ctx_of(c);
  // Refuses sizes outside the topology's limit before the capacity is computed, which also bounds
  // the doubling loop below.
  if (cqe < 1 || cqe > ctx->ds->topo->max_cqe) return fail_null<ibv_cq_ex>(EINVAL);
  if (vector >= static_cast<uint32_t>(c->num_comp_vectors)) return fail_null<ibv_cq_ex>(EINVAL);
  int err;
  if (fault_due(SF_OP_CREATE_CQ, &err)) return fail_null<ibv_cq_ex>(err);
  // Finds the smallest power of two above cqe, so that a position can be reduced with a mask. A
  // request for 100 gives 128 slots and mask 127; a request for 128 needs 129 and so gives 256.
  uint32_t cap = 2;
  while (cap < cqe + 1) cap <<= 1;
  size_t bytes = sizeof(CqRing) + sizeof(CqSlot) * cap;
  // Offset 0 means the arena is full. The ring lives in the arena while the Cq around it is
  // ordinary process memory, so a failed Cq allocation has to give the ring back.
  uint64_t off = arena_alloc(bytes);
  if (!off) return fail_null<ibv_cq_ex>(ENOMEM);
  auto* cq = new (std::nothrow) Cq;
  if (!cq) {
    arena_free(off, bytes);
    return fail_null<ibv_cq_ex>(ENOMEM);
  }
  std::memset(&cq->cqx, 0, sizeof(cq->cqx));
  cq->magic = kCqMagic;
  cq->ctx = ctx;
  cq->ring_off = off;
  cq->ring = my_arena().at<CqRing>(off);
  cq_init_ring(cq->ring, cap, flags & IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN);
  cq->mask = cap - 1;
  // Completions are stamped only if one of the two timestamp fields was requested.
  cq->ring->stamp =
      (wc_flags & (IBV_WC_EX_WITH_COMPLETION_TIMESTAMP | IBV_WC_EX_WITH_COMPLETION_TIMESTAMP_WALLCLOCK)) != 0;
  cq->ring->notify = ch != nullptr;
  cq->ring->owner_pid = my_pid();
  // The pointer is stored as a plain number and has meaning only inside the process named by
  // owner_pid.
  cq->ring->owner_cq = reinterpret_cast<uint64_t>(cq);
  cq->wc_flags = wc_flags;
  cq->channel = ch;
  cq->cqx.context = c;
  cq->cqx.channel = ch;
  cq->cqx.cq_context = cq_context;
  // Reports the usable size, which may exceed the request: 127 for a request of 100.
  cq->cqx.cqe = static_cast<int>(cap - 1);
  pthread_mutex_init(&cq->cqx.mutex, nullptr);
  pthread_cond_init(&cq->cqx.cond, nullptr);
  init_cq_ops(cq);
  if (ch) channel_attach(cq);
  ctx->children.fetch_add(1);
  // Adopted as an ibv_cq pointer, the type ibv_close_device casts it to and ibv_destroy_cq later
  // removes.
  ctx_adopt(ctx, SF_OBJ_CQ, ibv_cq_ex_to_cq(&cq->cqx));
  count_obj(SF_OBJ_CQ, 1);
  return &cq->cqx;
}

namespace sf {
namespace {
ibv_cq_ex* op_create_cq_ex(ibv_context* c, ibv_cq_init_attr_ex* a) {
  const uint64_t wc_ok = static_cast<uint64_t>(IBV_WC_STANDARD_FLAGS) | IBV_WC_EX_WITH_COMPLETION_TIMESTAMP |
                         IBV_WC_EX_WITH_COMPLETION_TIMESTAMP_WALLCLOCK;
  // Unknown comp_mask bits are invalid input, while wc_flags or creation flags this provider does
  // not offer give EOPNOTSUPP, so a program can tell the two apart.
  if (a->comp_mask & ~static_cast<uint32_t>(IBV_CQ_INIT_ATTR_MASK_FLAGS | IBV_CQ_INIT_ATTR_MASK_PD))
    return fail_null<ibv_cq_ex>(EINVAL);
  if (a->wc_flags & ~wc_ok) return fail_null<ibv_cq_ex>(EOPNOTSUPP);
  uint32_t flags = 0;
  // flags is read only when the caller says it is set; otherwise the field may hold anything.
  if (a->comp_mask & IBV_CQ_INIT_ATTR_MASK_FLAGS) {
    flags = a->flags;
    if (flags & ~static_cast<uint32_t>(IBV_CREATE_CQ_ATTR_SINGLE_THREADED | IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN))
      return fail_null<ibv_cq_ex>(EOPNOTSUPP);
  }
  if ((a->comp_mask & IBV_CQ_INIT_ATTR_MASK_PD) && !a->parent_domain) return fail_null<ibv_cq_ex>(EINVAL);
  return make_cq(c, a->cqe, a->cq_context, a->channel, a->comp_vector, a->wc_flags, flags);
}
}  // namespace
}  // namespace sf

ibv_cq* ibv_create_cq(ibv_context* c, int cqe, void* cq_context, ibv_comp_channel* ch, int vector) {
  // Tests the signed values before they are cast to unsigned for make_cq.
  if (cqe < 1 || vector < 0) return fail_null<ibv_cq>(EINVAL);
  ibv_cq_ex* x =
      make_cq(c, static_cast<uint32_t>(cqe), cq_context, ch, static_cast<uint32_t>(vector), IBV_WC_STANDARD_FLAGS, 0);
  return x ? ibv_cq_ex_to_cq(x) : nullptr;
}

int ibv_resize_cq(ibv_cq*, int) { return EOPNOTSUPP; }

int ibv_destroy_cq(ibv_cq* c) {
  Cq* cq = cq_of(c);
  if (cq->users.load() != 0) return EBUSY;
  // The channel must let go of the CQ before its ring and the object itself are released.
  if (cq->channel) channel_detach(cq);
  cq->ctx->children.fetch_sub(1);
  ctx_forget(cq->ctx, SF_OBJ_CQ, c);
  // The size is worked out from the ring's own cap before the ring is freed, and must match the
  // formula in make_cq.
  ring_free(cq->ring_off, sizeof(CqRing) + sizeof(CqSlot) * cq->ring->cap);
  pthread_mutex_destroy(&cq->cqx.mutex);
  pthread_cond_destroy(&cq->cqx.cond);
  cq->magic = 0;
  delete cq;
  count_obj(SF_OBJ_CQ, -1);
  return 0;
}

SF_EXPORT ibv_comp_channel* ibv_create_comp_channel(ibv_context* c) { return channel_create(c); }

SF_EXPORT int ibv_destroy_comp_channel(ibv_comp_channel* ch) { return channel_destroy(ch); }

int ibv_get_cq_event(ibv_comp_channel* ch, ibv_cq** cq, void** cq_context) {
  return channel_get_event(ch, cq, cq_context);
}

void ibv_ack_cq_events(ibv_cq* cq, unsigned n) { channel_ack(cq, n); }

// --- SRQ ---

ibv_srq* ibv_create_srq(ibv_pd* p, ibv_srq_init_attr* a) {
  Pd* pd = reinterpret_cast<Pd*>(p);
  Ctx* ctx = ctx_of(p->context);
  const Device& d = *ctx->ds->topo;
  uint32_t max_sge = std::min<uint32_t>(d.max_sge, kMaxRecvSge);
  // A srq_limit above max_wr is refused, although a valid one is otherwise ignored at creation.
  if (a->attr.max_wr < 1 || a->attr.max_wr > d.max_srq_wr || a->attr.max_sge < 1 || a->attr.max_sge > max_sge ||
      a->attr.srq_limit > a->attr.max_wr)
    return fail_null<ibv_srq>(EINVAL);
  int err;
  if (fault_due(SF_OP_CREATE_SRQ, &err)) return fail_null<ibv_srq>(err);
  // The capacity is exactly max_wr. Unlike a CQ ring, it is not rounded up to a power of two.
  uint32_t cap = a->attr.max_wr;
  // Each entry has 16 bytes for the request id and the SGE count, followed by its SGEs. At the two
  // 64-bit words per SGE that op_post_srq_recv writes, max_sge 3 gives 16 + 48 = 64 bytes.
  size_t stride = 16 + sizeof(RecvSge) * a->attr.max_sge;
  size_t bytes = sizeof(SrqRing) + stride * cap;
  uint64_t off = arena_alloc(bytes);
  if (!off) return fail_null<ibv_srq>(ENOMEM);
  auto* s = new (std::nothrow) Srq;
  if (!s) {
    arena_free(off, bytes);
    return fail_null<ibv_srq>(ENOMEM);
  }
  std::memset(&s->srq, 0, sizeof(s->srq));
  s->magic = kSrqMagic;
  s->ring_off = off;
  s->ring = my_arena().at<SrqRing>(off);
  s->ring->lock.init();
  s->ring->cap = cap;
  s->ring->max_sge = a->attr.max_sge;
  s->ring->dev = ctx->ds->index;
  s->ring->pd = pd->id;
  // srq_limit is irrelevant at creation (ibv_create_srq(3)): the SRQ starts disarmed.
  s->ring->owner_pid = my_pid();
  // srq_fire_local receives this number back and casts it to the Srq, which is valid only in the
  // owning process.
  s->ring->owner_srq = reinterpret_cast<uint64_t>(s);
  s->max_wr = cap;
  s->max_sge = a->attr.max_sge;
  s->num = alloc_qpn();
  s->srq.context = p->context;
  s->srq.srq_context = a->srq_context;
  s->srq.pd = p;
  pthread_mutex_init(&s->srq.mutex, nullptr);
  pthread_cond_init(&s->srq.cond, nullptr);
  pd->children.fetch_add(1);
  ctx_adopt(ctx, SF_OBJ_SRQ, &s->srq);
  count_obj(SF_OBJ_SRQ, 1);
  return &s->srq;
}

int ibv_modify_srq(ibv_srq* sr, ibv_srq_attr* a, int mask) {
  Srq* s = reinterpret_cast<Srq*>(sr);
  if (mask & ~(IBV_SRQ_MAX_WR | IBV_SRQ_LIMIT)) return EINVAL;
  if (mask & IBV_SRQ_MAX_WR) return EINVAL;  // resizing is not offered
  if (mask & IBV_SRQ_LIMIT) {
    if (a->srq_limit > s->max_wr) return EINVAL;
    {
      // The limit is changed under the ring lock, the same one that posting takes.
      std::lock_guard<RingLock> g(s->ring->lock);
      s->ring->limit.store(a->srq_limit, std::memory_order_relaxed);
    }
    // Watching is needed only for a nonzero limit on a shared fabric; a limit of 0 disarms the
    // event and starts no watch. The ring lock has already been released here.
    if (a->srq_limit && fabric_shared()) srq_watch(s);
  }
  return 0;
}

void sf::srq_fire_local(uint64_t srqptr) {
  Srq* s = reinterpret_cast<Srq*>(srqptr);
  // The exchange clears the flag and reads it in one step, so if several callers notice the same
  // firing, only one of them queues the event.
  if (!s->ring->limit_fired.exchange(0, std::memory_order_acq_rel)) return;
  ibv_async_event ev{};
  ev.element.srq = &s->srq;
  ev.event_type = IBV_EVENT_SRQ_LIMIT_REACHED;
  post_async_event(ctx_of(s->srq.context), ev);
}

int ibv_query_srq(ibv_srq* sr, ibv_srq_attr* a) {
  Srq* s = reinterpret_cast<Srq*>(sr);
  a->max_wr = s->max_wr;
  a->max_sge = s->max_sge;
  a->srq_limit = s->ring->limit.load();  // 0 once the event fired
  return 0;
}

int ibv_destroy_srq(ibv_srq* sr) {
  Srq* s = reinterpret_cast<Srq*>(sr);
  if (s->users.load() != 0) return EBUSY;
  // The watch has to end before the ring and the Srq are released, as it refers to this SRQ.
  srq_unwatch(s);
  reinterpret_cast<Pd*>(sr->pd)->children.fetch_sub(1);
  ctx_forget(ctx_of(sr->context), SF_OBJ_SRQ, sr);
  // Stride and cap are read from the ring before it is freed, and rebuild the size allocated in
  // ibv_create_srq.
  ring_free(s->ring_off, sizeof(SrqRing) + s->ring->stride() * s->ring->cap);
  pthread_mutex_destroy(&sr->mutex);
  pthread_cond_destroy(&sr->cond);
  s->magic = 0;
  delete s;
  count_obj(SF_OBJ_SRQ, -1);
  return 0;
}

namespace sf {
namespace {
int op_post_srq_recv(ibv_srq* sr, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  Srq* s = reinterpret_cast<Srq*>(sr);
  int err;
  if (fault_due(SF_OP_POST_SRQ_RECV, &err)) {
    *bad = wr;
    return err;
  }
  SrqRing* r = s->ring;
  // Posters take turns under this lock, so the tail can be loaded relaxed: nobody else moves it
  // meanwhile.
  std::lock_guard<RingLock> g(r->lock);
  // One read of the consumers' head and one publication of the tail per chain: head is
  // written by every delivery, so each read of it may miss the cache, and consumers see
  // nothing of the chain before the release store makes all of its entries visible. A stale
  // head only understates the room, so it is read again when the ring looks full.
  const uint64_t first = r->tail.load(std::memory_order_relaxed);
  uint64_t t = first;
  // Acquire: the consumer that took the entry a new one reuses has read it.
  uint64_t h = r->head.load(std::memory_order_acquire);
  err = 0;
  for (; wr; wr = wr->next) {
    // The negative test comes before the cast, and num_sge 0 is allowed. A bad request ends the
    // chain at that point.
    if (wr->num_sge < 0 || static_cast<uint32_t>(wr->num_sge) > s->max_sge) {
      err = EINVAL;
      break;
    }
    // Head and tail only count upward, so their difference is the number of entries in use: with
    // cap 4, tail 10 and head 6 the ring is full. ENOMEM is returned only if a fresh head confirms
    // it.
    if (t - h >= r->cap) {
      h = r->head.load(std::memory_order_acquire);
      if (t - h >= r->cap) {
        err = ENOMEM;
        break;
      }
    }
    // Word 0 holds the request id and word 1 the SGE count. Each SGE then takes two words, the
    // address and a word that packs the length with the key.
    uint64_t* w = r->wqe(t);
    const auto n = static_cast<uint32_t>(wr->num_sge);
    __atomic_store_n(w, wr->wr_id, __ATOMIC_RELAXED);
    __atomic_store_n(w + 1, uint64_t{n}, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < n; ++i) {
      const ibv_sge& sge = wr->sg_list[i];
      __atomic_store_n(w + 2 + 2 * i, sge.addr, __ATOMIC_RELAXED);
      // Length goes in the low half and lkey in the high half: length 0x1000 with lkey 0x501 is
      // stored as 0x50100001000.
      __atomic_store_n(w + 3 + 2 * i, uint64_t{sge.length} | uint64_t{sge.lkey} << 32, __ATOMIC_RELAXED);
    }
    ++t;
  }
  // The entries before a refused one stay posted, as verbs has it.
  if (t != first) r->tail.store(t, std::memory_order_release);
  // wr still points at the request that was refused, which is what *bad must report.
  if (err != 0) {
    *bad = wr;
    return err;
  }
  return 0;
}
}  // namespace
}  // namespace sf

// --- AH ---

ibv_ah* ibv_create_ah(ibv_pd* p, ibv_ah_attr* a) {
  Ctx* ctx = ctx_of(p->context);
  const Port* port = port_of(ctx, a->port_num);
  if (!port) return fail_null<ibv_ah>(EINVAL);
  // An Ethernet port has no LIDs to route by, so the address must be global. The next checks
  // require a source GID index that is in use and, on InfiniBand, a nonzero destination LID.
  if (!port->ib && !a->is_global) return fail_null<ibv_ah>(EINVAL);
  if (a->is_global && !port->gids.count(a->grh.sgid_index)) return fail_null<ibv_ah>(EINVAL);
  if (port->ib && a->dlid == 0) return fail_null<ibv_ah>(EINVAL);
  int err;
  if (fault_due(SF_OP_CREATE_AH, &err)) return fail_null<ibv_ah>(err);
  auto* ah = new (std::nothrow) Ah;
  if (!ah) return fail_null<ibv_ah>(ENOMEM);
  ah->ah.context = p->context;
  ah->ah.pd = p;
  // The attributes are copied, so the caller may reuse or free its struct afterwards.
  ah->attr = *a;
  ah->ib = port->ib;
  reinterpret_cast<Pd*>(p)->children.fetch_add(1);
  ctx_adopt(ctx, SF_OBJ_AH, &ah->ah);
  count_obj(SF_OBJ_AH, 1);
  return &ah->ah;
}

// An AH keeps no user count, so destroying one does not answer EBUSY. The PD and context are read
// from it before it is deleted.
int ibv_destroy_ah(ibv_ah* a) {
  reinterpret_cast<Pd*>(a->pd)->children.fetch_sub(1);
  ctx_forget(ctx_of(a->context), SF_OBJ_AH, a);
  delete reinterpret_cast<Ah*>(a);
  count_obj(SF_OBJ_AH, -1);
  return 0;
}

SF_EXPORT int ibv_init_ah_from_wc(ibv_context*, uint8_t, ibv_wc*, ibv_grh*, ibv_ah_attr*) {
  errno = EOPNOTSUPP;
  return -1;
}

SF_EXPORT ibv_ah* ibv_create_ah_from_wc(ibv_pd*, ibv_wc*, ibv_grh*, uint8_t) { return fail_null<ibv_ah>(EOPNOTSUPP); }

// The multicast verbs return the error code itself, unlike the AH helpers above, which set errno.
int ibv_attach_mcast(ibv_qp*, const ibv_gid*, uint16_t) { return EOPNOTSUPP; }
int ibv_detach_mcast(ibv_qp*, const ibv_gid*, uint16_t) { return EOPNOTSUPP; }

// --- fork ---

SF_EXPORT int ibv_fork_init(void) { return 0; }
// Tells programs that fork needs no preparation, in keeping with the neighbouring calls, which
// report success without doing anything.
SF_EXPORT enum ibv_fork_status ibv_is_fork_initialized(void) { return IBV_FORK_UNNEEDED; }
SF_EXPORT int ibv_dontfork_range(void*, size_t) { return 0; }
SF_EXPORT int ibv_dofork_range(void*, size_t) { return 0; }

// The current ABI of the verbs that rdma-core also exports in their first (IBVERBS_1.0) form.
SF_DEFAULT_VERSION(ibv_ack_async_event, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_ack_cq_events, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_alloc_pd, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_attach_mcast, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_close_device, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_create_ah, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_create_cq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_create_srq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_dealloc_pd, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_dereg_mr, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_destroy_ah, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_destroy_cq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_destroy_srq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_detach_mcast, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_free_device_list, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_get_async_event, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_get_cq_event, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_get_device_guid, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_get_device_list, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_get_device_name, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_modify_srq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_open_device, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_device, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_gid, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_pkey, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_port, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_query_srq, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_reg_mr, "IBVERBS_1.1")
SF_DEFAULT_VERSION(ibv_resize_cq, "IBVERBS_1.1")
