// Writes through one initiator after a write that gave up: its failed completion turns up
// late, after hundreds of other writes, and is taken for none of them.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/transfer.h"
#include "tests/support/node_fixture.h"
#include "tests/support/result.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin_test::CapturedLog;
using tavrin_test::IsOk;

constexpr std::uint32_t kTimeoutMs = 1000;  // also what the write after the late one may wait
// More writes than an 8-bit id can tell apart.
constexpr int kBetween = 255;

class TransferLateCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    const tavrin_config config = tavrin_test::config_with([](tavrin_config& c) {
      c.dci_count = 1;  // every write on the same initiator
      c.completion_timeout_ms = kTimeoutMs;
      c.max_write_retries = 0;
    });
    pair_ = tavrin_test::make_node_pair({"mlx5_0"}, {"mlx5_1"}, &config);
    ASSERT_TRUE(pair_.ok()) << tavrin_test::last_error_text();
    target_ = tavrin_allocate_buffer(pair_.b.get(), kTargetLen);
    ASSERT_NE(target_, nullptr) << tavrin_test::last_error_text();
  }
  void TearDown() override {
    sf_reset_faults();
    if (target_ != nullptr) tavrin_free_buffer(pair_.b.get(), target_);
  }

  tavrin::Result<void> write(const std::uint64_t& word, std::uint64_t offset) {
    tavrin::TavNode& a = tavrin_test::internal(pair_.a.get());
    return tavrin::write_one_on_nic(a.nics(), 0, *target_, &word, sizeof word, offset, false, a.dc_access_key());
  }
  std::uint64_t landed(std::uint64_t offset) const {
    std::uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(target_->addr) + offset, sizeof v);
    return v;
  }
  // kBetween writes, each checked; how long they took.
  Clock::duration writes_between(std::uint64_t seed) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBetween; ++i) {
      const std::uint64_t word = seed + static_cast<std::uint64_t>(i);
      auto r = write(word, 8);
      EXPECT_THAT(r, IsOk()) << "write " << i;
      if (!r.ok()) break;
    }
    return Clock::now() - start;
  }

  static constexpr std::size_t kTargetLen = 4096;
  tavrin_test::NodePair pair_;
  tavrin_buffer_desc* target_ = nullptr;
};

TEST_F(TransferLateCompletion, ALateFailureIsTakenForNoLaterWrite) {
  // The late completion must outlast the writes that follow it, so its delay comes from how
  // long those writes take here.
  const Clock::duration between = writes_between(1000);
  const auto delay =
      std::chrono::milliseconds(kTimeoutMs) + std::max<Clock::duration>(std::chrono::seconds(1), 10 * between);
  CapturedLog log;

  sf_delay_completions(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
  auto late = write(1, kTargetLen - 4);  // past the buffer's end: fails, but only after the wait
  sf_delay_completions(0);
  const Clock::time_point returned = Clock::now();  // after the write was carried out
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "transport error: CQ poll timeout after 1s");

  writes_between(2000);
  EXPECT_EQ(landed(8), 2000u + kBetween - 1);

  // Once the late completion is due, the next write's own is queued behind it.
  std::this_thread::sleep_until(returned + delay);
  sf_delay_completions(1);
  const std::uint64_t word = 0x0102030405060708ull;
  auto next = write(word, 16);
  sf_delay_completions(0);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(landed(16), word);

  const std::vector<std::string> stale =
      log.messages_with_prefix("morvane_core::transport", "discarded a stale completion");
  ASSERT_EQ(stale.size(), 1u) << testing::PrintToString(log.messages());
  unsigned long long stale_id = 0, waiting_id = 0;
  int status = -1;
  ASSERT_EQ(
      std::sscanf(stale[0].c_str(), "discarded a stale completion: wr_id=%llu status=%d while waiting for wr_id=%llu",
                  &stale_id, &status, &waiting_id),
      3)
      << stale[0];
  EXPECT_EQ(status, static_cast<int>(IBV_WC_REM_ACCESS_ERR));
  EXPECT_EQ(waiting_id - stale_id, kBetween + 1u) << "the late completion came while an earlier write waited";
}

}  // namespace
