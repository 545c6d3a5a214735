// DC target and initiator pool over the software fabric: every creation and transition step
// failing in turn (with its text, and nothing left behind), the queue-pair states and
// attributes reached, initiator hand-out order, and recovery.
#include "morvane-core/src/dc.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/result.h"

namespace {

using morvane_core::DcError;
using morvane_core::DciGuard;
using morvane_core::DciPool;
using morvane_core::DctEndpoint;
using morvane_core::DeviceContext;
using tavrin_test::IsOk;

// No test reads this key back; it only has to be accepted when a target is created.
constexpr std::uint64_t kDcKey = 0x1234'5678'9abc'def0ULL;

// A snapshot of how many completion queues, shared receive queues and queue pairs the fabric
// holds. Tests compare a snapshot with the one taken in SetUp, so only the difference counts and
// objects made while opening the device do not disturb the result.
struct LiveCounts {
  long cq, srq, qp;
  static LiveCounts now() {
    return {sf_live_objects(SF_OBJ_CQ), sf_live_objects(SF_OBJ_SRQ), sf_live_objects(SF_OBJ_QP)};
  }
  // Comparing the three fields separately keeps a leaked CQ from being cancelled out by a missing
  // QP, as a plain total would allow.
  bool operator==(const LiveCounts&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the counts in a failed comparison,
// where it would otherwise dump raw bytes.
std::ostream& operator<<(std::ostream& os, const LiveCounts& c) {
  return os << "{cq " << c.cq << ", srq " << c.srq << ", qp " << c.qp << "}";
}

// The mask names only the state, yet callers also read path, retry and capability fields, so they
// rely on the fabric filling in the whole structure. A failed query is recorded but does not stop
// the caller, which then sees the zeroed attributes, whose state reads as RESET.
ibv_qp_attr query(ibv_qp* qp) {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  EXPECT_EQ(ibv_query_qp(qp, &attr, IBV_QP_STATE, &init), 0);
  return attr;
}

class DcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Armed faults live in the fabric, not in the fixture, so one left by an earlier test would
    // otherwise hit this test's device or its objects.
    sf_reset_faults();
    auto dev = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(dev, IsOk());
    device_.emplace(std::move(dev).value());
    // Taken after the device is open, so whatever the device itself holds is part of the baseline.
    baseline_ = LiveCounts::now();
  }
  void TearDown() override {
    sf_reset_faults();
    // Runs after the test body's locals are destroyed but while device_ is still open, so both
    // sides of the comparison include the device's own objects.
    EXPECT_EQ(LiveCounts::now(), baseline_) << "verbs objects outlived their owner";
  }

  // The last four settings all differ (12, 3, 17, 40), so two of them swapped on the way to the
  // queue pair show up when the attributes are read back.
  auto make_dct() {
    return DctEndpoint::create(*device_, /*cq_depth=*/64, /*recv_slot_count=*/32, kDcKey,
                               /*min_rnr_timer=*/12, /*service_level=*/3, /*hop_limit=*/17,
                               /*traffic_class=*/40);
  }
  // Timeout 14, retry count 6 and read depth 4 differ for the same reason: a mix-up between them
  // changes what the query returns.
  auto make_pool(std::uint64_t count) {
    return DciPool::create(*device_, count, /*cq_depth=*/64, /*send_queue_depth=*/32,
                           /*timeout=*/14, /*retry_count=*/6, /*max_rd_atomic=*/4);
  }
  // For tests where creation must succeed. An ASSERT cannot be used in a function that returns a
  // value, so the error text is recorded first and the process then stops, there being no pool to
  // return.
  DciPool pool(std::uint64_t count) {
    auto p = make_pool(count);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      std::abort();
    }
    return std::move(p).value();
  }

  std::optional<DeviceContext> device_;
  LiveCounts baseline_{};
};

