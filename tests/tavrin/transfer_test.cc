// One-sided writes between two nodes of one process on the software fabric (node A on mlx5_0
// writes into buffers of node B on mlx5_1): data, credits, windows and counters, retries
// under withheld or failed completions, local key resolution, length limits, key-entry
// selection and completion notices. B's event loops do not run, so what reaches B is read
// straight off its receive CQ.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/flow_control.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/transfer.h"
#include "tests/support/mappings.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"

namespace {

using morvane_core::Transport;
using tavrin::Gid;
using tavrin::NicContext;
using tavrin::TavNode;
using tavrin_test::CapturedLog;
using tavrin_test::internal;
using tavrin_test::IsOk;
using tavrin_test::last_error_text;

constexpr std::uint32_t kTimeoutMs = 20;

tavrin_config config_with(std::uint32_t completion_timeout_ms, std::uint32_t max_write_retries) {
  tavrin_config c = tavrin::default_config();
  c.dci_count = 8;
  c.recv_slot_count = 512;
  c.completion_timeout_ms = completion_timeout_ms;
  c.max_write_retries = max_write_retries;
  return c;
}

Gid gid_of(const tavrin_nic_key& key) {
  Gid g;
  std::memcpy(g.data(), key.gid, 16);
  return g;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// A writes into a buffer of B. Each test gets fresh nodes, so counters and credits start
// from nothing.
class TransferTest : public ::testing::Test {
 protected:
  void make(const tavrin_config& config, std::size_t buffer_len = 65536) {
    pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config);
    ASSERT_TRUE(pair_.ok()) << last_error_text();
    target_ = tavrin_allocate_buffer(pair_.b.get(), buffer_len);
    ASSERT_NE(target_, nullptr) << last_error_text();
    dest_ = reinterpret_cast<std::uint8_t*>(target_->addr);
    gid_ = gid_of(target_->keys[0]);
  }
  void SetUp() override { make(config_with(kTimeoutMs, 2)); }
  // New nodes with another configuration, in place of those of SetUp.
  void remake(const tavrin_config& config, std::size_t buffer_len = 65536) {
    TearDown();
    target_ = nullptr;
    make(config, buffer_len);
  }
  void TearDown() override {
    sf_reset_faults();
    if (target_ != nullptr) tavrin_free_buffer(pair_.b.get(), target_);
  }

  TavNode& a() { return internal(pair_.a.get()); }
  TavNode& b() { return internal(pair_.b.get()); }
  NicContext& a_nic() { return *a().nics()[0]; }
  tavrin_stats a_stats() {
    tavrin_stats s{};
    EXPECT_EQ(tavrin_nic_stats(pair_.a.get(), 0, &s), 0);
    return s;
  }
  morvane_core::Result<void, tavrin::TavError> write(const void* src, std::size_t len, std::uint64_t offset,
                                                     bool notify) {
    return tavrin::write_one_on_nic(a().nics(), 0, *target_, src, len, offset, notify, a().dc_access_key());
  }
  // Receive completions waiting on B's NIC 0 (taken off the queue).
  std::vector<morvane_core::Completion> b_receives() {
    std::vector<morvane_core::Completion> out;
    ibv_cq_ex* cq = b().nics()[0]->dct().recv_cq().get();
    for (;;) {
      auto c = Transport::poll_cq(cq, std::chrono::milliseconds(1));
      if (!c.ok()) break;
      out.push_back(*c);
    }
    return out;
  }
  std::int64_t credits() { return a_nic().flow().credits(gid_).value_or(-1); }
  // One notified write so that the credit entry exists; returns the credits after it.
  std::int64_t warm_up() {
    std::uint8_t byte = 0;
    EXPECT_TRUE(write(&byte, 1, 0, true).ok());
    b_receives();
    return credits();
  }

  tavrin_test::NodePair pair_;
  tavrin_buffer_desc* target_ = nullptr;
  std::uint8_t* dest_ = nullptr;
  Gid gid_{};
};

TEST(SelectKeyEntryTest, PrefixOrIndex) {
  auto gid = [](const char* text) {
    Gid g{};
    EXPECT_EQ(inet_pton(AF_INET6, text, g.data()), 1) << text;
    return g;
  };
  auto target = [&](std::vector<const char*> gids, std::uint32_t nic_count) {
    tavrin_buffer_desc d{};
    for (std::size_t i = 0; i < gids.size(); ++i) std::memcpy(d.keys[i].gid, gid(gids[i]).data(), 16);
    d.nic_count = nic_count;
    return d;
  };
  const auto routable = target({"2001:db8:9::1", "2001:db8:1::7", "2001:db8:1::8"}, 3);
  const auto mapped = target({"::ffff:10.0.0.1", "::ffff:10.0.0.2", "::ffff:10.0.0.3"}, 3);
  const auto link_local = target({"fe80::1", "fe80::2", "fe80::3"}, 3);
  const auto site_local = target({"fec0::2", "fec0::1"}, 2);
  std::vector<const char*> ten(8, "2001:db8:5::1");
  const auto nine = target(ten, 9);  // more than a descriptor holds: only 8 considered
  struct Case {
    const char* local;
    const tavrin_buffer_desc* target;
    std::size_t nic_index;
    std::size_t expected;
  } cases[] = {
      {"2001:db8:1::1", &routable, 0, 1},  // first entry with the local prefix...
      {"2001:db8:1::1", &routable, 2, 1},  // ...whatever the NIC index
      {"2001:db8:1::1", &routable, 5, 1},
      {"2001:db8:7::1", &routable, 4, 1},  // no entry on this subnet: index mod count
      {"::ffff:10.0.0.9", &mapped, 0, 0},  // zero prefix pairs by index
      {"::ffff:10.0.0.9", &mapped, 4, 1},
      {"::ffff:10.0.0.9", &routable, 2, 2},
      {"fe80::9", &link_local, 5, 2},  // link-local pairs by index even when prefixes match
      {"febf::9", &link_local, 1, 1},
      {"fec0::1", &site_local, 1, 0},  // fec0 is not link-local
      {"2001:db8:3::1", &nine, 9, 1},  // 9 mod min(9, 8)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("local {} nic {}", c.local, c.nic_index));
    EXPECT_EQ(tavrin::select_key_entry(gid(c.local), c.nic_index, *c.target), c.expected);
  }
}

TEST_F(TransferTest, EveryByteOfPlainAndNotifiedWritesLands) {
  struct Case {
    std::size_t len;
    std::uint64_t offset;
    bool notify;
  } cases[] = {{1, 0, false},    {1, 65535, true},      {4096, 100, false},
               {65536, 0, true}, {30000, 33333, false}, {7, 4093, true}};
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("len {} offset {} notify {}", c.len, c.offset, c.notify));
    std::memset(dest_, 0, target_->len);
    const std::vector<std::uint8_t> src = pattern(c.len, seed++);
    ASSERT_TRUE(write(src.data(), src.size(), c.offset, c.notify).ok()) << last_error_text();
    EXPECT_EQ(std::memcmp(dest_ + c.offset, src.data(), c.len), 0);
    // Nothing outside the range was touched.
    std::vector<std::uint8_t> zeros(target_->len, 0);
    EXPECT_EQ(std::memcmp(dest_, zeros.data(), c.offset), 0);
    EXPECT_EQ(std::memcmp(dest_ + c.offset + c.len, zeros.data(), target_->len - c.offset - c.len), 0);
    b_receives();
  }
}

