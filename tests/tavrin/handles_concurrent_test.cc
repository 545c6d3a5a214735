// The handle table under threads that hand out, check and release handles at once: a check
// never finds another kind's object or a released handle's, and every handle released once
// is refused afterwards.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/handles.h"

namespace {

TEST(HandlesConcurrent, ChecksSeeOnlyTheirOwnLiveObjects) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::uint64_t magic = t % 2 == 0 ? tavrin::kStreamMagic : tavrin::kSendPoolMagic;
      const std::uint64_t other = t % 2 == 0 ? tavrin::kSendPoolMagic : tavrin::kStreamMagic;
      int object = t;
      std::vector<std::uint64_t> released;
      for (int i = 0; i < kRounds; ++i) {
        const std::uint64_t h = tavrin::handles::insert(magic, &object);
        if (tavrin::handles::find(h, magic) != &object) ++wrong;
        if (tavrin::handles::find(h, other) != nullptr) ++wrong;
        if (tavrin::handles::release(h, magic) != &object) ++wrong;
        if (tavrin::handles::find(h, magic) != nullptr) ++wrong;
        if (tavrin::handles::release(h, magic) != nullptr) ++wrong;
        if (i % 1000 == 0) released.push_back(h);
      }
      // Handles released long ago stay refused while other threads reuse their entries.
      for (std::uint64_t h : released)
        if (tavrin::handles::find(h, magic) != nullptr) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two threads release the same handle: exactly one gets the object.
TEST(HandlesConcurrent, OneOfTwoRacingReleasesWins) {
  int object = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t h = tavrin::handles::insert(tavrin::kNodeMagic, &object);
    std::atomic<int> winners{0};
    auto release = [&] {
      if (tavrin::handles::release(h, tavrin::kNodeMagic) != nullptr) ++winners;
    };
    std::thread a(release), b(release);
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

}  // namespace
