// Transport operations between two devices of the software fabric (each its own host):
// data moved by the three posts, receive completions at the target, completion polling with
// its limits, post and completion failures, and address handles.
#include "morvane-core/src/transport.h"

#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane-core/src/context.h"
#include "morvane-core/src/cq_events.h"
#include "morvane-core/src/dc.h"
#include "morvane-core/src/log.h"
#include "morvane-core/src/memory.h"
#include "softfabric/include/softfabric.h"
#include "tests/support/core_region.h"
#include "tests/support/result.h"

namespace {

using tavrin_test::IsOk;
using namespace std::chrono_literals;
using morvane_core::AhOwner;
using morvane_core::AhSpec;
using morvane_core::Completion;
using morvane_core::DciGuard;
using morvane_core::DciPool;
using morvane_core::DcOp;
using morvane_core::DctEndpoint;
using morvane_core::DeviceContext;
using morvane_core::MrRef;
using morvane_core::Transport;
using morvane_core::TransportError;
using Clock = std::chrono::steady_clock;

// Given to the target at creation and repeated in the posts; a post that carries another key is
// not accepted, which WrongKeyEndsInRetryExceeded shows with kDcKey + 1.
constexpr std::uint64_t kDcKey = 0x0dc0'ffee'0000'0042ULL;
// Size of both regions, 65536 bytes. Offsets and lengths in the tests must stay below it; the
// highest receive slot, 60000 + 1024, ends at 61024.
constexpr std::size_t kBuf = 64 * 1024;

// Since 13 is odd, indexes up to 255 apart within one 512-byte block give different bytes, so data
// that lands shifted is noticed; the i >> 9 term makes neighbouring blocks differ. Example:
// pattern(0x11, 3000) is 17 + 39000 + 5 = 39022, which is 0x6e modulo 256.
std::uint8_t pattern(std::uint8_t seed, std::size_t i) { return static_cast<std::uint8_t>(seed + i * 13 + (i >> 9)); }

// Registered anonymous pages on one device.
struct Region : tavrin_test::CoreRegion {
  using CoreRegion::CoreRegion;
  // Rewrites the whole region. expect_untouched_outside compares against seed 0xee, so a test that
  // fills the destination with another seed cannot use that check afterwards.
  void fill(std::uint8_t seed) {
    for (std::size_t i = 0; i < len; ++i) bytes[i] = pattern(seed, i);
  }
};

// One receive completion as the event loop would read it.
struct RecvCompletion {
  // Copied out as it stands, success or error; poll_recv does not judge it, so the tests check the
  // status themselves.
  ibv_wc_status status;
  ibv_wc_opcode opcode;
  std::uint64_t wr_id;
  std::uint32_t byte_len;
  std::uint32_t imm;
  bool with_imm;
};

// Reads the target's side through the verbs calls directly, so the tests can compare what
// Transport did with what the CQ holds. Gives nullopt when nothing arrives within the limit, which
// some tests use to show that no receive was consumed.
std::optional<RecvCompletion> poll_recv(ibv_cq_ex* cq, std::chrono::milliseconds limit = 2s) {
  const auto deadline = Clock::now() + limit;
  ibv_poll_cq_attr attr{};
  // A nonzero return means no entry is current, so polling has not begun and ibv_end_poll must not
  // be called on this path. The deadline is looked at after a failed attempt, so even a zero limit
  // polls once.
  while (ibv_start_poll(cq, &attr) != 0) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::yield();
  }
  // These accessors read the CQ's current entry, so everything is copied before ibv_end_poll gives
  // the entry up. The immediate is cast without a byte swap, which lets the tests compare it with
  // the value that was posted.
  RecvCompletion c{cq->status,
                   ibv_wc_read_opcode(cq),
                   cq->wr_id,
                   ibv_wc_read_byte_len(cq),
                   static_cast<std::uint32_t>(ibv_wc_read_imm_data(cq)),
                   (ibv_wc_read_wc_flags(cq) & IBV_WC_WITH_IMM) != 0};
  ibv_end_poll(cq);
  return c;
}

