// The loader's stubs (from libraries that are not there) and the reproduced inline verbs.
#include "verbs/loader.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The table is built on the first call and shared by the tests below. Neither path exists, so each
// entry taken from it is a stub and the results don't depend on what the machine has installed.
const verbs::Table& missing() {
  static const verbs::Table t = verbs::load_table("/nonexistent/libibverbs.so.1", "/nonexistent/libmlx5.so.1");
  return t;
}

TEST(LoaderStubs, MissingLibrariesAreReportedNotFatal) {
  EXPECT_FALSE(missing().ibverbs_loaded);
  EXPECT_FALSE(missing().mlx5_loaded);
}

// Each case calls one entry of the missing-library table; the stub must set errno to
// EOPNOTSUPP and return what the verb returns on failure.
struct StubCase {
  // Fed to SCOPED_TRACE, so a failed expectation in the shared loop names the verb it belongs to.
  const char* name;
  // Judges the returned value alone; the loop that runs the cases checks errno.
  std::function<bool(const verbs::Table&)> returns_failure;
};

TEST(LoaderStubs, EveryKindOfVerbFailsWithEopnotsupp) {
  // These addresses point at nothing. They only give the stubs a non-null argument, so a stub that
  // read through one would crash the test. The lambdas capture both variables by reference and
  // must therefore run before this test body ends.
  auto* fake_ctx = reinterpret_cast<ibv_context*>(0x1000);
  auto* fake_pd = reinterpret_cast<ibv_pd*>(0x2000);
  const std::vector<StubCase> cases = {
      {"get_device_list",
       [](const verbs::Table& t) {
         int n = -7;
         return t.get_device_list(&n) == nullptr;
       }},
      {"get_device_name", [](const verbs::Table& t) { return t.get_device_name(nullptr) == nullptr; }},
      {"open_device", [](const verbs::Table& t) { return t.open_device(nullptr) == nullptr; }},
      {"close_device", [&](const verbs::Table& t) { return t.close_device(fake_ctx) == EOPNOTSUPP; }},
      {"alloc_pd", [&](const verbs::Table& t) { return t.alloc_pd(fake_ctx) == nullptr; }},
      {"dealloc_pd", [&](const verbs::Table& t) { return t.dealloc_pd(fake_pd) == EOPNOTSUPP; }},
      {"query_device",
       [&](const verbs::Table& t) {
         ibv_device_attr attr{};
         return t.query_device(fake_ctx, &attr) == EOPNOTSUPP;
       }},
      {"query_port_compat",
       [&](const verbs::Table& t) {
         ibv_port_attr attr{};  // the compat record is only declared; it is a prefix of this
         return t.query_port_compat(fake_ctx, 1, reinterpret_cast<_compat_ibv_port_attr*>(&attr)) == EOPNOTSUPP;
       }},
      {"query_gid",
       [&](const verbs::Table& t) {
         ibv_gid gid{};
         // The gid queries report failure as -1 with the reason in errno, whereas query_device and
         // its like return the error number itself.
         return t.query_gid(fake_ctx, 1, 0, &gid) == -1;
       }},
      {"query_gid_type",
       [&](const verbs::Table& t) {
         int type = 0;
         return t.query_gid_type(fake_ctx, 1, 0, &type) == -1;
       }},
      {"query_gid_table",
       [&](const verbs::Table& t) {
         ibv_gid_entry entries[4]{};
         // This goes through the wrapper in verbs, which takes the table as its last argument and
         // reports failure as a negative error number, a third convention beside -1 and the
         // positive code.
         return verbs::query_gid_table(fake_ctx, entries, 4, 0, t) == -EOPNOTSUPP;
       }},
      {"reg_mr",
       [&](const verbs::Table& t) {
         char buf[64];
         return t.reg_mr(fake_pd, buf, sizeof buf, 7) == nullptr;
       }},
      {"dereg_mr", [](const verbs::Table& t) { return t.dereg_mr(nullptr) == EOPNOTSUPP; }},
      {"destroy_cq", [](const verbs::Table& t) { return t.destroy_cq(nullptr) == EOPNOTSUPP; }},
      {"create_srq",
       [&](const verbs::Table& t) {
         ibv_srq_init_attr attr{};
         return t.create_srq(fake_pd, &attr) == nullptr;
       }},
      {"destroy_srq", [](const verbs::Table& t) { return t.destroy_srq(nullptr) == EOPNOTSUPP; }},
      {"modify_qp",
       [](const verbs::Table& t) {
         ibv_qp_attr attr{};
         return t.modify_qp(nullptr, &attr, IBV_QP_STATE) == EOPNOTSUPP;
       }},
      {"destroy_qp", [](const verbs::Table& t) { return t.destroy_qp(nullptr) == EOPNOTSUPP; }},
      {"qp_to_qp_ex", [](const verbs::Table& t) { return t.qp_to_qp_ex(nullptr) == nullptr; }},
      {"create_ah",
       [&](const verbs::Table& t) {
         ibv_ah_attr attr{};
         return t.create_ah(fake_pd, &attr) == nullptr;
       }},
      {"destroy_ah", [](const verbs::Table& t) { return t.destroy_ah(nullptr) == EOPNOTSUPP; }},
      {"dv_create_qp",
       [&](const verbs::Table& t) {
         ibv_qp_init_attr_ex attr{};
         mlx5dv_qp_init_attr dv{};
         return t.dv_create_qp(fake_ctx, &attr, &dv) == nullptr;
       }},
      {"dv_qp_ex_from_ibv_qp_ex", [](const verbs::Table& t) { return t.dv_qp_ex_from_ibv_qp_ex(nullptr) == nullptr; }},
      {"dv_query_device",
       [&](const verbs::Table& t) {
         mlx5dv_context attrs{};
         return t.dv_query_device(fake_ctx, &attrs) == EOPNOTSUPP;
       }},
      {"free_device_list",
       [](const verbs::Table& t) {
         // The verb returns nothing, so there is no result to judge. The case reports true and
         // leaves the errno check in the loop to show that the stub ran.
         t.free_device_list(nullptr);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since otherwise the EOPNOTSUPP left by the previous stub would
    // satisfy the check for one that never sets it.
    errno = 0;
    // The table argument is evaluated before the case runs, so even when this call is the one that
    // loads the table, the stub is the last to write errno.
    EXPECT_TRUE(c.returns_failure(missing()));
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
}

TEST(LoaderStubs, OnlyTheMissingLibraryIsStubbed) {
  // libibverbs from the machine (or the fabric), libmlx5 missing: the direct verbs stay stubs
  // while the ibverbs entries are the library's own.
  verbs::Table t = verbs::load_table("libibverbs.so.1", "/nonexistent/libmlx5.so.1");
  // Without the library the ibverbs entries would be stubs as well, and the inequality checks
  // below would fail for a reason that has nothing to do with the loader.
  if (!t.ibverbs_loaded) GTEST_SKIP() << "no libibverbs.so.1 on this machine";
  // A reference table for comparing function pointers: an entry equal to its counterpart here is
  // the stub, a different one came from a library. The checks rest on null paths giving stubs in
  // the compared entries.
  verbs::Table stubs = verbs::load_table(nullptr, nullptr);
  EXPECT_NE(t.get_device_list, stubs.get_device_list);
  EXPECT_NE(t.open_device, stubs.open_device);
  EXPECT_EQ(t.dv_create_qp, stubs.dv_create_qp);
  EXPECT_EQ(t.dv_query_device, stubs.dv_query_device);
}

TEST(LoaderStubs, ProcessTableLoadsWithoutFailing) {
  // Whatever the machine has, the process table is usable: a device list call either works
  // or fails like a verb.
  const verbs::Table& t = verbs::api();
  // Cleared first, so that a non-zero value after a null list was set during this call.
  errno = 0;
  int n = -1;
  ibv_device** list = t.get_device_list(&n);
  if (list != nullptr) {
    // A machine with the library but no devices gives a non-null list and a count of 0, which
    // counts as success. The initial -1 shows whether the count was written at all.
    EXPECT_GE(n, 0);
    t.free_device_list(list);
  } else {
    EXPECT_NE(errno, 0);
  }
}

// ---- Inline verbs over hand-made objects ----

// An extended context whose ops record what reached them.
struct FakeContext {
  // Value-initialised, so every op starts null and a test installs just the ones it wants reached.
  verbs_context vctx{};
  int query_port_calls = 0;
  size_t query_port_len = 0;
  int create_cq_ex_calls = 0;

  FakeContext() {
    // An inline verb uses an extended op only if the context carries the extended marker, the size
    // covers the op and the pointer is set. The constructor meets the first two conditions, and
    // the tests below break one at a time.
    vctx.sz = sizeof(verbs_context);
    vctx.context.abi_compat = __VERBS_ABI_IS_EXTENDED;
  }
  ibv_context* ctx() { return &vctx.context; }
  // Steps back twice, from the embedded ibv_context to its verbs_context and from there to the
  // FakeContext. This holds only for pointers obtained from ctx(); any other context would give an
  // address outside a FakeContext.
  static FakeContext& of(ibv_context* c) {
    auto* v = reinterpret_cast<verbs_context*>(reinterpret_cast<uint8_t*>(c) - offsetof(verbs_context, context));
    return *reinterpret_cast<FakeContext*>(reinterpret_cast<uint8_t*>(v) - offsetof(FakeContext, vctx));
  }
};

int fake_query_port(ibv_context* c, uint8_t port, ibv_port_attr* attr, size_t len) {
  FakeContext& f = FakeContext::of(c);
  f.query_port_calls++;
  f.query_port_len = len;
  // Derives the lid from the port so that the caller can tell the port arrived: port 3 gives 300.
  attr->lid = static_cast<uint16_t>(port * 100);
  return 0;
}

ibv_cq_ex* fake_create_cq_ex(ibv_context* c, ibv_cq_init_attr_ex* attr) {
  FakeContext::of(c).create_cq_ex_calls++;
  // Returns the requested depth disguised as a pointer, which ties the result to the attributes
  // passed in. It must be compared only, never dereferenced.
  return reinterpret_cast<ibv_cq_ex*>(static_cast<uintptr_t>(attr->cqe));
}

TEST(InlineVerbs, QueryPortUsesTheExtendedOp) {
  FakeContext f;
  f.vctx.query_port = fake_query_port;
  ibv_port_attr attr{};
  // The table passed here holds stubs, so a result of 0 can come only from the op in the context;
  // the exported call would have given EOPNOTSUPP.
  EXPECT_EQ(verbs::query_port(f.ctx(), 3, &attr, missing()), 0);
  EXPECT_EQ(f.query_port_calls, 1);
  EXPECT_EQ(f.query_port_len, sizeof(ibv_port_attr));
  EXPECT_EQ(attr.lid, 300);
}

TEST(InlineVerbs, QueryPortFallsBackToTheExportedCall) {
  // Without the op, with a context that is not extended, or with a table too short to hold
  // the op, the exported compat call runs over a zeroed record (here: the stub).
  struct Case {
    const char* name;
    std::function<void(FakeContext&)> setup;
  };
  const std::vector<Case> cases = {
      {"op not set", [](FakeContext&) {}},
      {"not extended",
       [](FakeContext& f) {
         // The op is installed here and in the next case, so a call count of 0 shows that the
         // marker or the size kept it from being used, not a null pointer.
         f.vctx.query_port = fake_query_port;
         f.vctx.context.abi_compat = nullptr;
       }},
      {"table too short",
       [](FakeContext& f) {
         f.vctx.query_port = fake_query_port;
         // The op counts as present when sz covers the bytes from query_port to the end of
         // verbs_context. One byte less is the largest size that must still be refused.
         f.vctx.sz = sizeof(verbs_context) - offsetof(verbs_context, query_port) - 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext f;
    c.setup(f);
    ibv_port_attr attr;
    // Filled with a non-zero pattern so that zeros afterwards prove the record was cleared. An
    // untouched lid would read 0xabab, which is 43947.
    std::memset(&attr, 0xab, sizeof attr);
    errno = 0;
    EXPECT_EQ(verbs::query_port(f.ctx(), 1, &attr, missing()), EOPNOTSUPP);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(f.query_port_calls, 0);
    EXPECT_EQ(attr.lid, 0);
    EXPECT_EQ(attr.state, 0);
  }
}

TEST(InlineVerbs, CreateCqExDispatchesOrFailsWithEopnotsupp) {
  FakeContext f;
  ibv_cq_init_attr_ex attr{};
  attr.cqe = 64;
  errno = 0;
  // The op is still null here. Unlike query_port, this verb has no exported call to fall back on,
  // so it must return null and set errno itself.
  EXPECT_EQ(verbs::create_cq_ex(f.ctx(), &attr), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(f.create_cq_ex_calls, 0);

  f.vctx.create_cq_ex = fake_create_cq_ex;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(verbs::create_cq_ex(f.ctx(), &attr)), 64u);
  EXPECT_EQ(f.create_cq_ex_calls, 1);
}

TEST(InlineVerbs, PostSrqRecvGoesThroughTheContextOps) {
  // Static because the op is a plain function pointer: only a lambda without captures converts to
  // one, and such a lambda can still reach a static variable.
  static ibv_recv_wr* seen = nullptr;
  FakeContext f;
  f.vctx.context.ops.post_srq_recv = [](ibv_srq*, ibv_recv_wr* wr, ibv_recv_wr** bad) {
    seen = wr;
    *bad = wr;
    // An arbitrary non-zero code, expected back unchanged.
    return 12;
  };
  ibv_srq srq{};
  // The wrapper is given only the queue, so it finds the ops through this pointer.
  srq.context = f.ctx();
  ibv_recv_wr wr{};
  ibv_recv_wr* bad = nullptr;
  EXPECT_EQ(verbs::post_srq_recv(&srq, &wr, &bad), 12);
  EXPECT_EQ(seen, &wr);
  EXPECT_EQ(bad, &wr);
}

// A QP whose builders log each call, to check the wrappers pass everything through.
struct FakeQp {
  ibv_qp_ex qp{};
  mlx5dv_qp_ex dv{};
  std::vector<std::string> calls;
  // Each builder receives a pointer to its own member, qp or dv, so there is one overload for each
  // with the matching offset. Both lead back to the same call log, which keeps the order across
  // the two kinds.
  static FakeQp& of(ibv_qp_ex* q) {
    return *reinterpret_cast<FakeQp*>(reinterpret_cast<uint8_t*>(q) - offsetof(FakeQp, qp));
  }
  static FakeQp& of(mlx5dv_qp_ex* q) {
    return *reinterpret_cast<FakeQp*>(reinterpret_cast<uint8_t*>(q) - offsetof(FakeQp, dv));
  }
  FakeQp() {
    qp.wr_start = [](ibv_qp_ex* q) { of(q).calls.push_back("start"); };
    qp.wr_complete = [](ibv_qp_ex* q) {
      of(q).calls.push_back("complete");
      return 5;
    };
    qp.wr_rdma_write = [](ibv_qp_ex* q, uint32_t rkey, uint64_t addr) {
      of(q).calls.push_back("write " + std::to_string(rkey) + " " + std::to_string(addr));
    };
    qp.wr_rdma_write_imm = [](ibv_qp_ex* q, uint32_t rkey, uint64_t addr, __be32 imm) {
      of(q).calls.push_back("write_imm " + std::to_string(rkey) + " " + std::to_string(addr) + " " +
                            std::to_string(imm));
    };
    qp.wr_rdma_read = [](ibv_qp_ex* q, uint32_t rkey, uint64_t addr) {
      of(q).calls.push_back("read " + std::to_string(rkey) + " " + std::to_string(addr));
    };
    qp.wr_send = [](ibv_qp_ex* q) { of(q).calls.push_back("send"); };
    qp.wr_set_sge = [](ibv_qp_ex* q, uint32_t lkey, uint64_t addr, uint32_t len) {
      of(q).calls.push_back("sge " + std::to_string(lkey) + " " + std::to_string(addr) + " " + std::to_string(len));
    };
    dv.wr_set_dc_addr = [](mlx5dv_qp_ex* q, ibv_ah* ah, uint32_t dctn, uint64_t key) {
      // The address handle is logged as a decimal number and never followed.
      of(q).calls.push_back("dc " + std::to_string(reinterpret_cast<uintptr_t>(ah)) + " " + std::to_string(dctn) + " " +
                            std::to_string(key));
    };
  }
};

TEST(InlineVerbs, WorkRequestBuildersPassArgumentsThrough) {
  FakeQp f;
  verbs::wr_start(&f.qp);
  verbs::wr_rdma_write(&f.qp, 11, 0x1000);
  verbs::wr_rdma_write_imm(&f.qp, 12, 0x2000, 0xdeadbeef);
  verbs::wr_rdma_read(&f.qp, 13, 0x3000);
  verbs::wr_send(&f.qp);
  verbs::dv_wr_set_dc_addr(&f.dv, reinterpret_cast<ibv_ah*>(0x40), 77, 0x1122334455667788ull);
  verbs::wr_set_sge(&f.qp, 9, 0x5000, 64);
  EXPECT_EQ(verbs::wr_complete(&f.qp), 5);
  // The log must match in order as well as content. Arguments differ within each call, so swapped
  // ones would show. Numbers are logged in decimal: address 0x1000 appears as 4096 and handle 0x40
  // as 64.
  const std::vector<std::string> expected = {
      "start",          "write 11 4096", "write_imm 12 8192 3735928559",
      "read 13 12288",  "send",          "dc 64 77 1234605616436508552",
      "sge 9 20480 64", "complete",
  };
  EXPECT_EQ(f.calls, expected);
}

// A CQ holding a fixed list of completions, served through the extended polling calls.
struct FakeCq {
  // The tests fill this by position, so a change in member order silently changes what their lists
  // mean.
  struct Wc {
    uint64_t wr_id;
    ibv_wc_status status;
    uint32_t byte_len, imm, qp_num, src_qp, slid, vendor_err;
    uint8_t sl, path_bits;
    unsigned flags;
    ibv_wc_opcode opcode;
  };
  ibv_cq_ex cq{};
  std::vector<Wc> wcs;
  size_t cur = 0;
  bool ended = false;
  static FakeCq& of(ibv_cq_ex* c) {
    return *reinterpret_cast<FakeCq*>(reinterpret_cast<uint8_t*>(c) - offsetof(FakeCq, cq));
  }
  // Needs cur to be a valid index, so the read callbacks may run only after a start_poll that
  // returned 0.
  const Wc& now() const { return wcs[cur]; }
  // The id and status are plain fields of ibv_cq_ex that callers read directly, so they must be
  // copied on each move. The other values are fetched through callbacks when asked for.
  void load() {
    cq.wr_id = now().wr_id;
    cq.status = now().status;
  }
  FakeCq() {
    cq.start_poll = [](ibv_cq_ex* c, ibv_poll_cq_attr*) {
      FakeCq& f = of(c);
      if (f.wcs.empty()) return ENOENT;
      f.load();
      return 0;
    };
    cq.next_poll = [](ibv_cq_ex* c) {
      FakeCq& f = of(c);
      // At the last entry cur stays where it is, so that completion remains readable. With two
      // entries the first call moves from 0 to 1, and the second finds 2 >= 2 and returns ENOENT.
      if (f.cur + 1 >= f.wcs.size()) return ENOENT;
      f.cur++;
      f.load();
      return 0;
    };
    cq.end_poll = [](ibv_cq_ex* c) { of(c).ended = true; };
    cq.read_opcode = [](ibv_cq_ex* c) { return of(c).now().opcode; };
    cq.read_vendor_err = [](ibv_cq_ex* c) { return of(c).now().vendor_err; };
    cq.read_byte_len = [](ibv_cq_ex* c) { return of(c).now().byte_len; };
    cq.read_imm_data = [](ibv_cq_ex* c) { return static_cast<__be32>(of(c).now().imm); };
  }
};

TEST(InlineVerbs, PollingReadsTheCurrentCompletion) {
  FakeCq f;
  ibv_poll_cq_attr attr{};
  // An empty queue reports ENOENT and opens no polling session, so no end_poll follows before the
  // next start.
  EXPECT_EQ(verbs::start_poll(&f.cq, &attr), ENOENT);

  f.wcs.push_back({1, IBV_WC_SUCCESS, 40, 7, 100, 200, 3, 0, 2, 1, IBV_WC_WITH_IMM, IBV_WC_RECV_RDMA_WITH_IMM});
  // The eighth value, 0x81, is the vendor error, which is read back after next_poll. It is 0 in
  // the first entry, so a reader stuck there would be noticed.
  f.wcs.push_back({2, IBV_WC_RETRY_EXC_ERR, 0, 0, 101, 0, 0, 0x81, 0, 0, 0, IBV_WC_SEND});
  ASSERT_EQ(verbs::start_poll(&f.cq, &attr), 0);
  EXPECT_EQ(f.cq.wr_id, 1u);
  EXPECT_EQ(verbs::wc_read_opcode(&f.cq), IBV_WC_RECV_RDMA_WITH_IMM);
  EXPECT_EQ(verbs::wc_read_byte_len(&f.cq), 40u);
  EXPECT_EQ(verbs::wc_read_imm_data(&f.cq), 7u);

  ASSERT_EQ(verbs::next_poll(&f.cq), 0);
  EXPECT_EQ(f.cq.wr_id, 2u);
  EXPECT_EQ(f.cq.status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(verbs::wc_read_vendor_err(&f.cq), 0x81u);
  EXPECT_EQ(verbs::next_poll(&f.cq), ENOENT);
  verbs::end_poll(&f.cq);
  EXPECT_TRUE(f.ended);
}

}  // namespace
