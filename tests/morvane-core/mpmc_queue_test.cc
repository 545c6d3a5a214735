/*
 * Checks the bounded queue from a single thread, where each push and pop has one correct result:
 * creation errors, the full and empty edges, order, ownership of move-only elements and memory
 * alignment. Tests get their queue from make_queue, which turns a failed creation into null, and
 * assert on that before using it. Ownership is followed with Token, whose destructor counts
 * releases in a ledger map. The ledger must outlive the queue and the tokens, so it is declared
 * before them, and an inner scope ends the queue's life where its destructor is under test.
 */
#include "morvane-core/src/mpmc_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace morvane_core {
namespace {

// Owns a token; records in a ledger how often each token was released. A moved-from
// instance owns nothing, so a correct queue leaves every token released exactly once.
class Token {
 public:
  Token(std::map<int, int>* ledger, int id) : ledger_(ledger), id_(id) {}
  // Clearing the source's ledger pointer is what passes ownership on; without it both instances
  // would count a release of the same id.
  Token(Token&& o) noexcept : ledger_(o.ledger_), id_(o.id_) { o.ledger_ = nullptr; }
  // With assignment deleted, the queue can only compile if it moves elements by construction.
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (ledger_ != nullptr) ++(*ledger_)[id_];
  }
  // A moved-from token answers -1, which shows whether a push took the element.
  int id() const { return ledger_ != nullptr ? id_ : -1; }

 private:
  std::map<int, int>* ledger_;
  int id_;
};

// Uses EXPECT because ASSERT needs a void function; callers must check for null.
template <class T>
std::unique_ptr<MpmcQueue<T>> make_queue(std::size_t capacity) {
  auto q = MpmcQueue<T>::create(capacity);
  EXPECT_TRUE(q.ok());
  return q.ok() ? std::move(q).value() : nullptr;
}

TEST(MpmcQueue, RefusesCapacityZero) {
  auto q = MpmcQueue<std::size_t>::create(0);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), MpmcQueueError::ZeroCapacity);
  EXPECT_EQ(mpmc_queue_error_message(q.error()), "bounded queue capacity must be at least 1");
}

TEST(MpmcQueue, RefusesCapacityItCannotAllocate) {
  // 2^63 - 1 elements of 8 bytes exceed what size_t can count in bytes, and this has to come back
  // as an error value, not as an exception.
  auto q = MpmcQueue<std::size_t>::create(SIZE_MAX / 2);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), MpmcQueueError::OutOfMemory);
}

// Full and empty edges and FIFO order over several laps of the ring, for capacities where
// a lap's "full" and the next lap's "empty" are easy to confuse (1 and 2 above all).
class MpmcQueueCapacity : public testing::TestWithParam<std::size_t> {};

TEST_P(MpmcQueueCapacity, FillsToCapacityThenRefusesAndDrainsInOrder) {
  const std::size_t cap = GetParam();
  auto q = make_queue<std::size_t>(cap);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->capacity(), cap);
  std::size_t next_in = 0;
  std::size_t next_out = 0;
  for (int lap = 0; lap < 4; ++lap) {
    SCOPED_TRACE(lap);
    EXPECT_FALSE(q->try_pop().has_value());
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(q->try_push(next_in++));
    // The refused value must leave no trace: the pops below expect the running sequence, where
    // 999999 does not occur. With capacity 3, lap 0 yields 0 to 2 and lap 1 yields 3 to 5.
    EXPECT_FALSE(q->try_push(std::size_t{999999}));
    for (std::size_t i = 0; i < cap; ++i) {
      auto v = q->try_pop();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, next_out++);
    }
    EXPECT_FALSE(q->try_pop().has_value());
  }
}

TEST_P(MpmcQueueCapacity, KeepsOrderWhenPushesAndPopsInterleave) {
  const std::size_t cap = GetParam();
  auto q = make_queue<std::size_t>(cap);
  ASSERT_NE(q, nullptr);
  std::size_t next_in = 0;
  std::size_t next_out = 0;
  // Keep the queue at fill level `cap - 1` (or 0 for capacity 1) while positions wrap.
  for (std::size_t i = 0; i + 1 < cap; ++i) ASSERT_TRUE(q->try_push(next_in++));
  // Enough rounds to wrap the ring at least five times; capacity 3 gives 18.
  for (std::size_t round = 0; round < 5 * cap + 3; ++round) {
    ASSERT_TRUE(q->try_push(next_in++));
    // The push above raised the level from cap - 1 to cap, so another one must be refused.
    if (cap > 1) {
      EXPECT_FALSE(q->try_push(std::size_t{999999})) << "full at round " << round;
    }
    auto v = q->try_pop();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, next_out++);
  }
}