// Device a is the initiator and device b the target. Each test starts with a connected path: a
// held DCI, an address handle to b, a DCT with an empty SRQ, and one filled region on each side.
class TransportTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the address handle needs both devices, and the regions
  // need their device. A fatal failure here skips the test body, but TearDown still runs, so
  // TearDown has to cope with members that were never set.
  void SetUp() override {
    sf_reset_faults();
    // Taken before create_ah, so the fixture's own handle is not part of the baseline and TearDown
    // expects exactly this count again.
    ahs_before_ = sf_live_objects(SF_OBJ_AH);
    auto a = DeviceContext::open("mlx5_0", 1, 1);
    ASSERT_THAT(a, IsOk());
    auto b = DeviceContext::open("mlx5_1", 1, 1);
    ASSERT_THAT(b, IsOk());
    dev_a_.emplace(std::move(a).value());
    dev_b_.emplace(std::move(b).value());

    auto pool = DciPool::create(*dev_a_, 2, /*cq_depth=*/64, /*send_queue_depth=*/16,
                                /*timeout=*/14, /*retry_count=*/7, /*max_rd_atomic=*/16);
    ASSERT_THAT(pool, IsOk());
    pool_.emplace(std::move(pool).value());
    // The 16 receive slots are a limit the tests lean on:
    // ReceivesRefusedByAFullQueueLeaveTheOnesBeforePosted posts 13 and then 5 to run over it.
    auto dct = DctEndpoint::create(*dev_b_, /*cq_depth=*/64, /*recv_slot_count=*/16, kDcKey,
                                   /*min_rnr_timer=*/1, 0, 64, 0);
    ASSERT_THAT(dct, IsOk());
    dct_.emplace(std::move(dct).value());

    auto ah = Transport::create_ah(dev_a_->pd().get(), spec_to_b());
    ASSERT_THAT(ah, IsOk());
    ah_ = std::move(ah).value();

    // The two seeds differ, so at equal offsets an unwritten destination byte never matches the
    // source: the values are 0x11 - 0xee apart, which is not a multiple of 256.
    src_.emplace(*dev_a_, kBuf);
    dst_.emplace(*dev_b_, kBuf);
    src_->fill(0x11);
    dst_->fill(0xee);
    // The guard keeps one of the pool's two DCIs for the whole test; the helpers post and poll
    // through it.
    guard_ = pool_->acquire();
    ASSERT_TRUE(guard_.has_value());
  }
  // The handle is released by hand before the count is compared; left to the member's destructor
  // it would still be alive here and the count would be one too high. Resetting an empty optional
  // or owner does nothing, so a half-finished SetUp is fine.
  void TearDown() override {
    sf_reset_faults();
    guard_.reset();
    ah_.reset();
    EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs_before_);
  }

  // The destination GID comes from b, while the GID index and port describe the sending side and
  // come from a. The LID is left at its default, since is_ib is false.
  AhSpec spec_to_b() const {
    AhSpec s;
    s.dest_gid = dev_b_->gid();
    s.gid_index = dev_a_->gid_index();
    s.port = dev_a_->port();
    s.hop_limit = 64;
    s.is_ib = false;
    return s;
  }

  // Valid while guard_ holds a DCI; the optional is dereferenced without a check.
  const morvane_core::Dci& dci() const { return guard_->dci(); }

  // Despite the name it posts whatever op says. The source region is the local side and the
  // destination region the remote side in both directions, so with DcOp::Read the bytes travel
  // from dst_ to src_.
  auto write(std::size_t src_off, std::size_t dst_off, std::uint32_t len, std::uint64_t wr_id, DcOp op = DcOp::Write) {
    return Transport::post_dc_op(dci(), op, ah_.get(), dct_->dctn(), kDcKey, src_->addr(src_off), src_->mr->lkey,
                                 dst_->addr(dst_off), dst_->mr->rkey, len, wr_id);
  }
  // Polls the initiator's send CQ. Completions at the target sit in dct_->recv_cq() and are read
  // with poll_recv, poll_cq or drain_receives.
  auto poll(std::chrono::nanoseconds limit = 2s) { return Transport::poll_cq(dci().cq(), limit); }

  // Posts one receive slot of the destination region into the target's SRQ.
  void post_recv(std::size_t offset, std::uint32_t len, std::uint64_t wr_id) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    auto r = Transport::post_srq_recv(dct_->srq(), dst_->addr(offset), dst_->mr->lkey, len, wr_id);
    ASSERT_THAT(r, IsOk());
  }

  // Both devices live in this process, so the two ends can be compared directly in memory.
  void expect_region_equal(std::size_t src_off, std::size_t dst_off, std::size_t len) {
    EXPECT_EQ(std::memcmp(src_->bytes + src_off, dst_->bytes + dst_off, len), 0);
  }
  // Bytes of the destination outside [off, off + len) still hold their fill.
  void expect_untouched_outside(std::size_t off, std::size_t len) {
    // With len 0 no index is skipped, so expect_untouched_outside(0, 0) checks that the whole
    // destination is unchanged.
    for (std::size_t i = 0; i < kBuf; ++i) {
      if (i >= off && i < off + len) continue;
      if (dst_->bytes[i] != pattern(0xee, i)) {
        ADD_FAILURE() << "destination byte " << i << " changed";
        // Stops at the first difference; otherwise one stray large write would report tens of
        // thousands of failures.
        return;
      }
    }
  }

  long ahs_before_ = 0;
  // Members are destroyed in reverse order, so the devices go last, after the pool, endpoint,
  // handle and regions built on them. Keep new members that use a device below this line.
  std::optional<DeviceContext> dev_a_, dev_b_;
  std::optional<DciPool> pool_;
  std::optional<DctEndpoint> dct_;
  AhOwner ah_;
  std::optional<Region> src_, dst_;
  // Declared after pool_ so that the DCI is handed back before the pool goes.
  std::optional<DciGuard> guard_;
};

// Source and destination offsets differ, so a post that mixed them up would fail the comparison.
TEST_F(TransportTest, WriteMovesTheBytesAndCompletesWithItsId) {
  ASSERT_TRUE(write(100, 4000, 5000, 0xabc).ok());
  auto c = poll();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 0xabcu);
  expect_region_equal(100, 4000, 5000);
  expect_untouched_outside(4000, 5000);
  // A write consumes no receive slot.
  EXPECT_FALSE(poll_recv(dct_->recv_cq().get(), 50ms).has_value());
}