TEST_F(TransferTest, NotifiedWriteCostsOneCreditAndIsCounted) {
  const std::int64_t before = warm_up();
  const tavrin_stats s0 = a_stats();
  const std::vector<std::uint8_t> src = pattern(5000, 3);
  ASSERT_TRUE(write(src.data(), src.size(), 0, true).ok());
  const tavrin_stats s1 = a_stats();
  EXPECT_EQ(credits(), before - 1);
  EXPECT_EQ(s1.writes_posted, s0.writes_posted + 1);
  EXPECT_EQ(s1.writes_completed, s0.writes_completed + 1);
  EXPECT_EQ(s1.writes_in_flight, 0u);
  const auto received = b_receives();
  ASSERT_EQ(received.size(), 1u) << "one receive slot consumed at B";
  EXPECT_EQ(received[0].byte_len, 5000u);
  // The window is back to nothing in flight.
  EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
}

TEST_F(TransferTest, PlainWriteTouchesNoCreditNorCounterAndIsNotSeen) {
  const std::vector<std::uint8_t> src = pattern(3000, 9);
  const tavrin_stats s0 = a_stats();
  ASSERT_TRUE(write(src.data(), src.size(), 10, false).ok());
  EXPECT_FALSE(a_nic().flow().credits(gid_).has_value()) << "no credit was ever taken";
  const tavrin_stats s1 = a_stats();
  EXPECT_EQ(s1.writes_posted, s0.writes_posted);
  EXPECT_EQ(s1.writes_completed, s0.writes_completed);
  EXPECT_EQ(s1.writes_in_flight, 0u);
  EXPECT_TRUE(b_receives().empty());
  EXPECT_EQ(std::memcmp(dest_ + 10, src.data(), src.size()), 0);

  const std::int64_t before = warm_up();
  ASSERT_TRUE(write(src.data(), src.size(), 0, false).ok());
  EXPECT_EQ(credits(), before);
}