// One row of a failure table: the label for the trace, the fabric operation to fail, the errno it
// reports and the complete message expected from it.
struct StepFailure {
  const char* what;
  sf_op op;
  int err;
  const char* message;
};

TEST_F(DcTest, TargetCreationFailsAtEachStepAndLeavesNothing) {
  // The later a step fails, the more there is to undo: when INIT or RTR is refused, the SRQ, the
  // CQs and the queue pair already exist. The CQ row's text carries no errno wording, unlike the
  // others.
  const std::vector<StepFailure> cases = {
      {"SRQ", SF_OP_CREATE_SRQ, ENOMEM, "failed to create SRQ: Cannot allocate memory (os error 12)"},
      {"CQ", SF_OP_CREATE_CQ, ENOMEM, "failed to create CQ: failed to create CQ: failed to create completion queue"},
      {"DCT", SF_OP_CREATE_QP, EINVAL, "failed to create DCT: mlx5dv_create_qp failed: Invalid argument (os error 22)"},
      {"INIT", SF_OP_MODIFY_INIT, EPERM, "failed to transition QP: DCT INIT: Operation not permitted (os error 1)"},
      {"RTR", SF_OP_MODIFY_RTR, ETIMEDOUT, "failed to transition QP: DCT RTR: Connection timed out (os error 110)"},
  };
  for (const StepFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // One failure is armed, so the first operation of this kind fails and the steps before it
    // really run.
    sf_fail_next(c.op, 1, c.err);
    auto dct = make_dct();
    ASSERT_FALSE(dct.ok());
    EXPECT_EQ(dct.error().message(), c.message);
    EXPECT_EQ(LiveCounts::now(), baseline_);
    sf_reset_faults();
  }
}

TEST_F(DcTest, TargetIsInRtrWithTheGivenAttributes) {
  auto dct = make_dct();
  ASSERT_THAT(dct, IsOk());
  // One target owns two CQs, one SRQ and one queue pair.
  EXPECT_EQ(LiveCounts::now(), (LiveCounts{baseline_.cq + 2, baseline_.srq + 1, baseline_.qp + 1}));
  ASSERT_NE(dct->srq(), nullptr);
  ASSERT_NE(dct->recv_cq(), nullptr);
  EXPECT_NE(dct->dctn(), 0u);

  EXPECT_EQ(dct->dctn(), dct->qp()->qp_num);
  const ibv_qp_attr a = query(dct->qp());
  EXPECT_EQ(a.qp_state, IBV_QPS_RTR);
  EXPECT_EQ(a.qp_access_flags, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  EXPECT_EQ(a.min_rnr_timer, 12);
  EXPECT_EQ(a.port_num, device_->port());
  EXPECT_EQ(static_cast<std::uint32_t>(a.path_mtu), device_->active_mtu());
  EXPECT_EQ(a.ah_attr.is_global, 1);
  EXPECT_EQ(a.ah_attr.sl, 3);
  EXPECT_EQ(a.ah_attr.grh.hop_limit, 17);
  EXPECT_EQ(a.ah_attr.grh.traffic_class, 40);
  // The address handle points back at the device itself: its own GID index as source and, below,
  // its own 16-byte GID as destination.
  EXPECT_EQ(a.ah_attr.grh.sgid_index, device_->gid_index());
  EXPECT_EQ(std::memcmp(a.ah_attr.grh.dgid.raw, device_->gid().data(), 16), 0);
}

TEST_F(DcTest, MovedFromTargetHasNoNumber) {
  auto dct = make_dct();
  ASSERT_THAT(dct, IsOk());
  DctEndpoint a = std::move(dct).value();
  // Read before the move, because afterwards only b can answer.
  const std::uint32_t n = a.dctn();
  DctEndpoint b = std::move(a);
  EXPECT_EQ(b.dctn(), n);
  EXPECT_THROW((void)a.dctn(), std::logic_error);  // a moved-from endpoint
}

// Both targets exist before the assignment, four CQs, two SRQs and two queue pairs above the
// baseline. Half of that must remain, which shows that the overwritten target was released and the
// moved one was not.
TEST_F(DcTest, TargetAssignmentReleasesTheOldTargetFirst) {
  auto first = make_dct();
  auto second = make_dct();
  ASSERT_TRUE(first.ok() && second.ok());
  DctEndpoint a = std::move(first).value();
  const std::uint32_t n = second->dctn();
  a = std::move(second).value();
  EXPECT_EQ(a.dctn(), n);
  // Had a CQ or the SRQ gone before its QP, the fabric would refuse (EBUSY) and they would
  // linger in the counts.
  EXPECT_EQ(LiveCounts::now(), (LiveCounts{baseline_.cq + 2, baseline_.srq + 1, baseline_.qp + 1}));
}

TEST_F(DcTest, InitiatorCreationFailsAtEachStepAndLeavesNothing) {
  // An initiator goes one step further than a target, to RTS, and has no SRQ row because it
  // creates none.
  const std::vector<StepFailure> cases = {
      {"CQ", SF_OP_CREATE_CQ, ENOMEM, "failed to create CQ: failed to create CQ: failed to create completion queue"},
      {"DCI", SF_OP_CREATE_QP, ENOSPC,
       "failed to create DCI: mlx5dv_create_qp failed: No space left on device (os error 28)"},
      {"INIT", SF_OP_MODIFY_INIT, EINVAL, "failed to transition QP: DCI INIT: Invalid argument (os error 22)"},
      {"RTR", SF_OP_MODIFY_RTR, EIO, "failed to transition QP: DCI RTR: Input/output error (os error 5)"},
      {"RTS", SF_OP_MODIFY_RTS, EAGAIN,
       "failed to transition QP: DCI RTS: Resource temporarily unavailable (os error 11)"},
  };
  for (const StepFailure& c : cases) {
    SCOPED_TRACE(c.what);
    sf_fail_next(c.op, 1, c.err);
    // Three initiators are requested but the single armed failure hits the first of them, and that
    // is enough to make the whole creation fail.
    auto pool = make_pool(3);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), c.message);
    EXPECT_EQ(LiveCounts::now(), baseline_);
    sf_reset_faults();
  }
}