TEST_F(TransportTest, ReadFetchesRemoteBytesForAnyNonWriteOpcode) {
  // The value 7 stands for an opcode that is neither Write nor Read by name; it has to behave like
  // a read.
  for (auto op : {DcOp::Read, static_cast<DcOp>(7)}) {
    SCOPED_TRACE(static_cast<int>(op));
    src_->fill(0x11);
    // The seed changes with the opcode, for example 0x37 for 7, so bytes left by the first pass
    // cannot make the second one succeed.
    dst_->fill(static_cast<std::uint8_t>(0x30 + static_cast<int>(op)));
    ASSERT_TRUE(write(0, 512, 3000, 9, op).ok());
    auto c = poll();
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->wr_id, 9u);
    expect_region_equal(0, 512, 3000);  // the local side now holds the remote bytes
    // The first byte past the 3000 that were read must still hold the source's own fill.
    EXPECT_EQ(src_->bytes[3000], pattern(0x11, 3000));
  }
}

TEST_F(TransportTest, WriteWithImmediateLandsAndConsumesOneReceiveSlot) {
  // A write with immediate uses up a receive at the target. Its slot holds 1024 bytes while the
  // message has 20000, which is fine because the data goes to the remote address and not into the
  // slot.
  post_recv(60000, 1024, /*wr_id=*/77);
  const std::uint32_t imm = 0xdeadbeef;
  auto r = Transport::post_dc_write_imm(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(8), src_->mr->lkey,
                                        dst_->addr(16), dst_->mr->rkey, 20000, imm,
                                        /*wr_id=*/5);
  ASSERT_THAT(r, IsOk());
  auto c = poll();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 5u);
  expect_region_equal(8, 16, 20000);
  expect_untouched_outside(16, 20000);  // the receive buffer at 60000 is not written

  std::optional<RecvCompletion> rc = poll_recv(dct_->recv_cq().get());
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->status, IBV_WC_SUCCESS);
  EXPECT_EQ(rc->opcode, IBV_WC_RECV_RDMA_WITH_IMM);
  EXPECT_EQ(rc->wr_id, 77u);
  // The length reported at the target is that of the written data, not the size of the slot.
  EXPECT_EQ(rc->byte_len, 20000u);
  EXPECT_TRUE(rc->with_imm);
  EXPECT_EQ(rc->imm, imm) << "immediate must travel without byte-order conversion";
}

// The receive CQ's channel: one event per arming, readable as a descriptor, taken without
// waiting; events are acknowledged in batches, and every one before the CQ can go.
TEST_F(TransportTest, ReceiveEventsWakeAPollerOncePerArmingAndAreAllAcknowledged) {
  morvane_core::CqEvents& events = dct_->recv_events();
  // A timeout of 0 just asks whether an event is pending. The call is written ::poll because the
  // fixture's own poll() would hide it.
  const auto readable = [&](int ms) {
    pollfd p{events.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  // One full round trip that empties both CQs again, so the loop below can run many cycles without
  // filling them. The slot number serves as the id of the receive and of the send.
  const auto write_imm = [&](std::uint64_t slot) {
    post_recv(60000, 64, slot);
    auto r = Transport::post_dc_write_imm(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(0), src_->mr->lkey,
                                          dst_->addr(0), dst_->mr->rkey, 8, 1, slot);
    ASSERT_THAT(r, IsOk());
    ASSERT_THAT(poll(), IsOk());
    const std::optional<RecvCompletion> c = poll_recv(dct_->recv_cq().get());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->status, IBV_WC_SUCCESS);
  };
  // This view gives access to comp_events_completed, the counter of acknowledged events that the
  // checks below read.
  ibv_cq* cq = ibv_cq_ex_to_cq(dct_->recv_cq().get());

  write_imm(0);  // not armed: no event
  EXPECT_FALSE(readable(0));
  // With nothing pending, take() returns 0 at once instead of blocking.
  EXPECT_EQ(events.take(), 0u);

  // Three more than a batch, so that one full batch is acknowledged during the loop and three
  // events are still held when it ends.
  constexpr std::uint32_t kCycles = morvane_core::CqEvents::kAckBatch + 3;
  for (std::uint32_t i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE(i);
    // Arming covers one event, so it is repeated in each cycle, and it comes before the writes
    // because it applies to completions that arrive after it.
    ASSERT_TRUE(events.arm());
    write_imm(i);
    write_imm(i + 1000);  // a second completion of the same arming raises nothing more
    ASSERT_TRUE(readable(2000));
    EXPECT_EQ(events.take(), 1u);
    EXPECT_FALSE(readable(0));
  }
  // Acknowledged a batch at a time: the last few are still held.
  EXPECT_EQ(cq->comp_events_completed, morvane_core::CqEvents::kAckBatch);
  // The difference is 3, the events taken since the last full batch.
  EXPECT_EQ(events.unacknowledged(), kCycles - morvane_core::CqEvents::kAckBatch);

  // The endpoint goes while another owner holds its CQ: its events are acknowledged then,
  // so the CQ's destruction, which waits for them, returns.
  morvane_core::CqRef held = dct_->recv_cq();
  // Releases the endpoint's own reference to the CQ. The raw cq pointer stays usable afterwards
  // because held still owns the object.
  dct_.reset();
  EXPECT_EQ(cq->comp_events_completed, kCycles);
  // Runs if the expectation above failed. Destroying a CQ blocks until its events are
  // acknowledged, so without this line a failure would turn into a hang at held.reset().
  if (cq->comp_events_completed < kCycles) ibv_ack_cq_events(cq, kCycles - cq->comp_events_completed);
  const long cqs = sf_live_objects(SF_OBJ_CQ);
  held.reset();
  // Exactly one CQ fewer shows that held was the last owner and that the destruction returned.
  EXPECT_EQ(sf_live_objects(SF_OBJ_CQ), cqs - 1);
}

TEST_F(TransportTest, SendFillsTheReceiveSlot) {
  // Two slots are posted and one message is sent, so the id in the receive completion tells which
  // slot was taken.
  post_recv(1000, 4096, /*wr_id=*/3);
  post_recv(9000, 4096, /*wr_id=*/4);
  auto r = Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(200), src_->mr->lkey, 40,
                                   /*wr_id=*/21);
  ASSERT_THAT(r, IsOk());
  auto c = poll();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 21u);

  std::optional<RecvCompletion> rc = poll_recv(dct_->recv_cq().get());
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->status, IBV_WC_SUCCESS);
  EXPECT_EQ(rc->opcode, IBV_WC_RECV);
  EXPECT_EQ(rc->wr_id, 3u) << "slots are consumed in the order they were posted";
  EXPECT_EQ(rc->byte_len, 40u);
  EXPECT_FALSE(rc->with_imm);
  expect_region_equal(200, 1000, 40);
  // Covers the unused rest of the first slot as well as the whole second slot.
  expect_untouched_outside(1000, 40);
}

