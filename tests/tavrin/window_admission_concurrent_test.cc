#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tavrin/src/flow_control.h"
#include "tavrin/src/nic_counters.h"
#include "tests/support/gids.h"

namespace tavrin {
namespace {

using tavrin_test::link_local_gid;

using namespace std::chrono_literals;

// What the writers themselves hold, packed in one word so that one step changes both
// halves: the count of writes in the high bits, their bytes in the low 40.
constexpr int kBytesBits = 40;
constexpr std::uint64_t kOneWrite = std::uint64_t{1} << kBytesBits;
constexpr std::uint64_t kBytesMask = kOneWrite - 1;

// One shared window and the sizes its writers cycle through (shifted per writer); some
// exceed the whole window. A window of 1000 bytes is too small for spares; one of 256 KiB
// lets small writes go through their writers' spares while large ones need the exact count.
struct AdmissionCase {
  const char* name;
  std::int64_t window;
  std::array<std::uint64_t, 8> sizes;
};

class WindowAdmissionConcurrent : public ::testing::TestWithParam<AdmissionCase> {};

// Many writers share a window a few writes wide, some of their writes larger than the whole
// window. Each writer counts its write as held only after admission and stops counting it
// before it releases, so what the writers hold is never more than what the window has
// admitted: whenever they hold more bytes than the window, the window admitted more than
// fits, which only the single write admitted with nothing in flight may do.
TEST_P(WindowAdmissionConcurrent, AdmitsNoMoreThanTheWindowBesidesALoneWrite) {
  const std::int64_t kWindow = GetParam().window;
  constexpr int kWriters = 8;
  constexpr int kWrites = 1500;
  const std::array<std::uint64_t, 8>& kSizes = GetParam().sizes;
  NicCounters counters;
  // Window fixed at kWindow: decreases and increases cannot move it.
  const auto fixed = static_cast<std::uint64_t>(kWindow);
  FlowControl flow(FlowLimits{8, fixed, fixed, fixed, 20s}, counters);
  const Gid g = link_local_gid(3);
  PeerWindow& w = flow.window_entry(g);

  std::atomic<std::uint64_t> held{0};
  std::atomic<int> over_window{0};  // more bytes held than fit, by more than one write
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> oversize_admitted{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::uint64_t bytes = kSizes[static_cast<std::size_t>(i + t) % kSizes.size()];
        const bool by_entry = (i % 2) == 0;
        const bool admitted = by_entry ? FlowControl::try_admit(w, bytes) || flow.acquire_window(g, w, bytes).ok()
                                       : flow.acquire_window(g, bytes).ok();
        if (!admitted) {
          failures.fetch_add(1);
          continue;
        }
        const std::uint64_t now = held.fetch_add(kOneWrite + bytes) + kOneWrite + bytes;
        if ((now & kBytesMask) > static_cast<std::uint64_t>(kWindow) && (now >> kBytesBits) != 1) {
          over_window.fetch_add(1);
        }
        if (bytes > static_cast<std::uint64_t>(kWindow)) oversize_admitted.fetch_add(1);
        if (i % 3 == 0) std::this_thread::yield();
        if (i % 5 == 0) flow.window_decrease(w);
        held.fetch_sub(kOneWrite + bytes);
        if (by_entry) {
          flow.release_window(w, bytes);
        } else {
          flow.release_window(g, bytes);
        }
        flow.window_increase(w);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(over_window.load(), 0);
  std::uint64_t oversize_sizes = 0;
  for (std::uint64_t size : kSizes) oversize_sizes += size > static_cast<std::uint64_t>(kWindow) ? 1 : 0;
  EXPECT_EQ(oversize_admitted.load(), static_cast<std::uint64_t>(kWriters * kWrites) * oversize_sizes / kSizes.size());
  EXPECT_EQ(held.load(), 0u);
  const auto view = flow.window(g);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->in_flight, 0);
  EXPECT_EQ(view->window, kWindow);
  EXPECT_EQ(view->completions, static_cast<std::uint64_t>(kWriters * kWrites));
  EXPECT_TRUE(flow.balance().settled());
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowAdmissionConcurrent,
                         ::testing::Values(AdmissionCase{"NoSpares", 1000, {1, 64, 300, 999, 1000, 1500, 500, 4000}},
                                           AdmissionCase{
                                               "Spares", 262144, {1, 64, 2048, 1000, 2049, 100000, 262144, 400000}}),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin
