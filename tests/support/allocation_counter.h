// Counts the heap allocations made by the calling thread, to check that a path allocates
// nothing. It replaces the global operator new and delete, so include it in exactly one
// source file of a test executable.
//
//   AllocationCounter counter;
//   map.with(key, fn);
//   EXPECT_EQ(counter.count(), 0u);
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tavrin_test {

inline thread_local std::size_t thread_allocations = 0;

// Allocations by this thread since construction.
class AllocationCounter {
 public:
  AllocationCounter() : start_(thread_allocations) {}
  std::size_t count() const { return thread_allocations - start_; }

 private:
  std::size_t start_;
};

}  // namespace tavrin_test

// The array, nothrow and sized forms of the library forward to these.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++tavrin_test::thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
  ++tavrin_test::thread_allocations;
  const auto a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}

// The nothrow form too: under AddressSanitizer it would otherwise be the sanitizer's, whose
// allocation the delete below would free as a mismatch (std::stable_sort takes its buffer
// with it).
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++tavrin_test::thread_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, as the library's own are: inlined into a delete-expression, a call of free
// would look to the compiler like a mismatch with the new-expression's allocation.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