TEST_F(TransportTest, ReceiveCompletionIsAlsoReadableThroughPollCq) {
  post_recv(0, 256, /*wr_id=*/0x5107);
  ASSERT_TRUE(
      Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey, 100, 1).ok());
  // Clears the send completion from the initiator's CQ; the receive completion is a separate entry
  // in the target's CQ.
  ASSERT_TRUE(poll().ok());
  auto rc = Transport::poll_cq(dct_->recv_cq().get(), 2s);
  ASSERT_THAT(rc, IsOk());
  EXPECT_EQ(rc->wr_id, 0x5107u);
  EXPECT_EQ(rc->byte_len, 100u);
}

// A drain takes at most what it has room for, decodes each completion while it is current and
// ends polling before it returns, so the next drain starts after what it took.
TEST_F(TransportTest, DrainDecodesReceivesAndEndsPollingAtItsBound) {
  // Three slots for the three messages below: a send of 40 bytes, then two writes with immediate
  // of 24 bytes each.
  post_recv(0, 256, /*wr_id=*/10);
  post_recv(256, 256, /*wr_id=*/11);
  post_recv(512, 256, /*wr_id=*/12);
  ASSERT_TRUE(
      Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey, 40, 1).ok());
  ASSERT_TRUE(poll().ok());
  // Neither value reads the same with its bytes reversed: 0x01020304 would come out as 0x04030201,
  // so a conversion on the way would be seen.
  for (std::uint32_t imm : {0x01020304u, 0xfffffffeu}) {
    ASSERT_TRUE(Transport::post_dc_write_imm(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey,
                                             dst_->addr(4096), dst_->mr->rkey, 24, imm, 2)
                    .ok());
    ASSERT_TRUE(poll().ok());
  }

  // The size of the vector is the bound. With room for 2 of the 3 waiting completions, the first
  // drain must leave one behind.
  std::vector<morvane_core::RecvCompletion> got(2);
  ASSERT_EQ(Transport::drain_receives(*dct_, got), 2u);
  EXPECT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].opcode, morvane_core::RecvOpcode::Send);
  EXPECT_EQ(got[0].raw_opcode, static_cast<std::uint32_t>(IBV_WC_RECV));
  EXPECT_EQ(got[0].wr_id, 10u);
  EXPECT_EQ(got[0].byte_len, 40u);
  EXPECT_EQ(got[1].opcode, morvane_core::RecvOpcode::WriteWithImm);
  EXPECT_EQ(got[1].wr_id, 11u);
  EXPECT_EQ(got[1].byte_len, 24u);
  EXPECT_EQ(got[1].imm, 0x01020304u);

  std::vector<morvane_core::RecvCompletion> rest(8);
  // There is room for 8 but one completion is left, so the drain returns 1 without waiting for
  // more. The next call finds the CQ empty and returns 0.
  ASSERT_EQ(Transport::drain_receives(*dct_, rest), 1u);
  EXPECT_EQ(rest[0].wr_id, 12u);
  EXPECT_EQ(rest[0].imm, 0xfffffffeu);
  EXPECT_EQ(Transport::drain_receives(*dct_, rest), 0u);
  EXPECT_EQ(Transport::drain_cq(dct_->recv_cq().get(), std::span<morvane_core::RecvCompletion>{}), 0u);
}