// Completions withheld by the fabric: the data lands, the writer times out and retries.
TEST_F(TransferTest, TimeoutsAreRetriedWithBackoffAndShrinkTheWindow) {
  struct Case {
    std::uint32_t retries;
    unsigned withheld;
    bool ok;
    std::uint64_t posts;
    std::uint64_t stalls;
    int min_ms;  // completion waits plus the sleeps between them
  } cases[] = {
      {2, 3, false, 3, 2, 3 * kTimeoutMs + 2 + 4},
      {0, 1, false, 1, 0, kTimeoutMs},
      {2, 2, true, 3, 2, 2 * kTimeoutMs + 2 + 4},
      {3, 1, true, 2, 1, kTimeoutMs + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("retries {} withheld {}", c.retries, c.withheld));
    remake(config_with(kTimeoutMs, c.retries));
    const std::int64_t before = warm_up();
    const tavrin_stats s0 = a_stats();
    const std::vector<std::uint8_t> src = pattern(2048, 5);
    sf_withhold_next_completions(c.withheld);
    const auto start = std::chrono::steady_clock::now();
    auto result = write(src.data(), src.size(), 0, true);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const tavrin_stats s1 = a_stats();
    EXPECT_EQ(result.ok(), c.ok);
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "transport error: CQ poll timeout after 20ms");
    }
    EXPECT_EQ(s1.writes_posted - s0.writes_posted, c.posts);
    EXPECT_EQ(s1.flow_stalls - s0.flow_stalls, c.stalls);
    EXPECT_EQ(s1.writes_completed - s0.writes_completed, c.ok ? 1u : 0u);
    EXPECT_EQ(s1.writes_in_flight, 0u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.min_ms));
    // Success spends the credit; a final timeout keeps it spent too (the write may have
    // consumed B's slot, as it did here).
    EXPECT_EQ(credits(), before - 1);
    EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
    EXPECT_EQ(std::memcmp(dest_, src.data(), src.size()), 0);
    EXPECT_EQ(b_receives().size(), c.posts);
  }
}

// A write waits for its completion as long as the configured limit and not much longer:
// the bound is loose enough for a loaded machine but not for a wait several times the limit.
TEST_F(TransferTest, TimedOutWriteTakesAboutItsLimit) {
  for (const std::uint32_t limit_ms : {100u, 250u}) {
    SCOPED_TRACE(fmt::format("limit {}ms", limit_ms));
    remake(config_with(limit_ms, /*max_write_retries=*/0));
    const std::vector<std::uint8_t> src = pattern(512, 3);
    sf_withhold_next_completions(1);
    const auto start = std::chrono::steady_clock::now();
    auto result = write(src.data(), src.size(), 0, false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), fmt::format("transport error: CQ poll timeout after {}ms", limit_ms));
    EXPECT_GE(elapsed, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(elapsed, std::chrono::milliseconds(limit_ms * 5 / 2 + 50));
  }
}

