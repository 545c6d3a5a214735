// The one owner of memory mappings: an anonymous private read/write mapping, unmapped when
// its owner goes. Whatever registers the memory must be released before its Mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvane_core {

class Mapping {
 public:
  // Maps nothing.
  Mapping() = default;
  // `len` bytes of plain pages, or with `extra_flags` added to mmap's (MAP_HUGETLB; `len`
  // must then be a multiple of the huge page size, which munmap needs). Absent when mmap
  // fails, with errno as mmap left it.
  static std::optional<Mapping> map(std::size_t len, int extra_flags = 0);

  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return len_; }
  explicit operator bool() const { return base_ != nullptr; }
  // Unmaps now; the owner then maps nothing.
  void reset() noexcept;

 private:
  Mapping(std::uint8_t* base, std::size_t len) : base_(base), len_(len) {}
  std::uint8_t* base_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace morvane_core