// Waiting for one work request drops the completions of others queued before it, each with a
// record, and never reports them as its own; with only others there, it times out.
TEST_F(TransportTest, PollCompletionTakesOnlyItsOwnRequest) {
  std::vector<std::string> records;
  std::mutex records_mutex;
  // The sink writes to two locals by reference, so it must not outlive this test body. Records
  // from other log targets are dropped, so the exact comparison at the end sees just the
  // transport's own.
  morvane_core::log::set_sink([&](morvane_core::log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(records_mutex);
    if (target == "morvane_core::transport") records.emplace_back(message);
  });
  ASSERT_TRUE(write(0, 0, 64, 1).ok());
  // Applies to the next completion, that of write 2; write 1 has already been posted and is not
  // affected.
  sf_complete_next_with(1, IBV_WC_REM_ACCESS_ERR, 0x33);
  ASSERT_TRUE(write(0, 64, 64, 2).ok());            // a stale error: the QP is now in error
  ASSERT_TRUE(pool_->recover(guard_->dci()).ok());  // the reset cleans the QP's CQ entries
  ASSERT_TRUE(write(0, 128, 64, 3).ok());
  ASSERT_TRUE(write(0, 192, 64, 4).ok());
  // After the recovery the CQ holds the completions of writes 3 and 4. Waiting for 4 meets 3
  // first, drops it with a record and goes on.
  auto mine = Transport::poll_completion(dci().cq(), 4, 2s);
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(mine->wr_id, 4u);
  // No request has the id 5, so this can end in no other way than the timeout.
  auto none = Transport::poll_completion(dci().cq(), 5, 20ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is<TransportError::PollTimeout>());
  // Removed before records is read without the mutex and before the locals it refers to go away.
  morvane_core::log::set_sink({});
  // A single record for wr_id 3 also shows that the entries of writes 1 and 2 left with the reset
  // and were not met while polling.
  EXPECT_EQ(records,
            (std::vector<std::string>{"discarded a stale completion: wr_id=3 status=0 while waiting for wr_id=4"}));
}

TEST_F(TransportTest, SlabsOfAPoolAreSourcesUnderThePoolKey) {
  auto slabs = morvane_core::SlabPool::create(*dev_a_, 3, 1500, true);
  ASSERT_THAT(slabs, IsOk());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<morvane_core::Slab> s = slabs->alloc();
    ASSERT_TRUE(s.has_value());
    std::memset(s->addr, static_cast<int>(0x70 + i), s->len);
    // The local key is that of the pool, not of a single slab. Each slab goes to its own 1500-byte
    // stretch of the destination, starting at 0, 1500 and 3000.
    ASSERT_TRUE(Transport::post_dc_op(dci(), DcOp::Write, ah_.get(), dct_->dctn(), kDcKey,
                                      reinterpret_cast<std::uint64_t>(s->addr), slabs->lkey(), dst_->addr(i * 1500),
                                      dst_->mr->rkey, static_cast<std::uint32_t>(s->len), i)
                    .ok());
    auto c = poll();
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(dst_->bytes[i * 1500], 0x70 + i);
    // The last byte of the stretch, for example 2999 for i = 1, shows that the slab arrived in
    // full length.
    EXPECT_EQ(dst_->bytes[i * 1500 + 1499], 0x70 + i);
  }
}

TEST_F(TransportTest, FailedSubmitIsPostFailedWithTheNumberAndPostsNothing) {
  struct Case {
    const char* what;
    // Kept as a callable so that the fault can be armed first and the post made afterwards, inside
    // the loop.
    std::function<morvane_core::Result<void, TransportError>()> post;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"write", [&] { return write(0, 0, 64, 1); }, "RDMA post send failed: ibv_wr_complete returned 12"},
      {"write_imm",
       [&] {
         return Transport::post_dc_write_imm(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey,
                                             dst_->addr(), dst_->mr->rkey, 64, 1, 2);
       },
       "RDMA post send failed: ibv_wr_complete (write_imm) returned 12"},
      {"send",
       [&] {
         return Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey, 64, 3);
       },
       "RDMA post send failed: ibv_wr_complete (send) returned 12"},
  };
  // Gives the write with immediate and the send a slot to land in. If a post reported as failed
  // went out after all, it would use this slot and show up in the receive check after the loop.
  post_recv(32768, 4096, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ENOMEM is 12 on Linux, the number the messages end with. One fault is armed for each case,
    // and the post under test takes it.
    sf_fail_next(SF_OP_POST_SEND, 1, ENOMEM);
    auto r = c.post();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<TransportError::PostFailed>());
    EXPECT_EQ(r.error().message(), c.message);
    // Waits a little instead of looking once, so that a late completion of a refused post would be
    // noticed.
    auto none = poll(30ms);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is<TransportError::PollTimeout>());
  }
  expect_untouched_outside(0, 0);
  EXPECT_FALSE(poll_recv(dct_->recv_cq().get(), 30ms).has_value());
  // The initiator is still usable.
  ASSERT_TRUE(write(0, 0, 64, 4).ok());
  auto c = poll();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 4u);
}