TEST_F(DcTest, InitiatorsAreInRtsWithTheGivenAttributes) {
  DciPool p = pool(3);
  EXPECT_EQ(p.size(), 3u);
  // Each initiator has two CQs and one queue pair: three of them add 6 and 3, and the SRQ count
  // stays put.
  EXPECT_EQ(LiveCounts::now(), (LiveCounts{baseline_.cq + 6, baseline_.srq, baseline_.qp + 3}));
  std::vector<std::uint32_t> numbers;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<DciGuard> g = p.acquire_at(i);
    ASSERT_TRUE(g.has_value());
    ASSERT_NE(g->dci().qp_ex(), nullptr);
    ASSERT_NE(g->dci().dv_qp_ex(), nullptr);
    ASSERT_NE(g->dci().cq(), nullptr);
    const ibv_qp_attr a = query(g->dci().qp());
    EXPECT_EQ(a.qp_state, IBV_QPS_RTS);
    EXPECT_EQ(a.timeout, 14);
    EXPECT_EQ(a.retry_cnt, 6);
    // Not an argument of make_pool: the pool sets it itself. In verbs, 7 means retrying without
    // limit when the receiver is not ready.
    EXPECT_EQ(a.rnr_retry, 7);
    EXPECT_EQ(a.max_rd_atomic, 4);
    EXPECT_EQ(a.sq_psn, 0u);
    EXPECT_EQ(a.port_num, device_->port());
    EXPECT_EQ(static_cast<std::uint32_t>(a.path_mtu), device_->active_mtu());
    // A lower bound, since verbs lets a provider grant a deeper queue than the 32 requested.
    EXPECT_GE(a.cap.max_send_wr, 32u);
    numbers.push_back(g->dci().qp()->qp_num);
  }
  EXPECT_NE(numbers[0], numbers[1]);
  EXPECT_NE(numbers[1], numbers[2]);
}

