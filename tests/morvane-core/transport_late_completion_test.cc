// A wait for one work request while a failed completion of an earlier request, whose own
// wait had given up, arrives before it: the wait reports its own outcome, whatever ids the
// two carry.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/memory.h"
#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/log_capture.h"
#include "tests/support/core_region.h"
#include "tests/support/result.h"

namespace {

using namespace std::chrono_literals;
using morvane_core::DciGuard;
using morvane_core::DciPool;
using morvane_core::DcOp;
using morvane_core::DctEndpoint;
using morvane_core::DeviceContext;
using morvane_core::Transport;
using tavrin_test::IsOk;

constexpr std::uint64_t kDcKey = 0x5eed;
constexpr std::size_t kLen = 4096;

using Region = tavrin_test::CoreRegion;

// One initiator on mlx5_0 and a target on mlx5_1 with a region each.
class LateCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    sf_reset_faults();
    auto a = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(a, IsOk());
    auto b = DeviceContext::open("mlx5_1", 1, 1);
    ASSERT_THAT(b, IsOk());
    a_.emplace(std::move(a).value());
    b_.emplace(std::move(b).value());
    auto pool = DciPool::create(*a_, 1, 64, 16, 14, 7, 16);
    ASSERT_THAT(pool, IsOk());
    pool_.emplace(std::move(pool).value());
    auto dct = DctEndpoint::create(*b_, 64, 16, kDcKey, 1, 0, 64, 0);
    ASSERT_THAT(dct, IsOk());
    dct_.emplace(std::move(dct).value());
    morvane_core::AhSpec spec;
    spec.dest_gid = b_->gid();
    spec.gid_index = a_->gid_index();
    spec.port = a_->port();
    spec.hop_limit = 64;
    auto ah = Transport::create_ah(a_->pd().get(), spec);
    ASSERT_THAT(ah, IsOk());
    ah_ = std::move(ah).value();
    src_.emplace(*a_, kLen);
    dst_.emplace(*b_, kLen);
    ASSERT_TRUE(src_->mr && dst_->mr);
    guard_ = pool_->acquire();
    ASSERT_TRUE(guard_.has_value());
  }
  void TearDown() override {
    sf_reset_faults();
    guard_.reset();
  }

  morvane_core::Dci& dci() { return guard_->dci(); }
  // `len` bytes from the start of the source to `offset` in the destination.
  auto write(std::uint64_t offset, std::uint32_t len, std::uint64_t wr_id) {
    return Transport::post_dc_op(dci(), DcOp::Write, ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey,
                                 dst_->addr(offset), dst_->mr->rkey, len, wr_id);
  }

  std::optional<DeviceContext> a_, b_;
  std::optional<DciPool> pool_;
  std::optional<DctEndpoint> dct_;
  morvane_core::AhOwner ah_;
  std::optional<Region> src_, dst_;
  std::optional<DciGuard> guard_;
};

TEST_F(LateCompletion, AWaitTakesItsOwnCompletionAfterAnEarlierFailedOne) {
  struct Case {
    std::uint64_t stale;
    std::uint64_t own;
  };
  // Neighbours, ids equal in their low 8 and low 32 bits, and the largest id.
  const std::vector<Case> cases = {
      {1, 2}, {1, 257}, {0x1234, 0x1'0000'1234}, {UINT64_MAX - 1, UINT64_MAX}, {UINT64_MAX, 0xff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stale {:#x}, own {:#x}", c.stale, c.own));
    tavrin_test::CapturedLog log;
    // Every completion comes late and the fabric delivers them in the order they fell due,
    // so the stale one is queued ahead of the own one however the threads are scheduled. The
    // delay outlasts the recovery below, which would clean a completion already delivered.
    sf_delay_completions(300'000);
    ASSERT_THAT(write(kLen - 8, 64, c.stale), IsOk());  // past the target's end
    // Its waiter gave up; the failure left the initiator in the error state, and it is re-armed
    // as after a timeout.
    ASSERT_THAT(pool_->recover(dci()), IsOk());
    ASSERT_THAT(write(0, 64, c.own), IsOk());

    auto mine = Transport::poll_completion(dci().cq(), c.own, 10s);
    sf_delay_completions(0);
    ASSERT_THAT(mine, IsOk());
    EXPECT_EQ(mine->wr_id, c.own);
    EXPECT_EQ(log.messages("morvane_core::transport"),
              std::vector<std::string>{
                  fmt::format("discarded a stale completion: wr_id={} status={} while waiting for wr_id={}", c.stale,
                              static_cast<int>(IBV_WC_REM_ACCESS_ERR), c.own)});
  }
}

}  // namespace
