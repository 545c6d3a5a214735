// The fabric's libmlx5: direct verbs for DC, reaching the fabric through the context's
// private operations table.
#include <cerrno>

#include "softfabric/src/fabric.h"

using namespace sf;

static const PrivOps* priv_of(ibv_context* c) {
  if (!c) return nullptr;
  verbs_context* v = verbs_get_ctx(c);
  if (!v || !v->priv) return nullptr;
  auto* p = reinterpret_cast<const PrivOps*>(v->priv);
  return p->magic == kPrivMagic ? p : nullptr;
}

SF_EXPORT int mlx5dv_query_device(ibv_context* c, mlx5dv_context* attrs) {
  const PrivOps* p = priv_of(c);
  if (!p) return EOPNOTSUPP;
  if (!attrs) return EINVAL;
  return p->query_dv(c, attrs);
}

SF_EXPORT ibv_qp* mlx5dv_create_qp(ibv_context* c, ibv_qp_init_attr_ex* attr, mlx5dv_qp_init_attr* dv) {
  const PrivOps* p = priv_of(c);
  if (!p) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return p->create_dc_qp(c, attr, dv);
}

SF_EXPORT mlx5dv_qp_ex* mlx5dv_qp_ex_from_ibv_qp_ex(ibv_qp_ex* qp) {
  if (!qp) return nullptr;
  const PrivOps* p = priv_of(qp->qp_base.context);
  return p ? p->qp_ex_to_dv(qp) : nullptr;
}

SF_EXPORT bool mlx5dv_is_supported(ibv_device* d) {
  // A device of this fabric is an mlx5 device exactly when the topology says it offers DC;
  // that is decided per context, so every device of the fabric counts as mlx5 here.
  return d != nullptr;
}

int mlx5dv_init_obj(mlx5dv_obj*, uint64_t) { return EOPNOTSUPP; }
SF_DEFAULT_VERSION(mlx5dv_init_obj, "MLX5_1.2")
SF_EXPORT int mlx5dv_set_context_attr(ibv_context*, enum mlx5dv_set_ctx_attr_type, void*) { return EOPNOTSUPP; }
SF_EXPORT ibv_context* mlx5dv_open_device(ibv_device* d, mlx5dv_context_attr* attr) {
  if (attr && attr->flags) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return ibv_open_device(d);
}
