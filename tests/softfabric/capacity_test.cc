// What the fabric advertises can be had: CQ sizes up to max_cqe, freed arena space reused
// whatever the sizes, and as many default library nodes per process as test harnesses build.
#include <cstring>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// A CQ of `depth`, or none when the arena is full (no test failure).
CqEx make_cq_quiet(const Host& h, int depth) {
  ibv_cq_init_attr_ex attr{};
  attr.cqe = static_cast<uint32_t>(depth);
  attr.wc_flags = kCqWcFlags;
  return CqEx(ibv_create_cq_ex(h.ctx.get(), &attr));
}

sf_arena_usage arena() {
  sf_arena_usage u{};
  EXPECT_EQ(sf_query_arena(&u), 0);
  return u;
}

// Creates CQs of `depth` until the arena refuses one; they are returned to the caller.
std::vector<CqEx> fill_with_cqs(const Host& h, int depth) {
  std::vector<CqEx> cqs;
  for (;;) {
    ibv_cq_init_attr_ex attr{};
    attr.cqe = static_cast<uint32_t>(depth);
    attr.wc_flags = kCqWcFlags;
    errno = 0;
    CqEx cq(ibv_create_cq_ex(h.ctx.get(), &attr));
    if (!cq) {
      EXPECT_EQ(errno, ENOMEM);
      return cqs;
    }
    cqs.push_back(std::move(cq));
  }
}

TEST(CqSize, EverySizeUpToMaxCqeCanBeCreated) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  ibv_device_attr dev{};
  ASSERT_EQ(ibv_query_device(h.ctx.get(), &dev), 0);
  const sf_arena_usage idle = arena();
  for (int depth : {dev.max_cqe, dev.max_cqe / 2 + 1, 524288}) {
    SCOPED_TRACE(depth);
    CqEx cq = make_cq(h, depth);
    ASSERT_TRUE(cq);
    EXPECT_GE(ibv_cq_ex_to_cq(cq.get())->cqe, depth);
    EXPECT_LE(ibv_cq_ex_to_cq(cq.get())->cqe, dev.max_cqe);
    // The ring is sparse: an idle CQ of millions of entries costs a few pages.
    EXPECT_LT(arena().resident, idle.resident + (1u << 20));
  }
  // Two of the largest at once, and a third beside them.
  CqEx a = make_cq(h, dev.max_cqe), b = make_cq(h, dev.max_cqe), c = make_cq(h, dev.max_cqe);
  EXPECT_TRUE(a && b && c);
}

TEST(CqSize, TopologyCannotAdvertiseMoreThanTheFabricCreates) {
  TopologyFile topo("device mlx5_0\n  max_cqe 4194304\n  port 1\n");
  int n = 0;
  errno = 0;
  EXPECT_EQ(ibv_get_device_list(&n), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Arena, FreedBlocksMergeSoSmallAndLargeObjectsReuseTheSameSpace) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  sf_set_arena_limit(64ull << 20);
  const size_t fit = fill_with_cqs(h, 4096).size();
  ASSERT_GT(fit, 20u);
  // Six large CQs created and destroyed, then the small ones again: the large blocks were
  // split and merged back, so exactly as many fit.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::vector<CqEx> large;
      for (int i = 0; i < 6; ++i) large.push_back(make_cq(h, 65536));
      for (auto& cq : large) ASSERT_TRUE(cq);
    }
    EXPECT_EQ(fill_with_cqs(h, 4096).size(), fit);
  }
  // Freed out of order (every other one first), neighbours still merge into one block that
  // holds a CQ as large as the arena allows.
  std::vector<CqEx> small = fill_with_cqs(h, 4096);
  for (size_t i = 0; i < small.size(); i += 2) small[i].reset();
  EXPECT_FALSE(make_cq_quiet(h, 65536 * 4)) << "fragmented: no room for a large CQ yet";
  small.clear();
  EXPECT_TRUE(make_cq_quiet(h, 65536 * 4));
  EXPECT_EQ(arena().in_use, 0u);
  EXPECT_EQ(sf_live_objects(SF_OBJ_CQ), 0);
}

TEST(Arena, ExhaustionFailsCleanlyAndLosesNothing) {
  Host h = open_host();
  ASSERT_TRUE(h.ctx);
  sf_set_arena_limit(8ull << 20);
  std::vector<CqEx> cqs = fill_with_cqs(h, 4096);
  ASSERT_FALSE(cqs.empty());
  const long live = live_total();
  ibv_srq_init_attr sa{};
  sa.attr.max_wr = 32767;
  sa.attr.max_sge = 30;
  errno = 0;
  EXPECT_EQ(ibv_create_srq(h.pd.get(), &sa), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(live_total(), live);
  cqs.pop_back();
  EXPECT_TRUE(make_cq_quiet(h, 4096)) << "the space of a destroyed CQ is there again";
}

TEST(Capacity, ThirtyTwoDefaultNodesInOneProcessTalkAndGiveTheirMemoryBack) {
  const sf_arena_usage idle = arena();
  constexpr int kNodes = 32;
  {
    std::vector<DefaultNode> nodes;
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(make_default_node(i % 2 ? "mlx5_1" : "mlx5_0"));
      ASSERT_TRUE(nodes.back().ok()) << "node " << i;
      ASSERT_EQ(ibv_cq_ex_to_cq(nodes.back().target.recv_cq.get())->cqe, 16383);
    }
    // Node i writes with immediate into node i+1 through its last initiator.
    for (int i = 0; i < kNodes; ++i) {
      SCOPED_TRACE(i);
      DefaultNode& from = nodes[i];
      DefaultNode& to = nodes[(i + 1) % kNodes];
      Region slot = make_region(to.host, 64);
      ASSERT_EQ(post_recv(to.target.srq.get(), slot, 64, 77), 0);
      Ah ah = make_ah(from.host, to.host);
      from.mem.buf.fill(static_cast<uint8_t>(i));
      Wr w;
      w.op = Op::WriteImm;
      w.ah = ah.get();
      w.dctn = to.target.dctn();
      w.local_addr = from.mem.addr();
      w.lkey = from.mem.lkey();
      w.length = 256;
      w.remote_addr = to.mem.addr();
      w.rkey = to.mem.rkey();
      w.imm = static_cast<uint32_t>(i);
      Initiator& dci = from.dcis.back();
      ASSERT_EQ(post(dci, w), 0);
      auto sent = poll_one(dci.cq.get());
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->status, IBV_WC_SUCCESS);
      auto got = poll_one(to.target.recv_cq.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->imm, static_cast<uint32_t>(i));
      EXPECT_EQ(got->wr_id, 77u);
      EXPECT_EQ(std::memcmp(to.mem.data(), from.mem.data(), 256), 0);
    }
    EXPECT_GT(arena().in_use, idle.in_use + kNodes * (16384u * 64));
  }
  const sf_arena_usage after = arena();
  EXPECT_EQ(after.in_use, idle.in_use);
  EXPECT_LE(after.resident, idle.resident + (64u << 10)) << "destroyed objects give their pages back";
  EXPECT_EQ(live_total(), 0);
}

}  // namespace
}  // namespace sft