TEST_F(TransportTest, FailedReceivePostNamesTheNumberAndTheSystemText) {
  sf_fail_next(SF_OP_POST_SRQ_RECV, 1, ENOMEM);
  auto r = Transport::post_srq_recv(dct_->srq(), dst_->addr(), dst_->mr->lkey, 256, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TransportError::PostFailed>());
  EXPECT_EQ(r.error().message(),
            "RDMA post send failed: ibv_post_srq_recv returned 12: Cannot allocate memory (os "
            "error 12)");
  // Nothing was posted: a send finds no slot until one is posted.
  post_recv(0, 256, 2);
  // Slots are consumed in order, so had the failed receive gone in, this send would complete with
  // id 1 instead of 2.
  ASSERT_TRUE(
      Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey, 10, 1).ok());
  ASSERT_TRUE(poll().ok());
  auto rc = poll_recv(dct_->recv_cq().get());
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->wr_id, 2u);
}

// Several receives go in as chains of at most kRecvChain, one verbs call each; a call that
// fails leaves the chains before it posted, and the outcome says how many went in and why
// the next did not. What went in is counted by filling the rest of an 80-entry SRQ.
TEST_F(TransportTest, ReceivesGoInAsChainsAndAFailedChainSaysHowManyWentIn) {
  struct Case {
    const char* what;
    unsigned fail_call;  // the post call that fails (sf_fail_at), 0 for none
    std::size_t posted;
    const char* error;  // message, or nullptr
  };
  const Case cases[] = {
      {"all 80 in two calls", 0, 80, nullptr},
      {"first call fails", 1, 0,
       "RDMA post send failed: ibv_post_srq_recv returned 5: Input/output error (os error 5)"},
      {"second call fails", 2, Transport::kRecvChain,
       "RDMA post send failed: ibv_post_srq_recv returned 5: Input/output error (os error 5)"},
  };
  // Must exceed one chain, so that the second case has a second call that can fail, and must not
  // exceed two chains, or the first case would need more than two calls.
  constexpr std::uint32_t kSlots = 80;
  static_assert(kSlots > Transport::kRecvChain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new endpoint for each case, so the count starts from an empty SRQ that holds exactly
    // kSlots receives.
    auto dct = DctEndpoint::create(*dev_b_, /*cq_depth=*/64, kSlots, kDcKey, /*min_rnr_timer=*/1, 0, 64, 0);
    ASSERT_THAT(dct, IsOk());
    std::vector<morvane_core::RecvBuffer> buffers;
    // The buffers lie next to each other, 80 times 64 bytes, and take up the first 5120 bytes of
    // the region.
    for (std::uint32_t i = 0; i < kSlots; ++i) buffers.push_back({dst_->addr(64 * i), dst_->mr->lkey, 64, i});
    sf_fail_at(SF_OP_POST_SRQ_RECV, c.fail_call, EIO);
    const morvane_core::RecvPostOutcome out = Transport::post_srq_recvs(dct->srq(), buffers);
    EXPECT_EQ(out.posted, c.posted);
    if (c.error == nullptr) {
      EXPECT_FALSE(out.error.has_value()) << out.error->message();
    } else {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->message(), c.error);
    }
    // Shows that the planned failure was used up, so a case cannot pass because its fault never
    // fired.
    EXPECT_EQ(sf_fail_at_pending(SF_OP_POST_SRQ_RECV), 0u);
    // Together with the refusal below this measures the real count. If more had gone in than
    // reported, one of these posts would fail early; if fewer, the post after the loop would still
    // be accepted. With 80 posted the loop does nothing.
    for (std::size_t i = out.posted; i < kSlots; ++i) {
      ASSERT_TRUE(Transport::post_srq_recv(dct->srq(), dst_->addr(), dst_->mr->lkey, 64, 100).ok()) << i;
    }
    EXPECT_FALSE(Transport::post_srq_recv(dct->srq(), dst_->addr(), dst_->mr->lkey, 64, 100).ok()) << "full";
  }
}

// The SRQ refuses a chain part-way when it fills: the receives before the refused one are
// posted, in order, and taken by the next arrivals.
TEST_F(TransportTest, ReceivesRefusedByAFullQueueLeaveTheOnesBeforePosted) {
  for (std::uint32_t i = 0; i < 13; ++i) post_recv(0, 256, 100 + i);  // the SRQ holds 16
  std::vector<morvane_core::RecvBuffer> buffers;
  // Ids 0 to 4 cannot be confused with the 100 to 112 of the receives already queued.
  for (std::uint32_t i = 0; i < 5; ++i) buffers.push_back({dst_->addr(256 * i), dst_->mr->lkey, 256, i});
  const morvane_core::RecvPostOutcome out = Transport::post_srq_recvs(dct_->srq(), buffers);
  // 16 slots less the 13 taken leave room for 3 of the 5.
  EXPECT_EQ(out.posted, 3u);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(),
            "RDMA post send failed: ibv_post_srq_recv returned 12: Cannot allocate memory (os error 12)");
  std::vector<std::uint64_t> taken;
  // Uses up all 16 receives, 13 old and 3 new. Each one is drained before the next send, so the
  // ids are collected in the order of consumption.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(
        Transport::post_dc_send(dci(), ah_.get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey, 8, 1).ok());
    ASSERT_TRUE(poll().ok());
    std::vector<morvane_core::RecvCompletion> got(1);
    ASSERT_EQ(Transport::drain_receives(*dct_, got), 1u);
    taken.push_back(got[0].wr_id);
  }
  // Ids 0, 1 and 2 come last and in order; 3 and 4, from the refused receive onwards, never
  // entered the queue.
  EXPECT_EQ(std::vector<std::uint64_t>(taken.end() - 3, taken.end()), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(TransportTest, PollTimesOutAfterTheLimitAndSaysSo) {
  const auto start = Clock::now();
  auto r = poll(200ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<TransportError::PollTimeout>());
  // The limit is passed in nanoseconds, yet the message shows it in a readable unit: 200'000'000
  // becomes 200ms, while a zero limit is printed as 0ns.
  EXPECT_EQ(r.error().message(), "CQ poll timeout after 200ms");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 5s);
}