// A timed-out attempt whose window cannot be had again ends the write there: its bytes are
// not in the window any more, and the credit stays spent (the attempt may have landed).
TEST_F(TransferTest, FailedWindowReacquisitionAfterATimeoutEndsTheWrite) {
  tavrin_config config = config_with(200, 2);
  config.credit_timeout_ms = 0;  // no waiting: a window that is full fails at once
  remake(config);
  const std::int64_t before = warm_up();
  const std::vector<std::uint8_t> src = pattern(1024, 6);
  const std::uint64_t posted = a_stats().writes_posted;
  sf_withhold_next_completions(1);
  morvane_core::Result<void, tavrin::TavError> result{};
  std::uint64_t rest = 0;
  bool filled = false;
  std::thread writer([&] { result = write(src.data(), src.size(), 0, true); });
  {
    // While the writer waits for its completion, fill the window up. Its retry halves the
    // window, so its bytes no longer fit when it asks again.
    while (a_stats().writes_posted == posted) std::this_thread::yield();
    const auto view = a_nic().flow().window(gid_);
    rest = static_cast<std::uint64_t>(view->window - view->in_flight);
    filled = a_nic().flow().acquire_window(gid_, rest).ok();
  }
  writer.join();
  ASSERT_TRUE(filled);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("credit wait timeout for peer " + tavrin::gid_hex(gid_), 0), 0u)
      << result.error().message();
  EXPECT_EQ(a_stats().writes_posted, posted + 1) << "not posted again";
  EXPECT_EQ(a_stats().flow_stalls, 1u);
  EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, static_cast<std::int64_t>(rest)) << "only the test's bytes";
  EXPECT_EQ(credits(), before - 1);
  a_nic().flow().release_window(gid_, rest);
}

TEST_F(TransferTest, StreamChunkGivesTheCreditBackAfterAFinalTimeout) {
  remake(config_with(kTimeoutMs, 1));
  const std::int64_t before = warm_up();
  auto stream = tavrin::write_begin_on_nic(a().nics(), 0, *target_);
  ASSERT_TRUE(stream.ok());
  const std::vector<std::uint8_t> src = pattern(1000, 1);
  sf_withhold_next_completions(2);
  auto result = tavrin::write_chunk(a().nics(), *stream, src.data(), src.size(), 500, true, a().dc_access_key());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "transport error: CQ poll timeout after 20ms");
  EXPECT_EQ(credits(), before);
  EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
  // The stream still works.
  ASSERT_TRUE(tavrin::write_chunk(a().nics(), *stream, src.data(), src.size(), 0, false, a().dc_access_key()).ok());
  EXPECT_EQ(std::memcmp(dest_, src.data(), src.size()), 0);
}

// Failed completions: only "retry exceeded" and "RNR retry exceeded" are retried; every
// failure other than a timeout gives the credit back.
TEST_F(TransferTest, CompletionErrorsRetriedOnlyForStatuses12And13) {
  struct Case {
    int status;
    bool ok;
    std::uint64_t posts;
    const char* message;
  } cases[] = {
      {IBV_WC_RETRY_EXC_ERR, true, 2, nullptr},
      {IBV_WC_RNR_RETRY_EXC_ERR, true, 2, nullptr},
      {IBV_WC_REM_ACCESS_ERR, false, 1,
       "transport error: work completion error: IBV_WC_REM_ACCESS_ERR (status=10, vendor_err=7)"},
      {IBV_WC_LOC_PROT_ERR, false, 1,
       "transport error: work completion error: IBV_WC_LOC_PROT_ERR (status=4, vendor_err=7)"},
      {IBV_WC_REM_OP_ERR, false, 1,
       "transport error: work completion error: IBV_WC_REM_OP_ERR (status=11, vendor_err=7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::int64_t before = warm_up();
    const tavrin_stats s0 = a_stats();
    const std::vector<std::uint8_t> src = pattern(600, static_cast<std::uint8_t>(c.status));
    std::memset(dest_, 0, 600);
    sf_complete_next_with(1, c.status, 7);
    auto result = write(src.data(), src.size(), 0, true);
    const tavrin_stats s1 = a_stats();
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().message());
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(s1.writes_posted - s0.writes_posted, c.posts);
    EXPECT_EQ(s1.flow_stalls - s0.flow_stalls, c.posts - 1);
    EXPECT_EQ(credits(), c.ok ? before - 1 : before);
    // A failed post moved no data; a retried one did.
    EXPECT_EQ(std::memcmp(dest_, src.data(), src.size()) == 0, c.ok);
    b_receives();
  }
}