// Creating an empty pool succeeds. Both ways of acquiring must then return at once with nothing,
// as there is no initiator to wait for.
TEST_F(DcTest, EmptyPoolHandsOutNothing) {
  DciPool p = pool(0);
  EXPECT_EQ(p.size(), 0u);
  EXPECT_FALSE(p.acquire().has_value());
  EXPECT_FALSE(p.acquire_at(0).has_value());
  EXPECT_EQ(LiveCounts::now(), baseline_);
}

// A thread gets the initiator it took last again while that one is free; a fresh thread, or
// one whose initiator is held, goes round robin from the shared cursor.
TEST_F(DcTest, AcquireTriesTheThreadsLastInitiatorFirst) {
  DciPool p = pool(4);
  std::vector<std::size_t> seen;
  // The temporary guard dies at the end of the statement, so the initiator is free again before
  // the next call. Only the first call uses the cursor, which moves from 0 to 1.
  for (int i = 0; i < 3; ++i) seen.push_back(p.acquire()->index());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0}));

  std::optional<DciGuard> held = p.acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->index(), 0u);
  seen.clear();
  for (int i = 0; i < 3; ++i) seen.push_back(p.acquire()->index());  // cursor 1, then remembered
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 1}));

  // Another thread does not inherit this one's initiator.
  std::size_t other = SIZE_MAX;
  // The new thread remembers nothing and takes the cursor's position, which the two earlier passes
  // left at 2. Joining in the same statement makes the result visible before it is read.
  std::thread([&] { other = p.acquire()->index(); }).join();
  EXPECT_EQ(other, 2u);
  // A pool of its own: what a thread remembers is per pool.
  DciPool q = pool(4);
  // The new pool has its own cursor at 0. In the first pool this thread still remembers 1, and the
  // guard on 0 is still held.
  EXPECT_EQ(q.acquire()->index(), 0u);
  EXPECT_EQ(p.acquire()->index(), 1u);
}

// A held initiator is skipped (not waited for) and the cursor advances by one per pass.
TEST_F(DcTest, AcquireSkipsHeldInitiators) {
  DciPool p = pool(4);
  std::optional<DciGuard> held = p.acquire_at(1);  // does not move the cursor
  ASSERT_TRUE(held.has_value());
  std::optional<DciGuard> a = p.acquire();  // cursor 0 -> 0
  std::optional<DciGuard> b = p.acquire();  // 0 held; cursor 1: 1 held -> 2
  std::optional<DciGuard> c = p.acquire();  // 2 held; cursor 2: 2 held -> 3
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->index(), 0u);
  EXPECT_EQ(b->index(), 2u);
  EXPECT_EQ(c->index(), 3u);
}

TEST_F(DcTest, AcquireAtIsBoundedByThePoolSize) {
  DciPool p = pool(3);
  EXPECT_FALSE(p.acquire_at(3).has_value());
  // The largest possible index also catches a bounds check that adds one to it, since that sum
  // would wrap to 0.
  EXPECT_FALSE(p.acquire_at(SIZE_MAX).has_value());
  std::optional<DciGuard> last = p.acquire_at(2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->index(), 2u);
  // acquire_at leaves the cursor alone.
  std::optional<DciGuard> g = p.acquire();
  ASSERT_TRUE(g.has_value());
  // Had acquire_at moved the cursor, this would be 1.
  EXPECT_EQ(g->index(), 0u);
}

TEST_F(DcTest, GuardReleasesOnDestructionAndMove) {
  DciPool p = pool(1);
  {
    std::optional<DciGuard> g = p.acquire();
    ASSERT_TRUE(g.has_value());
    DciGuard moved = std::move(*g);
    g.reset();  // the moved-from guard owns nothing and must not unlock
    EXPECT_EQ(moved.index(), 0u);
  }
  // If the moved guard had not released the only initiator at the end of its scope, this call
  // would block instead of returning empty.
  std::optional<DciGuard> again = p.acquire_at(0);
  ASSERT_TRUE(again.has_value());
}

