// A NIC's grant book while host threads record acknowledgements and the event loop settles
// what its cycles grant: nothing is lost or counted twice.
#include "tavrin/src/grant_book.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(GrantBookConcurrent, AcknowledgementsSurviveConcurrentCycles) {
  constexpr int kRecorders = 6;
  constexpr int kRecords = 3000;
  const std::array<std::string, 4> peers = {"node-a", "node-b.rack-17.example-cluster.internal", "node-c", "node-d"};
  tavrin::GrantBook book;
  std::atomic<int> recorders_left{kRecorders};

  std::vector<std::thread> threads;
  for (int r = 0; r < kRecorders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRecords; ++i) book.record_acknowledged(peers[(r + i) % peers.size()]);
      recorders_left.fetch_sub(1);
    });
  }
  std::map<std::string, std::uint64_t> granted;
  threads.emplace_back([&] {
    bool last = false;
    while (!last) {
      last = recorders_left.load() == 0;
      for (const auto& [peer, n] : book.acknowledged()) {
        // Settle all but one of each count while recorders run; the rest waits.
        const std::uint64_t take = n > 1 && !last ? n - 1 : n;
        book.settle(peer, take);
        granted[peer] += take;
      }
    }
  });
  for (std::thread& t : threads) t.join();

  for (const auto& [peer, n] : book.acknowledged()) granted[peer] += n;
  for (const std::string& peer : peers) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(granted[peer], static_cast<std::uint64_t>(kRecorders * kRecords / peers.size()));
  }
}

}  // namespace