// How long an empty poll waits: its limit, and not much longer. The upper bound leaves room
// for a loaded machine and still refuses a wait several times the limit.
TEST_F(TransportTest, PollWaitsAboutItsLimit) {
  for (const auto limit : {100ms, 250ms}) {
    SCOPED_TRACE(fmt::format("limit {}ms", limit.count()));
    const auto start = Clock::now();
    auto r = poll(limit);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<TransportError::PollTimeout>());
    EXPECT_GE(elapsed, limit);
    // This allows 300ms for the 100ms limit and 675ms for the 250ms one.
    EXPECT_LT(elapsed, limit * 5 / 2 + 50ms);
  }
}

TEST_F(TransportTest, TwoCompletionsComeOutInOrderOnePerCall) {
  ASSERT_TRUE(write(0, 0, 128, 1).ok());
  ASSERT_TRUE(write(128, 128, 128, 2).ok());
  // Both completions may be queued by now; each call takes one and leaves the other for the next
  // call.
  auto first = poll();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->wr_id, 1u);
  auto second = poll();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->wr_id, 2u);
  auto third = poll(20ms);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().is<TransportError::PollTimeout>());
}

// The limit is tested only while the CQ is empty: a completion already there is returned even
// with a zero limit.
TEST_F(TransportTest, CompletionAlreadyPresentIsReturnedWithAZeroLimit) {
  ASSERT_TRUE(write(0, 0, 64, 8).ok());
  // This counts on the completion being in the CQ by the time the post returns, as no delay is set
  // here.
  auto c = poll(0ns);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 8u);
  auto empty = poll(0ns);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "CQ poll timeout after 0ns");
}

TEST_F(TransportTest, DelayedCompletionIsWaitedFor) {
  // The value is in microseconds, 150ms in all. The clock is started before the post, so the lower
  // bound at the end covers the whole delay.
  sf_delay_completions(150'000);  // past the busy-polling phase
  const auto start = Clock::now();
  ASSERT_TRUE(write(0, 0, 64, 31).ok());
  auto c = poll(3s);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 31u);
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(TransportTest, WithheldCompletionTimesOutThoughTheDataLanded) {
  sf_withhold_next_completions(1);
  ASSERT_TRUE(write(0, 0, 4096, 1).ok());
  auto r = poll(100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CQ poll timeout after 100ms");
  // A timeout therefore does not mean that the write failed: the remote memory may already have
  // changed.
  expect_region_equal(0, 0, 4096);
}

TEST_F(TransportTest, ErrorCompletionsCarryStatusNameNumberAndVendorError) {
  struct Case {
    // An int and not ibv_wc_status, because the last case uses 30, a number without a name, which
    // must be reported as IBV_WC_UNKNOWN. The vendor error is given in hex here and printed in
    // decimal: 0x81 appears as 129.
    int status;
    std::uint32_t vendor;
    const char* message;
  };
  const std::vector<Case> cases = {
      {IBV_WC_RETRY_EXC_ERR, 0x81, "work completion error: IBV_WC_RETRY_EXC_ERR (status=12, vendor_err=129)"},
      {IBV_WC_REM_ACCESS_ERR, 0, "work completion error: IBV_WC_REM_ACCESS_ERR (status=10, vendor_err=0)"},
      {30, 7, "work completion error: IBV_WC_UNKNOWN (status=30, vendor_err=7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    sf_complete_next_with(1, c.status, c.vendor);
    ASSERT_TRUE(write(0, 0, 64, 40).ok());
    auto r = poll();
    ASSERT_FALSE(r.ok());
    // The pointer is null if the error is of another kind, so it is checked before the fields are
    // read.
    const auto* e = r.error().get<TransportError::CompletionError>();
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->status, static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(e->vendor_err, c.vendor);
    EXPECT_EQ(r.error().message(), c.message);
    // An error completion leaves the QP in the error state; without the recovery the next case
    // could not post its write.
    auto rec = pool_->recover(guard_->dci());
    ASSERT_THAT(rec, IsOk());
  }
}

TEST_F(TransportTest, RecoveredInitiatorWritesAgain) {
  sf_complete_next_with(1, IBV_WC_RETRY_EXC_ERR, 0);
  ASSERT_TRUE(write(0, 0, 64, 1).ok());
  auto failed = poll();
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().is<TransportError::CompletionError>());
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  // Confirms that the injected failure really moved the QP to the error state; otherwise the rest
  // would prove nothing about recovery.
  ASSERT_EQ(ibv_query_qp(dci().qp(), &attr, IBV_QP_STATE, &init), 0);
  ASSERT_EQ(attr.qp_state, IBV_QPS_ERR);

  // In the error state a write does not land; whether it is refused or flushed is the
  // device's business.
  dst_->fill(0xee);
  // Either outcome is accepted, but if the post goes through, its completion must be an error, and
  // it is read here.
  if (write(0, 0, 256, 2).ok()) {
    auto flushed = poll();
    ASSERT_FALSE(flushed.ok());
  }
  expect_untouched_outside(0, 0);

  auto rec = pool_->recover(guard_->dci());
  ASSERT_THAT(rec, IsOk());
  // Uses other offsets and a longer length than the writes before, so the final comparison cannot
  // be met by bytes they left behind.
  ASSERT_TRUE(write(1000, 2000, 30000, 3).ok());
  auto c = poll();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->wr_id, 3u);
  expect_region_equal(1000, 2000, 30000);
}

TEST_F(TransportTest, InfinibandWithoutLidNeverReachesTheVerbsLayer) {
  AhSpec spec = spec_to_b();
  spec.is_ib = true;
  spec.dest_lid = 0;
  // Includes the fixture's own handle, so the checks compare against this count and not against
  // zero.
  const long before = sf_live_objects(SF_OBJ_AH);
  // Armed fault: if create_ah called the verbs layer, it would consume it.
  sf_fail_next(SF_OP_CREATE_AH, 1, EINVAL);
  auto r = Transport::create_ah(dev_a_->pd().get(), spec);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TransportError::AhFailed>());
  EXPECT_EQ(r.error().message(),
            "failed to create AH: InfiniBand peer has no destination LID; the peer did not "
            "advertise one, or its subnet manager has not assigned it");
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before);
  // The fault is still armed: the next real call takes it.
  auto next = Transport::create_ah(dev_a_->pd().get(), spec_to_b());
  // The error text with number 22 is that of the armed EINVAL, which proves that the first call
  // did not use it up.
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "failed to create AH: ibv_create_ah failed: Invalid argument (os error 22)");
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before);
}