TEST_F(DcTest, RecoverBringsAnInitiatorBackFromErrorWithItsAttributes) {
  DciPool p = pool(2);
  std::optional<DciGuard> g = p.acquire_at(1);
  ASSERT_TRUE(g.has_value());
  const ibv_qp_attr before = query(g->dci().qp());
  ibv_qp_attr err{};
  err.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(ibv_modify_qp(g->dci().qp(), &err, IBV_QP_STATE), 0);
  ASSERT_EQ(query(g->dci().qp()).qp_state, IBV_QPS_ERR);

  // Recovery takes the queue pair through RESET, INIT, RTR and RTS. RESET drops the configured
  // attributes, so each one compared below has to be applied again on the way.
  auto r = p.recover(g->dci());
  ASSERT_THAT(r, IsOk());
  const ibv_qp_attr after = query(g->dci().qp());
  EXPECT_EQ(after.qp_state, IBV_QPS_RTS);
  EXPECT_EQ(after.timeout, before.timeout);
  EXPECT_EQ(after.retry_cnt, before.retry_cnt);
  EXPECT_EQ(after.rnr_retry, before.rnr_retry);
  EXPECT_EQ(after.max_rd_atomic, before.max_rd_atomic);
  EXPECT_EQ(after.path_mtu, before.path_mtu);
  EXPECT_EQ(after.port_num, before.port_num);
}

// A failed step leaves the initiator where the step started; a later recovery still works.
TEST_F(DcTest, RecoverFailuresNameTheirStepAndALaterRecoverySucceeds) {
  DciPool p = pool(1);
  std::optional<DciGuard> g = p.acquire();
  ASSERT_TRUE(g.has_value());
  struct Case {
    StepFailure failure;
    ibv_qp_state left_in;
  };
  // Each row expects the state reached by the step before the failing one. When RTR is refused,
  // for example, RESET and INIT have gone through and the queue pair stays in INIT.
  const std::vector<Case> cases = {
      {{"RESET", SF_OP_MODIFY_RESET, EINVAL, "failed to transition QP: DCI RESET: Invalid argument (os error 22)"},
       IBV_QPS_RTS},
      {{"INIT", SF_OP_MODIFY_INIT, EINVAL, "failed to transition QP: DCI INIT: Invalid argument (os error 22)"},
       IBV_QPS_RESET},
      {{"RTR", SF_OP_MODIFY_RTR, EPERM, "failed to transition QP: DCI RTR: Operation not permitted (os error 1)"},
       IBV_QPS_INIT},
      {{"RTS", SF_OP_MODIFY_RTS, EBUSY, "failed to transition QP: DCI RTS: Device or resource busy (os error 16)"},
       IBV_QPS_RTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.what);
    sf_fail_next(c.failure.op, 1, c.failure.err);
    auto r = p.recover(g->dci());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<DcError::Transition>());
    EXPECT_EQ(r.error().message(), c.failure.message);
    EXPECT_EQ(query(g->dci().qp()).qp_state, c.left_in);
    // Starts from whatever state the failure left and ends in RTS, which is also where the next
    // row has to begin.
    auto again = p.recover(g->dci());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(query(g->dci().qp()).qp_state, IBV_QPS_RTS);
  }
}

// Puts the initiator in the error state, as a failed work request does, and fails its
// recovery at `op`.
void break_with_failed_recovery(const DciPool& p, DciGuard& g, sf_op op, unsigned failures) {
  ibv_qp_attr err{};
  err.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(ibv_modify_qp(g->qp(), &err, IBV_QP_STATE), 0);
  // The count decides what happens later: with 1, the recovery below uses it up and the next
  // attempt can succeed; with more, later attempts fail too.
  sf_fail_next(op, failures, EIO);
  ASSERT_FALSE(p.recover(g.dci()).ok());
  ASSERT_NE(query(g->qp()).qp_state, IBV_QPS_RTS);
}