TEST_F(TransferTest, PostFailuresAreNotRetriedAndGiveEverythingBack) {
  struct Case {
    bool notify;
    const char* message;
  } cases[] = {
      {true, "transport error: RDMA post send failed: ibv_wr_complete (write_imm) returned 12"},
      {false, "transport error: RDMA post send failed: ibv_wr_complete returned 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify);
    const std::int64_t before = warm_up();
    const tavrin_stats s0 = a_stats();
    std::uint8_t src[32] = {1, 2, 3};
    sf_fail_next(SF_OP_POST_SEND, 1, ENOMEM);
    auto result = write(src, sizeof src, 0, c.notify);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    const tavrin_stats s1 = a_stats();
    EXPECT_EQ(s1.writes_posted, s0.writes_posted) << "counted only once posted";
    EXPECT_EQ(s1.flow_stalls, s0.flow_stalls);
    EXPECT_EQ(s1.writes_in_flight, 0u);
    EXPECT_EQ(credits(), before);
    EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
    EXPECT_TRUE(b_receives().empty());
  }
}

TEST_F(TransferTest, WriteBeyondTheRemoteRegionIsRefusedOnce) {
  remake(config_with(kTimeoutMs, 2), 4096);
  const std::int64_t before = warm_up();
  const tavrin_stats s0 = a_stats();
  std::uint8_t src[16] = {};
  auto result = write(src, sizeof src, 4090, true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "transport error: work completion error: IBV_WC_REM_ACCESS_ERR (status=10, vendor_err=0)");
  const tavrin_stats s1 = a_stats();
  EXPECT_EQ(s1.writes_posted - s0.writes_posted, 1u);
  EXPECT_EQ(s1.flow_stalls, s0.flow_stalls);
  EXPECT_EQ(credits(), before);
  // The initiator was recovered: the next write through the pool works.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(write(src, sizeof src, 0, false).ok());
}

// A write that fails and whose initiator then fails to recover, once or for good, costs that
// write alone: the same thread's later writes all land.
TEST_F(TransferTest, AFailedRecoveryDoesNotCondemnTheThreadsLaterWrites) {
  struct Case {
    const char* what;
    unsigned recovery_failures;
  } cases[] = {{"recovery fails once", 1}, {"recovery keeps failing", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(config_with(kTimeoutMs, 2));
    warm_up();  // the thread now has an initiator it tries first
    const std::uint64_t word = 0x1122334455667788ull;
    sf_complete_next_with(1, IBV_WC_LOC_PROT_ERR, 0);
    sf_fail_next(SF_OP_MODIFY_RESET, c.recovery_failures, EIO);
    auto failed = write(&word, sizeof word, 0, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("IBV_WC_LOC_PROT_ERR"), std::string::npos) << failed.error().message();
    for (std::uint64_t i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const std::uint64_t value = word + i;
      auto later = write(&value, sizeof value, 8 * i, i % 2 == 0);
      ASSERT_THAT(later, IsOk());
      std::uint64_t landed = 0;
      std::memcpy(&landed, dest_ + 8 * i, sizeof landed);
      EXPECT_EQ(landed, value);
    }
    sf_reset_faults();
    b_receives();
  }
}

// A completion that turns up after its write has given up belongs to that write alone: the
// writes that follow on the same initiator report their own outcomes, and the late one is
// dropped with a record.
TEST_F(TransferTest, LateCompletionIsNeverTakenForALaterWrite) {
  tavrin_config config = config_with(5, 0);
  config.dci_count = 1;
  remake(config);
  CapturedLog log;
  const std::uint64_t word = 0x0102030405060708ull;

  // A writer kept off its core for longer than the delay finds its completion in time and
  // succeeds, as it should; the delay then grows until the write outlasts its 5 ms poll.
  std::chrono::microseconds delay{30000};
  sf_delay_completions(static_cast<std::uint64_t>(delay.count()));
  auto late = write(&word, sizeof word, 0, false);
  while (late.ok() && delay < std::chrono::seconds(2)) {
    delay *= 4;
    sf_delay_completions(static_cast<std::uint64_t>(delay.count()));
    late = write(&word, sizeof word, 0, false);
  }
  sf_delay_completions(0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "transport error: CQ poll timeout after 5ms");
  // The late completion lands: the fabric's progress thread posts it once the delay is over,
  // which a loaded machine may hold up for a while.
  std::this_thread::sleep_for(delay + std::chrono::milliseconds(250));

  auto outside = write(&word, sizeof word, 65536, false);
  ASSERT_FALSE(outside.ok()) << "a write past the remote buffer reported success";
  EXPECT_NE(outside.error().message().find("IBV_WC_REM_ACCESS_ERR"), std::string::npos) << outside.error().message();

  auto valid = write(&word, sizeof word, 8, false);
  EXPECT_THAT(valid, IsOk());
  std::uint64_t landed = 0;
  std::memcpy(&landed, dest_ + 8, sizeof landed);
  EXPECT_EQ(landed, word);
  EXPECT_EQ(log.count_prefix("morvane_core::transport", "discarded a stale completion: wr_id="), 1u)
      << ::testing::PrintToString(log.messages());
}

TEST_F(TransferTest, SendRegionKeysAreUsedNewestFirst) {
  std::vector<std::uint8_t> src = pattern(8192, 4);
  auto region = a_nic().register_mr(src.data(), src.size());
  ASSERT_TRUE(region.ok());
  const auto start = reinterpret_cast<std::uint64_t>(src.data());
  a_nic().add_send_region({start, start + src.size(), (*region)->lkey});
  const long mrs = sf_live_objects(SF_OBJ_MR);
  const tavrin_stats s0 = a_stats();
  ASSERT_TRUE(write(src.data() + 100, 4000, 0, false).ok());
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs);
  EXPECT_EQ(std::memcmp(dest_, src.data() + 100, 4000), 0);

  // A newer region over the same bytes with a key that is not the source's wins the scan:
  // the write then fails locally, which shows whose key was used.
  a_nic().add_send_region({start + 64, start + 8192, (*region)->lkey ^ 0x5a5a00});
  auto refused = write(src.data() + 100, 4000, 0, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("IBV_WC_LOC_PROT_ERR"), std::string::npos);
  // Outside the newer region the older one still applies.
  ASSERT_TRUE(write(src.data(), 64, 0, false).ok());
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations);
  a_nic().remove_send_regions(start + 64, start + 8192);
  a_nic().remove_send_regions(start, start + src.size());
}