// 3 and 7 are not powers of two, so these sizes fail if positions are mapped to cells with a bit
// mask.
INSTANTIATE_TEST_SUITE_P(Capacities, MpmcQueueCapacity, testing::Values(1, 2, 3, 7, 64));

TEST(MpmcQueue, CapacityOneAlternatesBetweenFullAndEmpty) {
  auto q = make_queue<int>(1);
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->try_push(1));
  EXPECT_FALSE(q->try_push(2));
  // An empty optional compares unequal to any int, so this also checks that something was popped.
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_FALSE(q->try_pop().has_value());
  ASSERT_TRUE(q->try_push(3));
  EXPECT_FALSE(q->try_push(4));
  EXPECT_EQ(q->try_pop(), 3);
  EXPECT_FALSE(q->try_pop().has_value());
}

TEST(MpmcQueue, RefusedPushLeavesTheElementWithTheCaller) {
  std::map<int, int> ledger;
  {
    auto q = make_queue<Token>(1);
    ASSERT_NE(q, nullptr);
    Token first(&ledger, 1);
    Token second(&ledger, 2);
    ASSERT_TRUE(q->try_push(std::move(first)));
    ASSERT_FALSE(q->try_push(std::move(second)));
    // try_push gets an rvalue but may move from it only on success, so a caller can retry with the
    // same object.
    EXPECT_EQ(second.id(), 2);
    EXPECT_TRUE(ledger.empty()) << "nothing may be released while queue and caller hold them";
  }
  // Token 1 was released by the queue's destructor and token 2 by the caller's local.
  EXPECT_EQ(ledger, (std::map<int, int>{{1, 1}, {2, 1}}));
}

TEST(MpmcQueue, MovesOwnersThroughWithoutReleasingThem) {
  std::map<int, int> ledger;
  auto q = make_queue<Token>(4);
  ASSERT_NE(q, nullptr);
  for (int id = 0; id < 3; ++id) ASSERT_TRUE(q->try_push(Token(&ledger, id)));
  for (int id = 0; id < 3; ++id) {
    std::optional<Token> t = q->try_pop();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->id(), id);
    // The token now lives in `t`, so a count here would mean the queue destroyed its cell without
    // moving the element out first.
    EXPECT_EQ(ledger.count(id), 0u) << "popped token " << id << " released inside the queue";
  }
  EXPECT_EQ(ledger, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST(MpmcQueue, DestroysElementsLeftInItExactlyOnce) {
  std::map<int, int> ledger;
  {
    auto q = make_queue<Token>(4);
    ASSERT_NE(q, nullptr);
    // Leave the remaining elements across the wrap of the ring: positions 2..5.
    for (int id = 0; id < 4; ++id) ASSERT_TRUE(q->try_push(Token(&ledger, id)));
    // The popped temporary dies at the end of each statement, which is why tokens 0 and 1 are
    // already in the ledger below.
    for (int id = 0; id < 2; ++id) EXPECT_EQ(q->try_pop()->id(), id);
    // Positions 4 and 5 fall on the cells that 0 and 1 used, so the destructor has to walk from
    // the oldest element across the wrap.
    for (int id = 4; id < 6; ++id) ASSERT_TRUE(q->try_push(Token(&ledger, id)));
    EXPECT_EQ(ledger, (std::map<int, int>{{0, 1}, {1, 1}}));
  }
  EXPECT_EQ(ledger, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
}

TEST(MpmcQueue, UniquePtrElementsSurviveTheRoundTrip) {
  auto q = make_queue<std::unique_ptr<std::vector<int>>>(2);
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->try_push(std::make_unique<std::vector<int>>(100, 7)));
  auto v = q->try_pop();
  ASSERT_TRUE(v.has_value() && *v);
  EXPECT_EQ((*v)->size(), 100u);
  EXPECT_EQ((**v)[99], 7);
}

TEST(MpmcQueue, CursorsSitOnSeparateCacheLines) {
  EXPECT_EQ(alignof(MpmcQueue<std::size_t>), 128u);
  EXPECT_EQ(alignof(detail::MpmcCursors), 128u);
  EXPECT_EQ(offsetof(detail::MpmcCursors, enqueue) % 128, 0u);
  EXPECT_EQ(offsetof(detail::MpmcCursors, dequeue) % 128, 0u);
  EXPECT_GE(offsetof(detail::MpmcCursors, dequeue) - offsetof(detail::MpmcCursors, enqueue), 128u);
  // Alignment of the type is not enough: the heap allocation must honour it too, whatever the
  // capacity.
  for (std::size_t cap : {1, 5, 1000}) {
    auto q = make_queue<std::size_t>(cap);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q.get()) % 128, 0u) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace morvane_core
