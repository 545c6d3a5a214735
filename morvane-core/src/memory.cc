/*
 * Divides one registered memory mapping into equal slabs and hands them out by index. create maps
 * the memory, registers it, then builds the queue of free indexes and one in-use flag per slab.
 * alloc pops an index and sets its flag; both ways of freeing end in free_index, which clears the
 * flag and pushes the index back. The flag decides whether a free counts, and the queue decides
 * which slab goes out next. The registration has to be released before the mapping beneath it.
 */
#include "morvane-core/src/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "morvane-core/src/log.h"
#include "morvane-core/src/os_error.h"

namespace morvane_core {

namespace {

constexpr std::string_view kTarget = "morvane_core::memory";

// The default huge page size, which the kernel rounds a MAP_HUGETLB length up to; munmap
// must be given the rounded length. 2 MiB when /proc/meminfo does not say.
std::size_t default_hugepage_size() {
  std::size_t size = 2u << 20;
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[128];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
      // Lines that do not match are skipped. A value of 2048 kB gives 2048 << 10 = 2097152 bytes.
      if (std::sscanf(line, "Hugepagesize: %lu kB", &kib) == 1 && kib > 0) {
        size = static_cast<std::size_t>(kib) << 10;
        break;
      }
    }
    std::fclose(f);
  }
  return size;
}

}  // namespace

SlabPool::SlabPool(Mapping mapping, std::size_t total_len, std::size_t slab_size, std::size_t slab_count, MrRef mr,
                   std::unique_ptr<MpmcQueue<std::size_t>> free_slabs, std::unique_ptr<std::atomic<bool>[]> in_use)
    : mapping_(std::move(mapping)),
      total_len_(total_len),
      slab_size_(slab_size),
      slab_count_(slab_count),
      mr_(std::move(mr)),
      free_slabs_(std::move(free_slabs)),
      in_use_(std::move(in_use)) {}

SlabPool& SlabPool::operator=(SlabPool&& other) noexcept {
  if (this != &other) {
    // Drops the old registration while its memory is still mapped; the next line unmaps that
    // memory.
    mr_.reset();
    mapping_ = std::move(other.mapping_);
    total_len_ = other.total_len_;
    slab_size_ = other.slab_size_;
    slab_count_ = other.slab_count_;
    mr_ = std::move(other.mr_);
    free_slabs_ = std::move(other.free_slabs_);
    in_use_ = std::move(other.in_use_);
  }
  return *this;
}

Result<SlabPool, SlabPoolError> SlabPool::create(const DeviceContext& device, std::size_t slab_count,
                                                 std::size_t slab_size, bool use_hugepages) {
  if (slab_count == 0 || slab_size == 0) {
    return fail(SlabPoolError::MmapFailed{os_error_text(EINVAL)});
  }
  // Dividing finds an overflow without causing one, and the zero check above keeps the divisor
  // valid.
  if (slab_count > std::numeric_limits<std::size_t>::max() / slab_size) {
    return fail(SlabPoolError::MmapFailed{os_error_text(ENOMEM)});
  }
  // Registration and the bounds check in free_ptr use this exact length; a huge page mapping may
  // be longer, and its tail is never handed out.
  const std::size_t total_len = slab_count * slab_size;

  std::optional<Mapping> mapping;
  if (use_hugepages) {
    const std::size_t huge = default_hugepage_size();
    // The rounding adds huge - 1, so a length too near the maximum skips huge pages instead of
    // wrapping.
    if (total_len <= std::numeric_limits<std::size_t>::max() - (huge - 1)) {
      // With 2 MiB pages, 5 MiB becomes 6 MiB.
      const std::size_t rounded = (total_len + huge - 1) / huge * huge;
      mapping = Mapping::map(rounded, MAP_HUGETLB);
    }
    if (!mapping) {
      log::debug(kTarget, "hugepage mmap failed, falling back to regular pages");
    }
  }
  if (!mapping) {
    mapping = Mapping::map(total_len);
    if (!mapping) return fail(SlabPoolError::MmapFailed{os_error_text(errno)});
  }

  // On failure `mapping` unmaps itself: a failed registration leaves nothing behind.
  auto mr = device.register_mr(mapping->data(), total_len);
  if (!mr) return fail(SlabPoolError::RegisterFailed{mr.error().message()});

  // Bookkeeping after the mapping: a size the kernel refuses never reaches the allocator.
  // `mr` is declared after `mapping`, so an early return here deregisters, then unmaps.
  auto queue = MpmcQueue<std::size_t>::create(slab_count);
  if (!queue) return fail(SlabPoolError::MmapFailed{os_error_text(ENOMEM)});
  std::unique_ptr<std::atomic<bool>[]> in_use(new (std::nothrow) std::atomic<bool>[slab_count]);
  if (!in_use) return fail(SlabPoolError::MmapFailed{os_error_text(ENOMEM)});
  for (std::size_t i = 0; i < slab_count; ++i) in_use[i].store(false, std::memory_order_relaxed);

  for (std::size_t i = 0; i < slab_count; ++i) {
    // Cannot fail: the queue holds exactly slab_count indexes.
    (void)(*queue)->try_push(i);
  }
  return SlabPool(std::move(*mapping), total_len, slab_size, slab_count, std::move(mr).value(),
                  std::move(queue).value(), std::move(in_use));
}