TEST_F(TransferTest, UncoveredSourceIsRegisteredForTheWriteOnly) {
  std::vector<std::uint8_t> src = pattern(4096, 8);
  const long mrs = sf_live_objects(SF_OBJ_MR);
  const tavrin_stats s0 = a_stats();
  ASSERT_TRUE(write(src.data(), src.size(), 0, false).ok());
  ASSERT_TRUE(write(src.data(), src.size(), 0, true).ok());
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations + 2);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs) << "the temporary regions are gone";
  // Registered as a write's source only: the fabric leaves memory that no other process may
  // reach where the host mapped it.
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, src.data(), 64);
  ASSERT_TRUE(write(page, 64, 0, true).ok());
  EXPECT_EQ(std::memcmp(dest_, src.data(), 64), 0);
  EXPECT_FALSE(sft::moved_to_fabric(page)) << sft::mapping_backing(page);
  ::munmap(page, 4096);
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations + 3);
  // A buffer registered for lending is not a send region: writes from it register too.
  tavrin_buffer_desc* own = tavrin_allocate_buffer(pair_.a.get(), 4096);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(write(reinterpret_cast<void*>(own->addr), 4096, 0, false).ok());
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations + 4);
  tavrin_free_buffer(pair_.a.get(), own);
}

