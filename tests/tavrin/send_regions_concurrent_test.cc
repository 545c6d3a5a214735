// The send-region list searched while another thread changes it: a search never returns what
// a half-made change shows, only the key of a region that was there all along.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/nic.h"
#include "tests/support/wait.h"

namespace {

using tavrin::SendRegion;
using tavrin::SendRegionList;

// The searched range [kFrom, kTo) lies in one region only, the oldest. The others, alternately
// "low" ([k, kMid)) and "high" ([kMid, kHigh + k)), each miss it, but the start of a low one
// with the end of a high one covers it: a search that reads an entry while a change rewrites
// it from one kind to the other can see just that.
constexpr std::uint64_t kFrom = 1400;
constexpr std::uint64_t kTo = 1600;
constexpr std::uint64_t kMid = 1500;
constexpr std::uint64_t kHigh = 10000;
constexpr std::uint32_t kCoveringKey = 1;
constexpr std::size_t kOthers = 512;  // even, so the kinds keep alternating as they rotate

SendRegion other(std::size_t k) {
  const std::uint32_t key = static_cast<std::uint32_t>(100 + k);
  if (k % 2 == 0) return {k, kMid, key};
  return {kMid, kHigh + k, key};
}

TEST(SendRegionsConcurrent, SearchesNeverSeeAHalfMadeChange) {
  SendRegionList list;
  list.add({1000, 2000, kCoveringKey});
  for (std::size_t k = 0; k < kOthers; ++k) list.add(other(k));

  // The changer takes the oldest of the others out, which moves every later entry down one
  // place (and so from one kind to the other), and puts it back as the newest.
  constexpr int kRotations = 20000;
  constexpr std::size_t kSearchers = 3;
  std::atomic<bool> changing{true};
  std::vector<std::uint64_t> searches(kSearchers, 0);
  std::vector<std::uint64_t> wrong(kSearchers, 0);
  tavrin_test::run_together(kSearchers + 1, [&](std::size_t t) {
    if (t == kSearchers) {
      for (int i = 0; i < kRotations; ++i) {
        const SendRegion r = other(static_cast<std::size_t>(i) % kOthers);
        list.remove(r.start, r.end);
        list.add(r);
      }
      changing.store(false, std::memory_order_release);
      return;
    }
    do {
      const std::optional<std::uint32_t> key = list.find(kFrom, kTo);
      ++searches[t];
      if (key != kCoveringKey) ++wrong[t];
    } while (changing.load(std::memory_order_acquire));
  });

  for (std::size_t t = 0; t < kSearchers; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(searches[t], 0u);
    EXPECT_EQ(wrong[t], 0u) << "of " << searches[t] << " searches";
  }
  EXPECT_EQ(list.find(kFrom, kTo), kCoveringKey);
}

}  // namespace