TEST_F(TransportTest, RoceIgnoresTheLidAndRoutesByGid) {
  for (std::uint16_t lid : {std::uint16_t{0}, std::uint16_t{0x1234}}) {
    SCOPED_TRACE(lid);
    AhSpec spec = spec_to_b();
    spec.dest_lid = lid;
    auto ah = Transport::create_ah(dev_a_->pd().get(), spec);
    ASSERT_THAT(ah, IsOk());
    // The seed is the low byte of the LID, 0x00 and then 0x34, so the second pass needs its own
    // data to arrive.
    src_->fill(static_cast<std::uint8_t>(lid));
    ASSERT_TRUE(Transport::post_dc_op(dci(), DcOp::Write, ah->get(), dct_->dctn(), kDcKey, src_->addr(), src_->mr->lkey,
                                      dst_->addr(), dst_->mr->rkey, 512, 1)
                    .ok());
    auto c = poll();
    ASSERT_THAT(c, IsOk());
    expect_region_equal(0, 0, 512);
    // Each pass gives its handle back, so the count in TearDown is not disturbed.
    Transport::destroy_ah(std::move(ah).value());
  }
}

TEST_F(TransportTest, DestroyAhReleasesAndIgnoresNull) {
  const long before = sf_live_objects(SF_OBJ_AH);
  Transport::destroy_ah(nullptr);
  Transport::destroy_ah(AhOwner{});
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before);
  auto ah = Transport::create_ah(dev_a_->pd().get(), spec_to_b());
  ASSERT_THAT(ah, IsOk());
  // The fixture's handle is already in the count, so creating one more raises it by exactly one.
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before + 1);
  Transport::destroy_ah(std::move(ah).value());
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), before);
}

TEST_F(TransportTest, WrongKeyEndsInRetryExceeded) {
  // Short retry budget so the fabric gives up quickly.
  auto pool = DciPool::create(*dev_a_, 1, 8, 8, /*timeout=*/1, /*retry_count=*/0, 1);
  ASSERT_THAT(pool, IsOk());
  // Declared after the local pool and therefore released before it, as with the fixture's members.
  std::optional<DciGuard> g = pool->acquire();
  ASSERT_TRUE(g.has_value());
  // The handle, target number and rkey are the right ones and the DC key is the one thing that
  // differs, so the failure can be put down to it.
  ASSERT_TRUE(Transport::post_dc_op(g->dci(), DcOp::Write, ah_.get(), dct_->dctn(), kDcKey + 1, src_->addr(),
                                    src_->mr->lkey, dst_->addr(), dst_->mr->rkey, 64, 1)
                  .ok());
  // This DCI has a CQ of its own; the fixture's poll() would look at the wrong one.
  auto r = Transport::poll_cq(g->dci().cq(), 5s);
  ASSERT_FALSE(r.ok());
  const auto* e = r.error().get<TransportError::CompletionError>();
  ASSERT_NE(e, nullptr) << r.error().message();
  // The initiator is not told that the key was wrong: it sees its retries run out, the same status
  // as for a peer that does not answer.
  EXPECT_EQ(e->status, static_cast<std::uint32_t>(IBV_WC_RETRY_EXC_ERR));
  expect_untouched_outside(0, 0);
}

}  // namespace