TEST_F(TransferTest, UnregistrableSourceFailsWithNothingHeld) {
  const std::int64_t before = warm_up();
  const long page = ::sysconf(_SC_PAGESIZE);
  void* gone = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_EQ(::munmap(gone, page), 0);
  CapturedLog log;
  const tavrin_stats s0 = a_stats();
  EXPECT_EQ(tavrin_write_one_on_nic(pair_.a.get(), 0, target_, gone, 64, 0, 1), -1);
  EXPECT_EQ(last_error_text().rfind("tavrin_write_one_on_nic failed: buffer registration failed: ", 0), 0u)
      << last_error_text();
  EXPECT_EQ(log.count_prefix("tavrin::transfer", fmt::format("resolve_local_lkey: register_mr failed: data={} "
                                                             "len=64 err=buffer registration failed: ",
                                                             gone)),
            1u);
  EXPECT_EQ(a_stats().lkey_registrations, s0.lkey_registrations + 1);
  EXPECT_EQ(a_stats().writes_posted, s0.writes_posted);
  EXPECT_EQ(credits(), before);
  EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
}

TEST_F(TransferTest, LengthsOf4GiBAndWrappingDestinationsAreRefusedBeforeAnything) {
  std::uint8_t src[64] = {};
  const long mrs = sf_live_objects(SF_OBJ_MR);
  const tavrin_stats s0 = a_stats();
  const std::size_t four_gib = std::size_t{1} << 32;
  const char* too_long =
      "transport error: RDMA post send failed: write length 4294967296 exceeds the 4294967295-byte limit "
      "of one scatter entry";
  auto r1 = write(src, four_gib, 0, true);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), too_long);
  EXPECT_EQ(tavrin_write_one(pair_.a.get(), target_, src, four_gib + 5, 0, 0), -1);
  EXPECT_EQ(last_error_text(),
            "tavrin_write_one failed: transport error: RDMA post send failed: write length 4294967301 exceeds "
            "the 4294967295-byte limit of one scatter entry");

  const std::uint64_t wrap = UINT64_MAX - target_->addr + 1;
  auto r2 = write(src, 1, wrap, false);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(),
            fmt::format("transport error: RDMA post send failed: remote address {:#x} + offset {:#x} wraps around "
                        "the address space",
                        target_->addr, wrap));

  auto stream = tavrin::write_begin_on_nic(a().nics(), 0, *target_);
  ASSERT_TRUE(stream.ok());
  auto r3 = tavrin::write_chunk(a().nics(), *stream, src, four_gib, 0, true, a().dc_access_key());
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message(), too_long);
  auto r4 = tavrin::write_chunk(a().nics(), *stream, src, 1, wrap, true, a().dc_access_key());
  ASSERT_FALSE(r4.ok());

  // Nothing was registered, posted, admitted or taken.
  const tavrin_stats s1 = a_stats();
  EXPECT_EQ(s1.lkey_registrations, s0.lkey_registrations);
  EXPECT_EQ(s1.writes_posted, s0.writes_posted);
  EXPECT_EQ(sf_live_objects(SF_OBJ_MR), mrs);
  EXPECT_FALSE(a_nic().flow().credits(gid_).has_value());
  EXPECT_FALSE(a_nic().flow().window(gid_).has_value());
}

