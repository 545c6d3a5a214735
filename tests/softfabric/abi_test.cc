// The fabric's libraries against rdma-core's: the same exported symbols and version nodes,
// Debian's provider libraries load beside them, entry points of features the fabric does not
// emulate fail as on a device without the feature, and the old sysfs helpers keep their
// prototypes.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/fabric_fixture.h"

// Exported by libibverbs without a declaration in its public headers.
extern "C" const char* ibv_get_sysfs_path(void);
// Declared by hand, and C linkage carries no types, so the linker would accept a wrong prototype
// here. The tests below read a positive result as a value placed in buf.
extern "C" int ibv_read_sysfs_file(const char* dir, const char* file, char* buf, size_t size);

namespace sft {
namespace {

const char* const kSystemLibDirs[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"};

// Gives the first path that stat can reach. stat follows links, so a dangling soname link counts
// as absent. An empty string means no listed directory has the library, which callers turn into a
// skip or pass over.
std::string system_lib(const std::string& soname) {
  for (const char* d : kSystemLibDirs) {
    std::string p = std::string(d) + "/" + soname;
    struct stat st;
    if (stat(p.c_str(), &st) == 0) return p;
  }
  return "";
}

// Collects the standard output of a shell command. The exit status is dropped, so a command that
// cannot start, one that fails silently and one that prints nothing all give an empty string;
// callers have to allow for that.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// "name@VER" (non-default) and "name@@VER" (default) of every defined dynamic symbol, and
// "VER" for each version node, as readelf lists them.
std::set<std::string> exports_of(const std::string& path) {
  std::set<std::string> s;
  std::istringstream syms(run("readelf --dyn-syms -W '" + path + "' 2>/dev/null"));
  std::string line;
  while (std::getline(syms, line)) {
    std::istringstream l(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Titles and the unnamed null symbol have fewer than eight fields and stop here. The column
    // heading has all eight, but its type reads "Type", so the next test drops it.
    if (!(l >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (ndx == "UND" || (type != "FUNC" && type != "OBJECT")) continue;
    s.insert(name);
  }
  std::istringstream vers(run("readelf -V -W '" + path + "' 2>/dev/null"));
  // readelf prints version definitions and requirements in a similar layout, so this tracks which
  // section a line belongs to; otherwise nodes needed from libc would count as exports. The BASE
  // entry names the library itself and is no node. A line ending in "Name: IBVERBS_1.1" is stored
  // as "node IBVERBS_1.1", 6 being the length of "Name: ".
  bool in_defs = false;
  while (std::getline(vers, line)) {
    if (line.find(".gnu.version_d") != std::string::npos) in_defs = true;
    if (line.find(".gnu.version_r") != std::string::npos) in_defs = false;
    auto pos = line.find("Name: ");
    if (in_defs && pos != std::string::npos && line.find("Flags: BASE") == std::string::npos)
      s.insert("node " + line.substr(pos + 6));
  }
  return s;
}

struct LibCase {
  const char* soname;
  const char* own_prefix;  // symbols and nodes of the fabric's control interface
};

void PrintTo(const LibCase& c, std::ostream* os) { *os << c.soname; }

class Exports : public ::testing::TestWithParam<LibCase> {};

TEST_P(Exports, SameSymbolsAndVersionNodesAsTheSystemLibrary) {
  const LibCase& c = GetParam();
  std::string sys = system_lib(c.soname);
  if (sys.empty()) GTEST_SKIP() << "no system " << c.soname << " (rdma-core) to compare with";
  // Without readelf both sets would come out empty and the size check below would fail, so its
  // absence is turned into a skip first.
  if (run("command -v readelf").empty()) GTEST_SKIP() << "readelf (binutils) is not installed";
  std::set<std::string> want = exports_of(sys);
  std::set<std::string> have = exports_of(std::string(TAVRIN_FABRIC_DIR) + "/" + c.soname);
  // A nearly empty reference set would let the search for absent symbols pass without comparing
  // much.
  ASSERT_GT(want.size(), 20u) << "readelf listed too little of " << sys;
  std::string missing, extra;
  for (const std::string& s : want)
    if (!have.count(s)) missing += " " + s;
  // own_prefix may stand anywhere in the entry, since it follows the "@@" of a symbol and the
  // "node " of a version node.
  for (const std::string& s : have)
    if (!want.count(s) && s.find(c.own_prefix) == std::string::npos) extra += " " + s;
  EXPECT_EQ(missing, "") << "exported by " << sys << " but not by the fabric";
  EXPECT_EQ(extra, "") << "exported by the fabric only";
}

INSTANTIATE_TEST_SUITE_P(Abi, Exports,
                         ::testing::Values(LibCase{"libibverbs.so.1", "SOFTFABRIC_1.0"},
                                           LibCase{"libmlx5.so.1", "SOFTFABRIC_1.0"}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a name, so
                           // "lib" and ".so.1" are cut off. For libibverbs.so.1 the character at
                           // index 3 is 'i' and 7 characters give "ibverbs"; libmlx5.so.1 takes 4
                           // and gives "mlx5".
                           return std::string(info.param.soname).substr(3, info.param.soname[3] == 'i' ? 7 : 4);
                         });

// Provider libraries link libibverbs' private interface and register themselves at load.
TEST(Abi, DebianProviderLibrariesLoadBesideTheFabric) {
  int loaded = 0;
  for (const char* soname : {"libefa.so.1", "libmlx4.so.1", "libmana.so.1"}) {
    std::string path = system_lib(soname);
    if (path.empty()) continue;
    SCOPED_TRACE(path);
    // RTLD_NOW resolves function references during the load, so a private symbol the fabric lacks
    // fails here and not at some later call. RTLD_LOCAL keeps the provider's own symbols out of
    // later lookups.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (h) ++loaded;
  }
  if (loaded == 0) GTEST_SKIP() << "no provider library of ibverbs-providers is installed";
}

// The first ABI lists no device, so old binaries see an empty fabric rather than crash.
TEST(Abi, FirstAbiDeviceListIsEmpty) {
  using List = void** (*)(int*);
  using Free = void (*)(void**);
  // An ordinary reference binds to the default version, so the old entry points are reached by
  // naming their node. dlvsym gives null if that node has no such symbol.
  auto list = reinterpret_cast<List>(dlvsym(RTLD_DEFAULT, "ibv_get_device_list", "IBVERBS_1.0"));
  auto free_list = reinterpret_cast<Free>(dlvsym(RTLD_DEFAULT, "ibv_free_device_list", "IBVERBS_1.0"));
  ASSERT_NE(list, nullptr);
  ASSERT_NE(free_list, nullptr);
  ASSERT_NE(reinterpret_cast<void*>(list), reinterpret_cast<void*>(&ibv_get_device_list))
      << "the default version is the current ABI";
  int n = -1;
  void** l = list(&n);
  // An empty fabric is a valid list holding just its null terminator, not a null list. It goes
  // back to the free function of the same version.
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(l[0], nullptr);
  free_list(l);
}

// What an mlx5 device without the feature answers: NULL with errno, or the error code.
TEST(Abi, UnemulatedFeaturesFailWithEopnotsupp) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  ibv_context* ctx = h.ctx.get();
  uint32_t in[4] = {}, out[4] = {};
  // Lambdas without captures convert to plain function pointers, so calls with different arguments
  // fit one table. Each gets both the context and the PD and uses the one it needs.
  struct PtrCase {
    const char* name;
    void* (*call)(ibv_context*, ibv_pd*);
  };
  const PtrCase ptr_cases[] = {
      {"mlx5dv_devx_obj_create",
       [](ibv_context* c, ibv_pd*) -> void* {
         uint32_t i[4] = {}, o[4] = {};
         return mlx5dv_devx_obj_create(c, i, sizeof(i), o, sizeof(o));
       }},
      {"mlx5dv_dr_domain_create",
       [](ibv_context* c, ibv_pd*) -> void* { return mlx5dv_dr_domain_create(c, MLX5DV_DR_DOMAIN_TYPE_NIC_RX); }},
      {"mlx5dv_create_mkey",
       [](ibv_context*, ibv_pd* pd) -> void* {
         mlx5dv_mkey_init_attr a{};
         a.pd = pd;
         a.max_entries = 1;
         return mlx5dv_create_mkey(&a);
       }},
      {"mlx5dv_devx_umem_reg",
       [](ibv_context* c, ibv_pd*) -> void* {
         static char page[4096];
         return mlx5dv_devx_umem_reg(c, page, sizeof(page), IBV_ACCESS_LOCAL_WRITE);
       }},
      {"ibv_import_pd", [](ibv_context* c, ibv_pd*) -> void* { return ibv_import_pd(c, 1); }},
      {"ibv_import_mr", [](ibv_context*, ibv_pd* pd) -> void* { return ibv_import_mr(pd, 1); }},
      {"ibv_import_device", [](ibv_context*, ibv_pd*) -> void* { return ibv_import_device(-1); }},
      {"ibv_alloc_mw", [](ibv_context*, ibv_pd* pd) -> void* { return ibv_alloc_mw(pd, IBV_MW_TYPE_2); }},
      {"ibv_reg_dmabuf_mr",
       [](ibv_context*, ibv_pd* pd) -> void* { return ibv_reg_dmabuf_mr(pd, 0, 4096, 0, -1, IBV_ACCESS_LOCAL_WRITE); }},
  };
  for (const PtrCase& c : ptr_cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or EOPNOTSUPP left by the previous one would satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(ctx, h.pd.get()), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  // From here the calls return the error code itself, so errno is not looked at.
  EXPECT_EQ(mlx5dv_devx_general_cmd(ctx, in, sizeof(in), out, sizeof(out)), EOPNOTSUPP);
  mlx5dv_crypto_login_attr login{};
  EXPECT_EQ(mlx5dv_crypto_login(ctx, &login), EOPNOTSUPP);
  mlx5dv_clock_info clock{};
  EXPECT_EQ(mlx5dv_get_clock_info(ctx, &clock), EOPNOTSUPP);
  uint32_t qpn = 0;
  EXPECT_EQ(mlx5dv_reserved_qpn_alloc(ctx, &qpn), EOPNOTSUPP);
  // A call that left an object behind when refusing would raise this count above 2.
  EXPECT_EQ(live_total(), 2) << "the context and the PD only";
}

// Queue-pair types the fabric does not offer fail with the verbs error, through both the
// classic and the extended creation paths.
TEST(Abi, RcUcUdQueuePairsAreRefusedCleanly) {
  Host h = open_host();
  ASSERT_TRUE(h.pd);
  CqEx cq = make_cq(h, 4);
  ASSERT_TRUE(cq);
  for (ibv_qp_type type : {IBV_QPT_RC, IBV_QPT_UC, IBV_QPT_UD, IBV_QPT_XRC_SEND, IBV_QPT_RAW_PACKET}) {
    SCOPED_TRACE(type);
    ibv_qp_init_attr a{};
    a.qp_type = type;
    a.send_cq = a.recv_cq = ibv_cq_ex_to_cq(cq.get());
    a.cap.max_send_wr = a.cap.max_recv_wr = 4;
    a.cap.max_send_sge = a.cap.max_recv_sge = 1;
    errno = 0;
    Qp q(ibv_create_qp(h.pd.get(), &a));
    EXPECT_FALSE(q);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ibv_qp_init_attr_ex x{};
    x.qp_type = type;
    // The extended call has no PD argument; this bit declares the pd field valid.
    x.comp_mask = IBV_QP_INIT_ATTR_PD;
    x.pd = h.pd.get();
    x.send_cq = x.recv_cq = a.send_cq;
    x.cap = a.cap;
    errno = 0;
    Qp qx(ibv_create_qp_ex(h.ctx.get(), &x));
    EXPECT_FALSE(qx);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  EXPECT_EQ(sf_live_objects(SF_OBJ_QP), 0);
}

// rdma-core's prototype is `const char *ibv_get_sysfs_path(void)`: librdmacm reads files
// below the path it returns. The fabric's devices live there.
TEST(Sysfs, SysfsPathHoldsTheDevicesOfIbdevPath) {
  const char* root = ibv_get_sysfs_path();
  ASSERT_NE(root, nullptr);
  int n = 0;
  DeviceList list(ibv_get_device_list(&n));
  ASSERT_TRUE(list);
  ASSERT_EQ(n, 2);
  for (int i = 0; i < n; ++i) {
    ibv_device* d = list.get()[i];
    SCOPED_TRACE(d->name);
    EXPECT_EQ(std::string(d->ibdev_path), std::string(root) + "/class/infiniband/" + d->name);
    EXPECT_TRUE(std::filesystem::is_directory(d->ibdev_path)) << d->ibdev_path;
    char buf[64] = {};
    EXPECT_GT(ibv_read_sysfs_file(d->ibdev_path, "board_id", buf, sizeof(buf)), 0);
    EXPECT_NE(std::string(buf), "");
    ASSERT_GT(ibv_read_sysfs_file(d->ibdev_path, "node_guid", buf, sizeof(buf)), 0);
    // The verbs give the GUID in network byte order, while sysfs prints it as four groups from the
    // high end. 0x1122334455667788 becomes "1122:3344:5566:7788", 19 characters plus the
    // terminator in want.
    uint64_t guid = be64toh(ibv_get_device_guid(d));
    char want[24];
    std::snprintf(want, sizeof(want), "%04x:%04x:%04x:%04x", static_cast<unsigned>(guid >> 48) & 0xffff,
                  static_cast<unsigned>(guid >> 32) & 0xffff, static_cast<unsigned>(guid >> 16) & 0xffff,
                  static_cast<unsigned>(guid) & 0xffff);
    EXPECT_EQ(std::string(buf), want);
  }
}

// What sysfs says about a device agrees with what the verbs say.
TEST(Sysfs, DeviceTreeAgreesWithTheVerbs) {
  Host h = open_host("mlx5_1");
  ASSERT_TRUE(h.ctx);
  const std::string dev = h.ctx->device->ibdev_path;
  ibv_device_attr attr{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &attr), 0);
  char buf[128] = {};
  ASSERT_GT(ibv_read_sysfs_file(dev.c_str(), "fw_ver", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, attr.fw_ver);
  ASSERT_GT(ibv_read_sysfs_file((dev + "/ports/1").c_str(), "cap_mask", buf, sizeof(buf)), 0);
  EXPECT_EQ(std::stoul(buf, nullptr, 16), h.port.port_cap_flags);
  ASSERT_GT(ibv_read_sysfs_file((dev + "/ports/1/gid_attrs/types").c_str(), "1", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "RoCE v2");
}

}  // namespace
}  // namespace sft