std::optional<Slab> SlabPool::alloc() {
  std::optional<std::size_t> index = free_slabs_->try_pop();
  if (!index) return std::nullopt;
  // The flag is set before the caller learns the index, so a later free finds it true. Slab 3 of
  // 4096-byte slabs starts 12288 bytes into the mapping.
  in_use_[*index].store(true, std::memory_order_release);
  return Slab{*index, mapping_.data() + *index * slab_size_, slab_size_};
}

void SlabPool::free_index(std::size_t index) {
  if (index >= slab_count_) {
    log::debug(kTarget, "SlabPool: free of out-of-range slab index {} ignored", index);
    return;
  }
  bool expected = true;
  // Of two concurrent frees of one index, only one swaps true for false and goes on. The flag must
  // be cleared before the push: in the other order alloc could pop the index and set the flag,
  // this free would then clear it, and the new holder's own free would be ignored as a double one.
  if (!in_use_[index].compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    log::debug(kTarget, "SlabPool: double-free of slab index {} ignored", index);
    return;
  }
  // The flag admits each index once, so the queue (capacity slab_count) cannot be full here.
  if (!free_slabs_->try_push(index)) {
    log::debug(kTarget, "SlabPool: free list full, slab index {} lost", index);
  }
}

void SlabPool::free_ptr(const void* addr) {
  // Compared as integers, because ordering pointers into unrelated objects is unspecified in C++
  // and addr may point anywhere.
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  const auto base = reinterpret_cast<std::uintptr_t>(mapping_.data());
  if (a < base || a >= base + total_len_) {
    log::debug(kTarget, "SlabPool::free_ptr: pointer {:#x} outside pool [{:#x}, {:#x})", a, base, base + total_len_);
    return;
  }
  const std::uintptr_t offset = a - base;
  // A pointer inside a slab is refused, not rounded down: with 4096-byte slabs, offset 8192 frees
  // index 2 and offset 8200 frees nothing.
  if (offset % slab_size_ != 0) {
    log::debug(kTarget, "SlabPool::free_ptr: pointer {:#x} not aligned to slab size {}", a, slab_size_);
    return;
  }
  const std::size_t index = offset / slab_size_;
  if (index >= slab_count_) {
    log::debug(kTarget, "SlabPool::free_ptr: slab index {} >= {}", index, slab_count_);
    return;
  }
  free_index(index);
}

std::uint32_t SlabPool::lkey() const {
  // An empty mr_ cannot be dereferenced, so asking for the key then throws.
  if (!mr_) throw std::logic_error("SlabPool MR taken");
  return mr_->lkey;
}

}  // namespace morvane_core
