#include "morvane-core/src/mpmc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace morvane_core {
namespace {

constexpr int kThreads = 8;

struct Item {
  int producer;
  int seq;
};

template <class T>
std::unique_ptr<MpmcQueue<T>> make_queue(std::size_t capacity) {
  auto q = MpmcQueue<T>::create(capacity);
  EXPECT_TRUE(q.ok());
  return q.ok() ? std::move(q).value() : nullptr;
}

// Starts all threads at once so that they contend from the first operation.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Half the threads produce, half consume, through a queue much smaller than the traffic, so
// both the full and the empty edge are hit constantly. Every item arrives exactly once, and
// each consumer sees any one producer's items in the order they were pushed.
class MpmcQueueTraffic : public testing::TestWithParam<std::size_t> {};

TEST_P(MpmcQueueTraffic, EveryItemArrivesOnceAndInProducerOrder) {
  constexpr int kProducers = kThreads / 2;
  constexpr int kConsumers = kThreads - kProducers;
  constexpr int kPerProducer = 20000;
  auto q = make_queue<std::unique_ptr<Item>>(GetParam());
  ASSERT_NE(q, nullptr);

  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
  std::vector<std::vector<int>> last_seq(kConsumers, std::vector<int>(kProducers, -1));
  std::vector<int> order_faults(kConsumers, 0);
  std::vector<std::vector<std::unique_ptr<Item>>> received(kConsumers);
  std::atomic<int> consumed{0};
  StartLine start(kThreads);
  std::vector<std::thread> threads;

  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int s = 0; s < kPerProducer; ++s) {
        auto item = std::make_unique<Item>(Item{p, s});
        tavrin_test::Turns turns;
        while (!q->try_push(std::move(item))) turns.wait();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      tavrin_test::Turns turns;
      while (consumed.load(std::memory_order_relaxed) < kProducers * kPerProducer) {
        auto item = q->try_pop();
        if (!item) {
          turns.wait();
          continue;
        }
        turns.reset();
        consumed.fetch_add(1, std::memory_order_relaxed);
        const Item& it = **item;
        if (it.seq <= last_seq[c][it.producer]) ++order_faults[c];
        last_seq[c][it.producer] = it.seq;
        received[c].push_back(std::move(*item));
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int c = 0; c < kConsumers; ++c) {
    EXPECT_EQ(order_faults[c], 0) << "consumer " << c;
    for (const auto& item : received[c]) ++seen[item->producer][item->seq];
  }
  for (int p = 0; p < kProducers; ++p) {
    for (int s = 0; s < kPerProducer; ++s) {
      ASSERT_EQ(seen[p][s], 1) << "producer " << p << " item " << s;
    }
  }
  EXPECT_FALSE(q->try_pop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Capacities, MpmcQueueTraffic, testing::Values(1, 2, 16, 1024));

// The pool pattern: a fixed set of tokens, each thread taking one and giving it back. The
// queue never holds more than its capacity, so a give-back must never be refused, and with
// more tokens than threads a take must never find it empty, however the operations overlap.
TEST(MpmcQueueConcurrent, PoolNeverRefusesAReturnNorRunsDryWithTokensLeft) {
  constexpr std::size_t kTokens = 2 * kThreads;
  constexpr int kRounds = 50000;
  auto q = make_queue<std::size_t>(kTokens);
  ASSERT_NE(q, nullptr);
  for (std::size_t i = 0; i < kTokens; ++i) ASSERT_TRUE(q->try_push(i));

  std::atomic<int> refused{0};
  std::atomic<int> dry{0};
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto token = q->try_pop();
        if (!token) {
          dry.fetch_add(1);
          continue;
        }
        if (!q->try_push(*token)) refused.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(dry.load(), 0);
  std::vector<int> count(kTokens, 0);
  while (auto token = q->try_pop()) {
    ASSERT_LT(*token, kTokens);
    ++count[*token];
  }
  EXPECT_EQ(count, std::vector<int>(kTokens, 1));
}

// Producers and consumers racing while the queue is destroyed afterwards with elements still
// inside: every element is released once, by a consumer or by the queue.
TEST(MpmcQueueConcurrent, ElementsLeftAfterTrafficAreReleasedOnce) {
  constexpr int kPerThread = 5000;
  std::vector<std::atomic<int>> released(kThreads * kPerThread);
  struct Owner {
    std::atomic<int>* slot;
    explicit Owner(std::atomic<int>* s) : slot(s) {}
    Owner(Owner&& o) noexcept : slot(o.slot) { o.slot = nullptr; }
    ~Owner() {
      if (slot != nullptr) slot->fetch_add(1);
    }
  };
  {
    auto q = make_queue<Owner>(64);
    ASSERT_NE(q, nullptr);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          Owner o(&released[t * kPerThread + i]);
          if (!q->try_push(std::move(o))) continue;  // refused: o still owns its slot
          if (i % 3 != 0) (void)q->try_pop();        // pop two of three, dropping them
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < released.size(); ++i) ASSERT_EQ(released[i].load(), 1) << "element " << i;
}

}  // namespace
}  // namespace morvane_core
