// Bounded lock-free multi-producer multi-consumer queue over a ring of sequenced cells.
//
// Each cell carries a sequence word that says whose turn it is. For ring position `pos`
// (cell pos % capacity, lap pos / capacity) the word is 2*lap while the cell waits for its
// producer and 2*lap + 1 while it holds that lap's element. A producer claims a position by
// advancing the enqueue cursor with a CAS, constructs the element, then publishes it with a
// release store of 2*lap + 1; a consumer claims by advancing the dequeue cursor, moves the
// element out and hands the cell to the next lap with a release store of 2*lap + 2. The
// acquire load of the sequence word pairs with those stores, so the element's bytes are
// visible to whoever sees its turn. Two values per lap (instead of the position itself) keep
// a capacity of 1 unambiguous.
//
// "Full" and "empty" are exact: a cell that still shows the wrong turn may only be in the
// middle of another thread's operation (a consumer moving out the previous lap's element, a
// producer that has claimed but not yet published). The cursors decide which: try_push fails
// only when `capacity` elements sit in the queue unclaimed, and try_pop reports absent only
// when no producer has claimed a position that no consumer has; in between they spin on that
// one cell. Pools rely on this: returning an element to a pool that holds fewer than
// `capacity` of them never fails. The cursors use sequentially consistent operations so that
// these two verdicts read one order of claims; on the fast path that costs nothing over the
// CAS the claim needs anyway.
//
// Positions are 64-bit and never wrap in practice (2^63 operations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "morvane-core/src/result.h"

namespace morvane_core {

enum class MpmcQueueError {
  ZeroCapacity,  // a queue that can hold nothing is a caller's mistake
  OutOfMemory,   // the cell ring could not be allocated
};

constexpr std::string_view mpmc_queue_error_message(MpmcQueueError e) {
  switch (e) {
    case MpmcQueueError::ZeroCapacity:
      return "bounded queue capacity must be at least 1";
    case MpmcQueueError::OutOfMemory:
      return "bounded queue cells could not be allocated";
  }
  return "unknown bounded queue error";
}

namespace detail {

// Producer and consumer cursors on lines of their own: producers and consumers would
// otherwise invalidate each other's line on every operation.
struct alignas(128) MpmcCursors {
  alignas(128) std::atomic<std::uint64_t> enqueue{0};
  alignas(128) std::atomic<std::uint64_t> dequeue{0};
};

static_assert(sizeof(MpmcCursors) == 256);

}  // namespace detail

template <class T>
class alignas(128) MpmcQueue {
  // A move that could fail halfway would leave a claimed cell that no one publishes.
  static_assert(std::is_nothrow_move_constructible_v<T>, "MpmcQueue needs a noexcept move");
  static_assert(std::is_nothrow_destructible_v<T>, "MpmcQueue needs a noexcept destructor");

 public:
  // The only way to make a queue: capacity 0 is refused with ZeroCapacity. The queue is
  // neither copyable nor movable (threads hold its address), hence the owning pointer.
  static Result<std::unique_ptr<MpmcQueue>, MpmcQueueError> create(std::size_t capacity) {
    if (capacity == 0) return fail(MpmcQueueError::ZeroCapacity);
    if (capacity > SIZE_MAX / sizeof(Cell)) return fail(MpmcQueueError::OutOfMemory);
    std::unique_ptr<Cell[]> cells(new (std::nothrow) Cell[capacity]);
    if (!cells) return fail(MpmcQueueError::OutOfMemory);
    for (std::size_t i = 0; i < capacity; ++i) cells[i].seq.store(0, std::memory_order_relaxed);
    std::unique_ptr<MpmcQueue> q(new (std::nothrow) MpmcQueue(std::move(cells), capacity));
    if (!q) return fail(MpmcQueueError::OutOfMemory);
    return q;
  }

  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;

  // Runs when no other thread uses the queue: destroys the elements still in it, once each.
  ~MpmcQueue() {
    const std::uint64_t end = cursors_.enqueue.load(std::memory_order_relaxed);
    for (std::uint64_t pos = cursors_.dequeue.load(std::memory_order_relaxed); pos != end; ++pos) {
      cells_[pos % capacity_].element()->~T();
    }
  }

  std::size_t capacity() const { return capacity_; }

  // Moves `value` in and returns true, or returns false when the queue is full and leaves
  // `value` untouched: the caller keeps the element it could not give away.
  [[nodiscard]] bool try_push(T&& value) noexcept {
    std::uint64_t pos = cursors_.enqueue.load();
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t want = 2 * (pos / capacity_);
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::int64_t>(seq - want);
      if (ahead == 0) {
        if (cursors_.enqueue.compare_exchange_weak(pos, pos + 1)) {
          ::new (cell.storage) T(std::move(value));
          cell.seq.store(want + 1, std::memory_order_release);
          return true;
        }
        continue;  // another producer took pos; the CAS reloaded it
      }
      if (ahead < 0) {
        // The cell still holds the previous lap's element. Full, unless a consumer has
        // claimed that element and is moving it out right now.
        const std::uint64_t head = cursors_.dequeue.load();
        if (static_cast<std::int64_t>(pos - head) >= static_cast<std::int64_t>(capacity_)) return false;
        std::this_thread::yield();
      }
      pos = cursors_.enqueue.load();
    }
  }

  // Copying overload for plain values (indexes, sizes).
  [[nodiscard]] bool try_push(const T& value) noexcept requires std::is_nothrow_copy_constructible_v<T> {
    T copy(value);
    return try_push(std::move(copy));
  }

  // The oldest element, or nothing when the queue is empty.
  [[nodiscard]] std::optional<T> try_pop() noexcept {
    std::uint64_t pos = cursors_.dequeue.load();
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t want = 2 * (pos / capacity_) + 1;
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::int64_t>(seq - want);
      if (ahead == 0) {
        if (cursors_.dequeue.compare_exchange_weak(pos, pos + 1)) {
          T* element = cell.element();
          std::optional<T> out(std::move(*element));
          element->~T();
          cell.seq.store(want + 1, std::memory_order_release);
          return out;
        }
        continue;
      }
      if (ahead < 0) {
        // Not published yet. Empty, unless a producer has claimed this position and is
        // still constructing its element.
        const std::uint64_t tail = cursors_.enqueue.load();
        if (static_cast<std::int64_t>(tail - pos) <= 0) return std::nullopt;
        std::this_thread::yield();
      }
      pos = cursors_.dequeue.load();
    }
  }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
    T* element() { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  MpmcQueue(std::unique_ptr<Cell[]> cells, std::size_t capacity) : cells_(std::move(cells)), capacity_(capacity) {}

  detail::MpmcCursors cursors_;
  // Read-only after construction; kept off the cursor lines.
  std::unique_ptr<Cell[]> cells_;
  std::size_t capacity_;
};

}  // namespace morvane_core