// A thread's remembered initiator whose recovery failed at any step is recovered before the
// thread gets it again, and so is one taken by index.
TEST_F(DcTest, AnInitiatorWhoseRecoveryFailedIsRecoveredBeforeItsNextUse) {
  const sf_op steps[] = {SF_OP_MODIFY_RESET, SF_OP_MODIFY_INIT, SF_OP_MODIFY_RTR, SF_OP_MODIFY_RTS};
  for (sf_op step : steps) {
    SCOPED_TRACE(step);
    // A new pool for each step, so neither the cursor nor the remembered initiator carries over.
    DciPool p = pool(3);
    std::optional<DciGuard> g = p.acquire();
    ASSERT_TRUE(g.has_value());
    const std::size_t index = g->index();
    break_with_failed_recovery(p, *g, step, 1);
    // Released before acquiring again, because the right-hand side runs before the assignment: a
    // guard still held here would make acquire pass this initiator over.
    g.reset();
    g = p.acquire();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->index(), index) << "the thread's own initiator, once recovered";
    EXPECT_EQ(query(g->dci().qp()).qp_state, IBV_QPS_RTS);

    break_with_failed_recovery(p, *g, step, 1);
    g.reset();
    g = p.acquire_at(index);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(query(g->dci().qp()).qp_state, IBV_QPS_RTS);
  }
}

// While its recovery keeps failing, the initiator is passed over, for the remembered one and
// in the round-robin pass alike; once the device lets it recover, it serves again. A pool with
// nothing else to give still hands it out rather than nothing.
TEST_F(DcTest, AnInitiatorThatCannotBeRecoveredIsSkippedUntilItIs) {
  DciPool p = pool(3);
  std::optional<DciGuard> g = p.acquire();
  ASSERT_TRUE(g.has_value());
  const std::size_t broken = g->index();
  // One of the 1000 failures is spent inside the helper, leaving plenty for every attempt the loop
  // below may cause.
  break_with_failed_recovery(p, *g, SF_OP_MODIFY_RESET, 1000);
  g.reset();
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    std::optional<DciGuard> other = p.acquire();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->index(), broken);
    EXPECT_EQ(query(other->dci().qp()).qp_state, IBV_QPS_RTS);
  }
  // With the faults cleared, taking the initiator by index is enough to bring it back to RTS.
  sf_reset_faults();
  std::optional<DciGuard> again = p.acquire_at(broken);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(query(again->dci().qp()).qp_state, IBV_QPS_RTS);
  again.reset();

  DciPool single = pool(1);
  std::optional<DciGuard> only = single.acquire();
  ASSERT_TRUE(only.has_value());
  break_with_failed_recovery(single, *only, SF_OP_MODIFY_RESET, 1000);
  only.reset();
  only = single.acquire();
  ASSERT_TRUE(only.has_value());
  // The state is not checked: the reset is still being refused, so the holder receives an
  // initiator that is not in RTS.
  EXPECT_EQ(only->index(), 0u);
}

TEST_F(DcTest, DroppingThePoolDestroysEveryInitiator) {
  {
    DciPool p = pool(5);
    EXPECT_EQ(LiveCounts::now().qp, baseline_.qp + 5);
    DciPool other = pool(2);
    p = std::move(other);
    EXPECT_EQ(p.size(), 2u);
    // Seven initiators existed before the assignment. The five overwritten ones are gone and the
    // two moved ones remain, with two CQs each.
    EXPECT_EQ(LiveCounts::now(), (LiveCounts{baseline_.cq + 4, baseline_.srq, baseline_.qp + 2}));
  }
  EXPECT_EQ(LiveCounts::now(), baseline_);
}

}  // namespace
