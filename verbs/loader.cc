#include "verbs/loader.h"

#include <dlfcn.h>

namespace verbs {

namespace stubs {
// `return failure;` with an empty failure value is the plain `return;` of a void verb.
#define TAVRIN_VERBS_STUB(field, symbol, lib, ret, failure, params) \
  ret field params {                                                \
    errno = EOPNOTSUPP;                                             \
    return failure;                                                 \
  }
TAVRIN_VERBS_SYMBOLS(TAVRIN_VERBS_STUB)
#undef TAVRIN_VERBS_STUB
}  // namespace stubs

Table load_table(const char* ibverbs_path, const char* mlx5_path) {
  Table t;
  // Lazy binding: the verbs libraries resolve their own symbols on first call.
  void* ibverbs = ibverbs_path ? dlopen(ibverbs_path, RTLD_LAZY) : nullptr;
  void* mlx5 = mlx5_path ? dlopen(mlx5_path, RTLD_LAZY) : nullptr;
  t.ibverbs_loaded = ibverbs != nullptr;
  t.mlx5_loaded = mlx5 != nullptr;
#define TAVRIN_VERBS_RESOLVE(field, symbol, lib, ret, failure, params) \
  if (void* handle = (lib) == Lib::ibverbs ? ibverbs : mlx5) {         \
    if (void* sym = dlsym(handle, symbol)) {                           \
      t.field = reinterpret_cast<decltype(t.field)>(sym);              \
    }                                                                  \
  }
  TAVRIN_VERBS_SYMBOLS(TAVRIN_VERBS_RESOLVE)
#undef TAVRIN_VERBS_RESOLVE
  return t;
}

namespace {
// Constant-initialised to the stubs, so a call made before the resolution below (from some
// other static initialiser) fails cleanly instead of reading garbage.
constinit Table g_table;

struct ResolveAtLoad {
  ResolveAtLoad() { g_table = load_table("libibverbs.so.1", "libmlx5.so.1"); }
};
ResolveAtLoad g_resolve_at_load;
}  // namespace

const Table& api() { return g_table; }

}  // namespace verbs
