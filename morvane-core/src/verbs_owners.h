// One owner per verbs object. Shared owners hold their parent's shared owner, so a parent
// is released only after everything created on it: a PD holds its device context, an MR
// its PD, a CQ its device context. The unique owners (SRQ, QP, AH) are members of objects
// that declare their CQs and PD before them, so member order gives the release order.
#pragma once

#include <memory>

#include "verbs/loader.h"

namespace morvane_core {

using ContextRef = std::shared_ptr<ibv_context>;
using PdRef = std::shared_ptr<ibv_pd>;
using MrRef = std::shared_ptr<ibv_mr>;
using CqRef = std::shared_ptr<ibv_cq_ex>;
using ChannelRef = std::shared_ptr<ibv_comp_channel>;

struct DeviceListDeleter {
  void operator()(ibv_device** list) const { verbs::api().free_device_list(list); }
};
using DeviceList = std::unique_ptr<ibv_device*[], DeviceListDeleter>;

struct SrqDeleter {
  void operator()(ibv_srq* srq) const { verbs::api().destroy_srq(srq); }
};
using SrqOwner = std::unique_ptr<ibv_srq, SrqDeleter>;

struct QpDeleter {
  void operator()(ibv_qp* qp) const { verbs::api().destroy_qp(qp); }
};
using QpOwner = std::unique_ptr<ibv_qp, QpDeleter>;

struct AhDeleter {
  void operator()(ibv_ah* ah) const { verbs::api().destroy_ah(ah); }
};
using AhOwner = std::unique_ptr<ibv_ah, AhDeleter>;

// A context that is closed (result ignored) when the last reference goes.
inline ContextRef adopt_context(ibv_context* ctx) {
  return ContextRef(ctx, [](ibv_context* c) { verbs::api().close_device(c); });
}

// A PD deallocated when its last reference goes; until then it keeps `ctx` open.
inline PdRef adopt_pd(ibv_pd* pd, ContextRef ctx) {
  return PdRef(pd, [ctx = std::move(ctx)](ibv_pd* p) { verbs::api().dealloc_pd(p); });
}

// An MR deregistered when its last reference goes; until then it keeps `pd` alive.
inline MrRef adopt_mr(ibv_mr* mr, PdRef pd) {
  return MrRef(mr, [pd = std::move(pd)](ibv_mr* m) { verbs::api().dereg_mr(m); });
}

// An extended CQ destroyed when its last reference goes; until then it keeps `ctx` open.
inline CqRef adopt_cq(ibv_cq_ex* cq, ContextRef ctx) {
  return CqRef(cq, [ctx = std::move(ctx)](ibv_cq_ex* c) {
    // ibv_cq_ex_to_cq() of verbs.h: the extended CQ begins with the plain one.
    verbs::api().destroy_cq(reinterpret_cast<ibv_cq*>(c));
  });
}

// A completion channel destroyed when its last reference goes (result ignored); until then
// it keeps `ctx` open.
inline ChannelRef adopt_channel(ibv_comp_channel* ch, ContextRef ctx) {
  return ChannelRef(ch, [ctx = std::move(ctx)](ibv_comp_channel* c) { verbs::api().destroy_comp_channel(c); });
}

// An extended CQ on a completion channel: the channel outlives it, since a channel with a CQ
// attached cannot be destroyed. Whoever takes events from the channel acknowledges them all
// before the last reference goes (ibv_destroy_cq waits for that).
inline CqRef adopt_cq(ibv_cq_ex* cq, ContextRef ctx, ChannelRef channel) {
  return CqRef(cq, [ctx = std::move(ctx), channel = std::move(channel)](ibv_cq_ex* c) {
    verbs::api().destroy_cq(reinterpret_cast<ibv_cq*>(c));
  });
}

}  // namespace morvane_core
