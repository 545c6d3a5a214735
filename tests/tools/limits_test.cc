// The limits of one run, which the client's command line and the server's checks of what a
// client sends share.
#include "tools/perf/limits.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tavrin_perf {
namespace {

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

TEST(MessageSize, EachSizeIsRefusedForItsReason) {
  const struct {
    std::uint64_t size;
    std::uint32_t chunks;
    bool notify;
    const char* reason;  // empty: accepted
  } cases[] = {
      {1, 1, false, ""},
      {24, 1, true, ""},
      {kGiB, 1, false, ""},
      {kMiB, 1024, true, ""},
      {0, 1, false, "-s: 0 is not between 1 and 1 GiB"},
      {kGiB + 1, 1, false, "-s: 1073741825 is not between 1 and 1 GiB"},
      {std::uint64_t{1} << 63, 2, true, "is not between 1 and 1 GiB"},
      {kGiB, 2, false, "-s 1073741824 -S 2: a message is limited to 1 GiB"},
      {kMiB + 1, 1024, false, "a message is limited to 1 GiB"},
      {512 * kMiB, 1u << 20, false, "a message is limited to 1 GiB"},  // the product would wrap 32 bits
      {8, 1, true, "notified writes carry a 24-byte header"},
      {7, 3, true, "-s 7 -S 3: a notified message needs at least 24 bytes"},
      {8, 3, true, ""},
      {8, 3, false, ""},
      {8, 0, false, "a message is limited to 1 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.chunks) + (c.notify ? " notified" : " plain"));
    const std::string why = message_size_problem(c.size, c.chunks, c.notify);
    if (*c.reason == '\0')
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(RoundSlots, WritesRotateOverNoMoreSlotsThanTheyNeed) {
  const struct {
    std::uint32_t outstanding;
    std::uint64_t msg_len;
    bool notify;
    bool verify;
    std::uint32_t slots;
    std::uint32_t batch = 0;
  } cases[] = {
      // Plain writes wait for nothing: one slot, which stays in the caches.
      {16, 64, false, false, 1},
      {16, kMiB, false, false, 1},
      // Checked plain writes leave a message per slot behind, up to 64 MiB per thread.
      {16, 4096, false, true, 16},
      {16, 8 * kMiB, false, true, 8},
      {16, kGiB, false, true, 1},
      // Notified writes: never fewer than two, more while they fit 2 MiB.
      {16, 64 * kKiB, true, false, 16},
      {16, 256 * kKiB, true, false, 8},
      {16, kMiB, true, true, 2},
      {16, 4 * kMiB, true, false, 2},
      {16, kGiB, true, false, 2},
      {1, 4 * kMiB, true, false, 1},
      {3, 4096, true, false, 3},
      // A notified batch: two batches' worth, so that one is written while the other's notices come back.
      {128, 64 * kKiB, true, false, 128, 64},
      {100, 64 * kKiB, true, false, 100, 64},
      {64, 64 * kKiB, true, false, 64, 64},
      {4096, 64, true, false, 4096, 16},
      // Two batches would pass 64 MiB: one batch's worth.
      {4096, kMiB, true, false, 100, 100},
      {4096, kMiB, true, false, 64, 48},
      // A plain batch writes its slots in order, so the last message in a slot is still known.
      {16, 64, false, false, 1, 64},
      {16, 4096, false, true, 16, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_len) + " bytes, -q " + std::to_string(c.outstanding) +
                 (c.notify ? " notified" : " plain") + (c.verify ? " verified" : "") + ", batch " +
                 std::to_string(c.batch));
    EXPECT_EQ(round_slots(c.outstanding, c.msg_len, c.notify, c.verify, c.batch), c.slots);
  }
}

TEST(Batch, BatchesOfMessagesThatDifferAreLimitedTo1GiB) {
  const struct {
    std::uint64_t size;
    std::uint32_t batch;
    bool notify;
    bool verify;
    const char* reason;  // empty: accepted
  } cases[] = {
      {kMiB, 1024, true, false, ""},
      {kMiB + 1, 1024, true, false, "--batch 1024 -s 1048577: a batch of notified messages"},
      {kMiB + 1, 1024, false, true, "a batch of checked messages has a source of its own for each"},
      // Plain unchecked messages share one source; one message per call needs none more.
      {kGiB, 65536, false, false, ""},
      {kGiB, 1, true, true, ""},
      {kGiB, 0, true, true, ""},
      {std::uint64_t{1} << 62, 8, true, false, "at most 1 GiB"},  // the product would wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.batch));
    const std::string why = batch_size_problem(c.size, c.batch, c.notify, c.verify);
    if (*c.reason == '\0')
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(Batch, EachBatchIsRefusedForItsReason) {
  const struct {
    std::uint32_t batch;
    std::uint32_t chunks;
    bool notify;
    std::uint32_t outstanding;
    const char* reason;  // empty: accepted
  } cases[] = {
      {0, 7, true, 1, ""},
      {1, 1, true, 1, ""},
      {64, 1, true, 64, ""},
      {kMaxBatch, 1, false, 1, ""},
      {kMaxBatch + 1, 1, false, 1, "--batch 65537: expected a number from 1 to 65536"},
      {2, 2, false, 16, "--batch 2 -S 2: a batch's operations are one-shot writes"},
      {64, 1, true, 63, "--batch 64 -q 63: a notified batch writes 64 slots"},
      {kMaxOutstanding + 1, 1, true, kMaxOutstanding, "--batch 4097: notified batches are at most 4096 messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.batch) + " x " + std::to_string(c.chunks) + (c.notify ? " notified" : " plain"));
    const std::string why = batch_problem(c.batch, c.chunks, c.notify, c.outstanding);
    if (*c.reason == '\0')
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace tavrin_perf