TEST_F(TransferTest, StreamWritesChunksThroughItsInitiator) {
  CapturedLog log;
  auto stream = tavrin::write_begin_on_nic(a().nics(), 0, *target_);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->req_id, target_->id);
  EXPECT_EQ(stream->dctn, target_->keys[0].dctn);
  EXPECT_EQ(stream->rkey, target_->keys[0].rkey);
  EXPECT_LT(stream->dci_index, a_nic().dci_pool().size());
  EXPECT_EQ(log.count("tavrin::transfer",
                      fmt::format("write_begin: nic=0 dci={} remote_dctn={} rkey={:#x} remote_addr={:#x} req_id={}",
                                  stream->dci_index, target_->keys[0].dctn, target_->keys[0].rkey, target_->addr,
                                  target_->id)),
            1u);
  // No window or credit at begin.
  EXPECT_FALSE(a_nic().flow().window(gid_).has_value());

  const std::vector<std::uint8_t> src = pattern(65536, 2);
  const tavrin_stats s0 = a_stats();
  for (std::size_t off = 0; off < src.size(); off += 16384) {
    const bool last = off + 16384 == src.size();
    ASSERT_TRUE(tavrin::write_chunk(a().nics(), *stream, src.data() + off, 16384, off, last, a().dc_access_key()).ok());
  }
  EXPECT_EQ(std::memcmp(dest_, src.data(), src.size()), 0);
  EXPECT_EQ(a_stats().writes_posted - s0.writes_posted, 1u) << "only the notified last chunk";
  EXPECT_EQ(b_receives().size(), 1u);

  // An initiator the pool does not have.
  tavrin::WriteStream broken = *stream;
  broken.dci_index = a_nic().dci_pool().size();
  auto r = tavrin::write_chunk(a().nics(), broken, src.data(), 10, 0, true, a().dc_access_key());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no DCI available");
  EXPECT_EQ(a_nic().flow().window(gid_)->in_flight, 0);
}

TEST_F(TransferTest, SendCompletionThroughNicZeroWhenNothingArrived) {
  const tavrin_stats before = a_stats();
  ASSERT_EQ(tavrin_send_completion(pair_.a.get(), pair_.b_id.c_str(), 0x1234567890ull, 77), 0) << last_error_text();
  EXPECT_EQ(a_stats().peer_msgs_sent, before.peer_msgs_sent + 1);
  EXPECT_TRUE(a_nic().grants().acknowledged().empty()) << "nothing consumed for an id that never arrived";
  const auto received = b_receives();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].byte_len, 40u);

  // An id that arrived is taken out of the arrival map and counted as consumed.
  tavrin_test::arrival_nic(a()).record(0x55u, 0);
  ASSERT_EQ(tavrin_send_completion(pair_.a.get(), pair_.b_id.c_str(), 0x1'00000055ull, 0), 0);
  EXPECT_FALSE(tavrin_test::arrival_nic(a()).contains(0x55u));
  auto consumed = a_nic().grants().acknowledged();
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].first, pair_.b_id);
  EXPECT_EQ(consumed[0].second, 1u);
}

TEST_F(TransferTest, SendCompletionRefusals) {
  // A prior error stays when the peer id is refused as an argument.
  EXPECT_EQ(tavrin_write_one_on_nic(pair_.a.get(), 7, target_, "x", 1, 0, 0), -1);
  const std::string prior = last_error_text();
  EXPECT_EQ(tavrin_send_completion(pair_.a.get(), "", 1, 0), -1);
  EXPECT_EQ(tavrin_send_completion(pair_.a.get(), "\xff\xfe", 1, 0), -1);
  EXPECT_EQ(tavrin_send_completion(pair_.a.get(), nullptr, 1, 0), -1);
  EXPECT_EQ(last_error_text(), prior);

  EXPECT_EQ(tavrin_send_completion(pair_.a.get(), "nobody", 1, 0), -1);
  EXPECT_EQ(last_error_text(), "tavrin_send_completion failed: peer not found: nobody");
  EXPECT_EQ(a_stats().peer_msgs_sent, 0u);
}

}  // namespace
