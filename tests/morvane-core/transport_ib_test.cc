// DC endpoints and address handles on InfiniBand ports, where the destination is a LID and
// the address handle carries no global route header.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/core_region.h"
#include "tests/support/result.h"
#include "tests/support/topology_file.h"

namespace {

using tavrin_test::IsOk;
using namespace std::chrono_literals;
using morvane_core::AhSpec;
using morvane_core::DciGuard;
using morvane_core::DciPool;
using morvane_core::DcOp;
using morvane_core::DctEndpoint;
using morvane_core::DeviceContext;
using morvane_core::MrRef;
using morvane_core::Transport;

// These must equal the lid lines in the topology below: A is the port of mlx5_0, B that of mlx5_1.
constexpr std::uint16_t kLidA = 0x1a, kLidB = 0x1b;
// Given to the target when it is created and again with each write; the two must agree for the
// target to accept the write.
constexpr std::uint64_t kDcKey = 0xfeed;

// The fabric reads its topology at the first verbs call, so the file is in place before any
// test runs.
const tavrin_test::TopologyFile g_topology(
    "time_scale 0.001\n"
    "device mlx5_0\n"
    "  port 1\n"
    "    link_layer infiniband\n"
    "    state active\n"
    "    mtu 4096\n"
    "    lid 0x1a\n"
    "    gid 0 fe80::2:c903:0:1a ib -\n"
    "device mlx5_1\n"
    "  port 1\n"
    "    link_layer infiniband\n"
    "    state active\n"
    "    mtu 2048\n"
    "    lid 0x1b\n"
    "    gid 0 fe80::2:c903:0:1b ib -\n");

using Region = tavrin_test::CoreRegion;

// Opens two InfiniBand ports per test: a_ is the initiating side, b_ the target side. Each test
// builds its own endpoints on them as locals, which are gone before the devices close.
class InfinibandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_topology.path().empty()) << "could not write the topology file";
    sf_reset_faults();
    auto a = DeviceContext::open("mlx5_0", 1, 0);
    ASSERT_THAT(a, IsOk());
    auto b = DeviceContext::open("mlx5_1", 1, 0);
    ASSERT_THAT(b, IsOk());
    a_.emplace(std::move(a).value());
    b_.emplace(std::move(b).value());
    // If the fabric had read another topology, the tests would not exercise LID addressing, so
    // they stop here.
    ASSERT_TRUE(a_->is_ib() && b_->is_ib()) << "topology not in effect";
  }

  // Describes the way from a_ to b_ with a chosen LID. The GID is b_'s whatever the LID, so the
  // LID alone decides where a test's traffic goes.
  AhSpec spec(std::uint16_t lid) const {
    AhSpec s;
    s.dest_gid = b_->gid();
    s.dest_lid = lid;
    s.port = a_->port();
    s.service_level = 2;
    s.is_ib = true;
    return s;
  }

  std::optional<DeviceContext> a_, b_;
};

TEST_F(InfinibandTest, WriteReachesTheTargetByLid) {
  auto pool = DciPool::create(*a_, 1, 16, 16, 14, 7, 1);
  ASSERT_THAT(pool, IsOk());
  auto dct = DctEndpoint::create(*b_, 16, 8, kDcKey, 1, 0, 64, 0);
  ASSERT_THAT(dct, IsOk());
  auto ah = Transport::create_ah(a_->pd().get(), spec(kLidB));
  ASSERT_THAT(ah, IsOk());

  Region src(*a_, 8192), dst(*b_, 8192);
  ASSERT_TRUE(src.mr && dst.mr);
  // The pattern repeats only every 256 bytes (7, 38, 69 and so on), so data landing at a slightly
  // wrong offset would not compare equal. 8192 bytes also exceed the MTU of both ports, so the
  // write needs several packets.
  for (std::size_t i = 0; i < src.len; ++i) src.bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::optional<DciGuard> g = pool->acquire();
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(Transport::post_dc_op(g->dci(), DcOp::Write, ah->get(), dct->dctn(), kDcKey,
                                    reinterpret_cast<std::uint64_t>(src.bytes), src.mr->lkey,
                                    reinterpret_cast<std::uint64_t>(dst.bytes), dst.mr->rkey, 8192, 1)
                  .ok());
  // Posting only queues the write. The destination may be compared once the completion has
  // arrived.
  auto c = Transport::poll_cq(g->dci().cq(), 2s);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(std::memcmp(src.bytes, dst.bytes, 8192), 0);
}

TEST_F(InfinibandTest, HandleToAnotherLidDoesNotReachTheTarget) {
  // The shortest retry setting used here: with no retries the initiator gives up soon, well inside
  // the 5 second wait below.
  auto pool = DciPool::create(*a_, 1, 16, 16, /*timeout=*/1, /*retry_count=*/0, 1);
  ASSERT_THAT(pool, IsOk());
  auto dct = DctEndpoint::create(*b_, 16, 8, kDcKey, 1, 0, 64, 0);
  ASSERT_THAT(dct, IsOk());
  // The GID in this handle still names b_, so a fabric that routed by GID would deliver the write
  // and fail the test.
  auto ah = Transport::create_ah(a_->pd().get(), spec(kLidA));  // our own port, not b's
  ASSERT_THAT(ah, IsOk());
  Region src(*a_, 4096), dst(*b_, 4096);
  ASSERT_TRUE(src.mr && dst.mr);
  std::optional<DciGuard> g = pool->acquire();
  ASSERT_TRUE(g.has_value());
  // The post is accepted even though the destination is wrong; the failure appears only in the
  // completion.
  ASSERT_TRUE(Transport::post_dc_op(g->dci(), DcOp::Write, ah->get(), dct->dctn(), kDcKey,
                                    reinterpret_cast<std::uint64_t>(src.bytes), src.mr->lkey,
                                    reinterpret_cast<std::uint64_t>(dst.bytes), dst.mr->rkey, 64, 1)
                  .ok());
  auto c = Transport::poll_cq(g->dci().cq(), 5s);
  ASSERT_FALSE(c.ok());
  // Checks that the fabric reported an unanswered request, as opposed to the poll itself running
  // out of time.
  EXPECT_EQ(c.error().message(), "work completion error: IBV_WC_RETRY_EXC_ERR (status=12, vendor_err=0)");
}

TEST_F(InfinibandTest, LidZeroIsRefusedBeforeTheVerbsLayer) {
  const long before = sf_live_objects(SF_OBJ_AH);
  // Used as a probe: the fault fires on the next address handle the verbs layer is asked to
  // create. If the LID 0 call got that far, it would use the fault up and report ENOMEM.
  sf_fail_next(SF_OP_CREATE_AH, 1, ENOMEM);
  auto r = Transport::create_ah(a_->pd().get(), spec(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to create AH: InfiniBand peer has no destination LID; the peer did not "
            "advertise one, or its subnet manager has not assigned it");
  // With a valid LID the call does reach the verbs layer and meets the fault, which proves that
  // the refused call never did.
  auto next = Transport::create_ah(a_->pd().get(), spec(kLidB));
  ASSERT_FALSE(next.ok()) << "the armed fault should still be there";
  EXPECT_EQ(next.error().message(), "failed to create AH: ibv_create_ah failed: Cannot allocate memory (os error 12)");
  // Neither the refused call nor the failed one may leave an address handle behind.
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before);
  sf_reset_faults();
}

}  // namespace
